// Fixtures of the messaging tests.
#include "MessagingTestSupport.h"

#include <fstream>
#include <sstream>

namespace ovtest
{

namespace
{
// The two classes served by XjpStandin.dll. SetUp() and Unregister() both walk this list, so a
// class added here is registered and removed without further changes.
const wchar_t* const kClassKeys[] = {L"Software\\Classes\\CLSID\\{B62A9F7D-4F97-4740-9EEE-3554F2AD2E4B}",
                                     L"Software\\Classes\\CLSID\\{58BF5FF7-38FF-46DB-B7F3-DDDEE3F087CC}"};
}

// Asks for the length first and converts on the second call. The byte count is passed explicitly,
// so the result has no terminator counted in, and empty input gives 0 and skips the second call.
std::wstring Widen(const std::string& utf8)
{
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(n), L'\0');
    if (n > 0)
    {
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &text[0], n);
    }
    return text;
}

void XjpTest::SetUp()
{
    ScratchTest::SetUp();
    // On the heap so that TearDown() can end the apartment at a chosen point instead of when the
    // fixture is destroyed.
    m_com = new ComApartment();
    ScratchKey(HKEY_CURRENT_USER);
    ::SetEnvironmentVariableW(L"XJP_STANDIN_KEY", ScratchKeyPath().c_str());
    m_log = TempDir() + L"\\xjp-calls.txt";
    ::SetEnvironmentVariableW(L"XJP_STANDIN_LOG", m_log.c_str());
    const std::wstring dll = BuildDir() + L"\\standins\\xjpservice\\XjpStandin.dll";
    for (const wchar_t* classKey : kClassKeys)
    {
        const std::wstring key = std::wstring(classKey) + L"\\InprocServer32";
        // The registry wants the size in bytes with the terminating null included, hence the + 1
        // before the multiplication.
        ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, dll.c_str(),
                                    static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        // 10 is the size in bytes of "Both" with its terminator: five characters of two bytes.
        ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ThreadingModel", REG_SZ, L"Both", 10),
                  ERROR_SUCCESS);
    }
    // Clears what an interrupted earlier run may have left, so that each test starts without
    // stored settings.
    RemovePmqKey();
}

// Also runs after a SetUp() that failed halfway. Deleting a null m_com does nothing, and the
// registry removals ignore keys that are not there.
void XjpTest::TearDown()
{
    delete m_com;
    m_com = nullptr;
    Unregister();
    RemovePmqKey();
    ::SetEnvironmentVariableW(L"XJP_STANDIN_KEY", nullptr);
    ::SetEnvironmentVariableW(L"XJP_STANDIN_LOG", nullptr);
    ScratchTest::TearDown();
}

// The results are ignored on purpose: a key may be absent because registration stopped early or a
// test has already called this.
void XjpTest::Unregister()
{
    for (const wchar_t* classKey : kClassKeys)
    {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, classKey);
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, classKey);
    }
}

// SetResult(L"GetPolicy", E_FAIL) stores the DWORD 0x80004005 under the name GetPolicyResult. The
// value stays until it is overwritten, so a test that goes on after a forced failure has to set
// S_OK again.
void XjpTest::SetResult(const wchar_t* method, HRESULT hr)
{
    SetDword((std::wstring(method) + L"Result").c_str(), static_cast<DWORD>(hr));
}

void XjpTest::SetDword(const wchar_t* name, DWORD value)
{
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), name, REG_DWORD, &value,
                                sizeof(value)),
              ERROR_SUCCESS);
}

// With a sub-key the value goes one level below the scratch key; RegSetKeyValueW creates that
// level when it is missing.
void XjpTest::SetText(const wchar_t* name, const std::wstring& text, const wchar_t* subKey)
{
    const std::wstring key = subKey ? ScratchKeyPath() + L"\\" + subKey : ScratchKeyPath();
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, text.c_str(),
                                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

// The list alternates name and value, flattened into one multi-string. Each text ends with a null
// and one more null closes the list: {"a","1"} becomes five characters, 10 bytes. An empty text
// would look like the end of the list to a reader that stops at the first empty string.
void XjpTest::SetTokens(const std::vector<std::wstring>& namesAndValues)
{
    std::wstring multi;
    for (const auto& text : namesAndValues)
    {
        multi += text;
        multi += L'\0';
    }
    multi += L'\0';
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), L"Tokens", REG_MULTI_SZ,
                                multi.data(), static_cast<DWORD>(multi.size() * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

// Reads the whole log again on each call, so the result covers the test so far and not just what
// is new. A log that does not exist yet gives an empty list. A line that does not parse fails the
// test but keeps its place, so positions still match the lines.
std::vector<Kestro::JSONFormatter> XjpTest::Calls()
{
    std::vector<Kestro::JSONFormatter> out;
    std::ifstream in(Narrow(m_log).c_str());
    std::string line;
    while (std::getline(in, line))
    {
        Kestro::JSONFormatter f;
        EXPECT_TRUE(f.parse(Widen(line))) << line;
        out.push_back(f);
    }
    return out;
}

// A logged line without a method name compares as "<missing>" and therefore drops out.
std::vector<Kestro::JSONFormatter> XjpTest::CallsOf(const wchar_t* method)
{
    std::vector<Kestro::JSONFormatter> out;
    for (auto& call : Calls())
    {
        if (GetString(call, L"method") == method)
        {
            out.push_back(call);
        }
    }
    return out;
}

// The preset text lets a check tell an absent member from one that is present but empty.
std::wstring GetString(const Kestro::JSONFormatter& f, const wchar_t* name)
{
    std::wstring value = L"<missing>";
    f.getString(name, value);
    return value;
}

std::vector<std::wstring> GetArgs(const Kestro::JSONFormatter& f)
{
    std::vector<std::wstring> args;
    f.getStringArray(L"args", args);
    return args;
}

// Binary mode keeps line ends as they were written. A file that cannot be opened reads as empty
// text, which the callers see as no lines.
std::string ReadAll(const std::wstring& path)
{
    std::ifstream in(Narrow(path).c_str(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void ServiceTest::SetUp()
{
    XjpTest::SetUp();
    if (HasFatalFailure())
    {
        return;
    }
    wchar_t dir[MAX_PATH] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"MSGSVC_DIR", dir, MAX_PATH);
    // 0 means the variable is unset or empty. A result of MAX_PATH or more means that the value
    // did not fit and the buffer is not usable. Both end as an empty folder, and the test is
    // skipped.
    m_dir = (n == 0 || n >= MAX_PATH) ? std::wstring() : std::wstring(dir, n);
    if (m_dir.empty())
    {
        GTEST_SKIP() << "MSGSVC_DIR is not set: run through ctest (fixture messageservice)";
    }
    Kestro::JSONFormatter info;
    ASSERT_TRUE(info.parse(Widen(ReadAll(m_dir + L"\\server.json"))));
    // The JSON reader delivers 32-bit numbers; the ports are narrowed to 16 bits once they have
    // all been read.
    uint32_t port = 0, plain = 0;
    ASSERT_TRUE(info.getUInt(L"port", port));
    ASSERT_TRUE(info.getUInt(L"plain_port", plain));
    uint32_t other = 0, named = 0;
    ASSERT_TRUE(info.getUInt(L"other_port", other));
    ASSERT_TRUE(info.getUInt(L"name_port", named));
    m_port = static_cast<uint16_t>(port);
    m_plainPort = static_cast<uint16_t>(plain);
    m_otherPort = static_cast<uint16_t>(other);
    m_namePort = static_cast<uint16_t>(named);
    uint32_t slow = 0;
    ASSERT_TRUE(info.getUInt(L"slow_tls_port", slow));
    m_slowTlsPort = static_cast<uint16_t>(slow);
}

// Prepares the test's folder and returns the path prefix for requests. The old request log is
// deleted first, so Received() shows what arrived after this call; scripting the same segment
// again in mid-test discards the earlier requests too.
std::wstring ServiceTest::Script(const std::wstring& segment, const std::string& json)
{
    const std::wstring folder = m_dir + L"\\" + segment;
    ::CreateDirectoryW(folder.c_str(), nullptr);
    ::DeleteFileW((folder + L"\\requests.jsonl").c_str());
    // The stream closes when the function returns, so the complete script is on disk before the
    // caller sends its first request.
    std::ofstream out(Narrow(folder + L"\\script.json").c_str(), std::ios::binary | std::ios::trunc);
    out << json;
    return L"/" + segment;
}

// No request log means that no request came in, and the list is empty.
std::vector<Kestro::JSONFormatter> ServiceTest::Received(const std::wstring& segment)
{
    std::vector<Kestro::JSONFormatter> out;
    std::istringstream lines(ReadAll(m_dir + L"\\" + segment + L"\\requests.jsonl"));
    std::string line;
    while (std::getline(lines, line))
    {
        Kestro::JSONFormatter f;
        EXPECT_TRUE(f.parse(Widen(line)));
        out.push_back(f);
    }
    return out;
}

// Searches the serialised request instead of walking its tree. Headers appear there as pairs, so
// for Accept it looks for ["Accept"," and takes the text up to the next quote. The name must match
// in case, and the first match wins.
std::wstring ServiceTest::Header(const Kestro::JSONFormatter& request, const std::wstring& name)
{
    std::wstring all = request.toString();
    const std::wstring needle = L"[\"" + name + L"\",\"";
    const size_t at = all.find(needle);
    if (at == std::wstring::npos)
    {
        return L"<missing>";
    }
    const size_t start = at + needle.size();
    return all.substr(start, all.find(L'"', start) - start);
}

void ServiceTest::ServeFrom(const std::wstring& segment, const wchar_t* scheme, uint16_t port)
{
    const std::wstring url = std::wstring(scheme) + L"://localhost:" + std::to_wstring(port ? port : m_port) +
                             L"/" + segment + L"/";
    SetText(L"AppInfo", L"[{\"deviceid\":\"dev-1\",\"urls\":[{\"service_name\":\"XJP_NextGen_Messaging_V3\","
                        L"\"primary_url\":\"" +
                            url + L"\"}]}]");
}

namespace
{
const wchar_t kAnalyticsKey[] = L"Software\\Classes\\CLSID\\{E782BE15-9936-4A7F-8DF9-9AB95D229DF1}";

std::vector<Kestro::JSONFormatter> ParseLines(const std::wstring& path)
{
    std::vector<Kestro::JSONFormatter> out;
    std::istringstream lines(ReadAll(path));
    std::string line;
    while (std::getline(lines, line))
    {
        Kestro::JSONFormatter f;
        EXPECT_TRUE(f.parse(Widen(line))) << line;
        out.push_back(f);
    }
    return out;
}
} // namespace

// Uses EXPECT throughout because the ASSERT macros return from the function, which a constructor
// does not allow. Deleting the log first keeps records of an earlier recorder with the same path
// out of Records().
AnalyticsRecorder::AnalyticsRecorder(const std::wstring& log) : m_log(log)
{
    ::DeleteFileW(m_log.c_str());
    ::SetEnvironmentVariableW(L"ANALYTICS_STANDIN_LOG", m_log.c_str());
    const std::wstring dll = BuildDir() + L"\\standins\\analytics\\AnalyticsStandin.dll";
    const std::wstring key = std::wstring(kAnalyticsKey) + L"\\InprocServer32";
    EXPECT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, dll.c_str(),
                                static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    EXPECT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ThreadingModel", REG_SZ, L"Both", 10),
              ERROR_SUCCESS);
}

// Removes the registration and the variable but leaves the log file where it is.
AnalyticsRecorder::~AnalyticsRecorder()
{
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kAnalyticsKey);
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kAnalyticsKey);
    ::SetEnvironmentVariableW(L"ANALYTICS_STANDIN_LOG", nullptr);
}

std::vector<Kestro::JSONFormatter> AnalyticsRecorder::Records() const
{
    return ParseLines(m_log);
}

// Records() parses the file afresh for each call, so moving entries out of its result affects no
// one else.
std::vector<Kestro::JSONFormatter> AnalyticsRecorder::RecordsOf(const wchar_t* uniqueIdentifier) const
{
    std::vector<Kestro::JSONFormatter> out;
    for (auto& record : Records())
    {
        if (GetString(record, L"UniqueIdentifier") == uniqueIdentifier)
        {
            out.push_back(std::move(record));
        }
    }
    return out;
}

// Results are ignored, since the key is often absent, notably before a test that has stored
// nothing.
void RemovePmqKey()
{
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Orvane\\PMQ");
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Orvane\\PMQ");
}

} // namespace ovtest
