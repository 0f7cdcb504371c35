// Status codes of bus operations, bus-library entries and module functions, with their printable names.
#pragma once

#include <cstdint>

namespace Kestro
{

using ModuleStatus = uint32_t;

// Zero is the only code without the top bit. As the type is unsigned, a test for a negative value
// never holds; compare with this constant instead.
constexpr ModuleStatus MODULE_STATUS_SUCCESS = 0;
constexpr ModuleStatus MODULE_STATUS_NOT_SUPPORTED = 0x80000001;
// The registry reads of the SDK answer this for a missing key and for a missing or unfit value
// alike, so their caller cannot tell them apart.
constexpr ModuleStatus MODULE_STATUS_UNSUCCESSFUL = 0x80000002;
constexpr ModuleStatus MODULE_STATUS_BUFFER_TOO_SMALL = 0x80000003;
constexpr ModuleStatus MODULE_STATUS_NOT_IMPLEMENTED = 0x80000004;
constexpr ModuleStatus MODULE_STATUS_INVALID_BUFFER_SIZE = 0x80000005;
constexpr ModuleStatus MODULE_STATUS_DATA_ERROR = 0x80000006;
constexpr ModuleStatus MODULE_STATUS_INVALID_HANDLE = 0x80000007;
constexpr ModuleStatus MODULE_STATUS_INVALID_PARAMETER = 0x80000008;
constexpr ModuleStatus MODULE_STATUS_NO_MEMORY = 0x80000009;
constexpr ModuleStatus MODULE_STATUS_NOT_FOUND = 0x8000000A;
constexpr ModuleStatus MODULE_STATUS_ON_DEMAND_ENABLED = 0x8000000B;
constexpr ModuleStatus MODULE_STATUS_PROPERTY_NOT_FOUND = 0x8000000C;
constexpr ModuleStatus MODULE_STATUS_TIMEOUT = 0x8000000D;
constexpr ModuleStatus MODULE_STATUS_NO_SUBSCRIBERS = 0x8000000E;
constexpr ModuleStatus MODULE_STATUS_UNKNOWN_EXCEPTION = 0x8000000F;
constexpr ModuleStatus MODULE_STATUS_DUPLICATE_MODULE = 0x80000010;
// This too is non-zero, so code that takes everything but MODULE_STATUS_SUCCESS as a failure
// counts it as one.
constexpr ModuleStatus MODULE_STATUS_PARTIAL_SUCCESS = 0x80000011;
constexpr ModuleStatus MODULE_STATUS_UWP_APP_NOT_INSTALLED = 0x80000012;
constexpr ModuleStatus MODULE_STATUS_APP_SERVICE_UNAVAILABLE = 0x80000013;
constexpr ModuleStatus MODULE_STATUS_APP_SERVICE_UNAUTHORIZED = 0x80000014;
constexpr ModuleStatus MODULE_STATUS_SESSION_INVALID = 0x80000015;
// Stands apart from the run above, which ends at 0x80000015, and leaves 0x80000016 to 0x800000FE
// without a constant here.
constexpr ModuleStatus MODULE_STATUS_INVALID_STATE = 0x800000FF;

// "MODULE_STATUS_UNKNOWN" for any value without a name. Never fails.
const wchar_t* getModuleStatusName(uint32_t status);

} // namespace Kestro
