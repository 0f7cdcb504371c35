// Windows' retail demo-mode flag ("Windows.System.Profile.RetailInfo") behind a replaceable object:
// the runtime class is missing on some systems, and tests hand in their own answer.
#pragma once

#include <windows.h>

#include <memory>

namespace Tessel
{

class RetailInfoAPI
{
public:
    RetailInfoAPI();
    virtual ~RetailInfoAPI();
    RetailInfoAPI(const RetailInfoAPI&) = delete;
    RetailInfoAPI& operator=(const RetailInfoAPI&) = delete;

    // RoInitialize (single-threaded; its result does not matter), then the activation factory of the
    // runtime class for its statics interface. The failure of the activation, or S_OK.
    virtual HRESULT ActivateStatics();
    // get_IsDemoModeEnabled of the statics obtained by ActivateStatics (ERROR_INVALID_STATE as HRESULT
    // before).
    virtual HRESULT IsDemoModeEnabled(bool& enabled);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace Tessel
