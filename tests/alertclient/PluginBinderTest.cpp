// The alert plug-in binder against signed, unsigned and export-less stand-in plug-ins, and the
// plug-in questions of the alert object, scripted through the stand-in's registry key.
#include "alertclient/OvAlertHelper.h"

#include "TestSupport.h"
#include "core/UniqueHandle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Beaconry;

namespace
{

const wchar_t kScriptKey[] = L"Software\\Orvane\\Standins\\AlertPlugin";
const wchar_t kPluginId[] = L"OvTestPlugin";

std::wstring PluginPath(const wchar_t* variant)
{
    // The variants share one file name and differ only in their folder, so a test must compare
    // full paths to tell which one is loaded.
    return ovtest::BuildDir() + L"\\standins\\alertplugin\\" + variant + L"\\AlertPlugin.dll";
}

class PluginBinder : public ::testing::Test
{
protected:
    // Runs after failed tests too, so counts, scripts and registrations do not leak into the next
    // one. Results are ignored because a test may not have created either key. Only kPluginId is
    // removed: a test registering another id has to delete that key itself.
    void TearDown() override
    {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kScriptKey);
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                         (std::wstring(OV_PLATFORM_ALERTS_KEY) + L"\\" + kPluginId).c_str());
    }
    // Registering again overwrites the path, which lets one test go through several DLLs. The
    // ASSERT leaves only this helper, so the calling test carries on after a failed write; writing
    // to HKEY_LOCAL_MACHINE normally needs elevated rights.
    void Register(const std::wstring& path, const wchar_t* id = kPluginId)
    {
        const std::wstring key = std::wstring(OV_PLATFORM_ALERTS_KEY) + L"\\" + id;
        // The size is in bytes and counts the terminating null, as REG_SZ requires; an empty path
        // is therefore stored as a two-byte value, not as a missing one.
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"dll_path", REG_SZ, path.c_str(),
                                    static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))));
    }
    void Script(const wchar_t* name, DWORD value)
    {
        ::RegSetKeyValueW(HKEY_CURRENT_USER, kScriptKey, name, REG_DWORD, &value, sizeof(value));
    }
    DWORD Calls(const wchar_t* exportName)
    {
        // Stays 0 when the counter does not exist, so an export that was not called reads as zero
        // calls and needs no special case.
        DWORD value = 0;
        DWORD size = sizeof(value);
        ::RegGetValueW(HKEY_CURRENT_USER, kScriptKey, (std::wstring(exportName) + L"Calls").c_str(),
                       RRF_RT_REG_DWORD, nullptr, &value, &size);
        return value;
    }
    // Seeds the choices the plug-in will report as saved earlier. The two arrays run in parallel:
    // ids {3, 4} with states {1, 0} mean option 3 selected and option 4 not.
    void Saved(const wchar_t* typeId, const std::vector<DWORD>& ids, const std::vector<DWORD>& states)
    {
        const std::wstring key = std::wstring(kScriptKey) + L"\\Saved\\" + typeId;
        ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Ids", REG_BINARY, ids.data(),
                          static_cast<DWORD>(ids.size() * sizeof(DWORD)));
        ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"States", REG_BINARY, states.data(),
                          static_cast<DWORD>(states.size() * sizeof(DWORD)));
    }
    std::vector<DWORD> SavedArray(const wchar_t* typeId, const wchar_t* name)
    {
        const std::wstring key = std::wstring(kScriptKey) + L"\\Saved\\" + typeId;
        // Room for 16 values, 64 bytes. A longer stored array makes the read fail and comes back
        // empty, just like a missing one.
        std::vector<DWORD> values(16);
        DWORD size = static_cast<DWORD>(values.size() * sizeof(DWORD));
        if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_BINARY, nullptr, values.data(),
                           &size) != ERROR_SUCCESS)
        {
            return {};
        }
        // The read has replaced size with the bytes actually stored: 12 bytes leave three values.
        values.resize(size / sizeof(DWORD));
        return values;
    }
};

bool IsModuleLoaded(const std::wstring& path)
{
    // This lookup does not raise the module's reference count, so asking cannot itself keep a
    // plug-in mapped.
    return ::GetModuleHandleW(path.c_str()) != nullptr;
}

TEST_F(PluginBinder, BindsOnlyTrustedPluginsByFullPath)
{
    struct Case
    {
        std::wstring path;
        DWORD expected;
        bool loaded;
    };
    // A DLL without exports still binds with result 0, while a path that is not absolute is
    // refused as a bad path name and an empty one counts as not registered.
    const Case cases[] = {
        {PluginPath(L"signed"), 0, true},
        {PluginPath(L"unsigned"), ERROR_ACCESS_DENIED, false},
        {PluginPath(L"noexports"), 0, true},
        {L"AlertPlugin.dll", ERROR_BAD_PATHNAME, false},
        {L"..\\signed\\AlertPlugin.dll", ERROR_BAD_PATHNAME, false},
        {L"", ERROR_NOT_FOUND, false},
    };
    for (const Case& c : cases)
    {
        Register(c.path);
        // Made anew for each case, so its destructor releases the DLL before the next case and
        // before the final check that the signed plug-in is gone.
        Platform::CAltPluginHelper binder;
        EXPECT_EQ(c.expected, binder.Initialize(kPluginId)) << ovtest::Narrow(c.path);
        EXPECT_EQ(c.loaded, binder.IsLoaded()) << ovtest::Narrow(c.path);
        // An empty path names no module to look up, so that case relies on IsLoaded alone.
        if (!c.loaded && !c.path.empty())
        {
            EXPECT_FALSE(IsModuleLoaded(c.path)) << ovtest::Narrow(c.path);
        }
    }
    EXPECT_FALSE(IsModuleLoaded(PluginPath(L"signed"))) << "the binders unloaded their plug-ins";
}

TEST_F(PluginBinder, BindsAllFourteenExportsOrNoneAndInitialisesThePlugin)
{
    Register(PluginPath(L"signed"));
    Platform::CAltPluginHelper full;
    ASSERT_EQ(0u, full.Initialize(kPluginId));
    // Cast to one pointer type so that a single loop can check entries with different signatures.
    // An export added to the binder has to be added here as well.
    const void* entries[] = {reinterpret_cast<void*>(full.m_pfnOvInitAlertPlugin),
                             reinterpret_cast<void*>(full.m_pfnSaveAlertOptions),
                             reinterpret_cast<void*>(full.m_pfnGetAlertOptions),
                             reinterpret_cast<void*>(full.m_pfnIsAlertVisible),
                             reinterpret_cast<void*>(full.m_pfnIsShownInAlertViewer),
                             reinterpret_cast<void*>(full.m_pfnShowAlertInGamingMode),
                             reinterpret_cast<void*>(full.m_pfnGetAlertWidth),
                             reinterpret_cast<void*>(full.m_pfnGetOEMResourcePath),
                             reinterpret_cast<void*>(full.m_pfnGetCSSResourcePath),
                             reinterpret_cast<void*>(full.m_pfnProcessTokenLogoExtension),
                             reinterpret_cast<void*>(full.m_pfnProcessCobrandedResource),
                             reinterpret_cast<void*>(full.m_pfnGetMetroAlertInfo),
                             reinterpret_cast<void*>(full.m_pfnGetCustomizedAlertURL),
                             reinterpret_cast<void*>(full.m_pfnIsAlertHidden)};
    for (const void* entry : entries)
    {
        EXPECT_NE(nullptr, entry);
    }
    // Initialize itself calls the plug-in's own initialisation, exactly once.
    EXPECT_EQ(1u, Calls(L"OvInitAlertPlugin"));
    full.Unload();
    EXPECT_FALSE(full.IsLoaded());
    // Unload has to clear the entries too: a pointer kept after the DLL is unmapped would lead
    // into freed address space.
    EXPECT_EQ(nullptr, full.m_pfnIsAlertHidden);

    // Without OvInitAlertPlugin the plug-in stays loaded; every entry is null.
    Register(PluginPath(L"noexports"));
    Platform::CAltPluginHelper bare;
    ASSERT_EQ(0u, bare.Initialize(kPluginId));
    EXPECT_TRUE(bare.IsLoaded());
    EXPECT_EQ(nullptr, bare.m_pfnOvInitAlertPlugin);
    EXPECT_EQ(nullptr, bare.m_pfnGetCustomizedAlertURL);
    // The arguments do not matter here: with no entry bound, the wrapper answers
    // ERROR_CALL_NOT_IMPLEMENTED instead of calling through a null pointer.
    VARIANT empty;
    ::VariantInit(&empty);
    EXPECT_EQ(static_cast<int>(ERROR_CALL_NOT_IMPLEMENTED),
              bare.SaveAlertOptions(empty, empty, empty, empty, empty));
}

TEST_F(PluginBinder, FailedInitialisationUnloadsThePlugin)
{
    Register(PluginPath(L"signed"));
    // The plug-in's own failure code must come back from Initialize unchanged, and the DLL,
    // already mapped by then, must be let go again.
    Script(L"InitResult", 5);
    Platform::CAltPluginHelper binder;
    EXPECT_EQ(5u, binder.Initialize(kPluginId));
    EXPECT_FALSE(binder.IsLoaded());
    EXPECT_FALSE(IsModuleLoaded(PluginPath(L"signed")));
}

TEST_F(PluginBinder, IdsThatCannotNameOneRegistryKeyAreRefused)
{
    Register(PluginPath(L"signed"));
    // An id reaching the registered plug-in's key through a backslash must not bind it.
    const std::wstring traversal = std::wstring(L"..\\") + kPluginId;
    const std::wstring control = std::wstring(kPluginId) + L"\x01";
    // One character over the limit; the check further down accepts an id of exactly the limit, so
    // the two together pin the boundary.
    const std::wstring tooLong(Platform::OV_MAX_REGISTRY_ID_LENGTH + 1, L'a');
    for (const std::wstring& id : {traversal, std::wstring(L"x\\..\\") + kPluginId, control, tooLong})
    {
        Platform::CAltPluginHelper binder;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), binder.Initialize(id.c_str()));
        EXPECT_FALSE(binder.IsLoaded());
    }
    Platform::CAltPluginHelper binder;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), binder.Initialize(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), binder.Initialize(L""));
    // A well-formed id passes the name check and fails only at the registry lookup, hence the
    // different error.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), binder.Initialize(L"NotRegistered"));
    EXPECT_TRUE(Platform::IsSafeRegistryId(std::wstring(Platform::OV_MAX_REGISTRY_ID_LENGTH, L'a').c_str()));
    // The signed plug-in was registered all along, so a zero count shows that none of the refused
    // ids reached it.
    EXPECT_EQ(0u, Calls(L"OvInitAlertPlugin"));
}

// The alert object's questions, by plug-in state: none, export-less, scripted.
enum class Plugin
{
    None,
    // Loaded but with no entries bound. The helper tells this from no plug-in at all: a width
    // question gives 120 here and 13 with None.
    NoExports,
    Scripted
};

class AlertHelperPlugin : public PluginBinder
{
protected:
    // Brings the helper into the wanted plug-in state. For None the failed initialisation is
    // expected, and the helper stays usable afterwards. Scripts that affect initialisation must be
    // written before this call.
    void Load(CAlertHelper& helper, Plugin plugin)
    {
        if (plugin == Plugin::None)
        {
            EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), helper.InitializePlugin(L"NotRegistered"));
            return;
        }
        Register(PluginPath(plugin == Plugin::Scripted ? L"signed" : L"noexports"));
        ASSERT_EQ(0u, helper.InitializePlugin(kPluginId));
    }
};

TEST_F(AlertHelperPlugin, HiddenGamingAndWidthFollowThePlugin)
{
    struct Case
    {
        Plugin plugin;
        // The scripted answers; the fields after them are what the helper should return. The first
        // two rows script answers as well, to show that they have no effect when no export is
        // there to give them.
        DWORD hidden, useCode, code, gaming, width;
        DWORD hiddenResult;
        BOOL gamingFlag;
        DWORD gamingResult;
        DWORD widthResult;
        WORD widthValue;
    };
    // Without a usable plug-in the alert is not hidden and the gaming flag is TRUE. In the last
    // row a scripted width of 0 is reported as 1168, not as a valid width.
    const Case cases[] = {
        {Plugin::None, 1, 1, 77, 0, 480, 0, TRUE, 13, 13, 0},
        {Plugin::NoExports, 1, 1, 77, 0, 480, 0, TRUE, 0, 120, 0},
        {Plugin::Scripted, 1, 1, 77, 0, 480, 1, FALSE, 0, 0, 480},
        {Plugin::Scripted, 0, 0, 0, 1, 0, 0, TRUE, 0, 1168, 0},
    };
    for (const Case& c : cases)
    {
        Script(L"Hidden", c.hidden);
        Script(L"HiddenUseCode", c.useCode);
        Script(L"HiddenCode", c.code);
        Script(L"Gaming", c.gaming);
        Script(L"Width", c.width);
        CAlertHelper helper;
        Load(helper, c.plugin);
        int useCode = 0;
        DWORD code = 0;
        EXPECT_EQ(c.hiddenResult, helper.IsAlertHidden(L"T_1", &useCode, &code));
        if (c.hiddenResult)
        {
            EXPECT_EQ(1, useCode);
            EXPECT_EQ(77u, code);
        }
        // Neither TRUE nor FALSE, so the check proves that the flag is written even when the call
        // returns 13.
        BOOL gaming = 5;
        EXPECT_EQ(c.gamingResult, helper.GetAlertSettings(&gaming));
        EXPECT_EQ(c.gamingFlag, gaming);
        WORD width = 0;
        EXPECT_EQ(c.widthResult, helper.GetAlertWidth(L"1033", L"T_1", 2, &width));
        EXPECT_EQ(c.widthValue, width);
    }
}

TEST_F(AlertHelperPlugin, VisibilityIsAskedOnlyForAlertsWithOptionZero)
{
    tagOVVIREL_ALERT_OPTION withZero[] = {{5, nullptr, 0}, {0, nullptr, 1}};
    tagOVVIREL_ALERT_OPTION withoutZero[] = {{5, nullptr, 0}};
    struct Case
    {
        Plugin plugin;
        DWORD visible;
        tagOVVIREL_ALERT_OPTION* options;
        DWORD count;
        DWORD result;
        // The inverse of the plug-in's answer: scripted visible 0 gives TRUE. It is FALSE whenever
        // the plug-in was not asked.
        BOOL notVisible;
        DWORD asked;
    };
    // The result follows the options alone: 1 if one of them has id 0, even with no plug-in
    // loaded.
    const Case cases[] = {
        {Plugin::Scripted, 0, withZero, 2, 1, TRUE, 1},     {Plugin::Scripted, 1, withZero, 2, 1, FALSE, 1},
        {Plugin::Scripted, 0, withoutZero, 1, 0, FALSE, 0}, {Plugin::Scripted, 0, nullptr, 0, 0, FALSE, 0},
        {Plugin::NoExports, 0, withZero, 2, 1, FALSE, 0},   {Plugin::None, 0, withZero, 2, 1, FALSE, 0},
    };
    for (const Case& c : cases)
    {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kScriptKey);
        // The script key was just wiped, which also resets the call counter, so the expected count
        // holds for this row and not for the sum of the rows so far.
        Script(L"Visible", c.visible);
        CAlertHelper helper;
        Load(helper, c.plugin);
        BOOL notVisible = 7;
        EXPECT_EQ(c.result, helper.IsAlertVisible(L"T_1", c.count, c.options, &notVisible));
        EXPECT_EQ(c.notVisible, notVisible);
        EXPECT_EQ(c.asked, Calls(L"IsAlertVisible"));
    }
}

struct MergeCase
{
    const char* name;
    // With ~0 no status is scripted, and the plug-in answers from the saved arrays.
    DWORD status; // OptionsStatus scripted, or ~0 for "as stored"
    DWORD shape;  // OptionsShape
    bool stored;  // saved arrays {3, 4} / {true, false} exist
    // In the order of the caller's options: 3, 4, 7.
    std::vector<LONG> selectedAfter;
    bool savedAfter;
};

// The fixture supplies registry helpers and clean-up, the second base supplies GetParam.
class OptionMerge : public AlertHelperPlugin, public ::testing::WithParamInterface<MergeCase>
{
};

TEST_P(OptionMerge, UpdatesTheCallersOptionsAndSavesWhatIsIncomplete)
{
    const MergeCase& c = GetParam();
    if (c.stored)
    {
        Saved(L"T_1", {3, 4}, {1, 0});
    }
    if (c.status != ~0u)
    {
        Script(L"OptionsStatus", c.status);
    }
    Script(L"OptionsShape", c.shape);
    CAlertHelper helper;
    Load(helper, Plugin::Scripted);
    wchar_t text[] = L"Option seven";
    // Options 3 and 4 carry the opposite of the stored states, so a merge shows: {0, 1, 1} becomes
    // {1, 0, 1}. Option 7 has no stored state and keeps the caller's 1.
    tagOVVIREL_ALERT_OPTION options[] = {{3, nullptr, 0}, {4, nullptr, 1}, {7, text, 1}};
    DWORD count = 0;
    tagOVVIREL_ALERT_OPTION* after = nullptr;
    EXPECT_EQ(0u, helper.MergeAlertOptions(L"T_1", L"Type one", 3, options, &count, &after, L"app"));
    ASSERT_EQ(3u, count);
    ASSERT_NE(nullptr, after);
    for (DWORD i = 0; i < 3; ++i)
    {
        EXPECT_EQ(options[i].dwID, after[i].dwID) << c.name;
        EXPECT_EQ(c.selectedAfter[i], after[i].bSelected) << c.name << " option " << i;
    }
    EXPECT_EQ(nullptr, after[0].pwszDisplay);
    ASSERT_NE(nullptr, after[2].pwszDisplay);
    EXPECT_STREQ(L"Option seven", after[2].pwszDisplay);
    // The result must own its text, not point into the caller's buffer; FreeAlertOptionCopy
    // releases it, so the array may not be read after that call.
    EXPECT_NE(text, after[2].pwszDisplay);
    FreeAlertOptionCopy(count, after);
    EXPECT_EQ(c.savedAfter ? 1u : 0u, Calls(L"SaveAlertOptions")) << c.name;
    if (c.savedAfter)
    {
        // A save writes the full merged set, not just the option that was missing.
        EXPECT_EQ((std::vector<DWORD>{3, 4, 7}), SavedArray(L"T_1", L"Ids")) << c.name;
        std::vector<DWORD> states;
        for (LONG s : c.selectedAfter)
        {
            states.push_back(s ? 1u : 0u);
        }
        EXPECT_EQ(states, SavedArray(L"T_1", L"States")) << c.name;
    }
}

// Empty or non-array answers with status 0 count as nothing saved: the caller's choice stands and
// is written back. Non-numeric ids and a failure status of 5 also keep the caller's choice, but
// skip the save. In all six rows the merge itself returns 0.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionMerge,
    ::testing::Values(
        MergeCase{"saved {3,4}: 7 missing, so all three are saved", ~0u, 0, true, {1, 0, 1}, true},
        MergeCase{"nothing saved yet (1168)", ~0u, 0, false, {0, 1, 1}, true},
        MergeCase{"two empty VARIANTs", 0, 1, true, {0, 1, 1}, true},
        MergeCase{"answers that are not arrays", 0, 2, true, {0, 1, 1}, true},
        MergeCase{"ids that are not numbers end the merge", 0, 4, true, {0, 1, 1}, false},
        MergeCase{"other failure: no save", 5, 0, true, {0, 1, 1}, false}));

TEST_F(AlertHelperPlugin, ArraysOfOtherElementTypesEndTheShowCall)
{
    Saved(L"T_1", {3}, {1});
    // Unlike the shape with non-numeric ids, which ends the merge quietly, this one must reach the
    // caller as an exception.
    Script(L"OptionsShape", 3);
    CAlertHelper helper;
    Load(helper, Plugin::Scripted);
    tagOVVIREL_ALERT_OPTION options[] = {{3, nullptr, 0}};
    DWORD count = 0;
    tagOVVIREL_ALERT_OPTION* after = nullptr;
    EXPECT_THROW(helper.MergeAlertOptions(L"T_1", L"d", 1, options, &count, &after, L"app"),
                 AlertOptionsFormatError);
    FreeAlertOptionCopy(count, after); // the copy was handed over before the plug-in was asked
}

TEST_F(AlertHelperPlugin, MergeWithoutPluginOrOptionsKeepsTheCallersChoice)
{
    CAlertHelper helper;
    Load(helper, Plugin::None);
    tagOVVIREL_ALERT_OPTION options[] = {{3, nullptr, 1}};
    // A value the call has to overwrite, so the later check for 0 proves that an empty option list
    // resets the count.
    DWORD count = 9;
    tagOVVIREL_ALERT_OPTION* after = nullptr;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              helper.MergeAlertOptions(L"T_1", L"d", 1, options, nullptr, &after, L"app"));
    EXPECT_EQ(0u, helper.MergeAlertOptions(L"T_1", L"d", 0, nullptr, &count, &after, L"app"));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(nullptr, after);
    // With no plug-in the merge still succeeds and hands out a copy, which the caller has to free
    // as usual.
    EXPECT_EQ(0u, helper.MergeAlertOptions(L"T_1", L"d", 1, options, &count, &after, L"app"));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(1, after[0].bSelected);
    FreeAlertOptionCopy(count, after);
}

TEST_F(AlertHelperPlugin, SaveChecksItsArgumentsAndThePlugin)
{
    tagOVVIREL_ALERT_OPTION options[] = {{3, nullptr, 1}};
    CAlertHelper none;
    Load(none, Plugin::None);
    // Nothing to save counts as success, and this is decided before the missing plug-in could give
    // 13.
    EXPECT_EQ(0u, none.SaveAlertOptions(L"T_1", L"d", L"app", 0, nullptr));
    // Bad arguments are reported ahead of the missing plug-in: the same helper returns 13 once the
    // arguments are valid.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              none.SaveAlertOptions(L"T_1", L"", L"app", 1, options));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              none.SaveAlertOptions(L"T_1", L"d", nullptr, 1, options));
    EXPECT_EQ(13u, none.SaveAlertOptions(L"T_1", L"d", L"app", 1, options));
    CAlertHelper bare;
    Load(bare, Plugin::NoExports);
    EXPECT_EQ(120u, bare.SaveAlertOptions(L"T_1", L"d", L"app", 1, options));
    CAlertHelper scripted;
    Load(scripted, Plugin::Scripted);
    // A type id the plug-in would turn into a registry path is never handed to it.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              scripted.SaveAlertOptions(L"..\\T_1", L"d", L"app", 1, options));
    EXPECT_EQ(0u, Calls(L"SaveAlertOptions"));
    Script(L"SaveResult", 31);
    EXPECT_EQ(31u, scripted.SaveAlertOptions(L"T_1", L"d", L"app", 1, options));
    EXPECT_EQ((std::vector<DWORD>{3}), SavedArray(L"T_1", L"Ids"));
}

} // namespace
