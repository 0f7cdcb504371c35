// Keys of the protected-data cipher. Their values are deployment settings of the build (CMake cache
// variables OV_PROTECTED_VALUE_KEY, OV_PROTECTED_INI_KEY, OV_CIPHER_DEFAULT_KEY, OV_LANGMAP_KEY); read
// them only here.
#pragma once

#include <cstddef>

#if !defined(OV_PROTECTED_VALUE_KEY) || !defined(OV_PROTECTED_INI_KEY) || !defined(OV_CIPHER_DEFAULT_KEY) ||     \
    !defined(OV_LANGMAP_KEY)
#error "The protected-data keys come from the build settings: link the core target"
#endif

namespace Tessel
{
namespace ProtectedKeys
{

// Every key is 38 ASCII characters in GUID form, used as key bytes without a terminator.
constexpr std::size_t kKeyLength = 38;

// Protected registry values (OVRG containers), whoever writes or reads them.
constexpr char kValueKey[] = OV_PROTECTED_VALUE_KEY;
// Protected INI entries.
constexpr char kIniKey[] = OV_PROTECTED_INI_KEY;
// A cipher constructed without a key.
constexpr char kDefaultKey[] = OV_CIPHER_DEFAULT_KEY;

// The language map file langmap.dat; unlike the others it is used with its terminating zero (39 bytes),
// as the tools that write map files do.
constexpr char kLangMapKey[] = OV_LANGMAP_KEY;

static_assert(sizeof(kLangMapKey) == kKeyLength + 1, "language map key must be 38 characters");
static_assert(sizeof(kValueKey) == kKeyLength + 1, "value key must be 38 characters");
static_assert(sizeof(kIniKey) == kKeyLength + 1, "INI key must be 38 characters");
static_assert(sizeof(kDefaultKey) == kKeyLength + 1, "default key must be 38 characters");

} // namespace ProtectedKeys
} // namespace Tessel
