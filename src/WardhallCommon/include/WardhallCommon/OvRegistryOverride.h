// Reads registry values through a stack of locations ("hives") with priorities: a key is opened in
// every hive, and a value is taken from the highest-priority hive that has it.
#pragma once

#include "Logging/LogFacade.h"
#include "core/ProtectedReg.h"
#include "core/UniqueHandle.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace WardhallCommon
{

// A registry path in normal form: no leading backslashes, no doubled ones, a trailing one unless empty.
class OvRegistryPath
{
public:
    OvRegistryPath() = default;
    explicit OvRegistryPath(const std::wstring& path) { Set(path); }
    virtual ~OvRegistryPath() = default;

    // An empty text leaves the path unchanged.
    void Set(const std::wstring& path)
    {
        if (path.empty())
        {
            return;
        }
        std::wstring text = path;
        text.erase(0, text.find_first_not_of(L'\\'));
        for (size_t doubled = text.find(L"\\\\"); doubled != std::wstring::npos; doubled = text.find(L"\\\\"))
        {
            text.erase(doubled, 1);
        }
        if (!text.empty() && text.back() != L'\\')
        {
            text += L'\\';
        }
        m_path = text;
    }
    const std::wstring& Get() const { return m_path; }

private:
    std::wstring m_path;
};

// One location of the stack; a hive whose flags are 0 is skipped when reading.
struct OvHive
{
    HKEY root = nullptr;
    OvRegistryPath path;
    int32_t priority = 0;
    uint32_t flags = 0;
};

class OvRegistryOverride
{
public:
    OvRegistryOverride() = default;
    OvRegistryOverride(const OvRegistryOverride&) = delete;
    OvRegistryOverride& operator=(const OvRegistryOverride&) = delete;
    virtual ~OvRegistryOverride() { CloseKeys(); }

    HRESULT AddHive(HKEY root, const wchar_t* path, int32_t priority, uint32_t flags)
    {
        try
        {
            OvHive hive;
            hive.root = root;
            hive.path.Set(path != nullptr ? path : L"");
            hive.priority = priority;
            hive.flags = flags;
            m_hives.push_back(std::move(hive));
            m_changed = true;
            return S_OK;
        }
        catch (const std::exception&)
        {
            OV_LOG_FAIL(L"Caught exception trying to add hive to hive list");
            return E_FAIL;
        }
    }

    // Opens `subKey` under every hive (replacing the keys of the previous call); S_OK when at least one
    // opened.
    HRESULT OpenKey(const wchar_t* subKey, REGSAM access)
    {
        CloseKeys();
        if (m_changed)
        {
            std::stable_sort(m_hives.begin(), m_hives.end(),
                             [](const OvHive& a, const OvHive& b) { return a.priority < b.priority; });
            m_changed = false;
        }
        OvRegistryPath relative;
        relative.Set(subKey != nullptr ? subKey : L"");
        for (auto hive = m_hives.rbegin(); hive != m_hives.rend(); ++hive)
        {
            const std::wstring fullPath = hive->path.Get() + relative.Get();
            Tessel::unique_hkey key;
            if (::RegOpenKeyExW(hive->root, WithoutTrailingBackslash(fullPath).c_str(), 0, access,
                                key.put()) == ERROR_SUCCESS)
            {
                m_openKeys[HiveId(*hive)] = std::move(key);
            }
        }
        if (m_openKeys.empty())
        {
            OV_LOG_TRACE(L"Couldn't open key '%s' in any hives", subKey != nullptr ? subKey : L"");
            return E_FAIL;
        }
        return S_OK;
    }

    // Reads `name` from the highest-priority hive that has it (flags 1: a protected value).
    HRESULT ReadValue(const wchar_t* name, DWORD* type, void* data, DWORD* length, DWORD flags)
    {
        if (m_openKeys.empty())
        {
            return E_HANDLE;
        }
        // Each hive is asked with the caller's buffer size, whatever an earlier hive reported.
        const DWORD callerLength = length != nullptr ? *length : 0;
        bool tried = false;
        DWORD lastError = 0;
        for (auto hive = m_hives.rbegin(); hive != m_hives.rend(); ++hive)
        {
            const auto key = m_openKeys.find(HiveId(*hive));
            if (hive->flags == 0 || key == m_openKeys.end())
            {
                continue;
            }
            tried = true;
            if (length != nullptr)
            {
                *length = callerLength;
            }
            lastError = ProtectedReg::ReadValue(key->second.get(), nullptr, name, type, data, length, flags);
            if (lastError == ERROR_SUCCESS)
            {
                m_lastHive = *hive;
                return S_OK;
            }
        }
        if (tried)
        {
            OV_LOG_TRACE(L"Failed to read value '%s' from hive (%ld)", name != nullptr ? name : L"",
                         static_cast<long>(lastError));
        }
        else
        {
            OV_LOG_FAIL(L"Couldn't find an active hive");
        }
        return E_FAIL;
    }

    void CloseKeys() { m_openKeys.clear(); }

    // The hive that answered the last successful read.
    const OvHive& GetLastHive() const { return m_lastHive; }
    const std::vector<OvHive>& GetHives() const { return m_hives; }

protected:
    void ClearHives()
    {
        CloseKeys();
        m_hives.clear();
        m_changed = false;
    }

private:
    using HiveKey = std::pair<uintptr_t, std::wstring>;
    static HiveKey HiveId(const OvHive& hive)
    {
        return {reinterpret_cast<uintptr_t>(hive.root), hive.path.Get()};
    }
    static std::wstring WithoutTrailingBackslash(const std::wstring& path)
    {
        return !path.empty() && path.back() == L'\\' ? path.substr(0, path.size() - 1) : path;
    }

    std::map<HiveKey, Tessel::unique_hkey> m_openKeys;
    std::vector<OvHive> m_hives;
    bool m_changed = false;
    OvHive m_lastHive;
};

} // namespace WardhallCommon
