// One registry value read or written per call, plain or protected, with the key opened for that call.
#pragma once

#include <windows.h>

#include <cstdint>

namespace Kestro
{

class OvRegAPI
{
public:
    // Bit 0 of the flags: the value is protected (stored in the protected container).
    static constexpr uint32_t kProtected = 1;

    OvRegAPI() = default;
    // The slot order of the virtual operations below is part of the contract: keep it.
    virtual ~OvRegAPI() = default;
    // The registry query's arguments (a null buffer asks for the size); a Windows error code.
    virtual LONG RegReadValue(HKEY root, const wchar_t* subKey, const wchar_t* name, DWORD* type, void* data,
                              DWORD* size, uint32_t flags);
    // Creates the key when it does not exist; a Windows error code.
    virtual LONG RegWriteValue(HKEY root, const wchar_t* subKey, const wchar_t* name, DWORD type,
                               const void* data, DWORD size, uint32_t flags);
};

} // namespace Kestro
