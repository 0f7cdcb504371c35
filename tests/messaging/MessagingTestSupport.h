// Fixtures of the messaging tests: the stand-in common service registered and scripted per test, and
// the lines it logged.
#pragma once

#include "TestSupport.h"
#include "message/JSONFormatter.h"

#include <windows.h>
#include <objbase.h>

#include <string>
#include <vector>

namespace ovtest
{

// The current thread in the multi-threaded apartment for the life of the object.
class ComApartment
{
public:
    ComApartment() { m_hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~ComApartment()
    {
        if (SUCCEEDED(m_hr))
        {
            ::CoUninitialize();
        }
    }

private:
    HRESULT m_hr;
};

// Registers XjpStandin.dll for the client and cache classes, points its script at the test's scratch
// key under HKCU and its log at a file in the test's folder; removes the registration at the end.
class XjpTest : public ScratchTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    void SetResult(const wchar_t* method, HRESULT hr);
    void SetText(const wchar_t* name, const std::wstring& text, const wchar_t* subKey = nullptr);
    void SetDword(const wchar_t* name, DWORD value);
    void SetTokens(const std::vector<std::wstring>& namesAndValues);
    // Every call the stand-in logged, in order.
    std::vector<Kestro::JSONFormatter> Calls();
    std::vector<Kestro::JSONFormatter> CallsOf(const wchar_t* method);
    static void Unregister();

    ComApartment* m_com = nullptr;
    std::wstring m_log;
};

std::wstring GetString(const Kestro::JSONFormatter& f, const wchar_t* name);
std::vector<std::wstring> GetArgs(const Kestro::JSONFormatter& f);
std::wstring Widen(const std::string& utf8);

// The stand-in message service (fixture messageservice) beside the stand-in common service: each test owns
// a first path segment, scripts the answer there and reads back the requests as the server received them.
class ServiceTest : public XjpTest
{
protected:
    void SetUp() override;

    // The test's own first path segment ("/segment"), with its script.
    std::wstring Script(const std::wstring& segment, const std::string& json);
    std::vector<Kestro::JSONFormatter> Received(const std::wstring& segment);
    // The value of the first header of that name in a received request.
    static std::wstring Header(const Kestro::JSONFormatter& request, const std::wstring& name);
    // The common service's application information naming this service under `segment`.
    void ServeFrom(const std::wstring& segment, const wchar_t* scheme = L"https", uint16_t port = 0);

    std::wstring m_dir;
    uint16_t m_port = 0;
    uint16_t m_plainPort = 0;
    uint16_t m_otherPort = 0;   // another origin, with the same trusted certificate
    uint16_t m_namePort = 0;    // a certificate for "other.localhost"
    uint16_t m_slowTlsPort = 0; // sends its side of each TLS handshake one byte every 0.25 s
};

std::string ReadAll(const std::wstring& path);

// The stand-in analytics server registered for the life of the object, recording into `log`.
class AnalyticsRecorder
{
public:
    explicit AnalyticsRecorder(const std::wstring& log);
    ~AnalyticsRecorder();
    // Every record received, parsed, in order.
    std::vector<Kestro::JSONFormatter> Records() const;
    std::vector<Kestro::JSONFormatter> RecordsOf(const wchar_t* uniqueIdentifier) const;

private:
    std::wstring m_log;
};

// Removes HKLM\Software\Orvane\PMQ (the messaging client's fixed places) before and after a test.
void RemovePmqKey();

} // namespace ovtest
