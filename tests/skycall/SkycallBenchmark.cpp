// Benchmark (prints figures, asserts only that the calls work): the time of one verification token, and of
// one whole cloud call against a bare WinHTTP POST of the same envelope to the same stand-in, interleaved.
#include "SkycallTestSupport.h"

#include "BenchmarkSupport.h"

#include <winhttp.h>

using namespace Skycall;
using namespace skytest;

namespace
{

struct InternetCloser
{
    void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

// One POST with nothing around it: session, connection, request, send, status, body.
bool BarePost(int port, const std::wstring& path, const std::string& body)
{
    Internet session(::WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
    Internet connection(
        session ? ::WinHttpConnect(session.get(), L"localhost", static_cast<INTERNET_PORT>(port), 0)
                : nullptr);
    Internet request(connection ? ::WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr,
                                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                       WINHTTP_FLAG_SECURE)
                                : nullptr);
    const wchar_t headers[] =
        L"Content-Type: text/xml; charset=UTF-8\r\nSOAPAction: \"NotifyClientEvent\"\r\n";
    if (!request ||
        !::WinHttpSendRequest(request.get(), headers, static_cast<DWORD>(-1), const_cast<char*>(body.data()),
                              static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) ||
        !::WinHttpReceiveResponse(request.get(), nullptr))
    {
        return false;
    }
    char buffer[512];
    DWORD read = 0;
    while (::WinHttpReadData(request.get(), buffer, sizeof(buffer), &read) && read > 0)
    {
    }
    return true;
}

TEST(SkycallBenchmark, TokenAndWholeCallAgainstBarePost)
{
    SoapService service;
    if (!service.Available())
    {
        GTEST_SKIP() << "the SOAP service stand-in is not running (SOAPSVC_DIR)";
    }
    const std::string segment = Segment("bench");
    service.Script(segment, "\"status\": 200, \"pieces\": [\"<ok/>\"]");

    std::vector<double> tokens;
    const TokenSources sources{std::make_shared<Clock>(), std::make_shared<RandomSource>(),
                               std::make_shared<Tessel::WinSock2API>()};
    for (int i = 0; i < 60; ++i)
    {
        SecurityContext context(kAppKey, kCredential, L"NotifyClientEvent");
        const double start = ovbench::Ticks();
        ComputeVerificationToken(
            context, L"<NotifyClientEvent xmlns=\"https://localhost\"><a>1</a></NotifyClientEvent>", sources);
        tokens.push_back(ovbench::Ticks() - start);
    }

    std::wstring result;
    Environment env;
    env.os = std::make_shared<FixedOs>(11);
    env.options = std::make_shared<FakeOptions>();
    ASSERT_TRUE(
        Call(env, kAppKey, kCredential, service.Url(segment), L"NotifyClientEvent", -1, L"<a>1</a>", result));
    const std::string envelope = service.Requests(segment).at(0).body;
    const std::wstring path = L"/" + FromUtf8(segment) + L"/Service.svc";

    std::vector<double> calls;
    std::vector<double> bare;
    for (int i = 0; i < 30; ++i)
    {
        double start = ovbench::Ticks();
        ASSERT_TRUE(BarePost(service.Port(), path, envelope));
        bare.push_back(ovbench::Ticks() - start);
        start = ovbench::Ticks();
        ASSERT_TRUE(Call(env, kAppKey, kCredential, service.Url(segment), L"NotifyClientEvent", -1,
                         L"<a>1</a>", result));
        calls.push_back(ovbench::Ticks() - start);
    }
    std::printf("[ BENCH    ] Skycall (microseconds)\n");
    ovbench::PrintFigures("verification token", ovbench::Summarise(tokens));
    const ovbench::Figures base = ovbench::Summarise(bare);
    ovbench::PrintFigures("bare WinHTTP POST (base)", base);
    ovbench::PrintFigures("whole cloud call", ovbench::Summarise(calls), "of the bare POST", &base);
}

} // namespace
