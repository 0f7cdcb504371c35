// The stand-in SOAP service seen from the tests, and the doubles of the call's sources.
#include "SkycallTestSupport.h"

#include "core/UniqueHandle.h"

#include <rapidjson/document.h>

#include <atomic>
#include <cstring>

namespace skytest
{

// Converts in two passes: the first call only measures, the second fills a string of exactly that
// size. Passing the length explicitly keeps embedded nulls and leaves no terminator in the result.
std::string Utf8(const std::wstring& text)
{
    // The conversion call treats a length of zero as an error, so empty text is answered before
    // it. FromUtf8 needs the same guard.
    if (text.empty())
    {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                           0, nullptr, nullptr);
    std::string out(size, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], size, nullptr,
                          nullptr);
    return out;
}

std::wstring FromUtf8(const std::string& text)
{
    if (text.empty())
    {
        return {};
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(size, L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
    return out;
}

// Turns each pair of digits into one byte, so "4a6B" gives "Jk". A pair that does not start with a
// hex digit makes std::stoi throw.
std::string FromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

namespace
{
// A file that cannot be opened reads as empty, so callers handle absent and empty files alike.
// Sharing write access lets the read succeed while another process still has the file open for
// appending.
std::string ReadFileBytes(const std::wstring& path)
{
    Tessel::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
    std::string bytes;
    if (!file)
    {
        return bytes;
    }
    char buffer[65536];
    DWORD read = 0;
    // A successful read of zero bytes marks the end of the file.
    while (::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0)
    {
        bytes.append(buffer, read);
    }
    return bytes;
}

// Writes beside the target and then renames over it, so a reader finds either the old script or
// the whole new one. The function returns void because ASSERT_TRUE needs that; a failed assertion
// leaves this function only, not its caller.
void WriteFileBytes(const std::wstring& path, const std::string& bytes)
{
    const std::wstring tmp = path + L".tmp";
    {
        // The handle is opened without sharing and must be closed before the move, which is why it
        // lives in its own scope.
        Tessel::unique_hfile file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file) << "script " << Utf8(path);
        DWORD written = 0;
        ASSERT_TRUE(
            ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    }
    ASSERT_TRUE(::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
}

// Adds the surrounding quotes and puts a backslash before quotes and backslashes. Multi-byte UTF-8
// passes through untouched, since none of its bytes can equal either character.
std::string JsonString(const std::wstring& text)
{
    std::string out = "\"";
    for (char c : Utf8(text))
    {
        if (c == '"' || c == '\\')
        {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}
} // namespace

SoapService::SoapService()
{
    wchar_t dir[MAX_PATH] = {};
    if (::GetEnvironmentVariableW(L"SOAPSVC_DIR", dir, MAX_PATH) == 0)
    {
        return;
    }
    m_dir = dir;
    for (auto& c : m_dir)
    {
        if (c == L'/')
        {
            c = L'\\';
        }
    }
    rapidjson::Document info;
    const std::string text = ReadFileBytes(m_dir + L"\\server.json");
    // The order matters: IsObject is only meaningful once Parse has run. On this exit the ports
    // keep their initial values.
    if (text.empty() || info.Parse(text.c_str()).HasParseError() || !info.IsObject())
    {
        return;
    }
    m_port = info["port"].GetInt();
    m_plainPort = info["plain_port"].GetInt();
    m_closedPort = info["closed_port"].GetInt();
    // These two ports are taken only as a pair; the three above must be present, as rapidjson
    // asserts on a missing member.
    if (info.HasMember("other_port") && info.HasMember("name_port"))
    {
        m_otherPort = info["other_port"].GetInt();
        m_namePort = info["name_port"].GetInt();
    }
    if (info.HasMember("slow_tls_port"))
    {
        m_slowTlsPort = info["slow_tls_port"].GetInt();
    }
}

std::wstring SoapService::Url(const std::string& segment) const
{
    return L"https://localhost:" + std::to_wstring(m_port) + L"/" + FromUtf8(segment) + L"/Service.svc";
}

// The members argument is raw JSON without outer braces, such as "a": 1, "b": 2, spliced in after
// the two standard entries. Earlier recordings for the segment are deleted before the new script
// appears, so Requests then returns only what came later.
void SoapService::Script(const std::string& segment, const std::string& members) const
{
    const std::wstring folder = m_dir + L"\\" + FromUtf8(segment);
    ::CreateDirectoryW(folder.c_str(), nullptr);
    ::DeleteFileW((folder + L"\\requests.jsonl").c_str());
    std::string json =
        "{\"app_key\": " + JsonString(kAppKey) + ", \"credential\": " + JsonString(kCredential);
    if (!members.empty())
    {
        json += ", " + members;
    }
    WriteFileBytes(folder + L"\\script.json", json + "}");
}

// Each line of the log is one JSON object. Lines that do not parse, such as one still being
// written, are skipped, and a missing log gives an empty list.
std::vector<RecordedRequest> SoapService::Requests(const std::string& segment) const
{
    std::vector<RecordedRequest> requests;
    const std::string text = ReadFileBytes(m_dir + L"\\" + FromUtf8(segment) + L"\\requests.jsonl");
    size_t at = 0;
    while (at < text.size())
    {
        size_t end = text.find('\n', at);
        // A last line without a newline runs to the end of the text; stepping past it then ends
        // the loop.
        end = end == std::string::npos ? text.size() : end;
        rapidjson::Document line;
        if (!line.Parse(text.substr(at, end - at).c_str()).HasParseError() && line.IsObject())
        {
            RecordedRequest r;
            r.method = line["method"].GetString();
            r.path = line["path"].GetString();
            for (const auto& h : line["headers"].GetArray())
            {
                r.headers.emplace_back(h[0].GetString(), h[1].GetString());
            }
            // The body is logged as hex, so bytes that JSON text could not carry come back
            // unchanged.
            r.body = FromHex(line["body"].GetString());
            r.envelope = line["envelope"].GetBool();
            r.soapAction = line["soap_action"].GetBool();
            r.contentType = line["content_type"].GetBool();
            r.contentLength = line["content_length"].GetBool();
            r.token = line["token"].GetBool();
            for (auto it = line["fields"].MemberBegin(); it != line["fields"].MemberEnd(); ++it)
            {
                r.fields[it->name.GetString()] = it->value.GetString();
            }
            for (const auto& e : line["errors"].GetArray())
            {
                r.errors += std::string(e.GetString()) + "; ";
            }
            requests.push_back(std::move(r));
        }
        at = end + 1;
    }
    return requests;
}

// Counts finished lines in one log shared by all segments, so a test has to compare the count
// before and after its own call.
size_t SoapService::PlainRequestCount() const
{
    const std::string text = ReadFileBytes(m_dir + L"\\plain.jsonl");
    size_t lines = 0;
    for (char c : text)
    {
        lines += c == '\n' ? 1 : 0;
    }
    return lines;
}

// The process id separates parallel test runs and the atomic counter separates calls within one,
// giving for example "login-4120-1".
std::string Segment(const char* name)
{
    static std::atomic<unsigned> counter{0};
    return std::string(name) + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(++counter);
}

bool FixedRandom::Fill(unsigned char* bytes, ULONG count)
{
    if (!m_works)
    {
        ::SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    for (ULONG i = 0; i < count; ++i)
    {
        // Lays the value out low byte first and zeroes the rest: 0x1234 fills four bytes as 34 12
        // 00 00.
        bytes[i] = static_cast<unsigned char>(i == 0 ? m_value & 0xFF : i == 1 ? m_value >> 8 : 0);
    }
    return true;
}

LONG FakeOptions::ReadValue(HKEY, const wchar_t* subKey, const wchar_t* valueName, DWORD* type, void* data,
                            DWORD* length, DWORD flags)
{
    std::lock_guard<std::mutex> hold(m_lock);
    const std::wstring key = Key(subKey, valueName);
    // Recorded before the lookup, so Asked also shows queries that find nothing.
    m_asked.push_back(key + L"|" + std::to_wstring(flags));
    const auto found = m_values.find(key);
    if (found == m_values.end())
    {
        return ERROR_FILE_NOT_FOUND;
    }
    if (found->second.status != ERROR_SUCCESS)
    {
        return found->second.status;
    }
    if (*length < sizeof(DWORD))
    {
        return ERROR_MORE_DATA;
    }
    *type = found->second.type;
    // The data is always copied as a DWORD, whatever type was reported, so a test can pair a
    // number with a different type.
    std::memcpy(data, &found->second.data, sizeof(DWORD));
    *length = sizeof(DWORD);
    return ERROR_SUCCESS;
}

void FakeOptions::Set(const std::wstring& subKey, const std::wstring& valueName, Value value)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_values[Key(subKey, valueName)] = value;
}

std::vector<std::wstring> FakeOptions::Asked() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_asked;
}

Skycall::Environment TestEnvironment(std::shared_ptr<FakeOptions> options)
{
    Skycall::Environment env;
    env.os = std::make_shared<FixedOs>(11);
    // A test that wants to set values or inspect queries passes its own options and keeps the
    // pointer; otherwise each environment gets a fresh instance.
    env.options = options ? options : std::make_shared<FakeOptions>();
    env.timeoutMs = 2000;
    return env;
}

} // namespace skytest
