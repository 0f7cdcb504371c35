// The stand-in display server's scripted alerts: held alerts, outcomes reported through the clients'
// callbacks, and the answer thread a test drives.
#include "DisplayScript.h"

#include "core/UniqueHandle.h"

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Microsoft::WRL::ComPtr;

namespace DisplayScript
{

namespace
{

// One parsed result of an alert, passed from ParseOutcome or Close to Report. The defaults
// describe a closed alert with reason 0, action 0 and no options, so the parser only sets what
// differs.
struct Outcome
{
    // Only AnswerHeld reads this, before it reports; Report itself sends whatever it is given.
    bool valid = false;
    tagOVVIREL_CALLBACK_TYPE type = VIREL_ALERT_CLOSED;
    DWORD reason = 0;
    DWORD action = 0;
    DWORD link = 0;
    // Report points the client's record into this storage, so the Outcome has to outlive the
    // callback call.
    std::vector<tagOVVIREL_ALERT_OPTION> options;
};

// An alert waiting for CloseAlert or an answer, stored in g_held under the id its client was
// given.
struct Held
{
    // The whole title including its first word, because AnswerHeld compares it in full; a null
    // title is stored as "(null)".
    std::wstring title;
    ComPtr<IOvAlertCallback> callback;
};

// Guards g_held. It is released before a callback is called, since a client may call ShowAlert or
// CloseAlert from inside its callback and that call can arrive on another thread.
std::mutex g_lock;
std::map<DWORD, Held> g_held;
std::atomic<DWORD> g_nextId{1};
// Not owned. StartAnswering sets it, and ReportLater and AnswerHeld dereference it unchecked, so
// StartAnswering must run before alerts are served.
Tessel::ComServerModule* g_module = nullptr;
Tessel::unique_handle g_answerEvent;
Tessel::unique_handle g_stopEvent;
std::thread g_answerThread;

std::vector<std::wstring> Words(const std::wstring& text)
{
    std::wistringstream in(text);
    std::vector<std::wstring> words;
    for (std::wstring word; in >> word;)
    {
        words.push_back(word);
    }
    return words;
}

// `first` is the index of the outcome's kind: 1 in a title, after the mode word, and 0 in an
// answer. "during action 3 7=1 8=0" gives action 3 with option 7 selected and option 8 not.
// Unknown or incomplete text returns the defaults with `valid` false.
Outcome ParseOutcome(const std::vector<std::wstring>& words, size_t first)
{
    Outcome outcome;
    if (first >= words.size())
    {
        return outcome;
    }
    const std::wstring& kind = words[first];
    if (kind == L"action" && first + 1 < words.size())
    {
        outcome.valid = true;
        outcome.action = static_cast<DWORD>(std::wcstoul(words[first + 1].c_str(), nullptr, 10));
        for (size_t i = first + 2; i < words.size(); ++i)
        {
            const size_t eq = words[i].find(L'=');
            // A word without "=" is skipped, and only the exact text "1" after it selects the
            // option.
            if (eq != std::wstring::npos)
            {
                tagOVVIREL_ALERT_OPTION option{};
                option.dwID = static_cast<DWORD>(std::wcstoul(words[i].substr(0, eq).c_str(), nullptr, 10));
                option.bSelected = words[i].substr(eq + 1) == L"1" ? 1 : 0;
                outcome.options.push_back(option);
            }
        }
    }
    else if (kind == L"timeout" || kind == L"dismiss")
    {
        outcome.valid = true;
        outcome.reason = kind == L"timeout" ? 1 : 2;
    }
    else if (kind == L"link" && first + 1 < words.size())
    {
        outcome.valid = true;
        outcome.type = VIREL_LINK_CLICKED;
        outcome.link = static_cast<DWORD>(std::wcstoul(words[first + 1].c_str(), nullptr, 10));
    }
    return outcome;
}

// Takes its own copy of the outcome because the record needs a non-const pointer to the options.
// The record and result live on this stack, so they are good only until Callback returns.
HRESULT Report(IOvAlertCallback* callback, DWORD id, Outcome outcome)
{
    tagOVVIREL_ALERT_RESULT result{};
    tagOVVIREL_CALLBACK record{};
    record.eCallbackType = outcome.type;
    if (outcome.type == VIREL_LINK_CLICKED)
    {
        record.Info.dwLinkID = outcome.link;
    }
    else
    {
        result.dwReason = outcome.reason;
        result.dwSelectedActionID = outcome.action;
        result.dwOptionCount = static_cast<DWORD>(outcome.options.size());
        result.pOptions = outcome.options.empty() ? nullptr : outcome.options.data();
        record.Info.pAlertResult = &result;
    }
    return callback->Callback(id, &record);
}

// Reports from a thread of the server's multithreaded apartment, as the real server's queue thread does.
void ReportLater(ComPtr<IOvAlertCallback> callback, DWORD id, Outcome outcome)
{
    // Taken on the calling thread, before the new one starts, so the module's lock count cannot
    // drop to zero in between and let the server end. The lambda carries it until the detached
    // thread is done.
    auto serverLock = std::make_shared<Tessel::ComServerLock>(*g_module);
    std::thread(
        [callback, id, outcome, serverLock]() mutable
        {
            if (SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
            {
                Report(callback.Get(), id, std::move(outcome));
                // The reference must go before CoUninitialize; left to the lambda's destructor, it
                // would be released after the thread had left its apartment.
                callback.Reset();
                ::CoUninitialize();
            }
        })
        .detach();
}

std::wstring Text(const wchar_t* text)
{
    return text != nullptr ? text : L"(null)";
}

// Reads one string property of the callback's second interface. "(none)" means no callback or no
// such interface, "(failed)" a getter that failed, and "(null)" a getter that succeeded with a
// null string.
std::wstring CallbackText(IOvAlertCallback* callback,
                          HRESULT (STDMETHODCALLTYPE IOvAlertCallback2::*getter)(BSTR*))
{
    ComPtr<IOvAlertCallback2> second;
    if (callback == nullptr || FAILED(callback->QueryInterface(IID_IOvAlertCallback2, &second)))
    {
        return L"(none)";
    }
    BSTR value = nullptr;
    if (FAILED((second.Get()->*getter)(&value)))
    {
        return L"(failed)";
    }
    std::wstring text = Text(value);
    ::SysFreeString(value);
    return text;
}

// What the server received, where a test in another process can read it.
void Note(const tagOVVIREL_ALERT_INFO* info, IOvAlertCallback* callback, DWORD timeout)
{
    std::wostringstream out;
    out << L"type=" << Text(info->pwszTypeID) << L";typedescription=" << Text(info->pwszTypeDescription)
        << L";lang=" << Text(info->pwszLangID) << L";priority=" << info->dwPriority << L";status="
        << info->dwStatus << L";width=" << info->wWidth << L";title=" << Text(info->pwszTitle) << L";appid="
        << Text(info->pwszAppID) << L";details=" << Text(info->pwszDetailsContent) << L";defaultcontent="
        << Text(info->pwszDefaultContent) << L";recommended=" << Text(info->pwszRecommendedText)
        << L";timeout=" << timeout << L";actions=";
    // A count with a null array lists nothing. Two actions come out as "1:Open,2:Later".
    for (DWORD i = 0; i < info->dwActionCount && info->pActions != nullptr; ++i)
    {
        out << (i ? L"," : L"") << info->pActions[i].dwID << L":" << Text(info->pActions[i].pwszDisplay);
    }
    out << L";default=" << info->dwDefaultActionID << L";options=";
    for (DWORD i = 0; i < info->dwOptionCount && info->pOptions != nullptr; ++i)
    {
        out << (i ? L"," : L"") << info->pOptions[i].dwID << L":" << Text(info->pOptions[i].pwszDisplay)
            << L":" << info->pOptions[i].bSelected;
    }
    out << L";link=" << Text(info->pwszDetailLinkText) << L":" << info->dwDetailLinkType << L":"
        << Text(info->pwszDetailLinkContext) << L";category="
        << CallbackText(callback, &IOvAlertCallback2::get_Category) << L";description="
        << CallbackText(callback, &IOvAlertCallback2::get_Description) << L";telemetry="
        << CallbackText(callback, &IOvAlertCallback2::get_Telemetry);
    const std::wstring text = out.str();
    ::RegSetKeyValueW(HKEY_CURRENT_USER, kStateKey, L"LastAlert", REG_SZ, text.c_str(),
                      static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// Runs on the answer thread, once per wake-up. Several signals may merge into one, so it takes all
// the answers it can read, not just one. They are collected first because deleting values during
// the enumeration would shift the indexes.
void AnswerHeld()
{
    Tessel::unique_hkey key;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kAnswersKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.put()) !=
        ERROR_SUCCESS)
    {
        return;
    }
    std::vector<std::pair<std::wstring, std::wstring>> answers;
    for (DWORD index = 0;; ++index)
    {
        wchar_t name[256];
        DWORD nameLength = 256;
        wchar_t value[512] = {};
        // One character is held back from the zeroed buffer, so a string stored without its
        // terminator still ends.
        DWORD valueSize = sizeof(value) - sizeof(wchar_t);
        DWORD type = 0;
        if (::RegEnumValueW(key.get(), index, name, &nameLength, nullptr, &type,
                            reinterpret_cast<BYTE*>(value), &valueSize) != ERROR_SUCCESS)
        {
            break;
        }
        if (type == REG_SZ)
        {
            answers.emplace_back(name, value);
        }
    }
    for (const auto& answer : answers)
    {
        // Each answer is its own value, "<title>#<number>", taken once whether or not its alert is held.
        ::RegDeleteValueW(key.get(), answer.first.c_str());
        // The last "#" separates the number, so a title may contain others: "hold #2#1" answers
        // "hold #2".
        const std::wstring title = answer.first.substr(0, answer.first.rfind(L'#'));
        const Outcome outcome = ParseOutcome(Words(answer.second), 0);
        ComPtr<IOvAlertCallback> callback;
        DWORD id = 0;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            for (auto it = g_held.begin(); it != g_held.end(); ++it)
            {
                // The map is ordered by id, so among alerts with equal titles the earliest one
                // held is answered first.
                if (it->second.title == title)
                {
                    id = it->first;
                    // This copy keeps the callback alive after the erase and outside the lock.
                    callback = it->second.callback;
                    if (outcome.type != VIREL_LINK_CLICKED)
                    {
                        g_held.erase(it);
                    }
                    break;
                }
            }
        }
        if (callback && outcome.valid)
        {
            const Tessel::ComServerLock serverLock(*g_module);
            Report(callback.Get(), id, outcome);
        }
    }
}

} // namespace

// The caller has already checked `info` and `id` for null. The record is noted before the mode is
// looked at, so alerts that fail are noted too.
HRESULT Show(tagOVVIREL_ALERT_INFO* info, IOvAlertCallback* callback, DWORD timeout, DWORD* id)
{
    const std::vector<std::wstring> words = Words(Text(info->pwszTitle));
    const std::wstring mode = words.empty() ? L"" : words[0];
    Note(info, callback, timeout);
    if (mode == L"fail")
    {
        return E_FAIL;
    }
    if (callback == nullptr)
    {
        return E_INVALIDARG;
    }
    const DWORD alertId = g_nextId++;
    if (mode == L"during")
    {
        // The client's callback sees this id before ShowAlert has handed it over through `id`.
        Report(callback, alertId, ParseOutcome(words, 1));
    }
    else if (mode == L"after")
    {
        ReportLater(callback, alertId, ParseOutcome(words, 1));
    }
    else
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_held[alertId] = Held{Text(info->pwszTitle), callback};
    }
    *id = alertId;
    return S_OK;
}

// Only held alerts can be closed; an id already closed, or one from a "during" or "after" alert,
// gets E_INVALIDARG. Erasing under the lock ensures that either this or an answer takes the alert,
// not both.
HRESULT Close(DWORD id)
{
    ComPtr<IOvAlertCallback> callback;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        auto found = g_held.find(id);
        if (found == g_held.end())
        {
            return E_INVALIDARG;
        }
        callback = found->second.callback;
        g_held.erase(found);
    }
    Outcome aborted;
    aborted.valid = true;
    aborted.reason = 2;
    // Reported from another thread, so CloseAlert does not wait for the client's callback.
    ReportLater(callback, id, aborted);
    return S_OK;
}

void StartAnswering(Tessel::ComServerModule& module)
{
    g_module = &module;
    g_answerEvent.reset(::CreateEventW(nullptr, FALSE, FALSE, kAnswerEvent));
    g_stopEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!g_answerEvent || !g_stopEvent)
    {
        // Without both events no thread starts; alerts are still shown and closed, but answers are
        // not taken.
        return;
    }
    g_answerThread = std::thread(
        []
        {
            if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
            {
                return;
            }
            // The stop event comes first because the wait returns the lowest signalled index, so
            // stopping wins over a pending answer. A failed wait also ends the loop.
            const HANDLE events[] = {g_stopEvent.get(), g_answerEvent.get()};
            while (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
            {
                AnswerHeld();
            }
            {
                std::lock_guard<std::mutex> lock(g_lock);
                g_held.clear(); // the callbacks go while this thread is still in the apartment
            }
            ::CoUninitialize();
        });
}

// Called after serving has ended. The join lets the thread release the held callbacks, and a
// std::thread destroyed while joinable would terminate the process.
void StopAnswering()
{
    if (g_answerThread.joinable())
    {
        ::SetEvent(g_stopEvent.get());
        g_answerThread.join();
    }
}

} // namespace DisplayScript
