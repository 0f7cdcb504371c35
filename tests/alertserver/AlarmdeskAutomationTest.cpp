// The automation class: through a real out-of-process client of the served Alarmdesk.dll (stand-in UI
// host, display double), where Wine gives no caller identity and the caller is refused; in this process,
// with the module running behind an admitting caller check, its lists, displayed alert, removals and queue
// callback; and behind a refusing check, a caller without the rights refused before anything is read,
// posted or stored.
#include "AlarmdeskRoadTest.h"

#include "alertserver/AlarmdeskAutomation.h"
#include "alertserver/AlarmdeskModule.h"
#include "core/ComHolders.h"
#include "core/TrustedModule.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace alarmdesktest;
using Microsoft::WRL::ComPtr;

namespace
{

// The class id under which the out-of-process client asks COM for the automation object.
const CLSID kCoAlarmdeskAutomation = {
    0x45F5697C, 0x8C8C, 0x4FDF, {0x99, 0x4E, 0xC4, 0x52, 0x37, 0x29, 0x92, 0xE0}};

// The seven lists run in parallel: the same index in each of them describes the same alert.
const wchar_t* const kQueuedNames[] = {
    L"QueuedAlertTypeIDs", L"QueuedAlertInternalIDs", L"QueuedAlertTitles",     L"QueuedAlertDescs",
    L"QueuedAlertDetails", L"QueuedAlertActionIDs",   L"QueuedAlertActionTexts"};
const wchar_t* const kDisplayedNames[] = {L"alertAvailable", L"alertTypeID",     L"alertInternalID",
                                          L"alertTitle",     L"alertDesc",       L"alertDetail",
                                          L"alertActionIDs", L"alertActionTexts"};

// A script's result object: knows the names above and keeps a copy of every property written to it.
class ResultObject final : public Tessel::ComObject<IDispatch>
{
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Looks up one name at a time and answers with its position plus 1, so QueuedAlertTypeIDs gets
    // 1 and alertAvailable, after the seven queue names, gets 8. A name outside the two tables is
    // refused, so a misspelt property never reaches the values.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        if (count != 1)
        {
            return DISP_E_UNKNOWNNAME;
        }
        for (size_t i = 0; i < m_names.size(); ++i)
        {
            if (m_names[i] == names[0])
            {
                ids[0] = static_cast<DISPID>(i + 1);
                return S_OK;
            }
        }
        return DISP_E_UNKNOWNNAME;
    }
    // Takes property writes only, with exactly one argument. The range check on the id must come
    // before the index id - 1 is used.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*,
                                     EXCEPINFO*, UINT*) override
    {
        if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) == 0 || params == nullptr ||
            params->cArgs != 1 || id < 1 || static_cast<size_t>(id) > m_names.size())
        {
            return DISP_E_MEMBERNOTFOUND;
        }
        // VariantCopy makes the object's own copy of strings and arrays, so the values stay
        // readable after the server has cleared its argument. Writing the same name again replaces
        // the older value.
        auto& value = m_values[m_names[static_cast<size_t>(id - 1)]];
        value = std::make_shared<Tessel::unique_variant>();
        return ::VariantCopy(value->get(), &params->rgvarg[0]);
    }

    // The property written under `name`, or null.
    const VARIANT* Get(const wchar_t* name) const
    {
        const auto found = m_values.find(name);
        return found == m_values.end() ? nullptr : found->second->get();
    }
    // Counts the distinct names written so far; 0 proves that the server never touched the object.
    size_t Count() const { return m_values.size(); }
    // The VARIANT borrows the object without adding a reference. The caller must keep the object
    // alive during the call and must not clear the VARIANT.
    VARIANT AsArgument()
    {
        VARIANT v;
        v.vt = VT_DISPATCH;
        v.pdispVal = this;
        return v;
    }

private:
    std::vector<std::wstring> m_names = []
    {
        std::vector<std::wstring> names(std::begin(kQueuedNames), std::end(kQueuedNames));
        names.insert(names.end(), std::begin(kDisplayedNames), std::end(kDisplayedNames));
        return names;
    }();
    std::map<std::wstring, std::shared_ptr<Tessel::unique_variant>> m_values;
};

// The client's queue callback: "AlertQueued" with the seven values of each new alert.
class QueueCallback final : public Tessel::ComObject<IDispatch>
{
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // The id 7 is this object's own choice and only has to match the check in Invoke; that it
    // equals the number of arguments has no meaning.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        if (count != 1 || std::wstring(names[0]) != L"AlertQueued")
        {
            return DISP_E_UNKNOWNNAME;
        }
        ids[0] = 7;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*,
                                     EXCEPINFO*, UINT*) override
    {
        // Exactly seven arguments are required, since the fixed indexes below would otherwise read
        // past the array.
        if (id != 7 || (flags & DISPATCH_METHOD) == 0 || params == nullptr || params->cArgs != 7)
        {
            return DISP_E_MEMBERNOTFOUND;
        }
        // Positional arguments arrive last first: [6] is the type id, [4] the title.
        calls.push_back({std::wstring(params->rgvarg[6].bstrVal), params->rgvarg[5].ulVal,
                         std::wstring(params->rgvarg[4].bstrVal)});
        return S_OK;
    }
    struct Queued
    {
        std::wstring typeId;
        DWORD alertId;
        std::wstring title;
    };
    // Kept without a lock, so a test should read it only when no call can be running.
    std::vector<Queued> calls;
};

// The elements of a one-dimensional list of VARIANTs.
std::vector<const VARIANT*> Elements(const VARIANT* list)
{
    // The pointers refer into the list itself, so they are valid only while the object that owns
    // the list keeps that value.
    std::vector<const VARIANT*> out;
    // Null and a value of another type both give an empty result, just as an empty list does. A
    // test that must tell them apart checks the type of the value as well.
    if (list == nullptr || list->vt != (VT_ARRAY | VT_VARIANT))
    {
        return out;
    }
    const auto* data = static_cast<const VARIANT*>(list->parray->pvData);
    for (ULONG i = 0; i < list->parray->rgsabound[0].cElements; ++i)
    {
        out.push_back(&data[i]);
    }
    return out;
}

// A number argument.
struct Number
{
    // Holds a VT_I4 value for the length of one call. A temporary Number lives until the end of
    // the full expression, so get() may be passed on directly but its reference must not be kept.
    explicit Number(LONG value)
    {
        v->vt = VT_I4;
        v->lVal = value;
    }
    const VARIANT& get() const { return *v.get(); }
    Tessel::unique_variant v;
};

class AutomationRoad : public ::testing::Test
{
public:
    // A host left over from an earlier run is ended first, so that the suite starts its own. COM
    // must be started on this thread and the server registered before a test creates an object.
    static void SetUpTestSuite()
    {
        EndStrayHost();
        ClearPageScript();
        s_folder = std::make_unique<InstallFolder>();
        s_comStarted = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        KeepCallbackInterfacesRegistered();
        ASSERT_EQ(0u, RegSvr32(false));
    }
    // The proxies are released first, while COM still runs and before the host is asked to end. A
    // host that is still active after that is killed. The registration and the folder are removed
    // only then, when no server uses them any longer.
    static void TearDownTestSuite()
    {
        s_automation.Reset();
        s_desk.Reset();
        if (EndHost() == STILL_ACTIVE)
        {
            KillHost();
        }
        if (s_comStarted)
        {
            ::CoUninitialize();
        }
        RegSvr32(true);
        s_folder.reset();
        ClearPageScript();
    }

protected:
    // Created on first use and shared by the suite. The returned pointer is borrowed; the static
    // ComPtr owns the reference until the suite is torn down.
    static IAlarmdeskAutomation* Automation()
    {
        if (!s_automation)
        {
            EXPECT_EQ(S_OK,
                      TrustedCoCreateInstance(kCoAlarmdeskAutomation, nullptr, CLSCTX_LOCAL_SERVER,
                                              IID_IAlarmdeskAutomation,
                                              reinterpret_cast<void**>(s_automation.GetAddressOf()), 1));
        }
        return s_automation.Get();
    }
    static IOvAlarmdesk2* Desk()
    {
        if (!s_desk)
        {
            EXPECT_EQ(S_OK,
                      TrustedCoCreateInstance(kCoOvAlarmdesk, nullptr, CLSCTX_LOCAL_SERVER, IID_IOvAlarmdesk2,
                                              reinterpret_cast<void**>(s_desk.GetAddressOf()), 1));
        }
        return s_desk.Get();
    }
    static DWORD Show(const Alert& alert, Recorder* recorder)
    {
        DWORD id = 0;
        EXPECT_EQ(S_OK,
                  Desk()->ShowAlert(const_cast<tagOVVIREL_ALERT_INFO*>(&alert.info), recorder, 60000, &id));
        return id;
    }
    static LONG Remove(const VARIANT& id, const VARIANT& byDefault, const VARIANT& action)
    {
        LONG result = -5;
        EXPECT_EQ(S_OK, Automation()->RemoveAlert(id, byDefault, action, &result));
        return result;
    }

    static ComPtr<IAlarmdeskAutomation> s_automation;
    static ComPtr<IOvAlarmdesk2> s_desk;
    static std::unique_ptr<InstallFolder> s_folder;
    // CoUninitialize must match a successful CoInitializeEx, so it is called only when this is
    // set.
    static bool s_comStarted;
};

ComPtr<IAlarmdeskAutomation> AutomationRoad::s_automation;
std::unique_ptr<InstallFolder> AutomationRoad::s_folder;
ComPtr<IOvAlarmdesk2> AutomationRoad::s_desk;
bool AutomationRoad::s_comStarted = false;

// Out of process under Wine: the platform gives the server no call context, so the caller cannot be
// identified and is refused before anything is read, posted or stored.
TEST_F(AutomationRoad, ACallerThatCannotBeIdentifiedIsRefusedAndNothingHappens)
{
    // The page holds this alert instead of answering it, so it is still there when the refused
    // removal is tried.
    ScriptAnswer(L"Guarded", L"hold");
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert guarded(L"Guarded");
    const DWORD held = Show(guarded, recorder.Get());

    auto target = Tessel::MakeComObject<ResultObject>();
    auto callback = Tessel::MakeComObject<QueueCallback>();
    Tessel::unique_variant empty;
    Tessel::unique_variant yes;
    yes->vt = VT_BOOL;
    yes->boolVal = VARIANT_TRUE;
    LONG result = -5;
    EXPECT_EQ(E_ACCESSDENIED, Automation()->GetQueuedAlerts(target->AsArgument(), &result));
    EXPECT_EQ(E_ACCESSDENIED, Automation()->GetDisplayedAlert(target->AsArgument(), &result));
    EXPECT_EQ(E_ACCESSDENIED, Automation()->SetAlertQueueCallback(callback.Get(), &result));
    // The arguments are valid ones, a real id with the default flag set, so the refusal can only
    // come from the caller check.
    EXPECT_EQ(E_ACCESSDENIED, Automation()->RemoveAlert(Number(static_cast<LONG>(held)).get(), *yes.get(),
                                                        *empty.get(), &result));
    EXPECT_EQ(0u, target->Count());
    // No callback was stored, and the displayed alert was not removed.
    Alert next(L"Guarded next");
    // A new alert is what would trigger a stored callback. It is shown after the refusals so that
    // the empty list of calls proves that nothing was kept.
    Show(next, recorder.Get());
    EXPECT_TRUE(callback->calls.empty());
    // Closing succeeds only because the refused RemoveAlert left the alert in place. The recorder
    // then hears of this one ending, with reason 2.
    EXPECT_EQ(S_OK, Desk()->CloseAlert(held));
    ASSERT_TRUE(recorder->WaitForCalls(1));
    EXPECT_EQ(held, recorder->Calls()[0].alertId);
    EXPECT_EQ(2u, recorder->Calls()[0].reason);
}

// In this process: the module shows its alerts in the stand-in browser control beside this program, whose
// page is left unscripted and so waits for a user who never comes: each alert stays displayed until it is
// removed. A caller check admits the caller; the automation object is called as the module thread would
// call it for a client.
class AdmittingCheck final : public Alarmdesk::AutomationCallerCheck
{
public:
    // Stands in for the real check, which refuses in the out-of-process test above, so that the
    // calls themselves can be tested.
    HRESULT CheckCaller() override { return S_OK; }
};

class AutomationInProcess : public ::testing::Test
{
public:
    // The check is set before the module starts and before the automation object is created. The
    // module is a single instance shared by the tests of this suite, so each test has to leave its
    // queue empty and its callback cleared.
    static void SetUpTestSuite()
    {
        s_comStarted = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        KeepCallbackInterfacesRegistered();
        // The callbacks travel between this process's apartments through the global interface table, with
        // the proxies of the registered Alarmdesk.dll, as in the UI host.
        ASSERT_EQ(0u, RegSvr32(false));
        Alarmdesk::CAlarmdeskModule& module = Alarmdesk::CAlarmdeskModule::Instance();
        s_folder = std::make_unique<InstallFolder>();
        module.SetCallerCheck(std::make_shared<AdmittingCheck>());
        ASSERT_EQ(S_OK, module.moduleInitialize(::GetModuleHandleW(nullptr), nullptr));
        ASSERT_EQ(S_OK, module.moduleRun(::GetModuleHandleW(nullptr), nullptr));
        // Serving once the queue thread's hidden window takes messages.
        for (int i = 0; i < 500 && !module.PostToHiddenWindow(WM_NULL, 0, 0); ++i)
        {
            ::Sleep(10);
        }
        // The loop gives up after 500 tries of 10 ms, about five seconds, and does not say why it
        // ended; this second post tells a ready window from a timeout.
        ASSERT_TRUE(module.PostToHiddenWindow(WM_NULL, 0, 0));
        ASSERT_EQ(S_OK, Alarmdesk::CreateAlarmdeskAutomation(
                            module, nullptr, IID_IAlarmdeskAutomation,
                            reinterpret_cast<void**>(s_automation.GetAddressOf())));
    }
    // The automation object is released while the module still runs. The check is cleared only
    // after the module has stopped, so the single instance does not carry the admitting check into
    // later tests.
    static void TearDownTestSuite()
    {
        s_automation.Reset();
        Alarmdesk::CAlarmdeskModule& module = Alarmdesk::CAlarmdeskModule::Instance();
        module.moduleStop(::GetModuleHandleW(nullptr));
        module.SetCallerCheck(nullptr);
        RegSvr32(true);
        s_folder.reset();
        if (s_comStarted)
        {
            ::CoUninitialize();
        }
    }

protected:
    static IAlarmdeskAutomation* Automation() { return s_automation.Get(); }
    static DWORD Show(const Alert& alert, Recorder* recorder)
    {
        DWORD id = 0;
        EXPECT_EQ(S_OK, Alarmdesk::CAlarmdeskModule::Instance().ShowAlert(
                            L"NoSuchPlugin", const_cast<tagOVVIREL_ALERT_INFO*>(&alert.info), recorder, 60000,
                            &id));
        return id;
    }
    static LONG Remove(const VARIANT& id, const VARIANT& byDefault, const VARIANT& action)
    {
        // Starts as a value the server does not give in these tests, so a result that was never
        // written cannot look like 0, 13 or 9999.
        LONG result = -5;
        EXPECT_EQ(S_OK, Automation()->RemoveAlert(id, byDefault, action, &result));
        return result;
    }

    static ComPtr<IAlarmdeskAutomation> s_automation;
    static std::unique_ptr<InstallFolder> s_folder;
    static bool s_comStarted;
};

ComPtr<IAlarmdeskAutomation> AutomationInProcess::s_automation;
std::unique_ptr<InstallFolder> AutomationInProcess::s_folder;
bool AutomationInProcess::s_comStarted = false;

// Nothing to report still means that each property is written: a script finds empty lists or
// VT_EMPTY values instead of missing names.
TEST_F(AutomationInProcess, AnEmptyServerListsSevenEmptyListsAndNoDisplayedAlert)
{
    auto queued = Tessel::MakeComObject<ResultObject>();
    LONG result = -5;
    ASSERT_EQ(S_OK, Automation()->GetQueuedAlerts(queued->AsArgument(), &result));
    EXPECT_EQ(0, result);
    for (const wchar_t* name : kQueuedNames)
    {
        const VARIANT* list = queued->Get(name);
        ASSERT_NE(nullptr, list) << ovtest::Narrow(name);
        // Elements() gives an empty result for a wrong type too, so the type is checked here on
        // its own.
        EXPECT_EQ(VT_ARRAY | VT_VARIANT, list->vt);
        EXPECT_TRUE(Elements(list).empty());
    }

    auto displayed = Tessel::MakeComObject<ResultObject>();
    ASSERT_EQ(S_OK, Automation()->GetDisplayedAlert(displayed->AsArgument(), &result));
    EXPECT_EQ(0, result);
    const VARIANT* available = displayed->Get(L"alertAvailable");
    ASSERT_NE(nullptr, available);
    EXPECT_EQ(VT_I2, available->vt); // a 16-bit integer, not a boolean
    EXPECT_EQ(0, available->iVal);
    for (const wchar_t* name : kDisplayedNames)
    {
        ASSERT_NE(nullptr, displayed->Get(name)) << ovtest::Narrow(name);
    }
    EXPECT_EQ(VT_EMPTY, displayed->Get(L"alertTitle")->vt);
    EXPECT_EQ(VT_EMPTY, displayed->Get(L"alertActionIDs")->vt);

    // Not an object, or no result pointer.
    Tessel::unique_variant text;
    text->vt = VT_BSTR;
    text->bstrVal = ::SysAllocString(L"x");
    // A wrong argument is reported through the result, 9999, while the HRESULT stays S_OK. Only a
    // missing result pointer, which leaves no place for the code, gives E_INVALIDARG.
    ASSERT_EQ(S_OK, Automation()->GetQueuedAlerts(*text.get(), &result));
    EXPECT_EQ(9999, result);
    EXPECT_EQ(E_INVALIDARG, Automation()->GetDisplayedAlert(displayed->AsArgument(), nullptr));
}

// Follows three alerts through the queue, the displayed slot and their removal. The recorder
// collects the outcomes in the order of the removals: low, hold, high.
TEST_F(AutomationInProcess, ListsTheQueueFrontFirstAndRemovesAlertsAsAskedOrRefuses)
{
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert hold(L"Auto hold");
    Alert low(L"Auto low", 3);
    Alert high(L"Auto high", 1);
    const DWORD held = Show(hold, recorder.Get());
    // Displayed before the others come, so that it is not overtaken by their higher priorities.
    for (int i = 0; i < 500 && Alarmdesk::CAlarmdeskModule::Instance().CurrentId() != held; ++i)
    {
        ::Sleep(10);
    }
    ASSERT_EQ(held, Alarmdesk::CAlarmdeskModule::Instance().CurrentId());
    // The low alert arrives first with priority 3 and the high one second with priority 1. The
    // smaller number goes to the front, so the list must show them in the opposite order of
    // arrival.
    const DWORD idLow = Show(low, recorder.Get());
    const DWORD idHigh = Show(high, recorder.Get());

    auto queued = Tessel::MakeComObject<ResultObject>();
    LONG result = -5;
    ASSERT_EQ(S_OK, Automation()->GetQueuedAlerts(queued->AsArgument(), &result));
    ASSERT_EQ(0, result);
    // These pointers refer to the values kept in the result object, which must not be filled again
    // while they are in use.
    const auto titles = Elements(queued->Get(L"QueuedAlertTitles"));
    const auto ids = Elements(queued->Get(L"QueuedAlertInternalIDs"));
    // The displayed alert is not part of the queue: three alerts are alive, but only two are
    // listed.
    ASSERT_EQ(2u, titles.size());
    ASSERT_EQ(2u, ids.size());
    EXPECT_EQ(std::wstring(L"Auto high"), titles[0]->bstrVal);
    EXPECT_EQ(std::wstring(L"Auto low"), titles[1]->bstrVal);
    EXPECT_EQ(VT_UI4, ids[0]->vt);
    EXPECT_EQ(idHigh, ids[0]->ulVal);
    EXPECT_EQ(idLow, ids[1]->ulVal);
    EXPECT_EQ(std::wstring(L"Road.Alert"), Elements(queued->Get(L"QueuedAlertTypeIDs"))[0]->bstrVal);
    EXPECT_EQ(std::wstring(L"Default"), Elements(queued->Get(L"QueuedAlertDescs"))[0]->bstrVal);
    EXPECT_EQ(std::wstring(L"Details"), Elements(queued->Get(L"QueuedAlertDetails"))[0]->bstrVal);
    // The action lists are nested: each element of the outer list is itself a list for one alert.
    // The outer [0] is the high alert, and the inner elements are its actions.
    const auto actionIds = Elements(Elements(queued->Get(L"QueuedAlertActionIDs"))[0]);
    const auto actionTexts = Elements(Elements(queued->Get(L"QueuedAlertActionTexts"))[0]);
    ASSERT_EQ(2u, actionIds.size());
    ASSERT_EQ(2u, actionTexts.size());
    EXPECT_EQ(2u, actionIds[1]->ulVal);
    EXPECT_EQ(std::wstring(L"Ignore"), actionTexts[1]->bstrVal);

    auto displayed = Tessel::MakeComObject<ResultObject>();
    ASSERT_EQ(S_OK, Automation()->GetDisplayedAlert(displayed->AsArgument(), &result));
    // VARIANT_TRUE as a 16-bit integer is -1, not 1.
    EXPECT_EQ(-1, displayed->Get(L"alertAvailable")->iVal);
    EXPECT_EQ(std::wstring(L"Auto hold"), displayed->Get(L"alertTitle")->bstrVal);
    EXPECT_EQ(held, displayed->Get(L"alertInternalID")->ulVal);

    // Bad arguments: 9999, nothing removed.
    Tessel::unique_variant empty;
    Tessel::unique_variant word;
    word->vt = VT_BSTR;
    word->bstrVal = ::SysAllocString(L"not a number");
    Tessel::unique_variant no;
    no->vt = VT_BOOL;
    no->boolVal = VARIANT_FALSE;
    Tessel::unique_variant yes;
    yes->vt = VT_BOOL;
    yes->boolVal = VARIANT_TRUE;
    EXPECT_EQ(9999, Remove(*word.get(), *yes.get(), *empty.get()));
    // The flag must be a real boolean: an empty one is not taken as false.
    EXPECT_EQ(9999, Remove(Number(static_cast<LONG>(idLow)).get(), *empty.get(), *empty.get()));
    // With the flag false an action must be given, since there is then nothing to answer the alert
    // with.
    EXPECT_EQ(9999, Remove(Number(static_cast<LONG>(idLow)).get(), *no.get(), *empty.get()));
    // An id neither queued nor displayed.
    EXPECT_EQ(13, Remove(Number(0x7FFFFFF0).get(), *yes.get(), *empty.get()));
    // Neither the refused requests nor the unknown id may reach the client, so the recorder must
    // still be empty before the real removals start.
    EXPECT_TRUE(recorder->Calls().empty());

    // The queued low alert by default: aborted with its default action.
    EXPECT_EQ(0, Remove(Number(static_cast<LONG>(idLow)).get(), *yes.get(), *empty.get()));
    // Waiting after each removal fixes the order of the calls, so the indexes below are reliable.
    ASSERT_TRUE(recorder->WaitForCalls(1));
    // The displayed alert with action 7: reason 0, action 7, the options as the client gave them.
    EXPECT_EQ(0, Remove(Number(static_cast<LONG>(held)).get(), *no.get(), Number(7).get()));
    ASSERT_TRUE(recorder->WaitForCalls(2));
    const std::vector<Call> calls = recorder->Calls();
    EXPECT_EQ(idLow, calls[0].alertId);
    EXPECT_EQ(2u, calls[0].reason);
    // This is the alert's default action, number 2, chosen because the removal was asked for by
    // default. The reason is also 2, but the two values are independent.
    EXPECT_EQ(2u, calls[0].action);
    EXPECT_EQ(held, calls[1].alertId);
    EXPECT_EQ(0u, calls[1].reason);
    // Action 7 is passed through as given, although the actions listed for the queued alerts do
    // not show such a number.
    EXPECT_EQ(7u, calls[1].action);
    EXPECT_EQ((std::vector<std::pair<DWORD, LONG>>{{7, 0}, {9, 1}}), calls[1].options);

    // The high alert is shown next (held by default); remove it so the server is empty again.
    EXPECT_EQ(0, Remove(Number(static_cast<LONG>(idHigh)).get(), *yes.get(), *empty.get()));
    ASSERT_TRUE(recorder->WaitForCalls(3));
    EXPECT_EQ(idHigh, recorder->Calls()[2].alertId);
}

// Setting, setting again, and clearing the callback are tested on one object, so its list of calls
// covers the whole life of the registration.
TEST_F(AutomationInProcess, TheQueueCallbackHearsOfEachNewAlertOnce)
{
    auto callback = Tessel::MakeComObject<QueueCallback>();
    LONG result = -5;
    ASSERT_EQ(S_OK, Automation()->SetAlertQueueCallback(callback.Get(), &result));
    EXPECT_EQ(0, result);
    // The same callback again changes nothing: it is still called once per alert.
    ASSERT_EQ(S_OK, Automation()->SetAlertQueueCallback(callback.Get(), &result));
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert watched(L"Watched");
    const DWORD id = Show(watched, recorder.Get());
    // There is no wait here: the callback must have been called by the time ShowAlert returns. A
    // second registration of the same object would make this 2.
    ASSERT_EQ(1u, callback->calls.size());
    EXPECT_EQ(L"Road.Alert", callback->calls[0].typeId);
    EXPECT_EQ(id, callback->calls[0].alertId);
    EXPECT_EQ(L"Watched", callback->calls[0].title);
    Tessel::unique_variant empty;
    Tessel::unique_variant yes;
    yes->vt = VT_BOOL;
    yes->boolVal = VARIANT_TRUE;
    // Removing the alert frees the displayed slot and lets the recorder confirm the end before the
    // callback is cleared.
    EXPECT_EQ(0, Remove(Number(static_cast<LONG>(id)).get(), *yes.get(), *empty.get()));
    ASSERT_TRUE(recorder->WaitForCalls(1));

    // Cleared: no more calls.
    ASSERT_EQ(S_OK, Automation()->SetAlertQueueCallback(nullptr, &result));
    // A null pointer is the way to unregister, and the module must then hold no callback at all.
    EXPECT_EQ(nullptr, Alarmdesk::CAlarmdeskModule::Instance().QueueCallback());
    Alert unwatched(L"Unwatched");
    const DWORD other = Show(unwatched, recorder.Get());
    EXPECT_EQ(0, Remove(Number(static_cast<LONG>(other)).get(), *yes.get(), *empty.get()));
    ASSERT_TRUE(recorder->WaitForCalls(2));
    // Still the one call from before: the second alert was shown and removed without the callback
    // hearing of it.
    EXPECT_EQ(1u, callback->calls.size());
}

// In this process: the module's automation object behind a check that refuses.
class RefusingCheck final : public Alarmdesk::AutomationCallerCheck
{
public:
    HRESULT CheckCaller() override
    {
        ++asked;
        return E_ACCESSDENIED;
    }
    // Counts how often the check was asked, which shows both that each method asks and that a bad
    // pointer is refused earlier.
    int asked = 0;
};

// The check is handed to the object directly, so this test neither starts the module nor changes
// the check the module itself holds.
TEST(AutomationCallerCheck, ACallerWithoutTheRightsIsRefusedBeforeAnythingHappens)
{
    auto check = std::make_shared<RefusingCheck>();
    ComPtr<IAlarmdeskAutomation> automation;
    ASSERT_EQ(S_OK, Alarmdesk::CreateAlarmdeskAutomationWith(
                        Alarmdesk::CAlarmdeskModule::Instance(), check, IID_IAlarmdeskAutomation,
                        reinterpret_cast<void**>(automation.GetAddressOf())));
    auto target = Tessel::MakeComObject<ResultObject>();
    auto callback = Tessel::MakeComObject<QueueCallback>();
    Tessel::unique_variant empty;
    LONG result = -5;
    EXPECT_EQ(E_ACCESSDENIED, automation->SetAlertQueueCallback(callback.Get(), &result));
    EXPECT_EQ(E_ACCESSDENIED, automation->GetQueuedAlerts(target->AsArgument(), &result));
    EXPECT_EQ(E_ACCESSDENIED, automation->GetDisplayedAlert(target->AsArgument(), &result));
    // The flag is empty, which an admitted caller would be told with 9999; the refusal comes
    // first, so the arguments are not judged.
    EXPECT_EQ(E_ACCESSDENIED, automation->RemoveAlert(Number(1).get(), *empty.get(), *empty.get(), &result));
    EXPECT_EQ(4, check->asked);
    // A refused call leaves the caller's result as it was, so only the HRESULT says what happened.
    EXPECT_EQ(-5, result);
    EXPECT_EQ(0u, target->Count());
    EXPECT_EQ(nullptr, Alarmdesk::CAlarmdeskModule::Instance().QueueCallback());
    // A missing result pointer is refused before the caller is even asked about.
    EXPECT_EQ(E_INVALIDARG, automation->GetQueuedAlerts(target->AsArgument(), nullptr));
    // The count stays at 4, one for each of the four refused calls above.
    EXPECT_EQ(4, check->asked);
}

} // namespace
