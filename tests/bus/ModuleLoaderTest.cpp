// The module library loader: search order, trust validation, the block list, entry points; the SDK's
// path variables; and the bus binding built over a loaded module library.
#include "BusTestSupport.h"

#include "dll/PathHelpers.h"
#include "dll/SharedLibrary.h"
#include "message/MessageBusClient.h"
#include "message/MessageBusLib.h"
#include "wrappers/ModuleException.h"

#include "core/ObfuscatedRegKey.h"
#include "core/UniqueHandle.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace Kestro;

namespace
{
// Loads real module libraries from scratch folders and checks which file is chosen, when one is
// refused and whether it leaves the process afterwards. The fixture copies prepared binaries into
// folders and writes block-list entries to the registry; each test then builds a SharedLibrary and
// looks at the process's module list. Path expansion is tested apart, against a fake registry and
// a fake OS query. The last tests build the bus binding on top of the loader, first over the
// recording test module and then over a signed bus library that talks to a hub process.
std::wstring Lower(std::wstring s)
{
    for (auto& c : s)
    {
        c = static_cast<wchar_t>(towlower(c));
    }
    return s;
}

// Asking for a module handle by full path neither loads the file nor adds a reference, so the
// check cannot keep a library alive.
bool IsLoaded(const std::wstring& path)
{
    return ::GetModuleHandleW(path.c_str()) != nullptr;
}

// The last key component is the library's file name, and the values below it are named after
// versions. It lies under HKEY_LOCAL_MACHINE, so the tests need the right to write there.
const wchar_t kBlockKey[] = L"SOFTWARE\\Orvane\\Plenum\\List\\bus_testmodule.dll";

class ModuleLoader : public ovtest::ScratchTest
{
protected:
    // Runs after a failed test as well, so a leftover entry cannot make the loader refuse the same
    // library in a later test. The delete results are ignored because many tests write no entry.
    void TearDown() override
    {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kBlockKey);
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kBlockKey);
        ScratchTest::TearDown();
    }

    // A protected block-list entry, written the way the suite writes it.
    void Block(const wchar_t* valueName, const wchar_t* text)
    {
        Tessel::CObfuscatedRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kBlockKey), ERROR_SUCCESS);
        ASSERT_EQ(key.SetStringValue(valueName, text), ERROR_SUCCESS);
    }

    // Returns the full target path, which IsLoaded can take as it is. The name in "as" lets one
    // binary play another library.
    std::wstring Copy(const wchar_t* name, const std::wstring& folder, const wchar_t* as = nullptr)
    {
        const std::wstring target = folder + L"\\" + (as != nullptr ? as : name);
        // An existing target is overwritten. EXPECT is used because ASSERT cannot stand in a
        // function that returns a value.
        EXPECT_TRUE(::CopyFileW(bustest::TestBinary(name).c_str(), target.c_str(), FALSE));
        return target;
    }

    std::wstring Folder(const wchar_t* name)
    {
        // The folder is made directly below the scratch folder; if it already exists it is simply
        // used again.
        const std::wstring folder = TempDir() + L"\\" + name;
        ::CreateDirectoryW(folder.c_str(), nullptr);
        return folder;
    }
};
} // namespace

TEST_F(ModuleLoader, LoadsFromTheFirstFolderThatHoldsTheFileAndBindsTheEntryPoints)
{
    const std::wstring empty = Folder(L"empty");
    const std::wstring second = Folder(L"second");
    const std::wstring third = Folder(L"third");
    Copy(L"bus_testmodule.dll", second);
    Copy(L"bus_testmodule.dll", third);
    {
        // The first folder exists but lacks the file, the second ends in a backslash and the third
        // holds an identical copy. Only the path of the loaded module can tell which copy was
        // taken.
        SharedLibrary library(LibraryInfo{L"bus_testmodule.dll", {empty, second + L"\\", third}});
        const ModuleEntryPoints* entries = library.functions();
        ASSERT_NE(entries->CreateObject, nullptr);
        ASSERT_NE(entries->ReleaseObject, nullptr);
        EXPECT_STREQ(entries->GetVersionStr(), "1.2.3.4");
        EXPECT_EQ(entries->GetVersionNum(), 1020304u);
        wchar_t path[MAX_PATH] = {};
        ::GetModuleFileNameW(library.module(), path, MAX_PATH);
        // Both sides are lowered because Windows paths ignore case and the system may report
        // another spelling.
        EXPECT_EQ(Lower(path), Lower(second + L"\\bus_testmodule.dll")); // one backslash, first holder
        EXPECT_TRUE(IsLoaded(second + L"\\bus_testmodule.dll"));
    }
    EXPECT_FALSE(IsLoaded(second + L"\\bus_testmodule.dll")); // unloaded with the object
}

TEST_F(ModuleLoader, RefusesUnsignedMissingAndUnexpandedLibraries)
{
    const std::wstring folder = Folder(L"lib");
    Copy(L"bus_testmodule_unsigned.dll", folder, L"unsigned_module.dll");
    // EXPECT_THROW would check only the type; catching by hand also checks the text, which tells a
    // failed load from a failed import.
    try
    {
        SharedLibrary library(LibraryInfo{L"unsigned_module.dll", {folder}});
        FAIL() << "an unsigned module library was loaded";
    }
    catch (const ModuleException& e)
    {
        EXPECT_STREQ(e.what(), "Failed to load library");
    }
    EXPECT_FALSE(IsLoaded(folder + L"\\unsigned_module.dll"));
    EXPECT_THROW(SharedLibrary(LibraryInfo{L"absent.dll", {folder}}), ModuleException);
    // A variable nobody knows stays in the folder text, which then holds nothing.
    Copy(L"bus_testmodule.dll", folder);
    // The library does lie in the scratch folder by now, so the failure comes from the folder text
    // and not from a missing file.
    EXPECT_THROW(SharedLibrary(LibraryInfo{L"bus_testmodule.dll", {L"$(No.Such.Variable)"}}),
                 ModuleException);
}

// A relative folder, or one whose variable stayed unexpanded, would be searched from the current
// directory: a library planted there under that very name must not be found.
TEST_F(ModuleLoader, RelativeAndUnexpandedFoldersAreSkipped)
{
    // The current directory belongs to the whole process, so it is saved here and put back at the
    // end for the tests that follow.
    wchar_t saved[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(::SetCurrentDirectoryW(TempDir().c_str()));
    Copy(L"bus_testmodule.dll", Folder(L"rel"));
    // This creates a folder literally named like the variable, so a search relative to the current
    // directory would find a loadable library in it.
    Copy(L"bus_testmodule.dll", Folder(L"$(No.Such.Variable)"));
    // The last form starts at a root but names no drive, so it too depends on the current
    // directory.
    for (const wchar_t* folder : {L"rel", L".\\rel", L"$(No.Such.Variable)", L"\\rel"})
    {
        EXPECT_THROW(SharedLibrary(LibraryInfo{L"bus_testmodule.dll", {folder}}), ModuleException)
            << ovtest::Narrow(folder);
    }
    EXPECT_FALSE(IsLoaded(TempDir() + L"\\rel\\bus_testmodule.dll"));
    // The same library through its absolute folder still loads.
    {
        SharedLibrary library(LibraryInfo{L"bus_testmodule.dll", {TempDir() + L"\\rel"}});
        EXPECT_NE(library.functions()->CreateObject, nullptr);
    }
    ::SetCurrentDirectoryW(saved);
}

TEST_F(ModuleLoader, BlockListRefusesOneVersionOfOneLibrary)
{
    const std::wstring folder = Folder(L"lib");
    const std::wstring path = Copy(L"bus_testmodule.dll", folder);
    Block(L"1.2.3.4", L"1.2.3.4");
    try
    {
        SharedLibrary library(LibraryInfo{L"bus_testmodule.dll", {folder}});
        FAIL() << "a blocked module library was loaded";
    }
    catch (const ModuleException& e)
    {
        EXPECT_STREQ(e.what(), "Failed to load library");
    }
    EXPECT_FALSE(IsLoaded(path));
    // The query takes a folder and a file name, so it needs no loaded module. The changed letter
    // case must still lead to the same entry.
    EXPECT_TRUE(SharedLibrary::isBlocked(folder, L"BUS_TestModule.DLL", nullptr, nullptr));

    // The always-allowed names never are, whatever their letter case.
    Copy(L"bus_testmodule.dll", folder, L"BusLine.DLL");
    EXPECT_FALSE(SharedLibrary::isBlocked(folder, L"BusLine.DLL", nullptr, nullptr));

    // The entry must hold the version it is named after.
    Block(L"1.2.3.4", L"9.9.9.9");
    EXPECT_FALSE(SharedLibrary::isBlocked(folder, L"bus_testmodule.dll", nullptr, nullptr));
    // This object keeps the library loaded to the end of the test body. It is destroyed before
    // TearDown runs, so the file is no longer in use by then.
    SharedLibrary library(LibraryInfo{L"bus_testmodule.dll", {folder}});
    EXPECT_TRUE(IsLoaded(path));
    // A plain (unprotected) value does not count: only protected entries are read.
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kBlockKey);
    // The value set below has the right name and text and differs from a real entry only in
    // lacking protection. Its 16 bytes are seven characters and a terminator at two bytes each.
    Tessel::unique_hkey plain;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBlockKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                plain.put(), nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(plain.get(), L"1.2.3.4", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"1.2.3.4"), 16);
    EXPECT_FALSE(SharedLibrary::isBlocked(folder, L"bus_testmodule.dll", nullptr, nullptr));
}

TEST_F(ModuleLoader, MissingEntryPointUnloadsAndThrows)
{
    const std::wstring folder = Folder(L"lib");
    const std::wstring path = Copy(L"bus_testmodule_noversionnum.dll", folder);
    try
    {
        SharedLibrary library(LibraryInfo{L"bus_testmodule_noversionnum.dll", {folder}});
        FAIL() << "loaded without GetVersionNum";
    }
    catch (const ModuleException& e)
    {
        // This text differs from that of a refused file: the library was found and loaded, and
        // only the binding of its entry points failed.
        EXPECT_STREQ(e.what(), "Failed to import functions from library");
    }
    // A constructor that throws gets no call of its own destructor, so the failing path itself
    // must have let the module go.
    EXPECT_FALSE(IsLoaded(path));
}

namespace
{
// Answers each lookup with one preset text and records what was asked. An empty answer plays the
// missing value: the lookup reports failure and leaves the output untouched.
class FakeRegistry : public RegistryAPI
{
public:
    uint32_t getString(const std::wstring& key, const std::wstring& name, std::wstring& value) override
    {
        // Recorded before the answer is looked at, so failed lookups appear in the list too.
        keys.push_back(key + L"|" + name);
        if (answer.empty())
        {
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        value = answer;
        return MODULE_STATUS_SUCCESS;
    }
    std::wstring answer;
    std::vector<std::wstring> keys;
};

class Wow64 : public OSInfo
{
public:
    explicit Wow64(bool wow) : m_wow(wow) {}
    bool IsWow64() override { return m_wow; }

private:
    bool m_wow;
};
} // namespace

TEST(PathHelpers, ExpandsTheBusFolderAndTheProgramFolder)
{
    auto registry = std::make_shared<FakeRegistry>();
    registry->answer = L"C:\\Plenum";
    PathHelpers native(nullptr, std::make_shared<Wow64>(false), registry);
    std::wstring text = L"$(Plenum.InstallDir)\\x;$(App.Folder)|$(App.Name)";
    EXPECT_TRUE(native.replace(text));
    const std::wstring exeDir = ovtest::ExeDir();
    // $(App.Folder) brings its own trailing backslash, $(App.Name) comes without the extension,
    // and the text between the tokens stays as it was.
    EXPECT_EQ(Lower(text), Lower(L"C:\\Plenum\\x;" + exeDir + L"\\|bus_tests"));
    EXPECT_EQ(registry->keys.back(), L"SOFTWARE\\ORVANE\\PLENUM|Install Dir");

    PathHelpers wow(nullptr, std::make_shared<Wow64>(true), registry);
    text = L"$(Plenum.InstallDir)";
    wow.replace(text);
    // Under WOW64 the same token is read from another value of the same key, so only the value
    // name changes.
    EXPECT_EQ(registry->keys.back(), L"SOFTWARE\\ORVANE\\PLENUM|Install Dir32");

    registry->answer.clear();
    text = L"$(Plenum.InstallDir)\\Busline.dll";
    // The result is true although nothing was expanded, so a caller cannot learn from it whether
    // tokens remain.
    EXPECT_TRUE(native.replace(text));
    EXPECT_EQ(text, L"$(Plenum.InstallDir)\\Busline.dll"); // missing value: the token stays

    // The lower-case token shows that variable names are matched with their letter case. The last
    // text does change: the inner token becomes x64, and the outer $( ) stays because the result
    // is no known variable.
    const struct
    {
        const wchar_t* in;
        const wchar_t* out;
    } unchanged[] = {{L"plain text", L"plain text"},
                     {L"$()", L"$()"},
                     {L"$(a(b))", L"$(a(b))"},
                     {L"$(os.platform)", L"$(os.platform)"},
                     {L"$($(OS.Platform))", L"$(x64)"}};
    for (const auto& c : unchanged)
    {
        text = c.in;
        EXPECT_TRUE(native.replace(text));
        EXPECT_EQ(text, c.out);
    }
}

TEST_F(ModuleLoader, BusBindingOverAModuleLibrary)
{
    const std::wstring folder = Folder(L"lib");
    Copy(L"bus_testmodule.dll", folder);
    // Each call makes a new SharedLibrary, so each binding below starts from its own load.
    auto load = [&] { return std::make_shared<SharedLibrary>(LibraryInfo{L"bus_testmodule.dll", {folder}}); };
    auto calls = [](const std::shared_ptr<SharedLibrary>& library)
    {
        // The loader does not bind this extra export, so it is fetched by name from the loaded
        // module.
        auto get =
            reinterpret_cast<const char* (*)()>(::GetProcAddress(library->module(), "TestModuleCalls"));
        // The pointer leads into the module's own string, which later calls change and unloading
        // destroys, so the text is copied at once.
        return std::string(get());
    };
    {
        auto library = load();
        {
            MessageBusLib bus(library, nullptr);
            // Building the binding already opens the bus, which the module records as 0.
            EXPECT_EQ(calls(library), "0");
            EXPECT_EQ(bus.subscribe(L"x", nullptr), 1u);
        }
        // The destructor cancels and closes but sends no unsubscribe (6) for the open
        // subscription. The local library pointer keeps the module loaded, so the record can still
        // be read here.
        EXPECT_EQ(calls(library), "0471"); // cancel (7) before close (1)
    }
    const struct
    {
        const char* mode;
        const char* text;
    } failures[] = {{"nullobject", "Failed to get message bus functions object"},
                    {"openfail", "Failed to get message bus handle"}};
    // The mode is an environment variable of this process, which the module reads afresh on each
    // call. It is removed after each case so that later loads behave normally.
    for (const auto& f : failures)
    {
        ::SetEnvironmentVariableA("BUS_TESTMODULE_MODE", f.mode);
        try
        {
            MessageBusLib bus(load(), nullptr);
            // FAIL would leave the test here and skip the removal of the mode variable;
            // ADD_FAILURE records the error and goes on.
            ADD_FAILURE() << f.mode;
        }
        catch (const ModuleException& e)
        {
            EXPECT_STREQ(e.what(), f.text);
        }
        ::SetEnvironmentVariableA("BUS_TESTMODULE_MODE", nullptr);
    }
}

TEST(BusDefaultClient, LoadsTheSignedBusLibraryThroughTheLoader)
{
    // Declared first so that it is destroyed last and the hub outlives the client and the reply.
    bustest::HubProcess hub;
    // The library description is static and shared by the whole process, so the original is kept
    // and put back at the end.
    const auto saved = MessageBusLib::s_libraryInfo;
    MessageBusLib::s_libraryInfo.searchDirectories = {L"$(App.Folder)",
                                                      ovtest::BuildDir() + L"\\standins\\busline"};
    auto bus = MessageBusClient::getInstance();
    ASSERT_TRUE(bus);
    std::shared_ptr<Reply> reply;
    ASSERT_EQ(bus->request(Message::create(L"Alarmdesk.Alert.GetId", L"", L""), reply, 5000), 0u);
    EXPECT_EQ(reply->wait(), ReplyStatus::Received);
    bus.reset();
    // No folder holds the library: the client cannot be built, and getInstance says so with an empty result.
    MessageBusLib::s_libraryInfo.searchDirectories = {L"Z:\\nonexistent\\folder"};
    EXPECT_FALSE(MessageBusClient::getInstance());
    // Built directly, the client lets the loader's exception through; getInstance turns the same
    // failure into an empty pointer.
    EXPECT_THROW(MessageBusClient(), ModuleException);
    MessageBusLib::s_libraryInfo = saved;
}
