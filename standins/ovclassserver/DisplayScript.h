// The stand-in display server's alerts, scripted by each alert's title. The first word is the mode:
//   "fail"               ShowAlert answers E_FAIL and keeps nothing;
//   "during <outcome>"   the outcome is reported through the callback before ShowAlert returns;
//   "after <outcome>"    the outcome is reported from another thread as ShowAlert returns;
//   anything else        the alert is held until CloseAlert (reported as aborted) or an answer.
// An outcome is "action <id> [<option id>=<0|1> ...]", "timeout", "dismiss" (reason 2) or "link <id>".
// A test answers a held alert by writing the outcome as a REG_SZ value named "<title>#<number>" under
// HKCU\Software\Orvane\Standins\ClassServer\Answers and setting the event named by kAnswerEvent; the
// server deletes each value once it has taken it. A link answer leaves the alert held. Every shown record is
// noted under ...\ClassServer as "LastAlert".
#pragma once

#include "alertcontract/OvAlertLib.h"
#include "core/ComServerModule.h"

namespace DisplayScript
{

constexpr wchar_t kAnswerEvent[] = L"Local\\Orvane.Standins.ClassServer.Answer";
constexpr wchar_t kAnswersKey[] = L"Software\\Orvane\\Standins\\ClassServer\\Answers";
constexpr wchar_t kStateKey[] = L"Software\\Orvane\\Standins\\ClassServer";

HRESULT Show(tagOVVIREL_ALERT_INFO* info, IOvAlertCallback* callback, DWORD timeout, DWORD* id);
HRESULT Close(DWORD id);
// Outcomes being reported hold `module`, so the server does not end under them. The held alerts' callbacks
// are released on the answer thread when it stops.
void StartAnswering(Tessel::ComServerModule& module);
void StopAnswering();

} // namespace DisplayScript
