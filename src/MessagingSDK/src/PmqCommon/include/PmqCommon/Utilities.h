// Shared helpers of the messaging client: text conversions, status texts, the common service's cache
// blocks and the messaging installation's registry places.
#pragma once

#include "Common/MessagingTypes.h"
#include "Common/OvRegAPI.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Messaging
{
namespace Utilities
{

constexpr int kStatusSuccess = 2001;
constexpr int kStatusJoinFailed = 3201;
constexpr size_t kMaxJoinPieces = 0x80000;

using Utf8Map = std::unordered_map<std::string, std::string>;

// Joins UTF-8 pieces (split anywhere, even inside a character) onto the end of `out`: 2001, or 3201 when
// there are more than 524288 pieces or the joined bytes are not UTF-8; `out` is untouched on failure.
int JoinToWide(std::wstring& out, const std::vector<std::string>& pieces);
std::wstring GetPolicyStatusText(int code);
// Lower-case hexadecimal without prefix or leading zeros.
std::wstring HResultToString(uint32_t value);
// Strict conversions (surrogate pairs as one four-byte sequence; unpaired surrogates and invalid UTF-8
// fail): an empty text and an exception report on failure.
std::string convertFromWide(const std::wstring& text);
// The same conversion without a report: false (last error set) for bytes that are not UTF-8.
bool TryConvertToWide(const std::string& text, std::wstring& out);
std::wstring convertToWide(const std::string& text);
Utf8Map convertMapFromWide(const TextMap& map);

// One block of the common service's cache: 0, 12 (no cache object) or 1359 (the read failed).
uint32_t GetXJPLocalCacheData(const std::wstring& appId, const std::wstring& cacheName, std::wstring& data);
// The outside messaging program's "last_cadencecall_status": 0, 87, 12, 1359, 13 (not an object) or 30.
uint32_t GetLastCadenceCallStatus(const std::wstring& appId, bool* status);

// "Install Dir" of the messaging installation; true when it was read and is not empty.
bool GetPmqInstallDir(std::wstring& out);

class PmqRegistry
{
public:
    explicit PmqRegistry(std::shared_ptr<Kestro::OvRegAPI> registry);
    // The slot order of the virtual operations below is part of the contract: keep it.
    virtual ~PmqRegistry() = default;
    virtual std::wstring GetInstallDir();
    // 87 for an empty value or an application id that is empty or not one key name.
    virtual LONG UpdateLastSync(const std::wstring& appId, const std::wstring& value);
    // 87 for an application id that is empty or not one key name; else 0, `out` replaced only when read.
    virtual LONG GetLastSync(const std::wstring& appId, std::wstring& out);
    virtual std::wstring GetPMQVersion();

private:
    std::shared_ptr<Kestro::OvRegAPI> m_registry;
};

} // namespace Utilities
} // namespace Messaging
