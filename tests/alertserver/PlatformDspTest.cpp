// The alert page's platform object: its hand-written IDispatch, the platform helpers it creates (directly
// from the in-process stand-ins, or inside the stand-in elevated helper's surrogate) and caches, the
// provider properties, and what an untrusted page can not reach. The stand-ins note every creation and
// call in a call log, which is what most of these tests compare.
#include "PlatformDsp.h"

#include "alertcontract/OvAlertLibProxy.h"
#include "alertcontract/OvPlatformHelpers.h"
#include "alertcontract/PlatformHelperIds.h"
#include "core/ComHolders.h"
#include "core/TrustedModule.h"
#include "core/UniqueHandle.h"
#include "uihost/helpers/RegistryDword.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Microsoft::WRL::ComPtr;
using namespace Alarmdesk;

const wchar_t* const kCallLogKey = L"Software\\Orvane\\Standins\\PlatformHelpers";

std::wstring ClassKey(REFCLSID clsid)
{
    // A class id in text is 38 characters with its braces, 39 with the terminator, so 64 leaves
    // room.
    wchar_t text[64] = {};
    ::StringFromGUID2(clsid, text, 64);
    return std::wstring(L"Software\\Classes\\CLSID\\") + text;
}

// Writes the server path as the default value of the given subkey. The ASSERT macros return from
// this function alone, so a caller goes on after a failure that the test framework has already
// noted.
void RegisterServer(REFCLSID clsid, const wchar_t* kind, const std::wstring& path, bool inProcess)
{
    const std::wstring key = ClassKey(clsid) + L"\\" + kind;
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, path.c_str(),
                                               static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))));
    if (inProcess)
    {
        // The size is in bytes: four letters and the terminator, two bytes each, make 10. With
        // "Both" COM creates the object directly in the test's single-threaded apartment, without
        // a proxy in between.
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ThreadingModel", REG_SZ, L"Both", 10));
    }
}

// Setup and teardown both walk this list, so a class added here is registered and removed alike.
// The classes served by the separate executable are not in it, because they need another kind of
// key.
const CLSID* const kInProcessClasses[] = {
    &CLSID_OvDspDatabaseMgr,    &CLSID_OvDspSystemInfo, &CLSID_OvDspRegistry,
    &CLSID_OvDspFileSystem,     &CLSID_OvTlxHelper,     &CLSID_OvOemManager,
    &CLSID_OvTlxHelperFallback, &CLSID_OvAnalyticsShim, &CLSID_OvSMProvider};

std::wstring HelpersDll()
{
    return ovtest::BuildDir() + L"\\standins\\platformhelpers\\OvDspHelpers.dll";
}

void RegisterInProcess(REFCLSID clsid)
{
    RegisterServer(clsid, L"InprocServer32", HelpersDll(), true);
}

// Removes the class key with all its subkeys. The result is ignored, so a key that is already gone
// does no harm.
void Unregister(REFCLSID clsid)
{
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, ClassKey(clsid).c_str());
}

// Loads the proxy library, calls one entry point without arguments and unloads the library on
// return. A failed load comes back as its Windows error in HRESULT form, a missing entry as
// E_NOINTERFACE.
HRESULT CallProxyLibrary(const char* entry)
{
    Tessel::unique_hmodule library(TrustedLoadLibraryEx(
        (ovtest::BuildDir() + L"\\standins\\elevatedhelper\\OvElevHelperPS.dll").c_str(), 0));
    if (!library)
    {
        return HRESULT_FROM_WIN32(::GetLastError());
    }
    // DllRegisterServer and DllUnregisterServer share this signature, which is why one cast serves
    // both.
    auto call = reinterpret_cast<HRESULT(WINAPI*)()>(::GetProcAddress(library.get(), entry));
    return call != nullptr ? call() : E_NOINTERFACE;
}

// A VARIANT argument built from an int or a text.
struct Arg
{
    explicit Arg(int value)
    {
        v->vt = VT_I4;
        v->lVal = value;
    }
    explicit Arg(const wchar_t* text)
    {
        v->vt = VT_BSTR;
        v->bstrVal = ::SysAllocString(text);
    }
    Tessel::unique_variant v;
};

class PlatformDspTest : public ovtest::ScratchTest
{
protected:
    static void SetUpTestSuite()
    {
        for (const CLSID* clsid : kInProcessClasses)
        {
            RegisterInProcess(*clsid);
        }
        // The quotes keep a build path with spaces in one piece when COM runs the value as a
        // command line.
        const std::wstring server =
            L"\"" + ovtest::BuildDir() + L"\\standins\\elevatedhelper\\OvElevHelper.exe\"";
        RegisterServer(CLSID_OvAdminPrivilegeOperationHelper, L"LocalServer32", server, false);
        RegisterServer(CLSID_OvOemSubManagerService, L"LocalServer32", server, false);
        ASSERT_EQ(S_OK, CallProxyLibrary("DllRegisterServer"));
    }
    static void TearDownTestSuite()
    {
        // The result is not checked, so the class keys below are removed even if this call fails.
        CallProxyLibrary("DllUnregisterServer");
        for (const CLSID* clsid : kInProcessClasses)
        {
            Unregister(*clsid);
        }
        Unregister(CLSID_OvAdminPrivilegeOperationHelper);
        Unregister(CLSID_OvOemSubManagerService);
    }
    void SetUp() override
    {
        // SUCCEEDED also accepts S_FALSE, the answer for a thread that was already initialised;
        // that case needs its CoUninitialize as well. COM has to be up before the proxies are
        // registered in the next step.
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        // The class-factory interface's proxies from this (signed) program.
        ASSERT_EQ(S_OK, OvAlertLibProxyRegisterInProcess(&m_cookie));
        m_log = TempDir() + L"\\calls.txt";
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetKeyValueW(HKEY_CURRENT_USER, kCallLogKey, L"CallLog", REG_SZ, m_log.c_str(),
                                    static_cast<DWORD>((m_log.size() + 1) * sizeof(wchar_t))));
    }
    // Undoes SetUp in reverse: the class object is revoked while COM is still initialised, and the
    // scratch folder goes last. The objects of a test are its locals, so they are released before
    // this runs.
    void TearDown() override
    {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kCallLogKey);
        ::CoRevokeClassObject(m_cookie);
        ::CoUninitialize();
        ovtest::ScratchTest::TearDown();
    }

    // The flag tells the object whether its page is trusted, which decides if the elevated path is
    // open. EXPECT is used because ASSERT can not stand in a function that returns a value.
    static ComPtr<IDispatch> Make(bool trusted)
    {
        ComPtr<IDispatch> object;
        EXPECT_EQ(S_OK, CreatePlatformDispatch(trusted, object.GetAddressOf()));
        return object;
    }

    // GetProperty(param1, param2) through IDispatch::Invoke, as a page script calls it.
    static HRESULT Get(IDispatch* object, VARIANT& param1, VARIANT& param2, VARIANT* result,
                       UINT* argError = nullptr)
    {
        // These are shallow copies: the array borrows the texts and objects of both parameters,
        // which stay with the caller and are not cleared here.
        VARIANT args[2] = {param2, param1}; // last argument first
        DISPPARAMS params = {args, nullptr, 2, 0};
        // The start value is neither 0 nor 1, the two possible argument positions, so an index
        // that Invoke did not write can be told apart.
        UINT error = 0xFFFF;
        const HRESULT hr = object->Invoke(0, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result,
                                          nullptr, &error);
        if (argError != nullptr)
        {
            *argError = error;
        }
        return hr;
    }
    static HRESULT Get(IDispatch* object, int id, int elevated, VARIANT* result)
    {
        Arg param1(id);
        Arg param2(elevated);
        return Get(object, *param1.v.get(), *param2.v.get(), result);
    }

    // A helper's answer to one of its two names.
    static void Ask(IDispatch* helper, const wchar_t* name, Tessel::unique_variant& value)
    {
        // The name is resolved first and its id then used for a property read, so the tests depend
        // on the helpers' names and not on their numbers.
        DISPID id = DISPID_UNKNOWN;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        EXPECT_EQ(S_OK, helper->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id));
        DISPPARAMS none = {nullptr, nullptr, 0, 0};
        EXPECT_EQ(S_OK, helper->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                                       value.put(), nullptr, nullptr));
    }
    // A result that is no object gives a marker text, so a comparison fails with a readable
    // message in place of a crash on a null pointer.
    static std::wstring NameOf(const VARIANT& result)
    {
        if (result.vt != VT_DISPATCH || result.pdispVal == nullptr)
        {
            return L"<no object>";
        }
        Tessel::unique_variant name;
        Ask(result.pdispVal, L"Name", name);
        return name->vt == VT_BSTR ? std::wstring(name->bstrVal) : L"<no name>";
    }
    // The helper itself answers with its process id, also when the call travels through a proxy,
    // so this tells where the object really lives. Zero stands for no object or no answer.
    static DWORD ProcessOf(const VARIANT& result)
    {
        if (result.vt != VT_DISPATCH || result.pdispVal == nullptr)
        {
            return 0;
        }
        Tessel::unique_variant process;
        Ask(result.pdispVal, L"ProcessId", process);
        return process->vt == VT_I4 ? static_cast<DWORD>(process->lVal) : 0;
    }

    // The call log's lines, each with its process id replaced by "here" (this process) or "there".
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> lines;
        // If nothing was logged there may be no file; the stream then fails to open and the list
        // stays empty, which is what tests for "nothing created" expect.
        std::ifstream in(ovtest::Narrow(m_log).c_str());
        std::string line;
        // The trailing space belongs to the comparison: without it process 12 would also claim the
        // lines of process 123.
        const std::string self = std::to_string(::GetCurrentProcessId()) + " ";
        while (std::getline(in, line))
        {
            if (line.compare(0, self.size(), self) == 0)
            {
                lines.push_back("here " + line.substr(self.size()));
            }
            else
            {
                // For a line without a space, find gives npos, adding one wraps to 0, and the
                // whole line is kept.
                lines.push_back("there " + line.substr(line.find(' ') + 1));
            }
        }
        return lines;
    }

    DWORD m_cookie = 0;
    std::wstring m_log;
};

using Lines = std::vector<std::string>;

} // namespace

// The cache hands out the same object again. The provider is created first although id 0 asks for
// another helper, and the second call adds no line to the log.
TEST_F(PlatformDspTest, AHelperIsCreatedOnceAndHandedOutAtEveryCall)
{
    ComPtr<IDispatch> object = Make(true);
    Tessel::unique_variant first;
    Tessel::unique_variant second;
    ASSERT_EQ(S_OK, Get(object.Get(), 0, 0, first.get()));
    ASSERT_EQ(S_OK, Get(object.Get(), 0, 0, second.get()));
    ASSERT_EQ(VT_DISPATCH, first->vt);
    ASSERT_EQ(VT_DISPATCH, second->vt);
    // Both results are still held here, so equal pointers mean one object and not a freed address
    // used again.
    EXPECT_EQ(first->pdispVal, second->pdispVal);
    EXPECT_EQ(L"database manager", NameOf(*first.get()));
    EXPECT_EQ(::GetCurrentProcessId(), ProcessOf(*first.get()));
    EXPECT_EQ((Lines{"here create provider", "here create database manager"}), Calls());
}

TEST_F(PlatformDspTest, EveryHelperIdGivesItsHelperOrProviderProperty)
{
    struct Case
    {
        int id;
        const wchar_t* name;     // a helper's name, or null for a provider property
        const wchar_t* property; // the provider's answer
    };
    // Ids 5 and 6 are crossed: id 5 is answered by property 6 and id 6 by property 5. Id 10 is
    // absent because its helper comes from a local server and has its own test.
    const Case cases[] = {
        {0, L"database manager", nullptr},
        {1, L"system information", nullptr},
        {2, L"registry", nullptr},
        {3, L"file system", nullptr},
        {4, nullptr, L"provider property 4"},
        {5, nullptr, L"provider property 6"},
        {6, nullptr, L"provider property 5"},
        {7, nullptr, L"provider property 7"},
        {8, L"TLX helper", nullptr},
        {9, L"OEM manager", nullptr},
        {11, L"analytics shim", nullptr},
    };
    // One object serves all the cases, so the single provider creation counted below covers
    // helpers and properties together.
    ComPtr<IDispatch> object = Make(true);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        Tessel::unique_variant result;
        ASSERT_EQ(S_OK, Get(object.Get(), c.id, 0, result.get()));
        if (c.name != nullptr)
        {
            EXPECT_EQ(c.name, NameOf(*result.get()));
        }
        else
        {
            ASSERT_EQ(VT_BSTR, result->vt);
            EXPECT_EQ(std::wstring(c.property), result->bstrVal);
        }
    }
    const Lines calls = Calls();
    EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "here create provider"));
    EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "here property 6")); // asked for id 5
}

// An unknown id is no error for the script: the call succeeds and the result stays empty. 12 lies
// just past the highest id in use, 11. The log shows that the provider is created before the id is
// judged.
TEST_F(PlatformDspTest, AnUnknownIdCreatesOnlyTheProviderAndStaysEmpty)
{
    ComPtr<IDispatch> object = Make(true);
    for (int id : {12, -1, 1000})
    {
        Tessel::unique_variant result;
        ASSERT_EQ(S_OK, Get(object.Get(), id, 0, result.get()));
        EXPECT_EQ(VT_EMPTY, result->vt) << id;
    }
    EXPECT_EQ((Lines{"here create provider"}), Calls());
}

TEST_F(PlatformDspTest, TheTlxHelperFallsBackToItsSecondClass)
{
    // Done before the first request, so that creating the first class fails and id 8 has to turn
    // to the second one.
    Unregister(CLSID_OvTlxHelper);
    ComPtr<IDispatch> object = Make(true);
    Tessel::unique_variant result;
    ASSERT_EQ(S_OK, Get(object.Get(), 8, 0, result.get()));
    EXPECT_EQ(L"TLX helper (second class)", NameOf(*result.get()));
    RegisterInProcess(CLSID_OvTlxHelper);
}

// The calls still return S_OK, and the failure shows as an empty result. The other classes stay
// registered here, so the empty log proves that no helper is created once the provider can not be.
TEST_F(PlatformDspTest, WithoutTheProviderEveryIdFails)
{
    Unregister(CLSID_OvSMProvider);
    ComPtr<IDispatch> object = Make(true);
    for (int id = 0; id <= 12; ++id)
    {
        Tessel::unique_variant result;
        ASSERT_EQ(S_OK, Get(object.Get(), id, 0, result.get()));
        EXPECT_EQ(VT_EMPTY, result->vt) << id;
    }
    RegisterInProcess(CLSID_OvSMProvider);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(PlatformDspTest, BadArgumentsAreATypeMismatchAndCreateNothing)
{
    ComPtr<IDispatch> object = Make(true);
    Tessel::unique_variant result;
    UINT argError = 0;
    Arg text(L"not a number");
    Arg zero(0);
    // The reported index counts in the reversed argument array: param1 sits at 1 and param2 at 0.
    EXPECT_EQ(DISP_E_TYPEMISMATCH, Get(object.Get(), *text.v.get(), *zero.v.get(), result.get(), &argError));
    EXPECT_EQ(1u, argError); // param1
    EXPECT_EQ(DISP_E_TYPEMISMATCH, Get(object.Get(), *zero.v.get(), *text.v.get(), result.get(), &argError));
    EXPECT_EQ(0u, argError);         // param2, converted first
    Tessel::unique_variant noObject; // a null object is no number either
    noObject->vt = VT_DISPATCH;
    noObject->pdispVal = nullptr;
    EXPECT_EQ(DISP_E_TYPEMISMATCH,
              Get(object.Get(), *noObject.get(), *zero.v.get(), result.get(), &argError));
    // After three refused calls the result is untouched and not even the provider exists, so
    // arguments are converted before anything is created.
    EXPECT_EQ(VT_EMPTY, result->vt);
    EXPECT_TRUE(Calls().empty());

    // Wrong shapes of call.
    DISPPARAMS one = {zero.v.get(), nullptr, 1, 0};
    EXPECT_EQ(DISP_E_BADPARAMCOUNT,
              object->Invoke(0, IID_NULL, 0, DISPATCH_METHOD, &one, result.get(), nullptr, nullptr));
    EXPECT_EQ(E_POINTER,
              object->Invoke(0, IID_NULL, 0, DISPATCH_METHOD, nullptr, result.get(), nullptr, nullptr));
    // This call also has the wrong number of arguments, yet the member error comes back: the
    // member id is judged before the count.
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND,
              object->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &one, result.get(), nullptr, nullptr));

    // A text that reads as a number and an argument by reference are converted.
    Arg five(L"5");
    VARIANT byRef;
    byRef.vt = VT_BYREF | VT_VARIANT;
    byRef.pvarVal = zero.v.get();
    // The text "5" becomes id 5, which the provider answers with property 6, and the reference
    // leads to 0, the plain path.
    ASSERT_EQ(S_OK, Get(object.Get(), *five.v.get(), byRef, result.get()));
    ASSERT_EQ(VT_BSTR, result->vt);
    EXPECT_EQ(std::wstring(L"provider property 6"), result->bstrVal);
}

TEST_F(PlatformDspTest, ItsDispatchNamesOneMethodAndAnswersNoOtherInterface)
{
    ComPtr<IDispatch> object = Make(false);
    DISPID ids[3] = {};
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"getproperty"), const_cast<LPOLESTR>(L"param1"),
                        const_cast<LPOLESTR>(L"param2")};
    // The method name is given in lower case, so names are matched without regard to case.
    ASSERT_EQ(S_OK, object->GetIDsOfNames(IID_NULL, names, 3, 0, ids));
    EXPECT_EQ(0, ids[0]);
    // Parameter ids are positions numbered apart from the method ids, so 0 for both the method and
    // param1 is no clash.
    EXPECT_EQ(0, ids[1]);
    EXPECT_EQ(1, ids[2]);
    LPOLESTR other[] = {const_cast<LPOLESTR>(L"Navigate")};
    EXPECT_EQ(DISP_E_UNKNOWNNAME, object->GetIDsOfNames(IID_NULL, other, 1, 0, ids));
    // Starts at 7 so that the zero below must have been written by the call.
    UINT count = 7;
    EXPECT_EQ(S_OK, object->GetTypeInfoCount(&count));
    EXPECT_EQ(0u, count);
    ComPtr<IPersist> persist;
    EXPECT_EQ(E_NOINTERFACE, object.As(&persist));
    EXPECT_EQ(E_POINTER, CreatePlatformDispatch(true, nullptr));
}

TEST_F(PlatformDspTest, TheElevatedPathLoadsTheSurrogateOnceAndCreatesInsideIt)
{
    ComPtr<IDispatch> object = Make(true);
    Tessel::unique_variant first;
    Tessel::unique_variant second;
    Tessel::unique_variant property;
    Tessel::unique_variant tlx;
    ASSERT_EQ(S_OK, Get(object.Get(), 0, 1, first.get()));
    ASSERT_EQ(S_OK, Get(object.Get(), 0, 1, second.get()));
    ASSERT_EQ(S_OK, Get(object.Get(), 5, 1, property.get()));
    ASSERT_EQ(S_OK, Get(object.Get(), 8, 1, tlx.get()));
    EXPECT_EQ(L"database manager", NameOf(*first.get()));
    const DWORD elevated = ProcessOf(*first.get());
    EXPECT_NE(0u, elevated);
    EXPECT_NE(::GetCurrentProcessId(), elevated);
    EXPECT_EQ(elevated, ProcessOf(*second.get()));
    ASSERT_EQ(VT_BSTR, property->vt);
    EXPECT_EQ(std::wstring(L"provider property 6"), property->bstrVal);
    EXPECT_EQ(VT_EMPTY, tlx->vt); // the TLX helper has no elevated form

    wchar_t surrogateIid[64] = {};
    ::StringFromGUID2(IID_IOvSurrogate, surrogateIid, 64);
    wchar_t provider[64] = {};
    ::StringFromGUID2(CLSID_OvSMProvider, provider, 64);
    wchar_t database[64] = {};
    ::StringFromGUID2(CLSID_OvDspDatabaseMgr, database, 64);
    // The loader receives this process's id and hands out the surrogate, which creates the
    // provider and then the database manager. The second request for id 0 and the one for the TLX
    // helper add no line; id 5 adds just the property read.
    EXPECT_EQ((Lines{"there LoadSurrogate " + std::to_string(::GetCurrentProcessId()),
                     "there loader CreateObject " + ovtest::Narrow(surrogateIid),
                     "there surrogate CreateObject " + ovtest::Narrow(provider), "there create provider",
                     "there surrogate CreateObject " + ovtest::Narrow(database),
                     "there create database manager", "there property 6"}),
              Calls());
}

TEST_F(PlatformDspTest, TheOemSubManagerComesFromItsLocalServiceOnBothPaths)
{
    ComPtr<IDispatch> object = Make(true);
    Tessel::unique_variant plain;
    Tessel::unique_variant elevated;
    ASSERT_EQ(S_OK, Get(object.Get(), 10, 0, plain.get()));
    ASSERT_EQ(S_OK, Get(object.Get(), 10, 1, elevated.get()));
    EXPECT_EQ(L"OEM sub-manager", NameOf(*plain.get()));
    EXPECT_EQ(L"OEM sub-manager", NameOf(*elevated.get()));
    // Param2 was 0 here, and still the object lives in another process.
    EXPECT_NE(::GetCurrentProcessId(), ProcessOf(*plain.get()));
    const Lines calls = Calls();
    // One creation for the plain call and one for the elevated call: the two paths do not share
    // this object.
    EXPECT_EQ(2, std::count(calls.begin(), calls.end(), "there create OEM sub-manager service"));
}

// The sample holds an in-process helper, a provider property, the local service and the analytics
// shim. Refusal looks like an unknown id, success with an empty result, so a script gets no error
// from it.
TEST_F(PlatformDspTest, AnUntrustedPageCreatesNothingOnTheElevatedPath)
{
    ComPtr<IDispatch> object = Make(false);
    for (int id : {0, 5, 10, 11})
    {
        Tessel::unique_variant result;
        ASSERT_EQ(S_OK, Get(object.Get(), id, 1, result.get()));
        EXPECT_EQ(VT_EMPTY, result->vt) << id;
    }
    // Nothing at all is logged, so the refusal comes before the surrogate is loaded or a provider
    // created.
    EXPECT_TRUE(Calls().empty());
    // Its plain helpers stay available.
    Tessel::unique_variant plain;
    // Asked of the same object on purpose: the refused elevated calls must not spoil its plain
    // path.
    ASSERT_EQ(S_OK, Get(object.Get(), 1, 0, plain.get()));
    EXPECT_EQ(L"system information", NameOf(*plain.get()));
}
