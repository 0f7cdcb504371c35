// Protected registry key: the whole key interface over protected values, each stored as one REG_BINARY
// "OVRG" container (header, MD5 digest, payload enciphered with the value key).
#pragma once

#include "core/RegKey.h"

namespace Tessel
{

class CObfuscatedRegKeyImpl : public internal::CRegKeyImpl
{
public:
    static constexpr DWORD kHeaderSize = 32;

    // Reports the type the value had before protection; strings come back as UTF-16 (stored as UTF-8).
    LONG QueryValue(LPCWSTR name, DWORD* type, void* data, DWORD* bytes) override;
    // Stores a container; REG_SZ and REG_MULTI_SZ text is kept as UTF-8, other types as given.
    LONG SetValue(LPCWSTR name, DWORD type, const void* data, DWORD bytes) override;

    // Builds a container of `n` plaintext bytes into `out` (n + 32 bytes) with the value key.
    static LONG WrapValue(const void* plain, DWORD n, DWORD type, void* out, DWORD outSize);
    // Checks a container and deciphers it: `length` in = buffer size, out = payload size; without a
    // buffer only the type and size are reported.
    static LONG UnwrapValue(const void* container, DWORD size, DWORD* type, void* data, DWORD* length);

    // The same with an explicit key (other readers of the same container, tests).
    static LONG WrapValueWithKey(const void* key, int keyLength, const void* plain, DWORD n, DWORD type,
                                 void* out, DWORD outSize);
    static LONG UnwrapValueWithKey(const void* key, int keyLength, const void* container, DWORD size,
                                   DWORD* type, void* data, DWORD* length);
};

class CObfuscatedRegKey : public CRegKey
{
public:
    CObfuscatedRegKey();
    ~CObfuscatedRegKey() override;
};

} // namespace Tessel
