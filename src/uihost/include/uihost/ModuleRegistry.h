// Module records, the run list, the name map and the main module: who registered, who runs and in which
// order. One process-wide instance serves the host callbacks; tests build their own.
#pragma once

#include "uihost/OvLock.h"
#include "uihost/OvSefContract.h"

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace OvSef
{

// Finds the module that owns an event-manager record.
class ModuleDirectory
{
public:
    virtual ~ModuleDirectory() = default;
    // The listed module of that name (case-sensitive), or null.
    virtual OVSEFModuleEntryPoints* FindListed(const std::wstring& name) = 0;
    virtual OVSEFModuleEntryPoints* MainModule() = 0;
};

struct ModuleRecord
{
    const wchar_t* name; // the provider's own text, valid for the life of the process
    DWORD order;
    OVSEFModuleEntryPoints* module;
    HMODULE provider; // the provider whose ProviderWinMain was running when it registered, or null
};

class ModuleRegistry : public ModuleDirectory
{
public:
    static constexpr size_t kMaxRecords = 99;

    // Host entry 0.
    HRESULT Register(const wchar_t* name, int order, OVSEFModuleEntryPoints* module);
    void SetMainModule(OVSEFModuleEntryPoints* module);
    OVSEFModuleEntryPoints* MainModule() override;
    OVSEFModuleEntryPoints* FindListed(const std::wstring& name) override;

    // Registrations made from now on belong to `provider` (null: to nobody).
    void BeginProvider(HMODULE provider);
    // Drops every record `provider` made (and the main module it set), before its library is freed.
    void DropProvider(HMODULE provider, OVSEFModuleEntryPoints* mainBefore);

    // Adds the records that are not listed yet and agree to load; sorts by order (unsigned).
    HRESULT BuildModuleList();
    // moduleRun on each listed module; on the first failure moduleStop on all of them, last to first.
    HRESULT CallRun(HINSTANCE instance, OVSEFApi* api);
    // Entry 3.
    HRESULT QueryModule(const wchar_t* name, void** out);
    // Entry 5.
    void Broadcast(int flag);

    // Copies for walking without the lock.
    std::vector<ModuleRecord> RunList();
    size_t RecordCount();

    COvLock& Lock() { return m_lock; }

private:
    COvLock m_lock;
    std::vector<ModuleRecord> m_records;
    std::vector<size_t> m_runList; // indexes into m_records, sorted by order
    std::map<std::wstring, size_t> m_names;
    OVSEFModuleEntryPoints* m_main = nullptr;
    HMODULE m_loadingProvider = nullptr;
};

} // namespace OvSef
