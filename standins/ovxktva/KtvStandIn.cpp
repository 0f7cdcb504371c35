// Stand-in of the outside trust library: hands out its validation interface by name and answers for the
// files a test names (KtvStandInAnswer); every other file gets "checked, not trusted".
#include "core/TrustedModule.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

namespace
{

std::mutex g_lock;
std::map<std::wstring, KtvValidationResult> g_answers; // by lower-cased path
DWORD g_lastFlags = 0;

std::wstring Lower(const wchar_t* text)
{
    std::wstring lower = text != nullptr ? text : L"";
    for (auto& c : lower)
    {
        c = static_cast<wchar_t>(towlower(c));
    }
    return lower;
}

class Validation final : public KtvValidationControl
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ValidateFile(const wchar_t* path, DWORD flags,
                                           KtvValidationResult* result) override
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_lastFlags = flags;
        const auto found = g_answers.find(Lower(path));
        *result = found != g_answers.end() ? found->second : KtvValidationResult{0x2, 0};
        return S_OK;
    }
};

Validation g_validation;

} // namespace

extern "C" DWORD WINAPI NotComDllGetInterface(const char* interfaceName, void** out)
{
    if (interfaceName == nullptr || out == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    if (std::string(interfaceName) != "KtvValidationControl2" &&
        std::string(interfaceName) != "KtvValidationControl")
    {
        return ERROR_NOT_SUPPORTED;
    }
    // The caller frees the library after this call; the interface keeps its code loaded.
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCWSTR>(&g_validation), &self);
    *out = static_cast<KtvValidationControl*>(&g_validation);
    return ERROR_SUCCESS;
}

// Scripting by a test: the status and verdict words answered for `path`.
extern "C" void WINAPI KtvStandInAnswer(const wchar_t* path, DWORD status, DWORD verdict)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_answers[Lower(path)] = {status, verdict};
}

// The request flags of the last check.
extern "C" DWORD WINAPI KtvStandInLastFlags()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_lastFlags;
}
