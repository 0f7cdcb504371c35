// What the cloud call tests share: the stand-in SOAP service (its ports, scripts and recorded requests),
// doubles of the call's sources, and small text helpers.
#pragma once

#include "cloudsoap/Skycall.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace skytest
{

constexpr wchar_t kAppKey[] = L"0123456789ABCDEF-skycall-test-key-01";
constexpr wchar_t kCredential[] = L"second-credential-\u00e9t\u00e9";

std::string Utf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);
std::string FromHex(const std::string& hex);

// One request as the service recorded it, with its verdict.
struct RecordedRequest
{
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // bytes as received
    bool envelope = false;
    bool soapAction = false;
    bool contentType = false;
    bool contentLength = false;
    bool token = false;
    std::map<std::string, std::string> fields; // the header's fields, UTF-8
    std::string errors;
};

class SoapService
{
public:
    // Reads the folder and ports the fixture wrote; `Available()` false when it is not running.
    SoapService();
    bool Available() const { return m_port != 0; }
    int Port() const { return m_port; }
    int PlainPort() const { return m_plainPort; }
    int ClosedPort() const { return m_closedPort; }
    // Another origin with the same trusted certificate; a certificate for "other.localhost".
    int OtherPort() const { return m_otherPort; }
    int NamePort() const { return m_namePort; }
    // Sends its side of each TLS handshake one byte every 0.25 s.
    int SlowTlsPort() const { return m_slowTlsPort; }
    // "https://localhost:<port>/<segment>/Service.svc"
    std::wstring Url(const std::string& segment) const;
    // Writes the segment's script (a JSON object's members, without braces), with the test's key and
    // credential added, and clears its records.
    void Script(const std::string& segment, const std::string& members) const;
    std::vector<RecordedRequest> Requests(const std::string& segment) const;
    // Lines the plain-HTTP listener recorded.
    size_t PlainRequestCount() const;

private:
    std::wstring m_dir;
    int m_port = 0;
    int m_plainPort = 0;
    int m_closedPort = 0;
    int m_otherPort = 0;
    int m_namePort = 0;
    int m_slowTlsPort = 0;
};

// A fresh segment name per use, unique in the run.
std::string Segment(const char* name);

class FixedClock : public Skycall::Clock
{
public:
    explicit FixedClock(SYSTEMTIME time) : m_time(time) {}
    SYSTEMTIME LocalTime() override { return m_time; }

private:
    SYSTEMTIME m_time;
};

class FixedRandom : public Skycall::RandomSource
{
public:
    explicit FixedRandom(unsigned short value, bool works = true) : m_value(value), m_works(works) {}
    bool Fill(unsigned char* bytes, ULONG count) override;

private:
    unsigned short m_value;
    bool m_works;
};

class FixedOs : public Skycall::OsIdSource
{
public:
    explicit FixedOs(uint32_t id) : m_id(id) {}
    uint32_t GetOSId() override { return m_id; }

private:
    uint32_t m_id;
};

// Registry values by "subkey|value" (a missing one answers 2); records what was asked.
class FakeOptions : public Skycall::OptionReader
{
public:
    struct Value
    {
        LONG status = ERROR_SUCCESS;
        DWORD type = REG_DWORD;
        DWORD data = 0;
    };
    LONG ReadValue(HKEY root, const wchar_t* subKey, const wchar_t* valueName, DWORD* type, void* data,
                   DWORD* length, DWORD flags) override;
    void Set(const std::wstring& subKey, const std::wstring& valueName, Value value);
    std::vector<std::wstring> Asked() const;

    static std::wstring Key(const std::wstring& subKey, const std::wstring& valueName)
    {
        return subKey + L"|" + valueName;
    }

private:
    mutable std::mutex m_lock;
    std::map<std::wstring, Value> m_values;
    std::vector<std::wstring> m_asked;
};

// An environment for calls against the stand-in: a 2-second time-out, Windows 10, no registry values.
Skycall::Environment TestEnvironment(std::shared_ptr<FakeOptions> options = nullptr);

} // namespace skytest
