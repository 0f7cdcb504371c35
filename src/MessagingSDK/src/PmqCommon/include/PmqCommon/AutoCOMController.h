// Scoped COM initialisation of the current thread: the multi-threaded apartment, or the thread's own
// single-threaded one when it already has it; uninitialised at the end exactly when this guard succeeded.
#pragma once

#include <windows.h>

namespace Messaging
{

class AutoCOMController
{
public:
    AutoCOMController();
    ~AutoCOMController();
    AutoCOMController(const AutoCOMController&) = delete;
    AutoCOMController& operator=(const AutoCOMController&) = delete;

    bool Initialized() const { return m_initialized; }

private:
    bool m_initialized = false;
};

} // namespace Messaging
