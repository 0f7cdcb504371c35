// A hidden window that dispatches messages to handlers by number, and the session-change window of the
// localized resource library's monitor thread, which hands each change to its owner as an APC.
#pragma once

#include "localization/RtMuiHelper.h"

#include <windows.h>

#include <functional>
#include <unordered_map>

class MessageMapWindow
{
public:
    using Handler = std::function<LRESULT(WPARAM, LPARAM, bool& handled)>;
    static constexpr const wchar_t* kClassName = L"{8B5187AF-21C4-4D8E-BE0D-92C505DA96CD}";

    MessageMapWindow();
    virtual ~MessageMapWindow();
    MessageMapWindow(const MessageMapWindow&) = delete;
    MessageMapWindow& operator=(const MessageMapWindow&) = delete;

    bool Create(DWORD style);
    void Destroy();
    void AddHandler(UINT message, Handler handler);
    HWND Window() const { return m_window; }

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    HWND m_window = nullptr;
    std::unordered_map<UINT, Handler> m_handlers;
    HINSTANCE m_instance = nullptr;
};

class SessionChangeNotifier : public MessageMapWindow
{
public:
    explicit SessionChangeNotifier(RtMUIHelper::State* owner);
    ~SessionChangeNotifier() override;

    LRESULT OnCreate(WPARAM wParam, LPARAM lParam, bool& handled);
    LRESULT OnSessionChange(WPARAM wParam, LPARAM lParam, bool& handled);
    LRESULT OnDestroy(WPARAM wParam, LPARAM lParam, bool& handled);

private:
    RtMUIHelper::State* m_owner;
    bool m_registered = false;
};
