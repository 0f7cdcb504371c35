// The device's messaging cohort from the common service's local cache.
#pragma once

#include "Common/XJPClientAPI.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Messaging
{

constexpr int32_t kCohortNoIdText = 1001;
constexpr int32_t kCohortBadIdText = 1002;

class FacilitatorCohortImpl
{
public:
    explicit FacilitatorCohortImpl(std::shared_ptr<Kestro::XJPGenericCacheObjectAPI> cache);

    // The slot order below is part of the contract: keep it.
    virtual ~FacilitatorCohortImpl() = default;
    // The cohort id, or -1; `status` is written only when an id text was examined and refused.
    virtual int32_t GetCohortId(int32_t* status);

    static bool ParseCohortId(int32_t* status, int32_t& id, const std::wstring& text);

private:
    std::shared_ptr<Kestro::XJPGenericCacheObjectAPI> m_cache;
};

namespace JSONParser
{
// The cohort record of the cache data: its "old" member, else its "new" one, read as a flat object.
// True with empty outputs when the data holds neither member.
bool findDocumentField(const std::wstring& data, std::wstring& cohortId, std::wstring& cohortName);
} // namespace JSONParser

} // namespace Messaging
