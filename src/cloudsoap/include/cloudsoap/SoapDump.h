// Diagnostic dumps of each request envelope and result text, in the TLX application-data folder, when the
// machine-wide switch "emitsoapdata" is 1. Secrets never reach a dump.
#pragma once

#include "cloudsoap/Win32Http.h"

#include <string>

namespace Skycall
{

// Whether dumps are on ("emitsoapdata" of 1 under HKLM\SOFTWARE\Orvane\Platform).
bool canILog(OptionReader& reader);

// True for a dump name made of the characters of an operation, its ".request"/".response" suffix
// included: one plain file-name component.
bool IsValidDumpName(const std::wstring& name);

// The text with the content of the AppKey and VerificationToken elements removed and every
// "Set-Cookie" or "Authorization" header line left out.
std::wstring RedactDump(const std::wstring& text);

// Writes "<folder>\soap_<name>" as UTF-16LE without a byte-order mark when dumps are on. Never fails the
// call: problems are logged.
void LogSyncRequest(OptionReader& reader, const std::wstring& name, const std::wstring& text);

} // namespace Skycall
