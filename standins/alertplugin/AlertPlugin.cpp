// Stand-in alert plug-in: answers as a test scripts it under HKCU\Software\Orvane\Standins\AlertPlugin,
// keeps saved option choices per alert type under its "Saved" sub-key, and counts calls per export.
#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

namespace
{

// Script values and call counters share this key, so a counter name (export name plus "Calls")
// must not match a script value's name.
const wchar_t kScriptKey[] = L"Software\\Orvane\\Standins\\AlertPlugin";

// The type filter makes a value of another registry type count as missing, so both cases give the
// fallback. Nothing is cached; a changed script takes effect at the next call.
DWORD ReadDword(const wchar_t* name, DWORD fallback)
{
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (::RegGetValueW(HKEY_CURRENT_USER, kScriptKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS)
    {
        return fallback;
    }
    return value;
}

bool ReadString(const wchar_t* name, std::wstring& value)
{
    // The last character is kept out of the size and stays zero. Text that needs more than 1023
    // characters with its terminator fails to read and counts as absent.
    wchar_t buffer[1024] = {};
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_CURRENT_USER, kScriptKey, name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS)
    {
        return false;
    }
    value = buffer;
    return true;
}

// A counter that does not exist yet reads as 0, so the first call writes 1.
void Count(const wchar_t* exportName)
{
    const std::wstring name = std::wstring(exportName) + L"Calls";
    const DWORD calls = ReadDword(name.c_str(), 0) + 1;
    ::RegSetKeyValueW(HKEY_CURRENT_USER, kScriptKey, name.c_str(), REG_DWORD, &calls, sizeof(calls));
}

// Type id "abc" gives ...\Saved\abc. A VARIANT that is not a BSTR, or holds a null one, maps to
// the empty name, so such ids share one place.
std::wstring SavedKey(const VARIANT& typeId)
{
    return std::wstring(kScriptKey) + L"\\Saved\\" +
           (V_VT(&typeId) == VT_BSTR && V_BSTR(&typeId) ? V_BSTR(&typeId) : L"");
}

bool ReadArray(const std::wstring& key, const wchar_t* name, std::vector<DWORD>& values)
{
    // The first call asks just for the byte count, to size the vector: 12 bytes make three values.
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_BINARY, nullptr, nullptr, &size) !=
        ERROR_SUCCESS)
    {
        return false;
    }
    values.resize(size / sizeof(DWORD));
    // An empty value counts as read, since the size query has already shown that it exists.
    return values.empty() || ::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_BINARY, nullptr,
                                            values.data(), &size) == ERROR_SUCCESS;
}

// A VT_ARRAY|`elementType` array; VARIANT elements hold `vt` values.
VARIANT MakeArray(const std::vector<DWORD>& values, VARTYPE elementType, VARTYPE vt)
{
    VARIANT out;
    ::VariantInit(&out);
    SAFEARRAY* array = ::SafeArrayCreateVector(elementType, 0, static_cast<ULONG>(values.size()));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i)
    {
        if (elementType == VT_VARIANT)
        {
            // SafeArrayPutElement stores a copy, so the local VARIANT is cleared after each put;
            // for text that frees the string allocated here.
            VARIANT v;
            ::VariantInit(&v);
            V_VT(&v) = vt;
            if (vt == VT_BOOL)
            {
                V_BOOL(&v) = values[i] ? VARIANT_TRUE : VARIANT_FALSE;
            }
            else if (vt == VT_BSTR)
            {
                // Text that no numeric conversion accepts, whatever the saved id was.
                V_BSTR(&v) = ::SysAllocString(L"not a number");
            }
            else
            {
                V_UI4(&v) = values[i];
            }
            ::SafeArrayPutElement(array, &i, &v);
            ::VariantClear(&v);
        }
        else
        {
            // An array of plain elements takes a pointer to the raw number, not to a VARIANT.
            DWORD value = values[i];
            ::SafeArrayPutElement(array, &i, &value);
        }
    }
    // The returned VARIANT owns the array; whoever receives it frees both with VariantClear.
    V_VT(&out) = static_cast<VARTYPE>(VT_ARRAY | elementType);
    V_ARRAY(&out) = array;
    return out;
}

} // namespace

extern "C"
{

    int WINAPI OvInitAlertPlugin()
    {
        Count(L"OvInitAlertPlugin");
        return static_cast<int>(ReadDword(L"InitResult", 0));
    }

    // Both arrays are read in full before anything is written, so a refused call leaves the
    // earlier saved choices as they were. The VARIANTs stay the caller's to clear.
    int WINAPI SaveAlertOptions(VARIANT typeId, VARIANT typeDescription, VARIANT optionIds,
                                VARIANT optionStates, VARIANT appId)
    {
        Count(L"SaveAlertOptions");
        (void)typeDescription;
        (void)appId;
        std::vector<DWORD> ids;
        std::vector<DWORD> states;
        for (auto* pair : {&optionIds, &optionStates})
        {
            // Even an array of plain VT_UI4 elements is refused here; the elements must be
            // VARIANTs.
            if (V_VT(pair) != (VT_ARRAY | VT_VARIANT))
            {
                return ERROR_INVALID_PARAMETER;
            }
            // Starting at -1 makes the loop run zero times if the bound cannot be read, just as
            // for an empty array.
            LONG upper = -1;
            ::SafeArrayGetUBound(V_ARRAY(pair), 1, &upper);
            for (LONG i = 0; i <= upper; ++i)
            {
                VARIANT v;
                ::VariantInit(&v);
                ::SafeArrayGetElement(V_ARRAY(pair), &i, &v);
                if (pair == &optionIds)
                {
                    // An id of another type is kept as 0xFFFFFFFF rather than dropped, so ids and
                    // states stay paired by position.
                    ids.push_back(V_VT(&v) == VT_UI4 ? V_UI4(&v) : 0xFFFFFFFFu);
                }
                else
                {
                    // Selected: a boolean true, or the display server's 16-bit -1.
                    const bool selected = (V_VT(&v) == VT_BOOL && V_BOOL(&v) == VARIANT_TRUE) ||
                                          (V_VT(&v) == VT_I2 && V_I2(&v) == -1);
                    states.push_back(selected ? 1u : 0u);
                }
                ::VariantClear(&v);
            }
        }
        // Ids 7 and 9 with states true and false become two 8-byte values, {7, 9} and {1, 0}.
        // Setting a value creates the sub-key when it is missing.
        const std::wstring key = SavedKey(typeId);
        ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Ids", REG_BINARY, ids.data(),
                          static_cast<DWORD>(ids.size() * sizeof(DWORD)));
        ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"States", REG_BINARY, states.data(),
                          static_cast<DWORD>(states.size() * sizeof(DWORD)));
        // The result is read after the write, so a scripted failure still leaves the choices
        // stored.
        return static_cast<int>(ReadDword(L"SaveResult", 0));
    }

    // Shapes: 0 the saved arrays, 1 two empty VARIANTs, 2 plain numbers, 3 arrays of VT_UI4 elements,
    // 4 ids that cannot be numbers.
    int WINAPI GetAlertOptions(VARIANT typeId, VARIANT* second, VARIANT* optionIds, VARIANT* optionStates,
                               VARIANT* fifth)
    {
        Count(L"GetAlertOptions");
        // These two outputs are filled before the status is known, so the caller has a string to
        // free even when the call fails.
        V_VT(second) = VT_BSTR;
        V_BSTR(second) = ::SysAllocString(L"unused");
        V_VT(fifth) = VT_I4;
        V_I4(fifth) = 5;
        std::vector<DWORD> ids;
        std::vector<DWORD> states;
        const std::wstring key = SavedKey(typeId);
        const bool saved = ReadArray(key, L"Ids", ids) && ReadArray(key, L"States", states);
        // A scripted status overrides the real one: 0 with nothing saved still succeeds and, in
        // the default shape, returns two empty arrays.
        const DWORD status = ReadDword(L"OptionsStatus", saved ? 0 : ERROR_NOT_FOUND);
        if (status != 0)
        {
            return static_cast<int>(status);
        }
        switch (ReadDword(L"OptionsShape", 0))
        {
        // Leaves both outputs exactly as the caller initialised them.
        case 1:
            break;
        case 2:
            V_VT(optionIds) = VT_UI4;
            V_UI4(optionIds) = 3;
            V_VT(optionStates) = VT_BOOL;
            V_BOOL(optionStates) = VARIANT_TRUE;
            break;
        case 3:
            *optionIds = MakeArray(ids, VT_UI4, VT_UI4);
            *optionStates = MakeArray(states, VT_UI4, VT_UI4);
            break;
        case 4:
            *optionIds = MakeArray(ids, VT_VARIANT, VT_BSTR);
            *optionStates = MakeArray(states, VT_VARIANT, VT_BOOL);
            break;
        // Shape 0 and any number without a case of its own end here.
        default:
            *optionIds = MakeArray(ids, VT_VARIANT, VT_UI4);
            *optionStates = MakeArray(states, VT_VARIANT, VT_BOOL);
            break;
        }
        return 0;
    }

    // Visible unless scripted otherwise. The return type is a one-byte C++ bool, so a caller must
    // not declare it as the four-byte BOOL.
    bool WINAPI IsAlertVisible(VARIANT typeId)
    {
        (void)typeId;
        Count(L"IsAlertVisible");
        return ReadDword(L"Visible", 1) != 0;
    }

    // "ShownInViewer" nonzero: the alert belongs to the alert viewer, not to a popup.
    bool WINAPI IsShownInAlertViewer(VARIANT typeId)
    {
        (void)typeId;
        Count(L"IsShownInAlertViewer");
        return ReadDword(L"ShownInViewer", 0) != 0;
    }

    bool WINAPI ShowAlertInGamingMode()
    {
        Count(L"ShowAlertInGamingMode");
        return ReadDword(L"Gaming", 0) != 0;
    }

    // An unset or zero width and a null output pointer give the same code, and nothing is written.
    int WINAPI GetAlertWidth(const wchar_t* languageId, const wchar_t* typeId, DWORD priority, WORD* width)
    {
        (void)languageId;
        (void)typeId;
        (void)priority;
        Count(L"GetAlertWidth");
        const DWORD value = ReadDword(L"Width", 0);
        if (value == 0 || !width)
        {
            return ERROR_NOT_FOUND;
        }
        *width = static_cast<WORD>(value);
        return 0;
    }

    // On success the caller owns the new string. This call is not counted.
    int WINAPI GetOEMResourcePath(VARIANT* path)
    {
        std::wstring text;
        if (!path || !ReadString(L"OEMResourcePath", text))
        {
            return ERROR_NOT_FOUND;
        }
        V_VT(path) = VT_BSTR;
        V_BSTR(path) = ::SysAllocString(text.c_str());
        return 0;
    }

    int WINAPI GetCSSResourcePath(VARIANT* path)
    {
        (void)path;
        return ERROR_NOT_FOUND;
    }

    int WINAPI ProcessTokenLogoExtension()
    {
        return ERROR_NOT_FOUND;
    }

    // Reports success without doing anything, unlike the neighbouring fixed answers, which report
    // ERROR_NOT_FOUND.
    int WINAPI ProcessCobrandedResource()
    {
        return 0;
    }

    int WINAPI GetMetroAlertInfo()
    {
        return ERROR_NOT_FOUND;
    }

    int WINAPI GetCustomizedAlertURL(const wchar_t* typeId, BSTR* url)
    {
        (void)typeId;
        (void)url;
        return ERROR_NOT_FOUND;
    }

    // Both outputs are optional; the return value is scripted separately from them and does not
    // depend on what they hold.
    int WINAPI IsAlertHidden(const wchar_t* typeId, int* useCode, DWORD* code)
    {
        (void)typeId;
        Count(L"IsAlertHidden");
        if (useCode)
        {
            *useCode = static_cast<int>(ReadDword(L"HiddenUseCode", 0));
        }
        if (code)
        {
            *code = ReadDword(L"HiddenCode", 0);
        }
        return static_cast<int>(ReadDword(L"Hidden", 0));
    }

} // extern "C"
