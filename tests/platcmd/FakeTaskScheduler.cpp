// The Task Scheduler double: every method of every fake records itself; the few that hand out objects make
// the next fake of the chain. Methods the registration never calls record their call too and answer
// E_NOTIMPL when they would have to return something, so an unexpected call shows in the sequence.
#include "FakeTaskScheduler.h"

#include "core/ComObject.h"

#include <atomic>
#include <string>

namespace
{

// The fakes here stand in for the Task Scheduler's COM objects and write each scheduler call, with
// its arguments as text, to one shared TaskCallLog. FakeTaskScheduler::CreateService hands out the
// first fake, and from there the getters and Create methods that go through Hand make the service,
// folder, definition and its parts, each holding a reference to the same log. No fake stores a
// value it was given, so the log is the only trace of a call. The result of a step comes from the
// log too, which lets a chosen step fail. This counter follows the live fakes across all logs and
// is atomic, so releases on different threads still count correctly.
std::atomic<long> g_alive{0};

// Quotes keep a null pointer apart from real text: null gives null without quotes, an empty string
// gives '' and the text null gives 'null'. COM code often treats a null and an empty BSTR alike,
// but in the log they differ. The length comes from SysStringLen, so characters after an embedded
// zero are kept.
std::wstring Text(BSTR text)
{
    return text == nullptr ? std::wstring(L"null") : L"'" + std::wstring(text, ::SysStringLen(text)) + L"'";
}

// Only the empty and the string variant show their content. Any other kind shows its type number
// alone, so a VT_I4 holding 1 and one holding 2 both read vt3. A string variant goes through the
// BSTR overload, so a null string inside it reads null and not empty.
std::wstring Text(const VARIANT& value)
{
    switch (value.vt)
    {
    case VT_EMPTY:
        return L"empty";
    case VT_BSTR:
        return Text(value.bstrVal);
    default:
        return L"vt" + std::to_wstring(value.vt);
    }
}

// The log tells only whether a pointer was passed, since an address would change from run to run
// and could not be compared with an expected text. Passing the wrong object therefore still reads
// object.
std::wstring Object(IUnknown* object)
{
    return object == nullptr ? L"null" : L"object";
}

// Common base of the fakes: it counts them, answers the IDispatch part that the scheduler
// interfaces inherit, and offers Call to record a step and Hand to record and then create. The
// derived classes hold no state of their own, so a new fake needs just a constructor that passes
// the log on and its interface's methods.
template <typename... Interfaces> class FakeObject : public Tessel::ComObject<Interfaces...>
{
public:
    // The count goes up here and down in the destructor, so a reference that is never released
    // keeps FakeTaskObjectsAlive above zero.
    explicit FakeObject(TaskCallLog& log) : m_log(log) { ++g_alive; }
    ~FakeObject() override { --g_alive; }

    // The four IDispatch methods answer without a log entry. Late-bound access would fail but
    // would not appear in the recorded sequence.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* /*count*/) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** /*info*/) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override
    {
        return E_NOTIMPL;
    }

protected:
    // The log both records the name and decides the result. A caller that returns this value
    // passes on a failure set for the step, while one that drops it merely leaves an entry.
    HRESULT Call(const wchar_t* name) { return m_log.Step(name); }
    // The entry is the name with the values in brackets, so NewTask with flags 0 reads
    // ITaskService::NewTask(0). A method without arguments uses the other overload and gets no
    // brackets, which an expected sequence has to match exactly.
    HRESULT Call(const wchar_t* name, const std::wstring& values)
    {
        return m_log.Step(std::wstring(name) + L"(" + values + L")");
    }
    // The next object of the chain, when the recorded step succeeded.
    template <typename Fake, typename Interface> HRESULT Hand(HRESULT step, Interface** out)
    {
        // The step was already recorded when the argument for this call was evaluated. A null out
        // pointer therefore leaves an entry in the log and still gets E_POINTER, even if the log
        // had chosen another failure for the step.
        if (out == nullptr)
        {
            return E_POINTER;
        }
        *out = nullptr;
        // The out pointer has been cleared by now, so after a failed step the caller holds null
        // and not a stale pointer that it might release.
        if (FAILED(step))
        {
            return step;
        }
        // The new fake gets the same log, which keeps the whole chain in one sequence. Detach
        // below gives the single reference to the caller, who must release it. The pointer is
        // converted to the interface directly, without QueryInterface, so handing out an object
        // adds no entry beyond the step itself.
        Microsoft::WRL::ComPtr<Fake> made = Tessel::MakeComObject<Fake>(m_log);
        if (!made)
        {
            return E_OUTOFMEMORY;
        }
        *out = made.Detach();
        return S_OK;
    }

    // A reference, not a copy: the log must outlive every fake made from it, including those the
    // code under test still holds.
    TaskCallLog& m_log;
};

// The forward declarations let a method name a fake that is defined further down, as
// FakeService::GetFolder does with FakeFolder.
class FakeService;
class FakeFolder;
class FakeDefinition;
class FakeRegistrationInfo;
class FakePrincipal;
class FakeSettings;
class FakeIdleSettings;
class FakeActions;
class FakeExecAction;
class FakeTriggers;
class FakeLogonTrigger;
class FakeRegisteredTask;

// Root of the object chain. Only GetFolder and NewTask lead on to other fakes, and neither checks
// that Connect came first. A wrong order shows in the log and not as an error code.
class FakeService final : public FakeObject<ITaskService>
{
public:
    explicit FakeService(TaskCallLog& log) : FakeObject(log) {}

    HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** folder) override
    {
        // Any path yields a folder, since the path is only written down. A test that cares about
        // the folder must compare the entry, for example ITaskService::GetFolder('\\') for the
        // root.
        return Hand<FakeFolder>(Call(L"ITaskService::GetFolder", Text(path)), folder);
    }

    HRESULT STDMETHODCALLTYPE GetRunningTasks(LONG flags, IRunningTaskCollection** /*tasks*/) override
    {
        // The result of the step is dropped on purpose: there is no collection to give out, so the
        // answer is E_NOTIMPL even when the log would let the step pass. The out pointer is left
        // untouched. The other methods that cannot return their value follow the same pattern.
        Call(L"ITaskService::GetRunningTasks", std::to_wstring(static_cast<long>(flags)));
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE NewTask(DWORD flags, ITaskDefinition** definition) override
    {
        // Each call makes a fresh definition, so two calls give two objects that share nothing but
        // the log.
        return Hand<FakeDefinition>(Call(L"ITaskService::NewTask", std::to_wstring(flags)), definition);
    }

    HRESULT STDMETHODCALLTYPE Connect(VARIANT server, VARIANT user, VARIANT domain, VARIANT password) override
    {
        // The four variants are written in parameter order. A connection to the local machine as
        // the current user, with all four left empty, reads ITaskService::Connect(empty, empty,
        // empty, empty).
        return Call(L"ITaskService::Connect",
                    Text(server) + L", " + Text(user) + L", " + Text(domain) + L", " + Text(password));
    }

    HRESULT STDMETHODCALLTYPE get_Connected(VARIANT_BOOL* /*connected*/) override
    {
        Call(L"ITaskService::get_Connected");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_TargetServer(BSTR* /*server*/) override
    {
        Call(L"ITaskService::get_TargetServer");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_ConnectedUser(BSTR* /*user*/) override
    {
        Call(L"ITaskService::get_ConnectedUser");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_ConnectedDomain(BSTR* /*domain*/) override
    {
        Call(L"ITaskService::get_ConnectedDomain");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_HighestVersion(DWORD* /*version*/) override
    {
        Call(L"ITaskService::get_HighestVersion");
        return E_NOTIMPL;
    }
};

// Here only RegisterTaskDefinition hands out an object. The deleting methods and
// SetSecurityDescriptor return the log's result because they have no out value, and the rest
// record themselves and answer E_NOTIMPL.
class FakeFolder final : public FakeObject<ITaskFolder>
{
public:
    explicit FakeFolder(TaskCallLog& log) : FakeObject(log) {}

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* /*name*/) override
    {
        Call(L"ITaskFolder::get_Name");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_Path(BSTR* /*path*/) override
    {
        Call(L"ITaskFolder::get_Path");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** /*folder*/) override
    {
        // Unlike ITaskService::GetFolder this does not lead to another folder. Code that starts to
        // walk subfolders gets E_NOTIMPL here until the method is changed to use Hand.
        Call(L"ITaskFolder::GetFolder", Text(path));
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetFolders(LONG flags, ITaskFolderCollection** /*folders*/) override
    {
        Call(L"ITaskFolder::GetFolders", std::to_wstring(static_cast<long>(flags)));
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE CreateFolder(BSTR name, VARIANT sddl, ITaskFolder** /*folder*/) override
    {
        Call(L"ITaskFolder::CreateFolder", Text(name) + L", " + Text(sddl));
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE DeleteFolder(BSTR name, LONG flags) override
    {
        // With no out value to fill, success can be reported truthfully, so the log's result goes
        // straight back. No check is made that the folder exists.
        return Call(L"ITaskFolder::DeleteFolder",
                    Text(name) + L", " + std::to_wstring(static_cast<long>(flags)));
    }

    HRESULT STDMETHODCALLTYPE GetTask(BSTR path, IRegisteredTask** /*task*/) override
    {
        Call(L"ITaskFolder::GetTask", Text(path));
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetTasks(LONG flags, IRegisteredTaskCollection** /*tasks*/) override
    {
        Call(L"ITaskFolder::GetTasks", std::to_wstring(static_cast<long>(flags)));
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE DeleteTask(BSTR name, LONG flags) override
    {
        return Call(L"ITaskFolder::DeleteTask",
                    Text(name) + L", " + std::to_wstring(static_cast<long>(flags)));
    }

    HRESULT STDMETHODCALLTYPE RegisterTask(BSTR path, BSTR xml, LONG flags, VARIANT user, VARIANT password,
                                           TASK_LOGON_TYPE logonType, VARIANT sddl,
                                           IRegisteredTask** /*task*/) override
    {
        // Registering from XML text is recorded with the XML in full but yields no task. Code that
        // moves from RegisterTaskDefinition to this method would need a fake result here.
        Call(L"ITaskFolder::RegisterTask",
             Text(path) + L", " + Text(xml) + L", " + std::to_wstring(static_cast<long>(flags)) + L", " +
                 Text(user) + L", " + Text(password) + L", " + std::to_wstring(static_cast<long>(logonType)) +
                 L", " + Text(sddl));
        return E_NOTIMPL;
    }

    // The final step of a registration. For a task T with TASK_CREATE_OR_UPDATE (6),
    // TASK_LOGON_INTERACTIVE_TOKEN (3) and the three variants left empty, the entry reads
    // ITaskFolder::RegisterTaskDefinition('T', object, 6, empty, empty, 3, empty). The definition
    // appears only as object, so its content has to be checked through the entries made earlier
    // while it was filled. The caller must pass an out pointer for the task, or it gets E_POINTER
    // after the entry is made.
    HRESULT STDMETHODCALLTYPE RegisterTaskDefinition(BSTR path, ITaskDefinition* definition, LONG flags,
                                                     VARIANT user, VARIANT password, TASK_LOGON_TYPE logon,
                                                     VARIANT sddl, IRegisteredTask** task) override
    {
        return Hand<FakeRegisteredTask>(
            Call(L"ITaskFolder::RegisterTaskDefinition",
                 Text(path) + L", " + Object(definition) + L", " + std::to_wstring(flags) + L", " +
                     Text(user) + L", " + Text(password) + L", " + std::to_wstring(static_cast<long>(logon)) +
                     L", " + Text(sddl)),
            task);
    }

    HRESULT STDMETHODCALLTYPE GetSecurityDescriptor(LONG info, BSTR* /*sddl*/) override
    {
        Call(L"ITaskFolder::GetSecurityDescriptor", std::to_wstring(static_cast<long>(info)));
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE SetSecurityDescriptor(BSTR sddl, LONG flags) override
    {
        return Call(L"ITaskFolder::SetSecurityDescriptor",
                    Text(sddl) + L", " + std::to_wstring(static_cast<long>(flags)));
    }
};

// The hub of the chain: the getters for registration info, triggers, settings, principal and
// actions each make a fake for that part. Parts are not remembered, so asking twice gives two
// objects, and what was put into one cannot be found in the other. It does not affect the log,
// where both write to the same sequence.
class FakeDefinition final : public FakeObject<ITaskDefinition>
{
public:
    explicit FakeDefinition(TaskCallLog& log) : FakeObject(log) {}

    HRESULT STDMETHODCALLTYPE get_RegistrationInfo(IRegistrationInfo** info) override
    {
        return Hand<FakeRegistrationInfo>(Call(L"ITaskDefinition::get_RegistrationInfo"), info);
    }

    HRESULT STDMETHODCALLTYPE put_RegistrationInfo(IRegistrationInfo* info) override
    {
        // Recorded but not kept: a later get_RegistrationInfo makes a new fake and does not return
        // the object passed here. The other put methods of this class that take an object behave
        // the same.
        return Call(L"ITaskDefinition::put_RegistrationInfo", Object(info));
    }

    HRESULT STDMETHODCALLTYPE get_Triggers(ITriggerCollection** triggers) override
    {
        return Hand<FakeTriggers>(Call(L"ITaskDefinition::get_Triggers"), triggers);
    }

    HRESULT STDMETHODCALLTYPE put_Triggers(ITriggerCollection* triggers) override
    {
        return Call(L"ITaskDefinition::put_Triggers", Object(triggers));
    }

    HRESULT STDMETHODCALLTYPE get_Settings(ITaskSettings** settings) override
    {
        // If the log fails this step, the caller gets that code and a null pointer, which lets a
        // test check that the code stops before it sets anything.
        return Hand<FakeSettings>(Call(L"ITaskDefinition::get_Settings"), settings);
    }

    HRESULT STDMETHODCALLTYPE put_Settings(ITaskSettings* settings) override
    {
        return Call(L"ITaskDefinition::put_Settings", Object(settings));
    }

    HRESULT STDMETHODCALLTYPE get_Data(BSTR* /*data*/) override
    {
        Call(L"ITaskDefinition::get_Data");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Data(BSTR data) override
    {
        // The text is copied into the entry during the call, so the caller may free its string
        // right after.
        return Call(L"ITaskDefinition::put_Data", Text(data));
    }

    HRESULT STDMETHODCALLTYPE get_Principal(IPrincipal** principal) override
    {
        return Hand<FakePrincipal>(Call(L"ITaskDefinition::get_Principal"), principal);
    }

    HRESULT STDMETHODCALLTYPE put_Principal(IPrincipal* principal) override
    {
        return Call(L"ITaskDefinition::put_Principal", Object(principal));
    }

    HRESULT STDMETHODCALLTYPE get_Actions(IActionCollection** actions) override
    {
        return Hand<FakeActions>(Call(L"ITaskDefinition::get_Actions"), actions);
    }

    HRESULT STDMETHODCALLTYPE put_Actions(IActionCollection* actions) override
    {
        return Call(L"ITaskDefinition::put_Actions", Object(actions));
    }

    HRESULT STDMETHODCALLTYPE get_XmlText(BSTR* /*xml*/) override
    {
        Call(L"ITaskDefinition::get_XmlText");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_XmlText(BSTR xml) override
    {
        return Call(L"ITaskDefinition::put_XmlText", Text(xml));
    }
};

// A leaf of the chain: it hands out no objects. The put methods report what the log decides, and
// the getters cannot read back what was put.
class FakeRegistrationInfo final : public FakeObject<IRegistrationInfo>
{
public:
    explicit FakeRegistrationInfo(TaskCallLog& log) : FakeObject(log) {}

    HRESULT STDMETHODCALLTYPE get_Description(BSTR* /*description*/) override
    {
        Call(L"IRegistrationInfo::get_Description");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Description(BSTR description) override
    {
        return Call(L"IRegistrationInfo::put_Description", Text(description));
    }

    HRESULT STDMETHODCALLTYPE get_Author(BSTR* /*author*/) override
    {
        Call(L"IRegistrationInfo::get_Author");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Author(BSTR author) override
    {
        return Call(L"IRegistrationInfo::put_Author", Text(author));
    }

    HRESULT STDMETHODCALLTYPE get_Version(BSTR* /*version*/) override
    {
        Call(L"IRegistrationInfo::get_Version");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Version(BSTR version) override
    {
        return Call(L"IRegistrationInfo::put_Version", Text(version));
    }

    HRESULT STDMETHODCALLTYPE get_Date(BSTR* /*date*/) override
    {
        Call(L"IRegistrationInfo::get_Date");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Date(BSTR date) override
    {
        // The date is recorded as the text it came in, with no check of its form. A value that
        // depends on the clock would make the entry differ between runs.
        return Call(L"IRegistrationInfo::put_Date", Text(date));
    }

    HRESULT STDMETHODCALLTYPE get_Documentation(BSTR* /*doc*/) override
    {
        Call(L"IRegistrationInfo::get_Documentation");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Documentation(BSTR doc) override
    {
        return Call(L"IRegistrationInfo::put_Documentation", Text(doc));
    }

    HRESULT STDMETHODCALLTYPE get_XmlText(BSTR* /*xml*/) override
    {
        Call(L"IRegistrationInfo::get_XmlText");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_XmlText(BSTR xml) override
    {
        return Call(L"IRegistrationInfo::put_XmlText", Text(xml));
    }

    HRESULT STDMETHODCALLTYPE get_URI(BSTR* /*uri*/) override
    {
        Call(L"IRegistrationInfo::get_URI");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_URI(BSTR uri) override
    {
        return Call(L"IRegistrationInfo::put_URI", Text(uri));
    }

    HRESULT STDMETHODCALLTYPE get_SecurityDescriptor(VARIANT* /*sddl*/) override
    {
        Call(L"IRegistrationInfo::get_SecurityDescriptor");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_SecurityDescriptor(VARIANT sddl) override
    {
        // The one property of this interface that takes a variant, so the plain text form is
        // quoted while an empty variant reads empty without quotes.
        return Call(L"IRegistrationInfo::put_SecurityDescriptor", Text(sddl));
    }

    HRESULT STDMETHODCALLTYPE get_Source(BSTR* /*source*/) override
    {
        Call(L"IRegistrationInfo::get_Source");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Source(BSTR source) override
    {
        return Call(L"IRegistrationInfo::put_Source", Text(source));
    }
};

// Another leaf. User and group are recorded independently, and the fake does not object when both
// are set or when the logon type does not fit them.
class FakePrincipal final : public FakeObject<IPrincipal>
{
public:
    explicit FakePrincipal(TaskCallLog& log) : FakeObject(log) {}

    HRESULT STDMETHODCALLTYPE get_Id(BSTR* /*id*/) override
    {
        Call(L"IPrincipal::get_Id");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Id(BSTR id) override { return Call(L"IPrincipal::put_Id", Text(id)); }

    HRESULT STDMETHODCALLTYPE get_DisplayName(BSTR* /*name*/) override
    {
        Call(L"IPrincipal::get_DisplayName");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_DisplayName(BSTR name) override
    {
        return Call(L"IPrincipal::put_DisplayName", Text(name));
    }

    HRESULT STDMETHODCALLTYPE get_UserId(BSTR* /*user*/) override
    {
        Call(L"IPrincipal::get_UserId");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_UserId(BSTR user) override
    {
        return Call(L"IPrincipal::put_UserId", Text(user));
    }

    HRESULT STDMETHODCALLTYPE get_LogonType(TASK_LOGON_TYPE* /*logon*/) override
    {
        Call(L"IPrincipal::get_LogonType");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_LogonType(TASK_LOGON_TYPE logon) override
    {
        // Enumerations are written as numbers, so an expected entry needs the value and not the
        // name: TASK_LOGON_INTERACTIVE_TOKEN gives IPrincipal::put_LogonType(3).
        return Call(L"IPrincipal::put_LogonType", std::to_wstring(static_cast<long>(logon)));
    }

    HRESULT STDMETHODCALLTYPE get_GroupId(BSTR* /*group*/) override
    {
        Call(L"IPrincipal::get_GroupId");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_GroupId(BSTR group) override
    {
        return Call(L"IPrincipal::put_GroupId", Text(group));
    }

    HRESULT STDMETHODCALLTYPE get_RunLevel(TASK_RUNLEVEL_TYPE* /*level*/) override
    {
        Call(L"IPrincipal::get_RunLevel");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_RunLevel(TASK_RUNLEVEL_TYPE level) override
    {
        // TASK_RUNLEVEL_LUA gives 0 and TASK_RUNLEVEL_HIGHEST gives 1, so a change of the
        // requested rights shows as a changed digit.
        return Call(L"IPrincipal::put_RunLevel", std::to_wstring(static_cast<long>(level)));
    }
};

// Every setter leaves one entry, in the order the code calls them, so swapping two settings
// changes the sequence even where the resulting task would be the same. Of the getters, only
// get_IdleSettings returns an object.
class FakeSettings final : public FakeObject<ITaskSettings>
{
public:
    explicit FakeSettings(TaskCallLog& log) : FakeObject(log) {}

    HRESULT STDMETHODCALLTYPE get_AllowDemandStart(VARIANT_BOOL* /*allow*/) override
    {
        Call(L"ITaskSettings::get_AllowDemandStart");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_AllowDemandStart(VARIANT_BOOL allow) override
    {
        // VARIANT_TRUE is -1, so switching this on reads put_AllowDemandStart(-1) and switching it
        // off reads (0). A plain TRUE passed by mistake would read (1), which makes the difference
        // visible. This holds for the other VARIANT_BOOL setters too.
        return Call(L"ITaskSettings::put_AllowDemandStart", std::to_wstring(static_cast<long>(allow)));
    }

    HRESULT STDMETHODCALLTYPE get_RestartInterval(BSTR* /*interval*/) override
    {
        Call(L"ITaskSettings::get_RestartInterval");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_RestartInterval(BSTR interval) override
    {
        // Durations are not parsed: PT1M is recorded as 'PT1M', and a malformed text would be
        // recorded just as readily. The fake cannot show that the real scheduler would accept it.
        return Call(L"ITaskSettings::put_RestartInterval", Text(interval));
    }

    HRESULT STDMETHODCALLTYPE get_RestartCount(INT* /*count*/) override
    {
        Call(L"ITaskSettings::get_RestartCount");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_RestartCount(INT count) override
    {
        return Call(L"ITaskSettings::put_RestartCount", std::to_wstring(static_cast<long>(count)));
    }

    HRESULT STDMETHODCALLTYPE get_MultipleInstances(TASK_INSTANCES_POLICY* /*policy*/) override
    {
        Call(L"ITaskSettings::get_MultipleInstances");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_MultipleInstances(TASK_INSTANCES_POLICY policy) override
    {
        // The policy appears as its number, so TASK_INSTANCES_IGNORE_NEW reads 2.
        return Call(L"ITaskSettings::put_MultipleInstances", std::to_wstring(static_cast<long>(policy)));
    }

    HRESULT STDMETHODCALLTYPE get_StopIfGoingOnBatteries(VARIANT_BOOL* /*stop*/) override
    {
        Call(L"ITaskSettings::get_StopIfGoingOnBatteries");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_StopIfGoingOnBatteries(VARIANT_BOOL stop) override
    {
        return Call(L"ITaskSettings::put_StopIfGoingOnBatteries", std::to_wstring(static_cast<long>(stop)));
    }

    HRESULT STDMETHODCALLTYPE get_DisallowStartIfOnBatteries(VARIANT_BOOL* /*disallow*/) override
    {
        Call(L"ITaskSettings::get_DisallowStartIfOnBatteries");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_DisallowStartIfOnBatteries(VARIANT_BOOL disallow) override
    {
        // Battery settings are negative in sense: to let a task start on batteries the code passes
        // VARIANT_FALSE, and the entry ends in (0).
        return Call(L"ITaskSettings::put_DisallowStartIfOnBatteries",
                    std::to_wstring(static_cast<long>(disallow)));
    }

    HRESULT STDMETHODCALLTYPE get_AllowHardTerminate(VARIANT_BOOL* /*allow*/) override
    {
        Call(L"ITaskSettings::get_AllowHardTerminate");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_AllowHardTerminate(VARIANT_BOOL allow) override
    {
        return Call(L"ITaskSettings::put_AllowHardTerminate", std::to_wstring(static_cast<long>(allow)));
    }

    HRESULT STDMETHODCALLTYPE get_StartWhenAvailable(VARIANT_BOOL* /*start*/) override
    {
        Call(L"ITaskSettings::get_StartWhenAvailable");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_StartWhenAvailable(VARIANT_BOOL start) override
    {
        return Call(L"ITaskSettings::put_StartWhenAvailable", std::to_wstring(static_cast<long>(start)));
    }

    HRESULT STDMETHODCALLTYPE get_XmlText(BSTR* /*xml*/) override
    {
        Call(L"ITaskSettings::get_XmlText");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_XmlText(BSTR xml) override
    {
        return Call(L"ITaskSettings::put_XmlText", Text(xml));
    }

    HRESULT STDMETHODCALLTYPE get_RunOnlyIfNetworkAvailable(VARIANT_BOOL* /*run*/) override
    {
        Call(L"ITaskSettings::get_RunOnlyIfNetworkAvailable");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_RunOnlyIfNetworkAvailable(VARIANT_BOOL run) override
    {
        return Call(L"ITaskSettings::put_RunOnlyIfNetworkAvailable", std::to_wstring(static_cast<long>(run)));
    }

    HRESULT STDMETHODCALLTYPE get_ExecutionTimeLimit(BSTR* /*limit*/) override
    {
        Call(L"ITaskSettings::get_ExecutionTimeLimit");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_ExecutionTimeLimit(BSTR limit) override
    {
        // The interface name in the entry matters here, because ITrigger has a property of the
        // same name. ITaskSettings::put_ExecutionTimeLimit and ITrigger::put_ExecutionTimeLimit
        // are two different steps.
        return Call(L"ITaskSettings::put_ExecutionTimeLimit", Text(limit));
    }

    HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* /*enabled*/) override
    {
        Call(L"ITaskSettings::get_Enabled");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL enabled) override
    {
        return Call(L"ITaskSettings::put_Enabled", std::to_wstring(static_cast<long>(enabled)));
    }

    HRESULT STDMETHODCALLTYPE get_DeleteExpiredTaskAfter(BSTR* /*delay*/) override
    {
        Call(L"ITaskSettings::get_DeleteExpiredTaskAfter");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_DeleteExpiredTaskAfter(BSTR delay) override
    {
        return Call(L"ITaskSettings::put_DeleteExpiredTaskAfter", Text(delay));
    }

    HRESULT STDMETHODCALLTYPE get_Priority(INT* /*priority*/) override
    {
        Call(L"ITaskSettings::get_Priority");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Priority(INT priority) override
    {
        return Call(L"ITaskSettings::put_Priority", std::to_wstring(static_cast<long>(priority)));
    }

    HRESULT STDMETHODCALLTYPE get_Compatibility(TASK_COMPATIBILITY* /*level*/) override
    {
        Call(L"ITaskSettings::get_Compatibility");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Compatibility(TASK_COMPATIBILITY level) override
    {
        return Call(L"ITaskSettings::put_Compatibility", std::to_wstring(static_cast<long>(level)));
    }

    HRESULT STDMETHODCALLTYPE get_Hidden(VARIANT_BOOL* /*hidden*/) override
    {
        Call(L"ITaskSettings::get_Hidden");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Hidden(VARIANT_BOOL hidden) override
    {
        return Call(L"ITaskSettings::put_Hidden", std::to_wstring(static_cast<long>(hidden)));
    }

    HRESULT STDMETHODCALLTYPE get_IdleSettings(IIdleSettings** settings) override
    {
        // The idle settings are a separate object, so reaching them costs a step of its own before
        // any of their properties can be set, and that step can fail separately.
        return Hand<FakeIdleSettings>(Call(L"ITaskSettings::get_IdleSettings"), settings);
    }

    HRESULT STDMETHODCALLTYPE put_IdleSettings(IIdleSettings* settings) override
    {
        return Call(L"ITaskSettings::put_IdleSettings", Object(settings));
    }

    HRESULT STDMETHODCALLTYPE get_RunOnlyIfIdle(VARIANT_BOOL* /*run*/) override
    {
        Call(L"ITaskSettings::get_RunOnlyIfIdle");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_RunOnlyIfIdle(VARIANT_BOOL run) override
    {
        return Call(L"ITaskSettings::put_RunOnlyIfIdle", std::to_wstring(static_cast<long>(run)));
    }

    HRESULT STDMETHODCALLTYPE get_WakeToRun(VARIANT_BOOL* /*wake*/) override
    {
        Call(L"ITaskSettings::get_WakeToRun");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_WakeToRun(VARIANT_BOOL wake) override
    {
        return Call(L"ITaskSettings::put_WakeToRun", std::to_wstring(static_cast<long>(wake)));
    }

    HRESULT STDMETHODCALLTYPE get_NetworkSettings(INetworkSettings** /*settings*/) override
    {
        // Unlike the idle settings, the network settings have no fake. Code that begins to use
        // them would get E_NOTIMPL and an out pointer that was not written.
        Call(L"ITaskSettings::get_NetworkSettings");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_NetworkSettings(INetworkSettings* settings) override
    {
        return Call(L"ITaskSettings::put_NetworkSettings", Object(settings));
    }
};

// Reached only through ITaskSettings::get_IdleSettings. Its entries carry the IIdleSettings prefix
// and mix with those of the parent in call order.
class FakeIdleSettings final : public FakeObject<IIdleSettings>
{
public:
    explicit FakeIdleSettings(TaskCallLog& log) : FakeObject(log) {}

    HRESULT STDMETHODCALLTYPE get_IdleDuration(BSTR* /*delay*/) override
    {
        Call(L"IIdleSettings::get_IdleDuration");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_IdleDuration(BSTR delay) override
    {
        return Call(L"IIdleSettings::put_IdleDuration", Text(delay));
    }

    HRESULT STDMETHODCALLTYPE get_WaitTimeout(BSTR* /*timeout*/) override
    {
        Call(L"IIdleSettings::get_WaitTimeout");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_WaitTimeout(BSTR timeout) override
    {
        return Call(L"IIdleSettings::put_WaitTimeout", Text(timeout));
    }

    HRESULT STDMETHODCALLTYPE get_StopOnIdleEnd(VARIANT_BOOL* /*stop*/) override
    {
        Call(L"IIdleSettings::get_StopOnIdleEnd");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_StopOnIdleEnd(VARIANT_BOOL stop) override
    {
        // Again -1 stands for true: keeping a task running when the idle state ends means passing
        // VARIANT_FALSE, recorded as (0).
        return Call(L"IIdleSettings::put_StopOnIdleEnd", std::to_wstring(static_cast<long>(stop)));
    }

    HRESULT STDMETHODCALLTYPE get_RestartOnIdle(VARIANT_BOOL* /*restart*/) override
    {
        Call(L"IIdleSettings::get_RestartOnIdle");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_RestartOnIdle(VARIANT_BOOL restart) override
    {
        return Call(L"IIdleSettings::put_RestartOnIdle", std::to_wstring(static_cast<long>(restart)));
    }
};

// The collection holds nothing. Create makes an action but does not add it anywhere, so get_Count
// and get_Item have no answer to give, and Clear and Remove are mere entries.
class FakeActions final : public FakeObject<IActionCollection>
{
public:
    explicit FakeActions(TaskCallLog& log) : FakeObject(log) {}

    HRESULT STDMETHODCALLTYPE get_Count(LONG* /*count*/) override
    {
        Call(L"IActionCollection::get_Count");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_Item(LONG index, IAction** /*action*/) override
    {
        Call(L"IActionCollection::get_Item", std::to_wstring(static_cast<long>(index)));
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** /*penum*/) override
    {
        Call(L"IActionCollection::get__NewEnum");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_XmlText(BSTR* /*xml*/) override
    {
        Call(L"IActionCollection::get_XmlText");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_XmlText(BSTR xml) override
    {
        return Call(L"IActionCollection::put_XmlText", Text(xml));
    }

    HRESULT STDMETHODCALLTYPE Create(TASK_ACTION_TYPE Type, IAction** action) override
    {
        // The requested type is recorded but does not choose the class: any type gets a
        // FakeExecAction. TASK_ACTION_EXEC is 0, so the usual entry is
        // IActionCollection::Create(0), and a wrong type can be seen only in that number.
        return Hand<FakeExecAction>(
            Call(L"IActionCollection::Create", std::to_wstring(static_cast<long>(Type))), action);
    }

    HRESULT STDMETHODCALLTYPE Remove(VARIANT index) override
    {
        // An index passed as VT_I4 reads vt3 whatever its value, so the log cannot tell which
        // action was to be removed. An index passed as a string is shown in full.
        return Call(L"IActionCollection::Remove", Text(index));
    }

    HRESULT STDMETHODCALLTYPE Clear() override { return Call(L"IActionCollection::Clear"); }

    HRESULT STDMETHODCALLTYPE get_Context(BSTR* /*ctx*/) override
    {
        Call(L"IActionCollection::get_Context");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Context(BSTR ctx) override
    {
        return Call(L"IActionCollection::put_Context", Text(ctx));
    }
};

// Create returns this object as IAction, while path and arguments belong to IExecAction. The
// caller has to query for the derived interface in between, and that query is part of the recorded
// sequence.
class FakeExecAction final : public FakeObject<Tessel::Chain<IExecAction, IAction>>
{
public:
    explicit FakeExecAction(TaskCallLog& log) : FakeObject(log) {}

    // The code asks for the derived interface: a recorded step that can fail.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        // Only the query for IExecAction is a step. Queries for other interfaces go to the base
        // unrecorded, so they do not disturb the sequence. Each repeated query adds another
        // IAction::QueryInterface(IExecAction) entry.
        if (iid == __uuidof(IExecAction))
        {
            const HRESULT step = Call(L"IAction::QueryInterface", std::wstring(L"IExecAction"));
            if (FAILED(step))
            {
                *object = nullptr;
                // A refused query must leave null behind and must not reach the base, which would
                // hand out a reference that a caller seeing a failure never releases.
                return step;
            }
        }
        // The base does the real lookup and counts the new reference. A passed step alone
        // therefore does not guarantee success, since the base still decides whether it knows the
        // interface.
        return FakeObject::QueryInterface(iid, object);
    }

    HRESULT STDMETHODCALLTYPE get_Id(BSTR* /*id*/) override
    {
        // Entries name the interface that declares the method: the inherited ones read IAction and
        // the ones added by IExecAction read IExecAction, though one object serves both.
        Call(L"IAction::get_Id");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Id(BSTR id) override { return Call(L"IAction::put_Id", Text(id)); }

    HRESULT STDMETHODCALLTYPE get_Type(TASK_ACTION_TYPE* /*type*/) override
    {
        Call(L"IAction::get_Type");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_Path(BSTR* /*path*/) override
    {
        Call(L"IExecAction::get_Path");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Path(BSTR path) override
    {
        return Call(L"IExecAction::put_Path", Text(path));
    }

    HRESULT STDMETHODCALLTYPE get_Arguments(BSTR* /*argument*/) override
    {
        Call(L"IExecAction::get_Arguments");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Arguments(BSTR argument) override
    {
        // Arguments are kept apart from the path, each with its own entry. Quotes inside the text
        // are not escaped, so an argument containing a single quote appears as it is between the
        // outer ones.
        return Call(L"IExecAction::put_Arguments", Text(argument));
    }

    HRESULT STDMETHODCALLTYPE get_WorkingDirectory(BSTR* /*directory*/) override
    {
        Call(L"IExecAction::get_WorkingDirectory");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_WorkingDirectory(BSTR directory) override
    {
        return Call(L"IExecAction::put_WorkingDirectory", Text(directory));
    }
};

// Built like the action collection: Create makes a trigger that the collection does not remember,
// so no later call can find it here.
class FakeTriggers final : public FakeObject<ITriggerCollection>
{
public:
    explicit FakeTriggers(TaskCallLog& log) : FakeObject(log) {}

    HRESULT STDMETHODCALLTYPE get_Count(LONG* /*count*/) override
    {
        Call(L"ITriggerCollection::get_Count");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_Item(LONG index, ITrigger** /*trigger*/) override
    {
        Call(L"ITriggerCollection::get_Item", std::to_wstring(static_cast<long>(index)));
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** /*penum*/) override
    {
        Call(L"ITriggerCollection::get__NewEnum");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE Create(TASK_TRIGGER_TYPE2 type, ITrigger** trigger) override
    {
        // The type is only recorded, and the result is a logon trigger in every case.
        // TASK_TRIGGER_LOGON is 9, so the expected entry is ITriggerCollection::Create(9).
        return Hand<FakeLogonTrigger>(
            Call(L"ITriggerCollection::Create", std::to_wstring(static_cast<long>(type))), trigger);
    }

    HRESULT STDMETHODCALLTYPE Remove(VARIANT index) override
    {
        return Call(L"ITriggerCollection::Remove", Text(index));
    }

    HRESULT STDMETHODCALLTYPE Clear() override { return Call(L"ITriggerCollection::Clear"); }
};

// The counterpart of FakeExecAction for triggers: handed out as ITrigger, then queried for
// ILogonTrigger to reach the delay and the user.
class FakeLogonTrigger final : public FakeObject<Tessel::Chain<ILogonTrigger, ITrigger>>
{
public:
    explicit FakeLogonTrigger(TaskCallLog& log) : FakeObject(log) {}

    // The code asks for the derived interface: a recorded step that can fail.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override
    {
        if (iid == __uuidof(ILogonTrigger))
        {
            // Recording before the base is asked lets a test fail the conversion on its own, after
            // Create has succeeded. The caller then holds the ITrigger reference and must still
            // release it, which the live object count can confirm.
            const HRESULT step = Call(L"ITrigger::QueryInterface", std::wstring(L"ILogonTrigger"));
            if (FAILED(step))
            {
                *object = nullptr;
                return step;
            }
        }
        return FakeObject::QueryInterface(iid, object);
    }

    HRESULT STDMETHODCALLTYPE get_Type(TASK_TRIGGER_TYPE2* /*type*/) override
    {
        Call(L"ITrigger::get_Type");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_Id(BSTR* /*id*/) override
    {
        Call(L"ITrigger::get_Id");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Id(BSTR id) override { return Call(L"ITrigger::put_Id", Text(id)); }

    HRESULT STDMETHODCALLTYPE get_Repetition(IRepetitionPattern** /*repeat*/) override
    {
        Call(L"ITrigger::get_Repetition");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Repetition(IRepetitionPattern* repeat) override
    {
        return Call(L"ITrigger::put_Repetition", Object(repeat));
    }

    HRESULT STDMETHODCALLTYPE get_ExecutionTimeLimit(BSTR* /*limit*/) override
    {
        Call(L"ITrigger::get_ExecutionTimeLimit");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_ExecutionTimeLimit(BSTR limit) override
    {
        return Call(L"ITrigger::put_ExecutionTimeLimit", Text(limit));
    }

    HRESULT STDMETHODCALLTYPE get_StartBoundary(BSTR* /*start*/) override
    {
        Call(L"ITrigger::get_StartBoundary");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_StartBoundary(BSTR start) override
    {
        // Boundaries are plain text to the fake, with no check that the start lies before the end.
        return Call(L"ITrigger::put_StartBoundary", Text(start));
    }

    HRESULT STDMETHODCALLTYPE get_EndBoundary(BSTR* /*end*/) override
    {
        Call(L"ITrigger::get_EndBoundary");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_EndBoundary(BSTR end) override
    {
        return Call(L"ITrigger::put_EndBoundary", Text(end));
    }

    HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* /*enabled*/) override
    {
        Call(L"ITrigger::get_Enabled");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL enabled) override
    {
        return Call(L"ITrigger::put_Enabled", std::to_wstring(static_cast<long>(enabled)));
    }

    HRESULT STDMETHODCALLTYPE get_Delay(BSTR* /*delay*/) override
    {
        Call(L"ILogonTrigger::get_Delay");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Delay(BSTR delay) override
    {
        // Delay and user are declared by ILogonTrigger, so these entries carry its prefix, while
        // put_Id or put_Enabled on the same object read ITrigger.
        return Call(L"ILogonTrigger::put_Delay", Text(delay));
    }

    HRESULT STDMETHODCALLTYPE get_UserId(BSTR* /*user*/) override
    {
        Call(L"ILogonTrigger::get_UserId");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_UserId(BSTR user) override
    {
        // A user id is also set on the principal. The prefix separates the two:
        // ILogonTrigger::put_UserId says whose logon fires the trigger, IPrincipal::put_UserId
        // under whose account the task runs.
        return Call(L"ILogonTrigger::put_UserId", Text(user));
    }
};

// End of the chain, made by RegisterTaskDefinition. It hands out no further objects and remembers
// neither the path nor the definition it was registered with, so the getters cannot answer.
class FakeRegisteredTask final : public FakeObject<IRegisteredTask>
{
public:
    explicit FakeRegisteredTask(TaskCallLog& log) : FakeObject(log) {}

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* /*name*/) override
    {
        Call(L"IRegisteredTask::get_Name");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_Path(BSTR* /*path*/) override
    {
        Call(L"IRegisteredTask::get_Path");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_State(TASK_STATE* /*state*/) override
    {
        Call(L"IRegisteredTask::get_State");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* /*enabled*/) override
    {
        Call(L"IRegisteredTask::get_Enabled");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL enabled) override
    {
        return Call(L"IRegisteredTask::put_Enabled", std::to_wstring(static_cast<long>(enabled)));
    }

    HRESULT STDMETHODCALLTYPE Run(VARIANT params, IRunningTask** /*task*/) override
    {
        // Nothing is started. Code that runs the task right after registering it would leave this
        // entry and receive E_NOTIMPL.
        Call(L"IRegisteredTask::Run", Text(params));
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE RunEx(VARIANT params, LONG flags, LONG sessionID, BSTR user,
                                    IRunningTask** /*task*/) override
    {
        // The values follow the parameter order, so empty parameters, flags 0, session 1 and a
        // null user read IRegisteredTask::RunEx(empty, 0, 1, null).
        Call(L"IRegisteredTask::RunEx", Text(params) + L", " + std::to_wstring(static_cast<long>(flags)) +
                                            L", " + std::to_wstring(static_cast<long>(sessionID)) + L", " +
                                            Text(user));
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetInstances(LONG flags, IRunningTaskCollection** /*tasks*/) override
    {
        Call(L"IRegisteredTask::GetInstances", std::to_wstring(static_cast<long>(flags)));
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_LastRunTime(DATE* /*date*/) override
    {
        Call(L"IRegisteredTask::get_LastRunTime");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_LastTaskResult(LONG* /*result*/) override
    {
        Call(L"IRegisteredTask::get_LastTaskResult");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_NumberOfMissedRuns(LONG* /*runs*/) override
    {
        Call(L"IRegisteredTask::get_NumberOfMissedRuns");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_NextRunTime(DATE* /*date*/) override
    {
        Call(L"IRegisteredTask::get_NextRunTime");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_Definition(ITaskDefinition** /*task*/) override
    {
        Call(L"IRegisteredTask::get_Definition");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_Xml(BSTR* /*xml*/) override
    {
        Call(L"IRegisteredTask::get_Xml");
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetSecurityDescriptor(LONG info, BSTR* /*sddl*/) override
    {
        Call(L"IRegisteredTask::GetSecurityDescriptor", std::to_wstring(static_cast<long>(info)));
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE SetSecurityDescriptor(BSTR sddl, LONG flags) override
    {
        return Call(L"IRegisteredTask::SetSecurityDescriptor",
                    Text(sddl) + L", " + std::to_wstring(static_cast<long>(flags)));
    }

    HRESULT STDMETHODCALLTYPE Stop(LONG flags) override
    {
        // Success means only that the log let the step pass. There is no running instance behind
        // it.
        return Call(L"IRegisteredTask::Stop", std::to_wstring(static_cast<long>(flags)));
    }

    HRESULT STDMETHODCALLTYPE GetRunTimes(const LPSYSTEMTIME /*start*/, const LPSYSTEMTIME /*end*/,
                                          DWORD* /*count*/, LPSYSTEMTIME* /*time*/) override
    {
        // The two times are written as question marks without looking at the pointers, so the
        // entry always reads GetRunTimes(?, ?) and null pointers do no harm.
        Call(L"IRegisteredTask::GetRunTimes", std::wstring(L"?") + L", " + std::wstring(L"?"));
        return E_NOTIMPL;
    }
};

} // namespace

// Useful once the code under test has let go of everything: zero then means that each reference
// handed out was released. The count covers the whole process, so fakes still held elsewhere, for
// instance by another scheduler, are included.
long FakeTaskObjectsAlive()
{
    return g_alive.load();
}

// Only the step is recorded. COM security is set once for a process, so a real call here would
// affect whatever runs later in the same one.
HRESULT FakeTaskScheduler::InitializeSecurity()
{
    return m_log.Step(L"InitializeSecurity");
}

// Entry point of the chain. It repeats the logic of Hand because this class is not one of the
// fakes, with one difference: the null check comes before the step, so a call with a null pointer
// leaves no entry.
HRESULT FakeTaskScheduler::CreateService(ITaskService** service)
{
    if (service == nullptr)
    {
        return E_POINTER;
    }
    *service = nullptr;
    // The pointer is already cleared, so a failure set for this step returns its code with null,
    // and no fake has been made that would need releasing.
    const HRESULT step = m_log.Step(L"CreateService");
    if (FAILED(step))
    {
        return step;
    }
    Microsoft::WRL::ComPtr<FakeService> made = Tessel::MakeComObject<FakeService>(m_log);
    // Running out of memory is reported after the step was recorded, so the log then shows
    // CreateService although no object came back.
    if (!made)
    {
        return E_OUTOFMEMORY;
    }
    *service = made.Detach();
    return S_OK;
}
