// The SDK's registry reads under HKLM, answering module status codes.
#pragma once

#include <cstdint>
#include <string>

namespace Kestro
{

class RegistryAPI
{
public:
    virtual ~RegistryAPI() = default;
    // A string of at most 260 characters; the output is unchanged on failure.
    virtual uint32_t getString(const std::wstring& keyPath, const std::wstring& valueName,
                               std::wstring& value);
    virtual uint32_t getDWORD(const std::wstring& keyPath, const std::wstring& valueName, uint32_t& value);
};

} // namespace Kestro
