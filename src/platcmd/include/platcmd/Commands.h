// The command program's dispatch and its maintenance commands. Each command returns the program's exit
// code: 0 for success, else a code that tells the failure apart (see StagehandMain's README table).
#pragma once

#include <windows.h>

#include "core/TrustedModule.h"

#include <functional>
#include <string>
#include <vector>

// The exit code of a command line whose first argument names no option.
constexpr DWORD kExitUnknownOption = ERROR_BAD_COMMAND;

// "/rundll" when the loader answered with another module than the file checked (the trusted load's own
// code for it, ERROR_INVALID_IMAGE_HASH).
constexpr DWORD kExitNotTheFileChecked = kErrorNotTheImageChecked;

// "/stopservices" when the service-stop server was reached but its stop call failed:
// ERROR_SERVICE_SPECIFIC_ERROR.
constexpr DWORD kExitServicesNotStopped = 1066;

// The event "/triggerts" sets; its creator and waiter are outside the system.
constexpr const wchar_t* kTsEventName = L"Global\\TLX_{F20D02AC-A303-40AB-9D5E-9B6978B136A3}";

// Runs the option named by args[1] (the whole argument, in any case); args[0] is the program. The options
// are "/rundll", "/triggerts", "/stopservices", "/uninstallcleanup", "/regwinlogontask_runkey" and
// "/regwinlogontask". `commandLine` is the line as received, for the log.
DWORD DispatchCommand(const std::vector<std::wstring>& args, const wchar_t* commandLine);

// Test seam of "/rundll" and "/uninstallcleanup": called after the library or program passed validation
// and before it is loaded or started, with it (and the folders on its way) still held.
using StartCheckpoint = std::function<void(const std::wstring& path)>;
using RunDllCheckpoint = StartCheckpoint;

// Loads the trusted library named by args[2] (an absolute path) and calls its export "RunFunction".
// 0 when it ran; 160 without a library argument; 161 for a path that is not absolute; the validation's
// code for a refused library; the loader's error; 577 when the loader gave another module than the file
// checked; 127 when the export is missing.
DWORD RunDllFunction(const std::vector<std::wstring>& args, const RunDllCheckpoint& checkpoint = nullptr);

// Sets the "/triggerts" event: 0, or the error of opening or setting it (2 when nobody created it).
DWORD TriggerTsEvent();

// Asks the outside service-stop server to stop the suite's services: 0, the creation's HRESULT, or 1066
// when the stop call failed.
DWORD StopServices();

// Starts the suite installer's uninstall of the clean-up script beside this program, unless shared
// packages remain (0 then too). The installer's signature must pass first; it and the folders on its way
// are held against replacement until it has started. Returns 0, 206 for a command line over 520
// characters, the validation's code (or the hold's) or the start's error.
DWORD UninstallCleanup(const StartCheckpoint& checkpoint = nullptr);
