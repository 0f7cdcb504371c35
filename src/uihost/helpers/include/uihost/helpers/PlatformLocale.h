// The user's language as the platform's own short tag ("en-us", "ja", "pt-br", ...), for web pages.
#pragma once

#include <windows.h>

#include <string>

// The tag of the language the localized-resource library maps for the user; "en-us" when it has none.
std::wstring getLocaleforPlatform();

// The tag of `lcid`'s language id (its low 16 bits); "en-us", with a log line, when the table has none.
std::wstring LocaleTagForLcid(LCID lcid);

// Copies the tag of `id` into `buffer` (`bytes` in bytes, at least 8): 1 when copied, 0 for id 0, a
// small or missing buffer or an id the table does not hold.
int LangIdToLocaleName(LANGID id, wchar_t* buffer, size_t bytes);
