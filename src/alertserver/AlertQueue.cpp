// The display server's alert items and their priority queue with its duplicate refusal.
#include "alertserver/AlarmdeskModule.h"
#include "alertcontract/AlertRecords.h"

#include "Logging/LogFacade.h"

#include <cwchar>

namespace Alarmdesk
{

// Holds alert items in ascending priority order and lets each find, share and finally release its
// client's callback. Insert refuses an item without a record or with the same visible content as a
// queued one; PopFront, Remove and Clear then hand items back to the caller. An item gets its
// callback lazily: TakeClient turns a marshalled stream or a global table cookie into a pointer
// and keeps it for later calls. The queue's m_lock guards the list, while each item's m_clientLock
// guards its callback and is not held during calls into COM.
ALERT_MGR_ITEM::~ALERT_MGR_ITEM()
{
    freeAlertInfo(pAlertInfo);
    // A cookie of 0 means nothing was registered; otherwise the table would keep its own reference
    // after the item is gone.
    if (dwCookie != 0 && git)
    {
        git->RevokeInterfaceFromGlobal(dwCookie);
    }
    if (m_marshalled)
    {
        // Never taken out: the references it carries go back (a proxy's, without a call into the client).
        ::CoReleaseMarshalData(m_marshalled.Get());
    }
    if (m_client)
    {
        // The last release of a proxy calls into its client, which may not answer: on a thread of the
        // proxy's apartment that nobody waits for.
        IOvAlertCallback* client = m_client.Detach();
        // The lambda captures the bare pointer that Detach gave up, so the one reference moves to
        // the worker and is released there once. If no thread starts, that reference is
        // deliberately left unreleased.
        if (!Tessel::WorkerThread::RunDetached(
                [client]
                {
                    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                    client->Release();
                    // CoUninitialize balances only a successful CoInitializeEx, and it comes after
                    // Release because the proxy needs COM on the thread.
                    if (SUCCEEDED(com))
                    {
                        ::CoUninitialize();
                    }
                },
                L"Alarmdesk client release"))
        {
            OV_LOG_FAIL(L"The client of alert %u could not be released; its proxy is left", dwAlertID);
        }
    }
}

// Hands out a counted copy, so the caller can go on using the pointer after the lock is gone, even
// if PreferClient swaps it meanwhile.
Microsoft::WRL::ComPtr<IOvAlertCallback> ALERT_MGR_ITEM::Client()
{
    std::lock_guard<std::mutex> guard(m_clientLock);
    return m_client;
}

// The first pointer kept wins. When two threads fetch a client at once, the later one changes
// nothing here, and TakeClient then returns the kept pointer to both.
void ALERT_MGR_ITEM::KeepClient(const Microsoft::WRL::ComPtr<IOvAlertCallback>& client)
{
    std::lock_guard<std::mutex> guard(m_clientLock);
    if (!m_client)
    {
        m_client = client;
    }
}

void ALERT_MGR_ITEM::PreferClient(const Microsoft::WRL::ComPtr<IOvAlertCallback2>& client)
{
    Microsoft::WRL::ComPtr<IOvAlertCallback> previous;
    {
        std::lock_guard<std::mutex> guard(m_clientLock);
        // Swapping rather than assigning keeps the old reference alive past the inner block; plain
        // assignment would release it under m_clientLock.
        previous.Swap(m_client);
        m_client = client;
    }
    // `previous` goes here, on the caller's thread of the proxy's apartment, outside the lock.
}

void ALERT_MGR_ITEM::SetMarshalledClient(const Microsoft::WRL::ComPtr<IStream>& stream)
{
    std::lock_guard<std::mutex> guard(m_clientLock);
    m_marshalled = stream;
    m_hasClient = true;
}

// Tries three sources in order: the pointer already kept, the marshalled stream, then the cookie.
// With none of them it returns E_NOINTERFACE and leaves *client untouched.
HRESULT ALERT_MGR_ITEM::TakeClient(Microsoft::WRL::ComPtr<IOvAlertCallback>* client)
{
    Microsoft::WRL::ComPtr<IStream> marshalled;
    {
        std::lock_guard<std::mutex> guard(m_clientLock);
        if (m_client)
        {
            *client = m_client;
            return S_OK;
        }
        marshalled.Swap(m_marshalled); // a normal marshalling is taken out once, whatever comes of it
    }
    // Outside the lock: it is never held while anything reaches the client.
    Microsoft::WRL::ComPtr<IOvAlertCallback> taken;
    HRESULT hr = E_NOINTERFACE;
    if (marshalled)
    {
        hr = ::CoUnmarshalInterface(marshalled.Get(), IID_IOvAlertCallback,
                                    reinterpret_cast<void**>(taken.GetAddressOf()));
    }
    else if (dwCookie != 0 && git)
    {
        hr = git->GetInterfaceFromGlobal(dwCookie, IID_IOvAlertCallback,
                                         reinterpret_cast<void**>(taken.GetAddressOf()));
    }
    if (FAILED(hr))
    {
        return hr;
    }
    KeepClient(taken);
    *client = Client();
    return S_OK;
}

namespace
{

// Two nulls are equal, a null and a text differ, texts compare case-sensitively.
bool SameText(const wchar_t* a, const wchar_t* b)
{
    if (a == nullptr || b == nullptr)
    {
        return a == b;
    }
    return wcscmp(a, b) == 0;
}

} // namespace

// Compares what the user sees: title, default and details text, and the action captions. Ids and
// priority are not compared, so a repeat under a new id still counts as the same. An item without
// a record equals nothing.
bool ALERT_MGR_ITEM::HasSameContent(const ALERT_MGR_ITEM& other) const
{
    const tagOVVIREL_ALERT_INFO* a = pAlertInfo;
    const tagOVVIREL_ALERT_INFO* b = other.pAlertInfo;
    if (a == nullptr || b == nullptr)
    {
        return false;
    }
    if (!SameText(a->pwszTitle, b->pwszTitle) || !SameText(a->pwszDefaultContent, b->pwszDefaultContent) ||
        !SameText(a->pwszDetailsContent, b->pwszDetailsContent))
    {
        return false;
    }
    // Alerts with five or more actions are never taken for duplicates.
    if (a->dwActionCount > 4 || a->dwActionCount != b->dwActionCount)
    {
        return false;
    }
    for (DWORD i = 0; i < a->dwActionCount; ++i)
    {
        // A missing action array reads as null captions, so two records that both count 2 actions
        // but have no array still match.
        const wchar_t* left = a->pActions ? a->pActions[i].pwszDisplay : nullptr;
        const wchar_t* right = b->pActions ? b->pActions[i].pwszDisplay : nullptr;
        if (!SameText(left, right))
        {
            return false;
        }
    }
    return true;
}

// Takes no lock itself; Insert calls it with m_lock held, so that no equal item can slip in
// between the check and the insertion.
bool ALERT_QUEUE_CLASS::HasDuplicateOf(const ALERT_MGR_ITEM& item) const
{
    for (const AlertItemPtr& queued : m_items)
    {
        if (queued->HasSameContent(item))
        {
            return true;
        }
    }
    return false;
}

// Returns false for a null item, a missing record or a duplicate. Since records are checked here,
// the loops over queued items can read pAlertInfo without testing it.
bool ALERT_QUEUE_CLASS::Insert(const AlertItemPtr& item)
{
    if (!item || item->pAlertInfo == nullptr)
    {
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (HasDuplicateOf(*item))
    {
        return false;
    }
    const DWORD priority = item->pAlertInfo->dwPriority;
    auto at = m_items.begin();
    // Passing equal priorities keeps arrival order among them. With 1, 2, 2, 3 queued, a new 2
    // goes in before the 3 and is served after the older two.
    while (at != m_items.end() && (*at)->pAlertInfo->dwPriority <= priority)
    {
        ++at;
    }
    m_items.insert(at, item);
    return true;
}

size_t ALERT_QUEUE_CLASS::CountFor(const std::wstring& pluginId) const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    size_t count = 0;
    for (const AlertItemPtr& item : m_items)
    {
        count += item->pluginId == pluginId ? 1 : 0;
    }
    return count;
}

AlertItemPtr ALERT_QUEUE_CLASS::PopFront()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_items.empty())
    {
        return nullptr;
    }
    // The pointer is moved out before its node is erased, so the item survives and any final
    // release happens with the caller, outside m_lock.
    AlertItemPtr front = std::move(m_items.front());
    m_items.pop_front();
    return front;
}

size_t ALERT_QUEUE_CLASS::Count() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_items.size();
}

// Takes out the first item with this id, or returns null when none is queued.
AlertItemPtr ALERT_QUEUE_CLASS::Remove(DWORD alertId)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (auto at = m_items.begin(); at != m_items.end(); ++at)
    {
        if ((*at)->dwAlertID == alertId)
        {
            AlertItemPtr item = std::move(*at);
            m_items.erase(at);
            return item;
        }
    }
    return nullptr;
}

std::vector<AlertItemPtr> ALERT_QUEUE_CLASS::Clear()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Copied before clearing, so no item loses its last reference, and runs its destructor, while
    // the lock is held.
    std::vector<AlertItemPtr> items(m_items.begin(), m_items.end());
    m_items.clear();
    return items;
}

std::vector<DWORD> ALERT_QUEUE_CLASS::Ids() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::vector<DWORD> ids;
    for (const AlertItemPtr& item : m_items)
    {
        ids.push_back(item->dwAlertID);
    }
    return ids;
}

// A snapshot: later changes to the queue do not show in it, and the items it names stay alive as
// long as the vector does.
std::vector<AlertItemPtr> ALERT_QUEUE_CLASS::Items() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return std::vector<AlertItemPtr>(m_items.begin(), m_items.end());
}

} // namespace Alarmdesk
