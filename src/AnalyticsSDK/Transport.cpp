// Analytics transports: the analytics COM server through the verified creation, the null transport, the
// record's JSON writer and the connector that picks a transport per send.
#include "AnalyticsAPI/Transport.h"

#include "core/ComHolders.h"
#include "core/CommonReplacements.h"
#include "core/TrustedModule.h"

#include <wrl/client.h>

#include <mutex>

namespace Kestro
{
namespace Analytics
{

// Writes a map of dimensions as JSON text and hands it to the analytics COM server, or drops it
// when that server cannot be reached. The connector tries the shared default transports in order,
// keeps the first one that connects, adds the caller and transport entries to the map and passes
// it on. The COM transport creates the server object in connect and again in send, so no interface
// pointer outlives a call.
const CLSID CLSID_AnalyticsServer = {
    0xE782BE15, 0x9936, 0x4A7F, {0x8D, 0xF9, 0x9A, 0xB9, 0x5D, 0x22, 0x9D, 0xF1}};
const IID IID_AnalyticsServer = {
    0xAC29BAF7, 0x7EFF, 0x4A82, {0x8B, 0x29, 0x76, 0xB1, 0xA3, 0xE2, 0x7A, 0x6D}};

namespace
{
// Enters a multithreaded apartment for one call; leaves it only when entering succeeded.
class Apartment
{
public:
    // A thread already in a multithreaded apartment gets S_FALSE, which counts as success and
    // needs its own CoUninitialize. A thread in a single-threaded apartment gets a failure and
    // keeps the apartment it has.
    Apartment() : m_entered(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~Apartment()
    {
        if (m_entered)
        {
            ::CoUninitialize();
        }
    }

private:
    bool m_entered;
};

void Escape(const std::wstring& text, std::wstring& out)
{
    static const wchar_t hex[] = L"0123456789ABCDEF";
    for (const wchar_t c : text)
    {
        switch (c)
        {
        case L'\b':
            out += L"\\b";
            break;
        case L'\t':
            out += L"\\t";
            break;
        case L'\n':
            out += L"\\n";
            break;
        case L'\f':
            out += L"\\f";
            break;
        case L'\r':
            out += L"\\r";
            break;
        case L'"':
            out += L"\\\"";
            break;
        case L'/':
            out += L"\\/";
            break;
        case L'\\':
            out += L"\\\\";
            break;
        default:
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            {
                out += L"\\u";
                out += hex[(c >> 12) & 0xF];
                out += hex[(c >> 8) & 0xF];
                out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
            }
            else
            {
                out += c;
            }
        }
    }
}

std::mutex& SelectionMutex()
{
    static std::mutex mutex;
    return mutex;
}
} // namespace

bool CJSONFormatter::format(const Dimensions& dimensions, std::wstring& out)
{
    out.clear();
    if (dimensions.empty())
    {
        return false;
    }
    size_t reserve = 1;
    for (const auto& d : dimensions)
    {
        // Six covers four quotes, the colon and the comma. For a=b the sum is 1 + 6 + 2 = 9, the
        // length of {"a":"b"}; escapes make the string grow beyond it.
        reserve += 6 + d.first.size() + d.second.size();
    }
    out.reserve(reserve);
    out += L"{";
    for (const auto& d : dimensions)
    {
        out += L"\"";
        Escape(d.first, out);
        out += L"\":\"";
        Escape(d.second, out);
        out += L"\",";
    }
    // The last comma becomes the closing brace. This needs at least one entry, which the empty
    // check above ensures.
    out.back() = L'}';
    return true;
}

CLegacyTransport::CLegacyTransport(const CLSID& clsid)
    : CBaseTransport(L"Legacy", 1), m_clsid(IsEqualCLSID(clsid, GUID_NULL) ? CLSID_AnalyticsServer : clsid)
{
}

bool CLegacyTransport::connect()
{
    // Declared before the server pointer so that it is destroyed after it: the interface is
    // released before the apartment is left.
    Apartment apartment;
    Microsoft::WRL::ComPtr<IAnalyticsServer> server;
    return SUCCEEDED(::TrustedCoCreateInstance(m_clsid, nullptr, CLSCTX_ALL, IID_AnalyticsServer,
                                               reinterpret_cast<void**>(server.GetAddressOf()), 1)) &&
           server;
}

bool CLegacyTransport::send(const Dimensions& dimensions)
{
    Apartment apartment;
    Microsoft::WRL::ComPtr<IAnalyticsServer> server;
    if (FAILED(::TrustedCoCreateInstance(m_clsid, nullptr, CLSCTX_ALL, IID_AnalyticsServer,
                                         reinterpret_cast<void**>(server.GetAddressOf()), 1)) ||
        !server)
    {
        return false;
    }
    std::wstring record;
    if (!m_formatter.format(dimensions, record))
    {
        return false;
    }
    Tessel::unique_bstr empty1(::SysAllocString(L""));
    Tessel::unique_bstr text(record);
    Tessel::unique_bstr empty2(::SysAllocString(L""));
    if (empty1.get() == nullptr || text.get() == nullptr || empty2.get() == nullptr)
    {
        // The exception passes through the connector and becomes false in the tracker's
        // sendRecord.
        throw std::bad_alloc(); // as the COM string helpers do when memory runs out
    }
    return SUCCEEDED(server->Send(empty1.get(), text.get(), empty2.get()));
}

std::vector<std::shared_ptr<internal::ITransport>>& DefaultTransports()
{
    // Order matters: the null transport accepts every connect, so a transport placed after it
    // would not be tried.
    static std::vector<std::shared_ptr<internal::ITransport>> transports = {
        std::make_shared<CLegacyTransport>(), std::make_shared<CNullTransport>()};
    return transports;
}

CSDKConnector::~CSDKConnector() = default;

bool CSDKConnector::connect()
{
    m_transport.reset();
    m_transport = selectTransport();
    return static_cast<bool>(m_transport);
}

bool CSDKConnector::send(Dimensions& dimensions)
{
    if (!m_transport)
    {
        return false;
    }
    std::wstring path = L"$(App.Path)";
    Tessel::CommonReplacements replacements;
    replacements.Replace(path);
    std::wstring doubled;
    for (const wchar_t c : path)
    {
        // Backslashes are doubled here and escaped again by the JSON writer, so C:\App is stored
        // as C:\\App and a JSON reader gets the doubled form back.
        doubled += c;
        if (c == L'\\')
        {
            doubled += L'\\';
        }
    }
    dimensions[L"__caller.name"] = doubled;
    // Gives, for example, "Legacy v1".
    dimensions[L"__transport.name"] =
        m_transport->getName() + L" v" + std::to_wstring(m_transport->getVersion());
    return m_transport->send(dimensions);
}

void CSDKConnector::disconnect()
{
    if (m_transport)
    {
        m_transport->disconnect();
        m_transport.reset();
    }
}

std::shared_ptr<internal::ITransport> CSDKConnector::selectTransport()
{
    // Held while the transports are probed, so sends on several threads choose one after another;
    // the sending itself runs outside the lock.
    std::lock_guard<std::mutex> lock(SelectionMutex());
    for (const auto& transport : DefaultTransports())
    {
        if (transport->connect())
        {
            return transport;
        }
        transport->disconnect();
    }
    return std::make_shared<CNullTransport>();
}

} // namespace Analytics
} // namespace Kestro
