// Class ids of the stand-in local server: one class object per kind of creation interface it answers.
#pragma once

#include <guiddef.h>

namespace ClassServer
{
// Answers IOvClassFactory.
constexpr GUID CLSID_Checked = {0x6c1f0f6a, 0x2b7e, 0x4d0e, {0x9a, 0x51, 0x3e, 0x1c, 0x77, 0x20, 0x41, 0x01}};
// Answers only IOvClassFactory_PreComponentization.
constexpr GUID CLSID_PreComponentization = {
    0x6c1f0f6a, 0x2b7e, 0x4d0e, {0x9a, 0x51, 0x3e, 0x1c, 0x77, 0x20, 0x41, 0x02}};
// Answers neither; a plain IClassFactory.
constexpr GUID CLSID_Plain = {0x6c1f0f6a, 0x2b7e, 0x4d0e, {0x9a, 0x51, 0x3e, 0x1c, 0x77, 0x20, 0x41, 0x03}};
} // namespace ClassServer
