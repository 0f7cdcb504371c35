// Fixtures of the messaging tests.
#include "MessagingTestSupport.h"

#include <fstream>

namespace ovtest
{

namespace
{
const wchar_t* const kClassKeys[] = {L"Software\\Classes\\CLSID\\{B62A9F7D-4F97-4740-9EEE-3554F2AD2E4B}",
                                     L"Software\\Classes\\CLSID\\{58BF5FF7-38FF-46DB-B7F3-DDDEE3F087CC}"};
}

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
    m_com = new ComApartment();
    ScratchKey(HKEY_CURRENT_USER);
    ::SetEnvironmentVariableW(L"XJP_STANDIN_KEY", ScratchKeyPath().c_str());
    m_log = TempDir() + L"\\xjp-calls.txt";
    ::SetEnvironmentVariableW(L"XJP_STANDIN_LOG", m_log.c_str());
    const std::wstring dll = BuildDir() + L"\\standins\\xjpservice\\XjpStandin.dll";
    for (const wchar_t* classKey : kClassKeys)
    {
        const std::wstring key = std::wstring(classKey) + L"\\InprocServer32";
        ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, dll.c_str(),
                                    static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ThreadingModel", REG_SZ, L"Both", 10),
                  ERROR_SUCCESS);
    }
    RemovePmqKey();
}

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

void XjpTest::Unregister()
{
    for (const wchar_t* classKey : kClassKeys)
    {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, classKey);
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, classKey);
    }
}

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

void XjpTest::SetText(const wchar_t* name, const std::wstring& text, const wchar_t* subKey)
{
    const std::wstring key = subKey ? ScratchKeyPath() + L"\\" + subKey : ScratchKeyPath();
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, text.c_str(),
                                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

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

void RemovePmqKey()
{
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Orvane\\PMQ");
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Orvane\\PMQ");
}

} // namespace ovtest
