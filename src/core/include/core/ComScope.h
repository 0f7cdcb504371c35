// COM initialisation for the length of one call on a thread whose apartment the caller does not own: a
// thread that is already in an apartment of the other kind keeps its state, and only a successful
// initialisation (S_OK or S_FALSE) is balanced.
#pragma once

#include <objbase.h>

namespace Tessel
{

class ComCallScope
{
public:
    ComCallScope() : m_result(::CoInitialize(nullptr)) {}
    ~ComCallScope()
    {
        if (SUCCEEDED(m_result))
        {
            ::CoUninitialize();
        }
    }
    ComCallScope(const ComCallScope&) = delete;
    ComCallScope& operator=(const ComCallScope&) = delete;

    // COM can be used on this thread now (also when it was already in a multithreaded apartment).
    bool usable() const { return SUCCEEDED(m_result) || m_result == RPC_E_CHANGED_MODE; }
    HRESULT result() const { return m_result; }

private:
    HRESULT m_result;
};

} // namespace Tessel
