// Module records, the run list and the name map.
#include "uihost/ModuleRegistry.h"

#include "Logging/LogFacade.h"

#include <algorithm>

namespace OvSef
{

// Keeps one record per registered module and turns the records into a sorted run list and a name
// map. Both of these hold positions in m_records, not pointers, so whatever removes records must
// renumber them too. Providers register modules first; BuildModuleList then asks each module
// whether it wants to load, and CallRun, Broadcast and QueryModule work on those that were
// accepted. One lock guards the shared state, while moduleShouldLoad, moduleRun, moduleStop and
// the broadcasts are called without it on copied records.
HRESULT ModuleRegistry::Register(const wchar_t* name, int order, OVSEFModuleEntryPoints* module)
{
    COvLockHolder hold(m_lock);
    if (m_records.size() >= kMaxRecords)
    {
        OV_LOG_FAIL(L"module record table is full; %s not registered", name ? name : L"(null)");
        return E_FAIL;
    }
    if (name == nullptr)
    {
        // A record without a name could never be listed or found; refuse it instead of crashing on it later.
        OV_LOG_FAIL(L"module registered without a name");
        return E_INVALIDARG;
    }
    // The order is stored unsigned, so a negative one sorts last: -1 becomes 4294967295. The
    // current m_loadingProvider marks the record so that DropProvider can find it.
    m_records.push_back({name, static_cast<DWORD>(order), module, m_loadingProvider});
    return S_OK;
}

void ModuleRegistry::SetMainModule(OVSEFModuleEntryPoints* module)
{
    COvLockHolder hold(m_lock);
    // Null is ignored, so a main module can be replaced but not cleared from here.
    if (module != nullptr)
    {
        m_main = module;
    }
}

OVSEFModuleEntryPoints* ModuleRegistry::MainModule()
{
    COvLockHolder hold(m_lock);
    return m_main;
}

// Finds only what BuildModuleList accepted; a module that is registered but not yet listed gives
// nullptr.
OVSEFModuleEntryPoints* ModuleRegistry::FindListed(const std::wstring& name)
{
    COvLockHolder hold(m_lock);
    const auto found = m_names.find(name);
    return found == m_names.end() ? nullptr : m_records[found->second].module;
}

// LoadServiceProvider calls this with the library before ProviderWinMain and with nullptr after
// it, so whatever registers in between is attributed to that library.
void ModuleRegistry::BeginProvider(HMODULE provider)
{
    COvLockHolder hold(m_lock);
    m_loadingProvider = provider;
}

void ModuleRegistry::DropProvider(HMODULE provider, OVSEFModuleEntryPoints* mainBefore)
{
    COvLockHolder hold(m_lock);
    // Maps old positions to new ones, with SIZE_MAX for a dropped record. If the middle one of
    // three records goes, this ends as {0, SIZE_MAX, 1}, and a run list of {2, 1, 0} becomes {1,
    // 0}.
    std::vector<size_t> newIndex(m_records.size(), SIZE_MAX);
    std::vector<ModuleRecord> kept;
    bool mainDropped = false;
    for (size_t i = 0; i < m_records.size(); ++i)
    {
        if (m_records[i].provider == provider)
        {
            OV_LOG_FAIL(L"dropping module %s of a provider that failed to start", m_records[i].name);
            mainDropped = mainDropped || m_records[i].module == m_main;
            continue;
        }
        newIndex[i] = kept.size();
        kept.push_back(m_records[i]);
    }
    m_records.swap(kept);
    std::vector<size_t> runList;
    // Survivors keep their relative order, so the run list stays sorted without another sort.
    for (size_t index : m_runList)
    {
        if (newIndex[index] != SIZE_MAX)
        {
            runList.push_back(newIndex[index]);
        }
    }
    m_runList.swap(runList);
    for (auto it = m_names.begin(); it != m_names.end();)
    {
        if (newIndex[it->second] == SIZE_MAX)
        {
            // erase returns the next entry, so the iterator is advanced by hand only when an entry
            // is kept.
            it = m_names.erase(it);
        }
        else
        {
            it->second = newIndex[it->second];
            ++it;
        }
    }
    // A main module set during the failed start lives in the library about to be freed.
    if (m_main != mainBefore || mainDropped)
    {
        m_main = mainBefore;
    }
    m_loadingProvider = nullptr;
}

HRESULT ModuleRegistry::BuildModuleList()
{
    // Records are copied under the lock; moduleShouldLoad runs without it (a module may register from it).
    std::vector<std::pair<size_t, ModuleRecord>> candidates;
    {
        COvLockHolder hold(m_lock);
        for (size_t i = 0; i < m_records.size(); ++i)
        {
            candidates.emplace_back(i, m_records[i]);
        }
    }
    for (const auto& candidate : candidates)
    {
        const ModuleRecord& record = candidate.second;
        {
            COvLockHolder hold(m_lock);
            // The first accepted record with a name wins. A record that declined does not reserve
            // its name, so a later namesake still gets its chance. On a repeated call the modules
            // already listed are skipped here and not added twice.
            if (m_names.count(record.name) != 0)
            {
                OV_LOG_TRACE(L"Duplicate module name: %s", record.name);
                continue;
            }
        }
        if (record.module == nullptr || record.module->moduleShouldLoad() == 0)
        {
            continue;
        }
        COvLockHolder hold(m_lock);
        // The position taken during the copy still fits because Register only appends.
        // DropProvider moves records, so it must not run during this loop.
        m_names.emplace(record.name, candidate.first);
        m_runList.push_back(candidate.first);
    }
    COvLockHolder hold(m_lock);
    // Lower orders run first. std::sort is not stable, so modules with equal order may end up in
    // either sequence.
    std::sort(m_runList.begin(), m_runList.end(),
              [this](size_t a, size_t b) { return m_records[a].order < m_records[b].order; });
    return S_OK;
}

// Returns copies, so callers can call into modules without holding the lock.
std::vector<ModuleRecord> ModuleRegistry::RunList()
{
    COvLockHolder hold(m_lock);
    std::vector<ModuleRecord> list;
    for (size_t index : m_runList)
    {
        list.push_back(m_records[index]);
    }
    return list;
}

size_t ModuleRegistry::RecordCount()
{
    COvLockHolder hold(m_lock);
    return m_records.size();
}

HRESULT ModuleRegistry::CallRun(HINSTANCE instance, OVSEFApi* api)
{
    const std::vector<ModuleRecord> list = RunList();
    for (const ModuleRecord& record : list)
    {
        if (record.module == nullptr)
        {
            continue;
        }
        const HRESULT hr = record.module->moduleRun(instance, api);
        if (FAILED(hr))
        {
            OV_LOG_FAIL(L"moduleRun of %s failed: 0x%08x; stopping every module", record.name,
                        static_cast<unsigned>(hr));
            // Stops the whole list in reverse, not just what has started: if B fails in A, B, C,
            // then C, B and A are stopped. moduleStop must therefore cope with a module whose
            // moduleRun failed or was never called.
            for (auto it = list.rbegin(); it != list.rend(); ++it)
            {
                if (it->module != nullptr)
                {
                    it->module->moduleStop(instance);
                }
            }
            return hr;
        }
    }
    return S_OK;
}

HRESULT ModuleRegistry::QueryModule(const wchar_t* name, void** out)
{
    COvLockHolder hold(m_lock);
    {
        if (out == nullptr)
        {
            return E_INVALIDARG;
        }
        *out = nullptr;
        if (name == nullptr)
        {
            return E_FAIL;
        }
        // The main module is found by its fixed name even if it is not in the run list.
        if (m_main != nullptr && wcscmp(name, OVSEF_AGENT_MODULE_NAME) == 0)
        {
            // The main module answers for itself, with whatever it returns.
            return m_main->moduleQueryObject(out);
        }
        const auto found = m_names.find(name);
        if (found == m_names.end() || m_records[found->second].module == nullptr)
        {
            return E_FAIL;
        }
        OVSEFModuleEntryPoints* module = m_records[found->second].module;
        const HRESULT hr = module->moduleQueryObject(out);
        // Any failure code of a listed module reaches the caller as E_FAIL, with the output reset
        // to null.
        if (FAILED(hr))
        {
            *out = nullptr;
            return E_FAIL;
        }
        // A module that succeeds without supplying an object is represented by its own entry point
        // table.
        if (*out == nullptr)
        {
            *out = module;
        }
        return S_OK;
    }
}

void ModuleRegistry::Broadcast(int flag)
{
    for (const ModuleRecord& record : RunList())
    {
        if (record.module == nullptr)
        {
            continue;
        }
        if (flag != 0)
        {
            record.module->moduleBroadcastSet();
        }
        else
        {
            record.module->moduleBroadcastClear();
        }
    }
}

} // namespace OvSef
