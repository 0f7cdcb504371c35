// The bounded path copy shared by the display server and the command program.
#include "uihost/helpers/ShortPathName.h"

#include "Logging/LogFacade.h"

#include <cstring>
#include <cwchar>

DWORD OvGetShortPathName(const wchar_t* path, wchar_t* buffer, DWORD size)
{
    if (path == nullptr || buffer == nullptr)
    {
        return 0;
    }
    OV_LOG(OV_LOG_INFORMATION, L"GetShortPathName %s", path);
    const size_t length = std::wcslen(path);
    // A size of 0 leaves no room even for the terminator (and must not wrap around below).
    if (size == 0 || length > size - 1)
    {
        OV_LOG_FAIL(L"GetShortPathName %s buffer %d is too small", path, static_cast<int>(size));
        return 0;
    }
    if (buffer != path)
    {
        std::memmove(buffer, path, (length + 1) * sizeof(wchar_t));
    }
    return static_cast<DWORD>(length);
}
