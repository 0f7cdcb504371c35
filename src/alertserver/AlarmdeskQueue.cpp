// The display server's queue thread and its hidden window: the thread's start and clean-up (every
// client's abort at stop started at once), the show requests, the private messages every outcome arrives
// as (posted under a token, taken once) and the standard ones no other program may decide anything with,
// closing an item and calling its client back once on a call helper thread.
#include "alertserver/AlarmdeskModule.h"
#include "alertcontract/AlertRecords.h"
#include "alertserver/PluginHelpers.h"

#include "Logging/LogFacade.h"

#include <bcrypt.h>

#include <algorithm>

namespace Alarmdesk
{

namespace
{

// At stop, how long the clients' aborts are waited for, all together (at most the callback bound): well
// inside the queue's clean-up bound, so that a client hanging in its callback costs the others nothing.
constexpr DWORD kStopAbortBoundMs = 10000;

// A deep copy of a close or link record for the thread that delivers it (option texts are not carried).
tagOVVIREL_CALLBACK* CopyCallbackInfo(const tagOVVIREL_CALLBACK& source)
{
    auto* copy = static_cast<tagOVVIREL_CALLBACK*>(::CoTaskMemAlloc(sizeof(tagOVVIREL_CALLBACK)));
    if (copy == nullptr)
    {
        return nullptr;
    }
    *copy = {};
    copy->eCallbackType = source.eCallbackType;
    if (source.eCallbackType == VIREL_LINK_CLICKED)
    {
        copy->Info.dwLinkID = source.Info.dwLinkID;
        return copy;
    }
    const tagOVVIREL_ALERT_RESULT* result = source.Info.pAlertResult;
    if (result == nullptr)
    {
        return copy;
    }
    auto* resultCopy =
        static_cast<tagOVVIREL_ALERT_RESULT*>(::CoTaskMemAlloc(sizeof(tagOVVIREL_ALERT_RESULT)));
    if (resultCopy == nullptr)
    {
        ::CoTaskMemFree(copy);
        return nullptr;
    }
    *resultCopy = {};
    resultCopy->dwReason = result->dwReason;
    resultCopy->dwSelectedActionID = result->dwSelectedActionID;
    copy->Info.pAlertResult = resultCopy;
    if (result->dwOptionCount != 0 && result->pOptions != nullptr)
    {
        resultCopy->pOptions = static_cast<tagOVVIREL_ALERT_OPTION*>(
            ::CoTaskMemAlloc(sizeof(tagOVVIREL_ALERT_OPTION) * result->dwOptionCount));
        if (resultCopy->pOptions == nullptr)
        {
            CAlarmdeskModule::FreeCallbackInfo(copy);
            return nullptr;
        }
        resultCopy->dwOptionCount = result->dwOptionCount;
        for (DWORD i = 0; i < result->dwOptionCount; ++i)
        {
            resultCopy->pOptions[i] = {result->pOptions[i].dwID, nullptr, result->pOptions[i].bSelected};
        }
    }
    return copy;
}

// A token no other program can guess: a private message is taken only under the token the server gave it.
ULONGLONG NewToken()
{
    ULONGLONG token = 0;
    while (token == 0)
    {
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&token), sizeof(token),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        {
            return 0;
        }
    }
    return token;
}

} // namespace

// One call into a client's callback object in flight on a thread of its own in the multithreaded
// apartment, so that a client that does not return holds only that thread: whoever asked waits for it
// with the callback bound and goes on without it.
struct ClientCall
{
    AlertItemPtr item;   // keeps the cookie registered until the call is over
    bool answer = false; // the callback of a page's answer: its hops are recorded
    std::function<HRESULT(IOvAlertCallback*)> body;
    HRESULT result = E_FAIL;
    Tessel::unique_handle done;
};

bool CAlarmdeskModule::QueueThreadStart()
{
    HWND window = m_startup->CreateHiddenWindow(kHiddenWindowClass, m_instance);
    if (window == nullptr)
    {
        OV_LOG_FAIL(L"Failed to create hidden window. Error: %d", ::GetLastError());
        return false;
    }
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ::ShowWindow(window, SW_HIDE);
    ::UpdateWindow(window);
    {
        std::lock_guard<std::mutex> guard(m_windowLock);
        m_hiddenWindow = window;
    }
    m_hiddenWindowLost = false;
    // Alerts that came before the window existed.
    if (m_queue && m_queue->Count() > 0)
    {
        RequestShow();
    }
    return true;
}

void CAlarmdeskModule::RequestShow()
{
    if (m_queueThread)
    {
        m_queueThread->Post(
            [this]
            {
                ::ResetEvent(m_showingEvent.get());
                try
                {
                    ShowItem();
                }
                catch (...)
                {
                    OV_LOG_FAIL(L"There was some exception happened.");
                }
                ::SetEvent(m_showingEvent.get());
            });
    }
}

AlertItemPtr CAlarmdeskModule::Current() const
{
    if (!m_queue)
    {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(m_queue->Lock());
    return m_current;
}

DWORD CAlarmdeskModule::CurrentId() const
{
    if (!m_queue)
    {
        return kNoAlert;
    }
    std::lock_guard<std::recursive_mutex> guard(m_queue->Lock());
    return m_currentId;
}

void CAlarmdeskModule::CleanupQueue()
{
    AlertItemPtr current;
    std::vector<AlertItemPtr> queued;
    {
        std::lock_guard<std::recursive_mutex> guard(m_queue->Lock());
        current = std::move(m_current);
        m_current.reset();
        m_currentId = kNoAlert;
        queued = m_queue->Clear();
    }
    // Every client's abort starts at once and all are waited for together, within one bound: one that
    // hangs in its callback holds nobody else's, and the popup closes meanwhile.
    const ULONGLONG abortDeadline =
        ::GetTickCount64() + std::min<DWORD>(m_callbackBoundMs, kStopAbortBoundMs);
    std::vector<std::shared_ptr<ClientCall>> aborts;
    StartAbort(current, &aborts);
    for (const AlertItemPtr& item : queued)
    {
        StartAbort(item, &aborts);
    }
    if (current)
    {
        DisarmPopupTimers();
        _CloseAlertWindow();
    }
    WaitForWindowThread(kQueueStopBoundMs);
    if (m_windowThread)
    {
        // It keeps what it uses (its module stays pinned) and ends on its own; nobody waits for it again.
        OV_LOG_FAIL(L"The alert window thread did not end; it is left to end on its own");
        m_windowThread.release();
        m_windowThreadId = 0;
    }
    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_windowLock);
        window = m_hiddenWindow;
        m_hiddenWindow = nullptr;
    }
    if (window != nullptr)
    {
        ::DestroyWindow(window);
    }
    // Closes posted while the queue was cleaned up (a client may close its other alerts from the callback
    // that aborts one) die with the window; no post reaches it any more, so their alerts are aborted here.
    for (const AlertItemPtr& item : TakePendingPosts())
    {
        StartAbort(item, &aborts);
    }
    WaitForClientCalls(aborts, abortDeadline, L"abort at stop");
}

std::vector<AlertItemPtr> CAlarmdeskModule::TakePendingPosts()
{
    std::map<ULONGLONG, Posted> pending;
    {
        std::lock_guard<std::mutex> guard(m_postedLock);
        pending.swap(m_posted);
    }
    std::vector<AlertItemPtr> items;
    for (auto& entry : pending)
    {
        const AlertItemPtr item = entry.second.outcome ? entry.second.outcome->item : nullptr;
        if (item)
        {
            OV_LOG(OV_LOG_WARNING, L"Alert %u was closed while the queue was cleaned up; it is aborted",
                   item->dwAlertID);
            items.push_back(item);
        }
    }
    return items;
}

void CAlarmdeskModule::StartAbort(const AlertItemPtr& item, std::vector<std::shared_ptr<ClientCall>>* calls)
{
    if (!item || item->closed.exchange(true) || !item->HasClient())
    {
        return;
    }
    tagOVVIREL_CALLBACK* built = nullptr;
    if (FillCallbackInfo(item.get(), VIREL_ALERT_CLOSED, kReasonAborted, item->pAlertInfo->dwDefaultActionID,
                         &built) != 0)
    {
        return;
    }
    const std::shared_ptr<tagOVVIREL_CALLBACK> record{unique_callback_record(built)};
    const DWORD alertId = item->dwAlertID;
    std::shared_ptr<ClientCall> call = StartClientCall(
        item, [record, alertId](IOvAlertCallback* client) { return client->Callback(alertId, record.get()); },
        L"Alarmdesk abort");
    if (call)
    {
        calls->push_back(std::move(call));
    }
    else
    {
        OV_LOG_FAIL(L"The abort of alert %u could not be started", alertId);
    }
}

void CAlarmdeskModule::WaitForClientCalls(const std::vector<std::shared_ptr<ClientCall>>& calls,
                                          ULONGLONG deadline, const wchar_t* what)
{
    unsigned late = 0;
    for (const std::shared_ptr<ClientCall>& call : calls)
    {
        const ULONGLONG now = ::GetTickCount64();
        const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        if (::WaitForSingleObject(call->done.get(), left) != WAIT_OBJECT_0)
        {
            OV_LOG_FAIL(L"The client of alert %u did not return from its %s in time; the stop goes on",
                        call->item->dwAlertID, what);
            ++late;
        }
    }
    if (late != 0)
    {
        OV_LOG_FAIL(L"%u of %u clients did not return from their %s in time", late,
                    static_cast<unsigned>(calls.size()), what);
    }
}

void CAlarmdeskModule::DropPendingPosts()
{
    for (const AlertItemPtr& item : TakePendingPosts())
    {
        AbortItem(item);
    }
}

HWND CAlarmdeskModule::HiddenWindow()
{
    std::lock_guard<std::mutex> guard(m_windowLock);
    return m_hiddenWindow;
}

void CAlarmdeskModule::WatchHiddenWindow()
{
    const HWND hidden = HiddenWindow();
    if (hidden != nullptr && m_queueThread)
    {
        m_queueThread->Post([this] { EndIfHiddenWindowLost(); });
    }
}

void CAlarmdeskModule::EndIfHiddenWindowLost()
{
    {
        std::lock_guard<std::mutex> guard(m_windowLock);
        // None yet, cleaned up by the server, or still there (a posted WM_NCDESTROY).
        if (m_hiddenWindow == nullptr || ::IsWindow(m_hiddenWindow))
        {
            return;
        }
        m_hiddenWindow = nullptr;
    }
    // No outcome can arrive any more: the shown alert and the queued ones end here, once each, and new
    // ones are refused.
    std::vector<AlertItemPtr> queued;
    AlertItemPtr current;
    {
        std::lock_guard<std::recursive_mutex> guard(m_queue->Lock());
        m_hiddenWindowLost = true;
        queued = m_queue->Clear();
        current = m_current;
    }
    OV_LOG_FAIL(L"The hidden window is gone; the shown alert and %u queued ones are aborted and new alerts "
                L"are refused",
                static_cast<unsigned>(queued.size()));
    if (current)
    {
        CloseItem(kReasonAborted, current, nullptr);
    }
    for (const AlertItemPtr& item : queued)
    {
        AbortItem(item);
    }
    DropPendingPosts();
}

void CAlarmdeskModule::AbortItem(const AlertItemPtr& item)
{
    if (item && !item->closed.exchange(true))
    {
        Callback(VIREL_ALERT_CLOSED, kReasonAborted, item, nullptr);
    }
}

bool CAlarmdeskModule::PostToHiddenWindow(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == OVALERT_MGR_MSG_CLOSE_ALERT && lParam == 0)
    {
        return PostClose(AlertIdOf(wParam), LowOf(wParam));
    }
    if (message == OVALERT_MGR_MSG_LINK_CLICKED)
    {
        return PostLink(AlertIdOf(wParam), static_cast<DWORD>(lParam));
    }
    if (message >= OVALERT_MGR_MSG_CLOSE_ALERT && message <= OVALERT_MGR_MSG_AUTOMATION_CLOSE_ALERT)
    {
        OV_LOG_FAIL(L"A private message %u with a pointer in lParam is not posted", message);
        return false;
    }
    std::lock_guard<std::mutex> guard(m_windowLock);
    return m_hiddenWindow != nullptr && ::PostMessageW(m_hiddenWindow, message, wParam, lParam) != FALSE;
}

bool CAlarmdeskModule::PostOwned(UINT message, DWORD alertId, DWORD low,
                                 std::unique_ptr<PostedOutcome> outcome)
{
    const ULONGLONG token = NewToken();
    if (token == 0 || !outcome)
    {
        return false;
    }
    const WPARAM wParam = MakeAlertWParam(alertId, low);
    {
        std::lock_guard<std::mutex> guard(m_postedLock);
        m_posted[token] = Posted{message, wParam, std::move(outcome)};
    }
    bool posted = false;
    {
        std::lock_guard<std::mutex> guard(m_windowLock);
        posted = m_hiddenWindow != nullptr &&
                 ::PostMessageW(m_hiddenWindow, message, wParam, static_cast<LPARAM>(token)) != FALSE;
    }
    if (!posted)
    {
        WatchHiddenWindow();
        std::unique_ptr<PostedOutcome> back;
        {
            std::lock_guard<std::mutex> guard(m_postedLock);
            const auto found = m_posted.find(token);
            if (found != m_posted.end())
            {
                back = std::move(found->second.outcome);
                m_posted.erase(found);
            }
        }
    }
    return posted;
}

bool CAlarmdeskModule::PostClose(DWORD alertId, DWORD reason, unique_callback_record record)
{
    if (reason == kReasonAction && record)
    {
        RecordHop(Hop::Answer);
    }
    auto outcome = std::make_unique<PostedOutcome>();
    outcome->record = std::move(record);
    return PostOwned(OVALERT_MGR_MSG_CLOSE_ALERT, alertId, reason, std::move(outcome));
}

bool CAlarmdeskModule::PostLink(DWORD alertId, DWORD linkId)
{
    auto outcome = std::make_unique<PostedOutcome>();
    outcome->linkId = linkId;
    return PostOwned(OVALERT_MGR_MSG_LINK_CLICKED, alertId, 0, std::move(outcome));
}

std::unique_ptr<PostedOutcome> CAlarmdeskModule::TakePosted(UINT message, WPARAM wParam, LPARAM lParam)
{
    std::unique_ptr<PostedOutcome> outcome;
    {
        std::lock_guard<std::mutex> guard(m_postedLock);
        const auto found = m_posted.find(static_cast<ULONGLONG>(lParam));
        if (found != m_posted.end() && found->second.message == message && found->second.wParam == wParam)
        {
            outcome = std::move(found->second.outcome);
            m_posted.erase(found);
        }
    }
    if (!outcome)
    {
        OV_LOG_FAIL(L"A message %u for alert %u that this server did not post is dropped", message,
                    AlertIdOf(wParam));
    }
    return outcome;
}

LRESULT CALLBACK CAlarmdeskModule::HiddenWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<CAlarmdeskModule*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr)
    {
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    CAlarmdeskModule& module = *self;
    try
    {
        switch (message)
        {
        case OVALERT_MGR_MSG_CLOSE_ALERT:
            module.HandleClose(wParam, lParam);
            return 0;
        case OVALERT_MGR_MSG_LINK_CLICKED:
            module.HandleLink(wParam, lParam);
            return 0;
        case OVALERT_MGR_MSG_AUTOMATION_CLOSE_ALERT:
            module.HandleAutomationClose(wParam, lParam);
            return 0;
        case WM_TIMER:
            module.HandleTimer(wParam);
            return 0;
        case WM_CLOSE:
            // Only the server's own clean-up destroys this window; any program can post a close to it.
            OV_LOG(OV_LOG_WARNING, L"A close of the hidden window is dropped");
            return 0;
        case WM_SYSCOMMAND:
            // A message-only window has no system menu; a close from one would come back as WM_CLOSE.
            return 0;
        case WM_NCDESTROY:
            // Gone without the server's clean-up (or a neighbour posting the message): looked at once the
            // message is over, when a real destruction is complete.
            if (window == module.HiddenWindow())
            {
                module.WatchHiddenWindow();
            }
            break;
        default:
            break;
        }
    }
    catch (...)
    {
        OV_LOG_FAIL(L"An outcome message %u failed with an exception", message);
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

void CAlarmdeskModule::HandleClose(WPARAM wParam, LPARAM lParam)
{
    if (LowOf(wParam) == kReasonAction)
    {
        RecordHop(Hop::Queue);
    }
    const std::unique_ptr<PostedOutcome> outcome = TakePosted(OVALERT_MGR_MSG_CLOSE_ALERT, wParam, lParam);
    if (!outcome)
    {
        return;
    }
    const DWORD reason = LowOf(wParam);
    const DWORD alertId = AlertIdOf(wParam);
    if (reason <= kReasonTimedOut)
    {
        unique_callback_record record(reason == kReasonAction ? outcome->record.release() : nullptr);
        const AlertItemPtr current = Current();
        if (!current)
        {
            OV_LOG_FAIL(
                L"Message OVALERT_MGR_MSG_CLOSE_ALERT is received with reason %d, however, there is no "
                L"item currently being shown",
                reason);
        }
        else if (reason == kReasonAction && !record)
        {
            OV_LOG_FAIL(L"Message OVALERT_MGR_MSG_CLOSE_ALERT is received with reason %d, however, action "
                        L"result is not passed back",
                        reason);
        }
        else if (current->dwAlertID != alertId)
        {
            OV_LOG(OV_LOG_WARNING, L"A close for alert %u arrived while alert %u is shown; it is dropped",
                   alertId, current->dwAlertID);
        }
        else
        {
            CloseItem(reason, current, record.get());
        }
        return;
    }
    if (outcome->item)
    {
        CloseItem(reason, outcome->item, nullptr);
        return;
    }
    const AlertItemPtr current = Current();
    if (!current)
    {
        OV_LOG_FAIL(L"We are trying to abort current item, however, there is no item currently being shown");
    }
    else if (current->dwAlertID != alertId)
    {
        OV_LOG(OV_LOG_WARNING, L"An abort for alert %u arrived while alert %u is shown; it is dropped",
               alertId, current->dwAlertID);
    }
    else
    {
        CloseItem(reason, current, nullptr);
    }
}

void CAlarmdeskModule::HandleLink(WPARAM wParam, LPARAM lParam)
{
    const std::unique_ptr<PostedOutcome> outcome = TakePosted(OVALERT_MGR_MSG_LINK_CLICKED, wParam, lParam);
    if (!outcome)
    {
        return;
    }
    const DWORD linkId = outcome->linkId;
    const AlertItemPtr current = Current();
    if (!current)
    {
        OV_LOG_FAIL(
            L"Message OVALERT_MGR_MSG_LINK_CLICKED is received with link ID %d, however, there is no item "
            L"currently being shown",
            linkId);
        return;
    }
    if (current->dwAlertID != AlertIdOf(wParam))
    {
        OV_LOG(OV_LOG_WARNING, L"A link of alert %u arrived while alert %u is shown; it is dropped",
               AlertIdOf(wParam), current->dwAlertID);
        return;
    }
    Callback(VIREL_LINK_CLICKED, linkId, current, nullptr);
}

void CAlarmdeskModule::HandleAutomationClose(WPARAM wParam, LPARAM lParam)
{
    if (lParam == 0)
    {
        OV_LOG_FAIL(L"Message OVALERT_MGR_MSG_AUTOMATION_CLOSE_ALERT is received, however, lParam is NULL");
        return;
    }
    const std::unique_ptr<PostedOutcome> posted =
        TakePosted(OVALERT_MGR_MSG_AUTOMATION_CLOSE_ALERT, wParam, lParam);
    if (!posted)
    {
        return;
    }
    AlertItemPtr item = posted->item;
    if (!item)
    {
        item = Current();
        if (!item)
        {
            OV_LOG_FAIL(
                L"We are trying to abort current item, however, there is no item currently being shown");
            return;
        }
        if (item->dwAlertID != AlertIdOf(wParam))
        {
            OV_LOG(OV_LOG_WARNING,
                   L"An automation close for alert %u arrived while alert %u is shown; it is dropped",
                   AlertIdOf(wParam), item->dwAlertID);
            return;
        }
    }
    tagOVVIREL_CALLBACK* built = nullptr;
    if (FillCallbackInfo(item.get(), VIREL_ALERT_CLOSED, kReasonAction, posted->actionId, &built) == 0)
    {
        const unique_callback_record record(built);
        CloseItem(kReasonAction, item, record.get());
    }
    else if (posted->item)
    {
        // An unlinked item must still end with its one callback.
        AbortItem(item);
    }
}

void CAlarmdeskModule::CloseItem(DWORD reason, const AlertItemPtr& item, const tagOVVIREL_CALLBACK* record)
{
    if (!item)
    {
        OV_LOG_FAIL(L"The passed in item pointer is NULL");
        return;
    }
    if (item->closed.exchange(true))
    {
        OV_LOG(OV_LOG_WARNING, L"Alert %u was already closed", item->dwAlertID);
        return;
    }
    OV_LOG_TRACE(L"We are about to close alert item");
    const bool wasCurrent = Current() == item;
    bool closing = false;
    if (wasCurrent)
    {
        DisarmPopupTimers();
        // The popup goes while its client is called back: the answer does not wait for the popup's
        // thread to end, nor the popup for a slow client.
        closing = AskAlertWindowToClose();
    }
    Callback(VIREL_ALERT_CLOSED, reason, item, record);
    if (closing)
    {
        AwaitAlertWindowClosed();
    }
    // Telemetry never changes the outcome of an alert.
    try
    {
        m_telemetry.SendClosed(reason, *item, record, wasCurrent);
    }
    catch (...)
    {
        OV_LOG_FAIL(L"Unhandeled error occured while sending alert information to GA");
    }
    if (wasCurrent)
    {
        size_t waiting = 0;
        {
            std::lock_guard<std::recursive_mutex> guard(m_queue->Lock());
            if (m_current == item)
            {
                m_current.reset();
                m_currentId = kNoAlert;
            }
            waiting = m_queue->Count();
        }
        if (waiting > 0)
        {
            RequestShow();
        }
    }
    OV_LOG_TRACE(L"Leave CloseItem()");
}

DWORD CAlarmdeskModule::Callback(OVVIREL_CALLBACK_TYPE type, DWORD value, const AlertItemPtr& item,
                                 const tagOVVIREL_CALLBACK* record)
{
    if (type == VIREL_ALERT_CLOSED && value == kReasonAction && record == nullptr)
    {
        OV_LOG_FAIL(L"We are called with reason ZEVA_ALERT_USER_CLOSED, however, pResult is NULL");
        return ERROR_INVALID_PARAMETER;
    }
    if (!item)
    {
        OV_LOG_FAIL(L"The pItem is NULL");
        return ERROR_INVALID_PARAMETER;
    }
    if (!item->HasClient())
    {
        OV_LOG(OV_LOG_INFORMATION, L"There is no callback registered. Just exit");
        return 0;
    }
    unique_callback_record made;
    if (type == VIREL_LINK_CLICKED)
    {
        tagOVVIREL_CALLBACK link = {};
        link.eCallbackType = VIREL_LINK_CLICKED;
        link.Info.dwLinkID = value;
        made.reset(CopyCallbackInfo(link));
    }
    else if (value != kReasonAction)
    {
        tagOVVIREL_CALLBACK* built = nullptr;
        const DWORD status = FillCallbackInfo(item.get(), VIREL_ALERT_CLOSED, value,
                                              item->pAlertInfo->dwDefaultActionID, &built);
        if (status != 0)
        {
            return status;
        }
        made.reset(built);
    }
    else
    {
        made.reset(CopyCallbackInfo(*record));
        const tagOVVIREL_ALERT_RESULT* result = record->Info.pAlertResult;
        if (result != nullptr && result->dwOptionCount != 0 && result->pOptions != nullptr)
        {
            SaveAlertOptions(item->pluginId.c_str(), item->pAlertInfo->pwszTypeID,
                             item->pAlertInfo->pwszTypeDescription, item->pAlertInfo->pwszAppID,
                             result->dwOptionCount, result->pOptions);
        }
    }
    if (!made)
    {
        OV_LOG_FAIL(L"Failed to allocate memory for OVVIREL_CALLBACK");
        return ERROR_OUTOFMEMORY;
    }
    if (type == VIREL_ALERT_CLOSED)
    {
        OV_LOG_TRACE(L"Trying to call back");
    }
    // The record goes with the call: a client that returns late still reads it whole.
    const std::shared_ptr<tagOVVIREL_CALLBACK> shared(std::move(made));
    const DWORD alertId = item->dwAlertID;
    HRESULT result = E_FAIL;
    const DWORD status = CallClient(
        item, [shared, alertId](IOvAlertCallback* client) { return client->Callback(alertId, shared.get()); },
        L"Alarmdesk callback", &result, type == VIREL_ALERT_CLOSED && value == kReasonAction);
    if (status == ERROR_TIMEOUT)
    {
        OV_LOG_FAIL(
            L"The client of alert %u did not return from its callback within %u ms; the queue goes on",
            item->dwAlertID, m_callbackBoundMs);
        return ERROR_TIMEOUT;
    }
    if (status != 0)
    {
        return status;
    }
    if (FAILED(result))
    {
        OV_LOG_FAIL(L"Failed to call back. ErrorCode: %x", static_cast<unsigned>(result));
        return ERROR_INVALID_DATA;
    }
    return 0;
}

std::shared_ptr<ClientCall> CAlarmdeskModule::StartClientCall(const AlertItemPtr& item,
                                                              std::function<HRESULT(IOvAlertCallback*)> body,
                                                              const wchar_t* threadName, bool answer)
{
    auto call = std::make_shared<ClientCall>();
    call->item = item;
    call->answer = answer;
    call->body = std::move(body);
    call->done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!call->done)
    {
        return nullptr;
    }
    const auto run = [this, call]
    {
        if (call->answer)
        {
            RecordHop(Hop::Helper);
        }
        const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            Microsoft::WRL::ComPtr<IOvAlertCallback> client;
            HRESULT hr = call->item->TakeClient(&client);
            if (SUCCEEDED(hr))
            {
                if (call->answer)
                {
                    RecordHop(Hop::Client);
                }
                hr = call->body(client.Get());
            }
            call->result = hr;
        }
        ::SetEvent(call->done.get());
        if (SUCCEEDED(com))
        {
            ::CoUninitialize();
        }
    };
    // An idle helper thread takes the call; a new one when none is idle (the others are busy, or held by
    // clients that never returned). Starting a thread for each call cost more than the call itself.
    std::shared_ptr<CallHelper> helper;
    {
        std::lock_guard<std::mutex> guard(m_helperLock);
        if (!m_idleHelpers.empty())
        {
            helper = std::move(m_idleHelpers.back());
            m_idleHelpers.pop_back();
        }
    }
    if (!helper)
    {
        helper = std::make_shared<CallHelper>();
        Tessel::WorkerOptions options;
        options.name = L"Alarmdesk call helper";
        helper->worker = std::make_unique<Tessel::WorkerThread>(options);
        if (!helper->worker->Start())
        {
            helper.reset();
        }
    }
    const bool started = helper ? helper->worker->Post(
                                      [this, run, helper]
                                      {
                                          run();
                                          // Idle again, whenever its call returned: kept for the next call.
                                          std::lock_guard<std::mutex> guard(m_helperLock);
                                          m_idleHelpers.push_back(helper);
                                      })
                                : Tessel::WorkerThread::RunDetached(run, threadName);
    return started ? call : nullptr;
}

DWORD CAlarmdeskModule::CallClient(const AlertItemPtr& item, std::function<HRESULT(IOvAlertCallback*)> body,
                                   const wchar_t* threadName, HRESULT* result, bool answer)
{
    const std::shared_ptr<ClientCall> call = StartClientCall(item, std::move(body), threadName, answer);
    if (!call)
    {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Not pumping: nothing the call needs lives in this apartment; an outcome message dispatched in the
    // middle of a close could close the same alert twice, and one dispatched in the middle of ShowAlert
    // would call back a client that is itself waiting inside this call.
    if (::WaitForSingleObject(call->done.get(), m_callbackBoundMs) != WAIT_OBJECT_0)
    {
        return ERROR_TIMEOUT;
    }
    *result = call->result;
    return 0;
}

DWORD CAlarmdeskModule::FillCallbackInfo(const ALERT_MGR_ITEM* item, OVVIREL_CALLBACK_TYPE type, DWORD reason,
                                         DWORD actionId, tagOVVIREL_CALLBACK** out)
{
    if (item == nullptr || out == nullptr || item->pAlertInfo == nullptr)
    {
        OV_LOG_FAIL(L"FillCallbackInfo() has invalid passed in parameters");
        return ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    tagOVVIREL_ALERT_RESULT result = {};
    result.dwReason = reason;
    result.dwSelectedActionID = actionId;
    result.dwOptionCount = item->pAlertInfo->pOptions ? item->pAlertInfo->dwOptionCount : 0;
    result.pOptions = item->pAlertInfo->pOptions;
    tagOVVIREL_CALLBACK record = {};
    record.eCallbackType = type;
    record.Info.pAlertResult = &result;
    *out = CopyCallbackInfo(record);
    if (*out == nullptr)
    {
        OV_LOG_FAIL(L"Failed to allocate memory for OVVIREL_CALLBACK");
        return ERROR_OUTOFMEMORY;
    }
    return 0;
}

tagOVVIREL_CALLBACK* CAlarmdeskModule::NewCloseRecord(DWORD reason, DWORD actionId)
{
    tagOVVIREL_ALERT_RESULT result = {};
    result.dwReason = reason;
    result.dwSelectedActionID = actionId;
    tagOVVIREL_CALLBACK record = {};
    record.eCallbackType = VIREL_ALERT_CLOSED;
    record.Info.pAlertResult = &result;
    return CopyCallbackInfo(record);
}

void CAlarmdeskModule::FreeCallbackInfo(tagOVVIREL_CALLBACK* record)
{
    freeCallbackInfo(record);
}

} // namespace Alarmdesk
