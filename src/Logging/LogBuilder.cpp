// The logger choice of a module copy and the two factories.
#include "Logging/ETWLogging.h"
#include "Logging/LoggingIf.h"
#include "Logging/TextLogging.h"
#include "core/ObfuscatedRegKey.h"

#include <memory>
#include <new>

namespace ETWLogging
{
namespace
{
// Chooses between a file logger and an ETW logger and hands out an initialized one. BuildEx
// decides from the caller's mode and, unless that already settles it, from a registry value, then
// calls one of the two factories. Both factories vet their arguments and pass a fresh object to
// InitializeAndHandOut, which writes the caller's pointer only on success.
const wchar_t kLoggingKey[] = L"SOFTWARE\\Orvane\\Logging";
const wchar_t kMechanismValue[] = L"Logging Mechanism";

// Null means "no name" and passes; an empty string is refused. So (nullptr, L"Sub") is accepted
// and (L"", L"Sub") is not.
bool NamesAcceptable(const wchar_t* component, const wchar_t* subComponent)
{
    return !(component != nullptr && *component == L'\0') &&
           !(subComponent != nullptr && *subComponent == L'\0');
}

bool InitializeAndHandOut(CLoggingIf* created, const wchar_t* product, const wchar_t* component,
                          HMODULE module, const wchar_t* subComponent, CLoggingIf** logger)
{
    // Until release() below, a failed initialization deletes the object on return, so the caller
    // never sees a half-made logger.
    std::unique_ptr<CLoggingIf> owned(created);
    if (!owned)
    {
        return false;
    }
    // Starting from a failure code sends a logger without the extended interface to the plain
    // Initialize below, which is also the second try when InitializeEx fails.
    uint32_t result = ERROR_FUNCTION_FAILED;
    if (auto* extended = dynamic_cast<CLoggingIf_ex*>(owned.get()))
    {
        result = extended->InitializeEx(product, component, module, subComponent, nullptr);
    }
    if (result != ERROR_SUCCESS)
    {
        result = owned->Initialize(component, module, subComponent, 0);
    }
    if (result != ERROR_SUCCESS)
    {
        return false;
    }
    *logger = owned.release();
    (*logger)->AddRef();
    return true;
}
} // namespace

bool CreateETWLogger(const wchar_t* product, const wchar_t* component, HMODULE module,
                     const wchar_t* subComponent, CLoggingIf** logger)
{
    // The caller's pointer must come in as null, so a logger it still holds is not overwritten and
    // lost.
    if (logger == nullptr || *logger != nullptr || !NamesAcceptable(component, subComponent))
    {
        return false;
    }
    return InitializeAndHandOut(new (std::nothrow) CETWLogging(), product, component, module, subComponent,
                                logger);
}

bool CreateFileLogger(const wchar_t* product, const wchar_t* component, HMODULE module,
                      const wchar_t* subComponent, CLoggingIf** logger)
{
    (void)product;
    if (logger == nullptr || *logger != nullptr || !NamesAcceptable(component, subComponent))
    {
        return false;
    }
    return InitializeAndHandOut(new (std::nothrow) CLogging(), nullptr, component, module, subComponent,
                                logger);
}

CDefaultLogBuilder* CDefaultLogBuilder::Instance()
{
    static CDefaultLogBuilder builder;
    return &builder;
}

bool CDefaultLogBuilder::Build(const wchar_t* component, HMODULE module, const wchar_t* subComponent,
                               uint32_t mode, CLoggingIf** logger, Tessel::CRegKey* key)
{
    return BuildEx(nullptr, component, module, subComponent, mode, logger, key);
}

bool CDefaultLogBuilder::BuildEx(const wchar_t* product, const wchar_t* component, HMODULE module,
                                 const wchar_t* subComponent, uint32_t mode, CLoggingIf** logger,
                                 Tessel::CRegKey* key)
{
    // "Logging Mechanism" is a protected value; one that cannot be read counts as 0.
    DWORD mechanism = 0;
    if (mode != 1)
    {
        DWORD read = 0;
        if (key != nullptr)
        {
            if (key->QueryDWORDValue(kMechanismValue, read) == ERROR_SUCCESS)
            {
                mechanism = read;
            }
        }
        else
        {
            Tessel::CObfuscatedRegKey settings;
            if (settings.Open(HKEY_LOCAL_MACHINE, kLoggingKey, KEY_QUERY_VALUE) == ERROR_SUCCESS &&
                settings.QueryDWORDValue(kMechanismValue, read) == ERROR_SUCCESS)
            {
                mechanism = read;
            }
        }
    }
    // With mode 0, a stored 1 gives the file logger, while 0, 2 or an unreadable value gives ETW.
    // Mode 1 gives the file logger without reading the registry.
    if (mode == 1 || mechanism == 1)
    {
        return CreateFileLogger(product, component, module, subComponent, logger);
    }
    return CreateETWLogger(product, component, module, subComponent, logger);
}

} // namespace ETWLogging
