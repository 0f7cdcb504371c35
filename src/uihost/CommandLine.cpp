// Parsing of the host's command line and the hand-over value of a second start.
#include "uihost/CommandLine.h"

#include "core/UniqueHandle.h"

#include "Logging/LogFacade.h"

#include <shellapi.h>

#include <vector>

namespace OvSef
{

namespace
{

// CommandLineToArgvW's words; empty when it fails.
std::vector<std::wstring> SplitWords(const wchar_t* text)
{
    std::vector<std::wstring> words;
    if (text == nullptr)
    {
        return words;
    }
    int count = 0;
    // The pointer array and the strings share one block that is freed on return, so the words are
    // copied out.
    Tessel::unique_hlocal argv(::CommandLineToArgvW(text, &count));
    if (!argv)
    {
        return words;
    }
    auto* list = static_cast<LPWSTR*>(argv.get());
    for (int i = 0; i < count; ++i)
    {
        words.emplace_back(list[i]);
    }
    return words;
}

// The text after the first '-' or '/', or false when there is none.
bool SwitchName(const std::wstring& word, std::wstring& name)
{
    // The character may stand anywhere in the word: "/platui" gives "platui", and "a-b" gives "b".
    // Only the first one is cut, so "--x" gives "-x".
    const size_t at = word.find_first_of(L"-/");
    if (at == std::wstring::npos)
    {
        return false;
    }
    name = word.substr(at + 1);
    return true;
}

bool Is(const std::wstring& a, const wchar_t* b)
{
    return _wcsicmp(a.c_str(), b) == 0;
}

// Taking the array by reference fixes its size, so wcscpy_s knows the limit; the size check above
// it keeps one place for the terminator.
void CopyName(wchar_t (&buffer)[kWindowNameChars], const std::wstring& text, const wchar_t* switchName)
{
    // A name that does not fit keeps the one in place: cut, it would name another window; empty, it would
    // leave the host without a window class.
    if (text.size() >= kWindowNameChars)
    {
        OV_LOG_FAIL(L"The %s argument of %lu characters does not fit; keeping %s", switchName,
                    static_cast<unsigned long>(text.size()), buffer);
        return;
    }
    wcscpy_s(buffer, text.c_str());
}

} // namespace

// Sets switches in `s` and leaves the ones not mentioned as they were. Unknown words are skipped
// without an error, and when a window name is given twice the later one that fits wins.
void ParseCommandLine(const wchar_t* commandLine, Switches& s)
{
    const std::vector<std::wstring> words = SplitWords(commandLine);
    for (size_t i = 1; i < words.size(); ++i)
    {
        const std::wstring& word = words[i];
        // This word and "shredder" are compared whole, without a switch character. Written as
        // "/shredder" the word falls through to the switches below, where nothing matches it.
        if (Is(word, L"start_quick_scan"))
        {
            s.quickScan = true;
            OV_LOG_TRACE(L"It is start_quick_scan start");
            continue;
        }
        if (Is(word, L"shredder"))
        {
            s.shredder = true;
            OV_LOG_TRACE(L"It is shredder start");
            continue;
        }
        std::wstring name;
        if (!SwitchName(word, name))
        {
            continue;
        }
        OV_LOG_TRACE(L"SingleExeFramework command is: %s", name.c_str());
        if (Is(name, L"shRequest"))
        {
            s.shRequest = true;
            OV_LOG_TRACE(L"It is UI request start");
        }
        else if (Is(name, L"desktopicon"))
        {
            s.desktopIcon = true;
            OV_LOG_TRACE(L"It is desktop icon start");
        }
        else if (Is(name, L"simplemode"))
        {
            s.simpleMode = true;
            OV_LOG_TRACE(L"It is simple mode start");
        }
        else if (Is(name, L"WindowClass") || Is(name, L"WindowTitle"))
        {
            // A name switch at the very end has no value and is ignored.
            if (i + 1 < words.size())
            {
                const bool windowClass = Is(name, L"WindowClass");
                CopyName(windowClass ? s.windowClass : s.windowTitle, words[i + 1],
                         windowClass ? L"WindowClass" : L"WindowTitle");
                // Steps over the value, so a window title such as "-RunKey" is not read as a
                // switch in the next round.
                ++i;
            }
        }
        else if (Is(name, L"RunKey"))
        {
            s.runKey = true;
            OV_LOG_TRACE(L"Restart launch detected.");
        }
        else if (Is(name, L"live_tile"))
        {
            // Together with the ovhg branch this makes the order irrelevant: "/live_tile /ovhg"
            // and "/ovhg /live_tile" both end with liveTile false.
            if (!s.ovhg)
            {
                s.liveTile = true;
                OV_LOG_TRACE(L"It is live_tile start");
            }
        }
        else if (Is(name, L"ovhg"))
        {
            s.ovhg = true;
            s.liveTile = false;
            OV_LOG_TRACE(L"It is started from Hearthguard");
        }
    }
}

// Works out what a second start hands to the running host. For `C:\Suite\OvUICnt.exe /platui
// /desktopicon` the text after the program is split behind "x", "/platui" is skipped, the first
// word is "desktopicon", so `defer` is true and `parameters` is "/desktopicon".
SecondStart ComputeSecondStart(const wchar_t* commandLine, bool ovhg,
                               const std::function<bool()>& restartPending)
{
    SecondStart start;
    if (commandLine == nullptr)
    {
        return start;
    }
    static const wchar_t kHost[] = L"\\OvUICnt.exe ";
    const wchar_t* text = commandLine;
    size_t first = 1; // the program name is not an argument
    // The pattern ends in a space, so a quoted path, where a quote follows ".exe", does not match
    // and is split by the normal rules. The match is case-sensitive.
    if (const wchar_t* cut = wcsstr(commandLine, kHost))
    {
        // What follows the unquoted program path is all arguments: the first one is kept.
        text = cut + (sizeof(kHost) / sizeof(wchar_t) - 1);
        first = 0;
    }
    // CommandLineToArgvW reads a first word by the program-name rules: split behind a stand-in program.
    std::wstring line = first == 0 ? std::wstring(L"x ") + text : std::wstring(text);
    std::vector<std::wstring> words = SplitWords(line.c_str());
    if (words.empty())
    {
        return start;
    }
    // Both forms now have a program in words[0], so arguments start at 1. The loop passes over
    // leading "platui" switches, and "live_tile" too when ovhg is set, and stops at the first
    // other word.
    size_t at = 1;
    std::wstring name;
    for (; at < words.size(); ++at)
    {
        if (!SwitchName(words[at], name))
        {
            break;
        }
        if (Is(name, L"platui") || (ovhg && Is(name, L"live_tile")))
        {
            continue;
        }
        break;
    }
    std::wstring firstWord;
    if (at < words.size() && SwitchName(words[at], name))
    {
        firstWord = name;
    }
    else if (words.size() > 1)
    {
        // A bare word such as start_quick_scan has no switch character, so it is taken as it
        // stands.
        firstWord = words[1];
    }
    // `restartPending` stands behind the embedding test, so it is asked only for an embedding
    // start.
    start.defer = Is(firstWord, L"desktopicon") || Is(firstWord, L"live_tile") || Is(firstWord, L"ovhg") ||
                  Is(firstWord, L"start_quick_scan") || (Is(firstWord, L"embedding") && restartPending());
    for (size_t i = at; i < words.size(); ++i)
    {
        // Drops "live_tile" further along the line as well; the loop above removed only leading
        // ones. `name` is free for reuse, as firstWord has its own copy.
        if (ovhg && SwitchName(words[i], name) && Is(name, L"live_tile"))
        {
            continue;
        }
        if (!start.parameters.empty())
        {
            start.parameters += L' ';
        }
        start.parameters += words[i];
    }
    return start;
}

// Returns 0 without touching the registry when there is nothing to hand over, so a value stored
// earlier stays in place.
DWORD StoreSecondStart(const SecondStart& start)
{
    if (start.parameters.empty())
    {
        return 0;
    }
    OV_LOG(OV_LOG_INFORMATION, L"parameters:%s", start.parameters.c_str());
    Tessel::unique_hkey key;
    // A volatile key is kept in memory only, so a hand-over that nobody collects does not outlive
    // the loaded user hive.
    LONG result = ::RegCreateKeyExW(HKEY_CURRENT_USER, kSecondInstanceKey, 0, nullptr, REG_OPTION_VOLATILE,
                                    KEY_WRITE, nullptr, key.put(), nullptr);
    if (result == ERROR_SUCCESS)
    {
        // The size is in bytes and includes the terminator: "/desktopicon" has 12 characters,
        // which gives 13 * 2 = 26.
        result = ::RegSetValueExW(key.get(), kSecondInstanceValue, 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(start.parameters.c_str()),
                                  static_cast<DWORD>((start.parameters.size() + 1) * sizeof(wchar_t)));
    }
    if (result != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to write second instance param value to registry - error %d", result);
    }
    return static_cast<DWORD>(result);
}

// Takes the stored parameters out of the registry, so one hand-over is normally read once. On
// failure the buffer holds an empty string and the result is the registry error, including the
// case where no key exists.
DWORD ReadSecondCmdLine(wchar_t* buffer, DWORD chars)
{
    if (buffer == nullptr || chars == 0)
    {
        return ERROR_INVALID_PARAMETER;
    }
    buffer[0] = L'\0';
    Tessel::unique_hkey key;
    // The right to set values is needed for the deletion below, not for reading.
    LONG result =
        ::RegOpenKeyExW(HKEY_CURRENT_USER, kSecondInstanceKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.put());
    if (result == ERROR_SUCCESS)
    {
        DWORD bytes = chars * sizeof(wchar_t);
        result =
            ::RegGetValueW(key.get(), nullptr, kSecondInstanceValue, RRF_RT_REG_SZ, nullptr, buffer, &bytes);
        // When the buffer is too small the value stays, so the caller can try again with a larger
        // one. In the other cases it is removed, even if it had the wrong type.
        if (result != ERROR_MORE_DATA)
        {
            ::RegDeleteValueW(key.get(), kSecondInstanceValue);
        }
    }
    if (result != ERROR_SUCCESS)
    {
        // A failed read may leave the buffer contents undefined, so it is emptied again before it
        // is logged and returned.
        buffer[0] = L'\0';
        OV_LOG_FAIL(L"Failed to read second instance param value from registry - error %d, Data read = %s",
                    result, buffer);
    }
    return static_cast<DWORD>(result);
}

} // namespace OvSef
