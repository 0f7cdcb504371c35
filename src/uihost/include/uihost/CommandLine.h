// The host's command line as the framework reads it: the switch flags, the hidden window's names, and
// what a second start hands over to the running instance.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace OvSef
{

constexpr size_t kWindowNameChars = 100;
constexpr const wchar_t* kDefaultWindowName = L"OvPlatformSingleExeFramework";
constexpr const wchar_t* kSecondInstanceKey = L"Volatile Environment\\SOFTWARE\\Orvane\\TLX\\Settings\\ui";
constexpr const wchar_t* kSecondInstanceValue = L"uisecinst";

struct Switches
{
    bool shRequest = false;
    bool desktopIcon = false;
    bool simpleMode = false;
    bool runKey = false;
    bool liveTile = false;
    bool ovhg = false;
    bool quickScan = false;
    bool shredder = false;
    wchar_t windowClass[kWindowNameChars] = L"OvPlatformSingleExeFramework";
    wchar_t windowTitle[kWindowNameChars] = L"OvPlatformSingleExeFramework";
};

// Sets the flags and names that `commandLine` carries (the first element is the program). Never fails.
void ParseCommandLine(const wchar_t* commandLine, Switches& switches);

struct SecondStart
{
    bool defer = false;
    std::wstring parameters; // the arguments joined by single blanks; empty: nothing to hand over
};

// What a second start hands over. A line holding "\OvUICnt.exe " is cut after it and every word that
// follows is an argument; otherwise the first word is the program.
SecondStart ComputeSecondStart(const wchar_t* commandLine, bool ovhg,
                               const std::function<bool()>& restartPending);

// Writes the parameters as "uisecinst" in the volatile key; 0 or the error.
DWORD StoreSecondStart(const SecondStart& start);

// The modules' reader (OVSEFApi::getSecondCmdLine): 87 for no buffer; else the read's result. The value is
// deleted once read, and kept when it did not fit, so the caller can ask again with more room.
DWORD ReadSecondCmdLine(wchar_t* buffer, DWORD chars);

} // namespace OvSef
