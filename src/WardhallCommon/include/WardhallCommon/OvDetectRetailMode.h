// Whether Windows runs as a shop demonstration machine (retail demo mode), with an automation override
// in the registry for test machines. Windows' answer comes through `Tessel::RetailInfoAPI`.
#pragma once

#include "Logging/LogFacade.h"
#include "core/ProtectedReg.h"
#include "core/RetailInfo.h"
#include "core/WinOSVersion.h"

#include <windows.h>

#include <cstdint>
#include <exception>

namespace WardhallCommon
{

namespace OvRetailMode
{
constexpr const wchar_t* kProductKey = L"SOFTWARE\\Orvane\\TLX";
}

// True when the automation override decided, with the decision in `retail`. The overload reads
// "AutomationModeCheck" and "RetailModeInAutomation" under `root`\`keyPath` instead of the product key.
inline bool checkRetailModeInAutomation(bool& retail, HKEY root, const wchar_t* keyPath)
{
    DWORD automation = 0;
    DWORD bytes = sizeof(automation);
    if (ProtectedReg::ReadValue(root, keyPath, L"AutomationModeCheck", nullptr, &automation, &bytes, 0) !=
        ERROR_SUCCESS)
    {
        return false;
    }
    OV_LOG_TRACE(L"Automation mode check registry present. Value: 0x%x.", automation);
    if (automation != 1)
    {
        return false;
    }
    DWORD mode = 0;
    bytes = sizeof(mode);
    if (ProtectedReg::ReadValue(root, keyPath, L"RetailModeInAutomation", nullptr, &mode, &bytes, 1) !=
        ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to read ReailModeInAutomation value");
        return false;
    }
    if (mode > 1)
    {
        OV_LOG_FAIL(L"Undefined ReailModeInAutomation value %d", static_cast<int>(mode));
        return false;
    }
    retail = mode == 1;
    return true;
}

inline bool checkRetailModeInAutomation(bool& retail)
{
    return checkRetailModeInAutomation(retail, HKEY_LOCAL_MACHINE, OvRetailMode::kProductKey);
}

// Every failure answers "not in retail mode".
inline bool checkForRetailDemoMode(Tessel::RetailInfoAPI& retailInfo, uint32_t osId, HKEY root,
                                   const wchar_t* keyPath)
{
    try
    {
        if (osId <= Tessel::OSId_Win81)
        {
            OV_LOG_TRACE(L"Retail mode is not supported before WIN10");
            return false;
        }
        bool retail = false;
        if (checkRetailModeInAutomation(retail, root, keyPath))
        {
            return retail;
        }
        HRESULT hr = retailInfo.ActivateStatics();
        if (FAILED(hr))
        {
            OV_LOG_FAIL(L"GetActivationFactory failed (%x)\n", static_cast<unsigned>(hr));
            return false;
        }
        bool enabled = false;
        hr = retailInfo.IsDemoModeEnabled(enabled);
        if (FAILED(hr))
        {
            OV_LOG_FAIL(L"get_IsDemoModeEnabled failed %d\n", static_cast<int>(hr));
            return false;
        }
        return enabled;
    }
    catch (const std::exception&)
    {
        OV_LOG_FAIL(L"Retail mode detection API failed");
        return false;
    }
}

inline bool checkForRetailDemoMode()
{
    Tessel::RetailInfoAPI retailInfo;
    return checkForRetailDemoMode(retailInfo, Tessel::GetOSId(), HKEY_LOCAL_MACHINE,
                                  OvRetailMode::kProductKey);
}

} // namespace WardhallCommon
