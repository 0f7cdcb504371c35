// The process-wide state of the localized resource library: the mapped locale (from Lexpick.dll, registry
// overrides, 1033), kept right for the console user in service processes by a session monitor thread.
#pragma once

#include "localization/LexpickClient.h"
#include "localization/RtMuiSystemAPI.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

class RtMUIHelper
{
public:
    // A null api takes the Windows one; a null client makes a default Lexpick client.
    explicit RtMUIHelper(std::shared_ptr<RtMuiSystemAPI> api = nullptr,
                         std::unique_ptr<Lexpick> client = nullptr);
    ~RtMUIHelper();
    RtMUIHelper(const RtMUIHelper&) = delete;
    RtMUIHelper& operator=(const RtMUIHelper&) = delete;

    // The one object of the process, created on first use (a throwing construction is retried next time).
    static RtMUIHelper& GetInstance();

    DWORD GetMappedLocale();
    void UpdateMappedLocale();
    void OnSessionChange(DWORD eventCode, DWORD session);
    void StartNotification();
    // True when no monitor thread is left running.
    bool StopNotification();

    DWORD Session() const;
    bool IsMonitorRunning() const;

    HRSRC FindResourceEx(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD language);
    int LoadStringEx(HMODULE module, UINT id, LPWSTR buffer, int size, DWORD language);
    HANDLE LoadImageEx(HMODULE module, LPCWSTR name, UINT type, int width, int height, UINT flags,
                       DWORD language);
    std::vector<std::wstring> GetAlternateFileLocations(const wchar_t* path);
    HMODULE LoadLibraryImpl(const wchar_t* path, HANDLE file, DWORD flags);

    struct State;

private:
    LANGID ResolveLanguage(DWORD language);

    // Shared with the monitor thread, so a thread that outlives a timed-out stop never sees freed state.
    std::shared_ptr<State> m_state;
};
