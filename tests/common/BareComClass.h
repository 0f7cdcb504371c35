// The class of the benchmarks' trivial COM local server (bare_com_server.exe), registered only for a run.
#pragma once

#include <windows.h>

namespace ovbench
{

// {AFBC442A-438C-4827-A180-FFF1FF013D30}
constexpr CLSID kBareComClass = {
    0xafbc442a, 0x438c, 0x4827, {0xa1, 0x80, 0xff, 0xf1, 0xff, 0x01, 0x3d, 0x30}};
constexpr wchar_t kBareComClassKey[] = L"Software\\Classes\\CLSID\\{AFBC442A-438C-4827-A180-FFF1FF013D30}";

} // namespace ovbench
