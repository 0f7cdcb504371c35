// The messaging client's settings store (protected registry values) and its reader of policy items from
// the common service.
#pragma once

#include "Common/OvRegAPI.h"
#include "Common/XJPClientAPI.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace Messaging
{

// Plain results of policy reads, and the class that fills them. PolicyManager keeps two things, a
// shared registry object and a clock; the common-service client is not kept but handed in with
// each call that needs it. ParsePolicy delivers a whole policy text as PolicySettings, while the
// single-item reads hand back a PolicyItemStatus, some with the value itself in an output
// parameter.
struct PolicySettings
{
    // A record that nothing has filled reads as disabled, with every number zero.
    bool enabled = false;
    int32_t ttlCallFrequency = 0;
    int32_t retryFrequency = 0;
    int32_t retryMaxAttempts = 0;
    int32_t fallbackTime = 0;
};

// A fresh record has result false beside success values in hr and status, so one field can't stand
// in for another: set all three, and test result rather than status alone.
struct PolicyItemStatus
{
    bool result = false;
    HRESULT hr = S_OK;
    int32_t status = 2001; // 2001 success, 2201 invalid input, 2202 empty item, 2203 no item or failed
};

// Not copyable. The virtual operations are called by slot, so a new one belongs after the last,
// never in between.
class PolicyManager
{
public:
    using Client = std::shared_ptr<Kestro::XJPClientAPI>;
    using KeyMap = std::unordered_map<std::wstring, bool>;
    // Seconds since 1970-01-01 UTC, as the registry stamp keeps them (32 bits).
    using Clock = std::function<uint32_t()>;

    // A null clock becomes an empty std::function, which throws when called, so it needs replacing
    // before the first use.
    explicit PolicyManager(std::shared_ptr<Kestro::OvRegAPI> registry, Clock clock = nullptr);
    PolicyManager(const PolicyManager&) = delete;
    PolicyManager& operator=(const PolicyManager&) = delete;
    // Not virtual, and making it so would add a slot ahead of the others. Destroy a derived object
    // through its own type, not through a PolicyManager pointer.
    ~PolicyManager() = default;

    // The slot order of the virtual operations below is part of the contract: keep it.
    virtual bool Reserved0();
    // Holds its place in the slot order even if nobody calls it; removing it would shift every
    // operation after it.
    virtual bool Reserved1();
    virtual bool Enable();
    virtual bool Disable();
    virtual bool IsEnabled();
    virtual bool IsPolicyRetrieved();
    virtual bool SetPolicyRetrieved(bool retrieved);
    virtual bool isPolicyRefreshRequired();
    virtual bool SetTimeSincePolicyRetrieved();
    virtual bool GetFrequency(int& out);
    virtual bool SetFrequency(int value);
    // The client comes by value, so this call's own reference keeps the service object alive until
    // it returns.
    virtual bool GetRetryDelay(const std::wstring& appId, Client client, int& out);
    virtual bool GetRetries(const std::wstring& appId, Client client, int& out);
    virtual bool GetVistuleFallbackTime(int& out);
    virtual bool SetVistuleFallbackTime(int value);
    // False for text that is not a policy of the expected shape, including numbers that are not numbers.
    virtual bool ParsePolicy(const std::wstring& json, PolicySettings& settings);
    virtual bool GetPmqInstallDir(std::wstring& out);
    virtual PolicySettings GetDefaultSettings();
    virtual int GetDefaultFrequency();
    virtual int GetDefaultRetryDelay();
    virtual int GetDefaultRetries();
    virtual int GetDefaultVistuleFallbackTime();
    virtual bool GetDefaultEnabled();
    virtual std::wstring GetDefaultMessageTrack();
    virtual std::wstring GetDefaultMessagePriority();
    virtual int GetDefaultTtlCallFrequency();
    virtual int GetDefaultRequestTimeout();
    virtual int GetDefaultAMRetries();
    virtual int GetDefaultAMRetryDelay();
    virtual PolicyItemStatus CheckCategoryEnabled(const std::wstring& category, const std::wstring& appId,
                                                  Client client);
    // Shares its name with the overload above: a derived class that overrides just one of them
    // hides the other from callers using the derived type.
    virtual PolicyItemStatus CheckCategoryEnabled(const std::wstring& appId, Client client);
    virtual uint32_t GetCacheIntegrityParamKeys(const std::wstring& appId, Client client, KeyMap& keys);
    virtual PolicyItemStatus GetMessageTrack(const std::wstring& itemPath, Client client, std::wstring& out);
    virtual PolicyItemStatus GetMessagePriority(const std::wstring& itemPath, Client client,
                                                std::wstring& out);
    virtual PolicyItemStatus GetTtlCallFrequency(const std::wstring& itemPath, Client client, int& out);
    virtual bool GetRequestTimeout(Client client, int& out);
    virtual bool GetAMRetryDelay(const std::wstring& appId, Client client, int& out);
    virtual bool GetAMRetries(const std::wstring& appId, Client client, int& out);

private:
    // Only declared here, so that the items and their fields can change without touching this
    // header.
    struct NumberItem;
    struct Switch;
    bool SetEnabled(const Switch& to);
    // The private readers take the client by reference, since the public operation calling them
    // already holds a reference.
    PolicyItemStatus ReadSwitchItem(const std::wstring& path, const wchar_t* query, const wchar_t* empty,
                                    Client& client);
    bool ReadDword(const wchar_t* name, DWORD& value);
    LONG WriteDword(const wchar_t* name, DWORD value);
    bool ReadNumberItem(const NumberItem& item, const std::wstring& path, Client& client, int& out);
    uint32_t PopulateCacheIntegrityParamKeys(const std::wstring& policy, const std::wstring& appId,
                                             KeyMap& keys);

    std::shared_ptr<Kestro::OvRegAPI> m_registry;
    // Unsigned 32-bit seconds last until the year 2106.
    Clock m_clock;
};

} // namespace Messaging
