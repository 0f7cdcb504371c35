// The localized-resource client: strings and icons through the stand-in Locres.dll in a given language,
// and the plain Windows calls with 1033 when the library is absent, refused or incomplete.
#include "core/RtMui.h"
#include "core/UniqueHandle.h"

#include "LocresIds.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
std::wstring StandinPath(const wchar_t* variant)
{
    return ovtest::BuildDir() + L"\\standins\\locres\\" + variant + L"\\Locres.dll";
}

// The test's own reference to a stand-in, to script it and read its call counters.
class Standin
{
public:
    // Loading the same path as the client yields the same module, so the script and the counters
    // here are those the client's calls meet. Nothing is reported from here: check Ok() before
    // using the other methods, which call the pointers unchecked.
    explicit Standin(const wchar_t* variant) : m_module(::LoadLibraryW(StandinPath(variant).c_str()))
    {
        m_count = reinterpret_cast<CountFn>(::GetProcAddress(m_module.get(), "StandinCallCount"));
        m_setLocale =
            reinterpret_cast<SetLocaleFn>(::GetProcAddress(m_module.get(), "StandinSetMappedLocale"));
        m_lastImage = reinterpret_cast<LastImageFn>(::GetProcAddress(m_module.get(), "StandinLastImageCall"));
    }
    // The mapped locale lives in the DLL and can outlast this object if something else keeps the
    // DLL loaded, so it is set back to 1033. The destructor body runs before m_module is released,
    // while the pointer is still valid.
    ~Standin()
    {
        if (m_setLocale != nullptr)
        {
            m_setLocale(1033);
        }
    }
    bool Ok() const { return m_count != nullptr && m_setLocale != nullptr && m_lastImage != nullptr; }
    HMODULE Module() const { return m_module.get(); }
    // Counts accumulate while the DLL stays loaded, so tests usually take a reading first and
    // compare the difference.
    long Count(const char* name) const { return m_count(name); }
    void SetMappedLocale(LCID lcid) const { m_setLocale(lcid); }
    void LastImage(int* cx, int* cy, UINT* flags, DWORD_PTR* reserved) const
    {
        m_lastImage(cx, cy, flags, reserved);
    }

private:
    using CountFn = long (*)(const char*);
    using SetLocaleFn = void (*)(LCID);
    using LastImageFn = void (*)(int*, int*, UINT*, DWORD_PTR*);
    // This reference keeps the DLL mapped after a client has let go of it, which lets a test read
    // the release counter afterwards.
    Tessel::unique_hmodule m_module;
    CountFn m_count = nullptr;
    SetLocaleFn m_setLocale = nullptr;
    LastImageFn m_lastImage = nullptr;
};

// Zero or negative lengths give an empty string, so a failed load shows up as a text mismatch and
// never reaches the string constructor as a huge size.
std::wstring LoadText(const RtMuiDllInterface& client, HMODULE module, UINT id, LCID language)
{
    wchar_t buffer[128] = {};
    const int length = client.LoadString(module, id, buffer, 128, language);
    return std::wstring(buffer, length > 0 ? length : 0);
}

// Width and colour (0xRRGGBB of the centre pixel) of an icon, which is destroyed.
struct IconLook
{
    // The defaults mark a failed look: no real icon has width -1.
    int width = -1;
    COLORREF colour = 0;
};

// Takes ownership of the icon, so the caller must not use or destroy it afterwards. GetIconInfo
// hands out copies of the two bitmaps, which also have to be deleted here.
IconLook Look(HICON icon)
{
    IconLook look;
    ICONINFO info = {};
    if (icon == nullptr || !::GetIconInfo(icon, &info))
    {
        return look;
    }
    BITMAP bitmap = {};
    ::GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
    look.width = bitmap.bmWidth;
    // Asks for uncompressed 32-bit pixels: one DWORD each with no row padding, so a 32 by 32 icon
    // needs exactly 1024 elements.
    BITMAPINFO format = {};
    format.bmiHeader.biSize = sizeof(format.bmiHeader);
    format.bmiHeader.biWidth = bitmap.bmWidth;
    format.bmiHeader.biHeight = bitmap.bmHeight;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    std::vector<DWORD> pixels(static_cast<size_t>(bitmap.bmWidth) * bitmap.bmHeight);
    HDC screen = ::GetDC(nullptr);
    // GetDIBits returns the number of rows copied; on 0 the colour keeps its default. The empty
    // check keeps the index below within the vector.
    if (!pixels.empty() &&
        ::GetDIBits(screen, info.hbmColor, 0, bitmap.bmHeight, pixels.data(), &format, DIB_RGB_COLORS) > 0)
    {
        // The mask drops the fourth byte, which may hold alpha. In a DIB blue is the lowest byte,
        // so the order differs from that of a GDI COLORREF.
        look.colour = pixels[pixels.size() / 2] & 0xFFFFFF;
    }
    ::ReleaseDC(nullptr, screen);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    ::DestroyIcon(icon);
    return look;
}

// Destroys the icon through Look, so one icon can be measured for width or for colour, not both in
// turn.
int IconWidth(HICON icon)
{
    return Look(icon).width;
}

COLORREF IconColour(HICON icon)
{
    return Look(icon).colour;
}

TEST(LocresClient, StringsComeThroughTheLibraryInTheGivenLanguage)
{
    Standin standin(L"full");
    ASSERT_TRUE(standin.Ok());
    const long addRefs = standin.Count("DllAddRef");
    RtMuiImpl client(StandinPath(L"full").c_str());
    ASSERT_EQ(0u, client.GetLoadStatus());
    ASSERT_TRUE(client.IsAvailable());
    EXPECT_EQ(addRefs + 1, standin.Count("DllAddRef"));

    // The locale changes after the client was built, and the client still reports 1031: it asks
    // the library rather than keeping a value from load time.
    standin.SetMappedLocale(1031);
    EXPECT_EQ(1031u, client.GetMappedLocale());

    // Both counters are compared after each step, so a call that took the wrong export, or both of
    // them, would be noticed.
    const long plain = standin.Count("RtMUILoadString");
    const long extended = standin.Count("RtMUILoadStringEx");
    // Language 0 is the mapped language, asked through the plain export.
    EXPECT_EQ(L"Hallo", LoadText(client, client.GetModule(), IDS_LOCRES_GREETING, 0));
    EXPECT_EQ(plain + 1, standin.Count("RtMUILoadString"));
    EXPECT_EQ(extended, standin.Count("RtMUILoadStringEx"));
    // A given language goes through the extended export.
    EXPECT_EQ(L"Hello", LoadText(client, client.GetModule(), IDS_LOCRES_GREETING, 1033));
    EXPECT_EQ(L"Hallo", LoadText(client, client.GetModule(), IDS_LOCRES_GREETING, 1031));
    EXPECT_EQ(extended + 2, standin.Count("RtMUILoadStringEx"));
    EXPECT_EQ(plain + 1, standin.Count("RtMUILoadString"));
}

TEST(LocresClient, IconsAndImagesComeThroughTheLibraryInTheGivenLanguage)
{
    Standin standin(L"full");
    ASSERT_TRUE(standin.Ok());
    RtMuiImpl client(StandinPath(L"full").c_str());
    ASSERT_TRUE(client.IsAvailable());
    HMODULE module = client.GetModule();

    // Icons come in the system's icon size; the language shows in the colour.
    EXPECT_EQ(LOCRES_ICON_COLOUR_GERMAN,
              IconColour(client.LoadIcon(module, MAKEINTRESOURCEW(IDI_LOCRES_APP), 1031)));
    EXPECT_EQ(LOCRES_ICON_COLOUR_ENGLISH,
              IconColour(client.LoadIcon(module, MAKEINTRESOURCEW(IDI_LOCRES_APP), 1033)));
    // With language 0 the mapped locale picks the icon, hence German here although the call before
    // asked for English.
    standin.SetMappedLocale(1031);
    EXPECT_EQ(LOCRES_ICON_COLOUR_GERMAN,
              IconColour(client.LoadIcon(module, MAKEINTRESOURCEW(IDI_LOCRES_APP), 0)));

    // Width, height and flags pass unchanged; the reserved argument is 0.
    HANDLE image =
        client.LoadImage(module, MAKEINTRESOURCEW(IDI_LOCRES_APP), IMAGE_ICON, 0, 0, LR_DEFAULTCOLOR, 1033);
    // Size 0 by 0 brings the icon in its own size, so here the width tells the language instead of
    // the colour.
    EXPECT_EQ(LOCRES_ICON_SIZE_ENGLISH, IconWidth(static_cast<HICON>(image)));
    const long plainImages = standin.Count("RtMUILoadImage");
    // Width and height differ, 24 and 20, so swapped arguments would show. Language 0 takes the
    // plain export, as it does for strings.
    image = client.LoadImage(module, MAKEINTRESOURCEW(IDI_LOCRES_APP), IMAGE_ICON, 24, 20, LR_MONOCHROME, 0);
    EXPECT_NE(nullptr, image);
    ::DestroyIcon(static_cast<HICON>(image));
    EXPECT_EQ(plainImages + 1, standin.Count("RtMUILoadImage"));
    // The starting values differ from the expected ones; 99 in particular proves that the reserved
    // 0 was really reported.
    int cx = -1, cy = -1;
    UINT flags = 0;
    DWORD_PTR reserved = 99;
    standin.LastImage(&cx, &cy, &flags, &reserved);
    EXPECT_EQ(24, cx);
    EXPECT_EQ(20, cy);
    EXPECT_EQ(static_cast<UINT>(LR_MONOCHROME), flags);
    EXPECT_EQ(0u, reserved);
}

// A path the client must not end up using, with the load status expected for it.
struct RefusedCase
{
    const char* label;
    std::wstring path;
    DWORD status; // 0: any failure
};

class LocresClientAbsent : public ::testing::TestWithParam<RefusedCase>
{
};

TEST_P(LocresClientAbsent, FallsBackToPlainCallsAnd1033)
{
    Standin standin(L"full"); // the resource module the plain calls read from
    ASSERT_TRUE(standin.Ok());
    // German is set on purpose: a client that reached the library after all would report 1031
    // instead of the fallback 1033.
    standin.SetMappedLocale(1031);
    // The plain and extended exports are summed, since neither may be called whichever language is
    // passed.
    const long strings = standin.Count("RtMUILoadString") + standin.Count("RtMUILoadStringEx");
    const long icons = standin.Count("RtMUILoadIcon") + standin.Count("RtMUILoadIconEx");

    RtMuiImpl client(GetParam().path.c_str());
    // Here nothing was loaded at all. A library that loads but lacks an export gives IsLoaded true
    // and IsAvailable false.
    EXPECT_FALSE(client.IsAvailable());
    EXPECT_FALSE(client.IsLoaded());
    if (GetParam().status != 0)
    {
        EXPECT_EQ(GetParam().status, client.GetLoadStatus());
    }
    else
    {
        EXPECT_NE(0u, client.GetLoadStatus());
    }
    EXPECT_EQ(1033u, client.GetMappedLocale());
    // LoadStringW ignores the language: the thread's (US English) string comes back.
    EXPECT_EQ(L"Hello", LoadText(client, standin.Module(), IDS_LOCRES_GREETING, 1031));
    EXPECT_EQ(strings, standin.Count("RtMUILoadString") + standin.Count("RtMUILoadStringEx"));
    HICON icon = client.LoadIcon(standin.Module(), MAKEINTRESOURCEW(IDI_LOCRES_APP), 1031);
    // The icon was asked for in 1031 and comes back English, so the fallback drops the language
    // for icons as well.
    EXPECT_EQ(LOCRES_ICON_COLOUR_ENGLISH, IconColour(icon));
    EXPECT_EQ(icons, standin.Count("RtMUILoadIcon") + standin.Count("RtMUILoadIconEx"));
}

const RefusedCase kRefused[] = {
    {"MissingFile", ovtest::BuildDir() + L"\\standins\\locres\\none\\Locres.dll", 0},
    {"BareName", L"Locres.dll", ERROR_BAD_PATHNAME},
    {"Relative", L".\\standins\\locres\\full\\Locres.dll", ERROR_BAD_PATHNAME},
    {"DriveRelative", L"Z:Locres.dll", ERROR_BAD_PATHNAME},
    {"Unc", L"\\\\localhost\\share\\Locres.dll", ERROR_BAD_PATHNAME},
    {"Device", L"\\\\?\\" + StandinPath(L"full"), ERROR_BAD_PATHNAME},
};

INSTANTIATE_TEST_SUITE_P(Table, LocresClientAbsent, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

TEST(LocresClient, MissingExportMeansPlainCallsButTheLibraryIsToldOfItsUse)
{
    Standin standin(L"noiconex");
    ASSERT_TRUE(standin.Ok());
    standin.SetMappedLocale(1031);
    const long addRefs = standin.Count("DllAddRef");
    const long releases = standin.Count("DllRelease");
    {
        RtMuiImpl client(StandinPath(L"noiconex").c_str());
        EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), client.GetLoadStatus());
        EXPECT_TRUE(client.IsLoaded());
        EXPECT_EQ(addRefs + 1, standin.Count("DllAddRef"));
        EXPECT_EQ(1033u, client.GetMappedLocale());
        EXPECT_EQ(L"Hello", LoadText(client, standin.Module(), IDS_LOCRES_GREETING, 0));
        // One missing export switches off the others too: the string and locale calls do not reach
        // the library, although the failure concerns an icon export. Zero can be expected outright
        // because no other test here loads this variant.
        EXPECT_EQ(0, standin.Count("RtMUILoadString"));
        EXPECT_EQ(0, standin.Count("RtMUIGetMappedLocale"));
    }
    EXPECT_EQ(releases + 1, standin.Count("DllRelease"));
}

TEST(LocresClient, ProcessTerminationDoesNotCallIntoTheLibrary)
{
    Standin standin(L"full");
    ASSERT_TRUE(standin.Ok());
    const long releases = standin.Count("DllRelease");

    RtMuiImpl terminating(StandinPath(L"full").c_str());
    ASSERT_TRUE(terminating.IsLoaded());
    // True stands for the end of the process: the client forgets the library without calling
    // DllRelease. False, used below, is an ordinary unload, which does call it.
    terminating.OnModuleUnload(true);
    EXPECT_FALSE(terminating.IsLoaded());
    EXPECT_EQ(releases, standin.Count("DllRelease"));

    RtMuiImpl unloading(StandinPath(L"full").c_str());
    ASSERT_TRUE(unloading.IsLoaded());
    unloading.OnModuleUnload(false);
    EXPECT_FALSE(unloading.IsLoaded());
    // Both clients have been unloaded by now, yet the count rose by one, so the first contributed
    // nothing.
    EXPECT_EQ(releases + 1, standin.Count("DllRelease"));
}

class LocresClientPlace : public ovtest::ScratchTest
{
};

TEST_F(LocresClientPlace, TheEnvironmentDoesNotChooseTheLibrary)
{
    // A planted copy where "CommonProgramFiles" would point must not be loaded.
    const std::wstring planted = TempDir() + L"\\Orvane\\Platform";
    // CreateDirectoryW makes one level at a time, so the parent has to come first.
    ASSERT_TRUE(::CreateDirectoryW((TempDir() + L"\\Orvane").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(planted.c_str(), nullptr));
    ASSERT_TRUE(::CopyFileW(StandinPath(L"full").c_str(), (planted + L"\\Locres.dll").c_str(), TRUE));

    wchar_t saved[MAX_PATH] = {};
    // A length of 0 means the variable was not set; the restore then passes null, which removes it
    // instead of leaving it empty.
    const DWORD savedLength = ::GetEnvironmentVariableW(L"CommonProgramFiles", saved, MAX_PATH);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"CommonProgramFiles", TempDir().c_str()));
    // Both the path and the client below are made while the variable points to the planted copy;
    // after the restore the test would prove nothing.
    const std::wstring path = RtMuiImpl::DefaultLibraryPath();
    {
        RtMuiImpl client(nullptr);
        // A full path matches only a module loaded from that very file, so another Locres.dll in
        // the process does not disturb the check. It must run while the client is alive.
        EXPECT_EQ(nullptr, ::GetModuleHandleW((planted + L"\\Locres.dll").c_str()));
    }
    ::SetEnvironmentVariableW(L"CommonProgramFiles", savedLength != 0 ? saved : nullptr);

    EXPECT_EQ(std::wstring::npos, path.find(TempDir()));
    const std::wstring suffix = L"\\Orvane\\Platform\\Locres.dll";
    // Guards the subtraction below, which would wrap around for a path shorter than the suffix.
    // Being strictly longer also means that something precedes the suffix.
    ASSERT_GT(path.size(), suffix.size());
    EXPECT_EQ(suffix, path.substr(path.size() - suffix.size()));
}

TEST(LocresClient, ProcessWideClientLoadsFromThePathSetBeforeFirstUse)
{
    // The only test that touches the process-wide client.
    Standin standin(L"full");
    ASSERT_TRUE(standin.Ok());
    standin.SetMappedLocale(1031);
    // The path has to be set before any other RtMui call, because the first use creates the shared
    // client and fixes its library.
    ASSERT_TRUE(RtMui::SetLibraryPath(StandinPath(L"full").c_str()));
    ASSERT_TRUE(RtMui::IsAvailable());
    EXPECT_EQ(1031u, RtMui::GetMappedLocale());
    wchar_t buffer[64] = {};
    // The result is the length without the terminator, 5 for "Hallo". No language is passed, so
    // the mapped 1031 applies.
    EXPECT_EQ(5, RtMui::LoadString(standin.Module(), IDS_LOCRES_GREETING, buffer, 64));
    EXPECT_STREQ(L"Hallo", buffer);
    EXPECT_EQ(LOCRES_ICON_COLOUR_ENGLISH,
              IconColour(RtMui::LoadIcon(standin.Module(), MAKEINTRESOURCEW(IDI_LOCRES_APP), 1033)));

    // Later paths change nothing.
    RtMui::SetLibraryPath(L"C:\\nowhere\\Locres.dll");
    EXPECT_TRUE(RtMui::IsAvailable());
    EXPECT_EQ(standin.Module(), RtMuiImpl::Instance().GetModule());
}

struct TokenCase
{
    const char* label;
    std::wstring text;
    std::wstring token;
    std::wstring value;
    std::wstring expected;
};

class ReplaceTokenTable : public ::testing::TestWithParam<TokenCase>
{
};

TEST_P(ReplaceTokenTable, Replaces)
{
    std::wstring text = GetParam().text;
    // True is expected for each row, including those where nothing is replaced, so the result does
    // not tell whether the text changed.
    EXPECT_TRUE(ReplaceToken(text, GetParam().token, GetParam().value));
    EXPECT_EQ(GetParam().expected, text);
}

const wchar_t kCompany[] = L"%COMPANY_NAME_NEUTRAL%";
// A single blank as value removes the company token, so two tokens and "x" leave "x", while for
// "%T%" it is inserted as it stands. The search goes on behind the inserted text: "<%T%>" with
// "a%T%b" stops at "<a%T%b>" rather than growing without end.
const TokenCase kTokens[] = {
    {"BlankRemovesAdjacentTokens", std::wstring(kCompany) + kCompany + L"x", kCompany, L" ", L"x"},
    {"ValueReplacesEach", std::wstring(kCompany) + kCompany + L"x", kCompany, L"ACME", L"ACMEACMEx"},
    {"ValueHoldingTokenNotReplacedAgain", L"<%T%>", L"%T%", L"a%T%b", L"<a%T%b>"},
    {"CaseSensitive", L"%company_name_neutral% Security", kCompany, L"ACME",
     L"%company_name_neutral% Security"},
    {"BlankOnOtherTokenIsAValue", L"a%T%b", L"%T%", L" ", L"a b"},
    {"EmptyTokenChangesNothing", L"abc", L"", L"x", L"abc"},
    {"EmptyTokenAndValue", L"abc", L"", L"", L"abc"},
};

INSTANTIATE_TEST_SUITE_P(Table, ReplaceTokenTable, ::testing::ValuesIn(kTokens),
                         [](const ::testing::TestParamInfo<TokenCase>& info) { return info.param.label; });
} // namespace

namespace
{
// Runs the probe program with `mode` and returns what the stand-in traced, or "exit N" on failure.
std::string RunProbe(const std::wstring& mode, const std::wstring& traceFile)
{
    const std::wstring folder = ovtest::BuildDir() + L"\\tests\\settings\\";
    std::wstring command = L"\"" + folder + L"rtmui_probe_host.exe\" " + mode + L" \"" + folder +
                           L"rtmui_probe.dll\" \"" + StandinPath(L"full") + L"\"";
    ::SetEnvironmentVariableW(L"OV_LOCRES_STANDIN_TRACE", traceFile.c_str());
    // The child is given no environment block of its own, so it inherits the trace variable set
    // just before. The variable is removed right after the start, so later loads in this process
    // do not see it.
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write to the command line, so it gets the string's own buffer and not a
    // constant.
    const BOOL started = ::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                          &startup, &process);
    ::SetEnvironmentVariableW(L"OV_LOCRES_STANDIN_TRACE", nullptr);
    if (!started)
    {
        return "not started";
    }
    Tessel::unique_handle processHandle(process.hProcess);
    Tessel::unique_handle threadHandle(process.hThread);
    // Starts at 1 so that a wait that runs past 30 seconds is reported as "exit 1" and not as
    // success.
    DWORD exitCode = 1;
    if (::WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process.hProcess, &exitCode) || exitCode != 0)
    {
        return "exit " + std::to_string(exitCode);
    }
    // Stays empty if the file is missing or unreadable, which differs from both expected traces.
    // The longest expected trace has 21 characters, well within the 255 read below.
    std::string trace;
    Tessel::unique_hfile file(
        ::CreateFileW(traceFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    char buffer[256] = {};
    DWORD read = 0;
    if (file && ::ReadFile(file.get(), buffer, sizeof(buffer) - 1, &read, nullptr))
    {
        trace.assign(buffer, read);
    }
    return trace;
}
} // namespace

TEST_F(LocresClientPlace, ALibraryFreedBeforeTheEndReleasesLocresButProcessEndDoesNotCallIt)
{
    // Each mode writes its own trace file, so the lines of one run cannot appear in the other.
    EXPECT_EQ("DllAddRef\nDllRelease\n", RunProbe(L"free", TempDir() + L"\\free.txt"));
    // Ending the process runs the library's exit code under the loader lock: Locres is not called then.
    EXPECT_EQ("DllAddRef\n", RunProbe(L"exit", TempDir() + L"\\exit.txt"));
}

TEST(LocresClient, BindsEveryExportOfTheRealLibrary)
{
    const std::wstring real = ovtest::BuildDir() + L"\\src\\localization\\Locres.dll";
    if (::GetFileAttributesW(real.c_str()) == INVALID_FILE_ATTRIBUTES)
    {
        GTEST_SKIP() << "the localized resource library is not built";
    }
    // Serves purely as the module that holds the strings and icons; the exports under test come
    // from the real library.
    Standin resources(L"full");
    ASSERT_TRUE(resources.Ok());
    RtMuiImpl client(real.c_str());
    ASSERT_EQ(0u, client.GetLoadStatus());
    // The mapped language depends on the system, so any value but 0 will do; the texts below name
    // their language and can be compared exactly.
    EXPECT_NE(0u, client.GetMappedLocale());
    EXPECT_EQ(L"Hello", LoadText(client, resources.Module(), IDS_LOCRES_GREETING, 1033));
    EXPECT_EQ(L"Hallo", LoadText(client, resources.Module(), IDS_LOCRES_GREETING, 1031));
    EXPECT_EQ(LOCRES_ICON_COLOUR_GERMAN,
              IconColour(client.LoadIcon(resources.Module(), MAKEINTRESOURCEW(IDI_LOCRES_APP), 1031)));
    // The resources were found by the real library, not by the stand-in's exports.
    EXPECT_EQ(0, resources.Count("RtMUILoadStringEx"));
}
