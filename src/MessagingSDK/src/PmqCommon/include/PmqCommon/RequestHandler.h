// One request to the message service (application information, security tokens, the request URL, the
// exchange and its answer) and the policy-item reads that go with it.
#pragma once

#include "Common/MessagingTypes.h"
#include "Common/XJPClientAPI.h"
#include "PmqCommon/HTTPConnection.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Messaging
{

// The HRESULT of the platform call, then 2001 success, 2201 invalid input, 2202 empty, 2203 call failed.
using PolicyReadStatus = std::pair<HRESULT, int32_t>;
using TokenList = std::vector<std::pair<std::wstring, std::wstring>>;

enum RequestStatus : int
{
    kRequestSuccess = 2001,
    kRequestCategoryDisabled = 2022,
    kRequestNoAppInfo = 3302,
    kRequestBadUrl = 3303,
    kRequestNoTokens = 3304,
    kRequestNoConnection = 3305, // also: a service URL without TLS, which never gets the tokens
    kRequestFailed = 3306,
    kRequestBadBody = 3307, // the answer was not UTF-8 text
    kRequestUnknownStatus = 3309,
};

// Query keys and values: UTF-8, every byte outside the unreserved set (letters, digits, "-._~") as %XX.
std::wstring PercentEncode(const std::wstring& text);

class RequestHandler
{
public:
    RequestHandler(std::shared_ptr<Kestro::XJPClientAPI> client, std::shared_ptr<HTTPConnection> connection);
    RequestHandler(const RequestHandler&) = delete;
    RequestHandler& operator=(const RequestHandler&) = delete;

    // The slot order below is part of the contract: keep it.
    virtual ~RequestHandler() = default;
    virtual bool Initialize(const std::wstring& appId);
    virtual int RetrieveMessage(const TextMap& context, const TextSet& events, const std::wstring& category,
                                const std::wstring& environmentEvent, const int32_t* retryCount,
                                const std::wstring& environmentState, std::wstring& body,
                                std::wstring& digest, TextMap& errorReport, uint16_t* httpStatus);
    virtual bool TryRetrieveMessage(const TextMap& context, const TextSet& events, std::wstring& body,
                                    TextMap& errorReport, uint16_t* httpStatus);
    virtual void GetPolicySettings(PolicyReadStatus& status, std::wstring& value, const std::wstring& base,
                                   const std::wstring& middle, const std::wstring& category,
                                   const std::wstring& suffix);
    virtual void GetCategoryPolicySetting(PolicyReadStatus& status, std::wstring& value,
                                          const std::wstring& category, const std::wstring& suffix);
    virtual void GetLastErrorDescription(std::wstring& out);
    virtual int RetrieveMessageImpl(const TextMap& context, const TextSet& events,
                                    const std::wstring& category, const std::wstring& environmentEvent,
                                    const int32_t* retryCount, const std::wstring& environmentState,
                                    std::wstring& body, std::wstring& digest, TextMap& errorReport,
                                    uint16_t* httpStatus);
    virtual int RetrieveMessageNoDigest(const TextMap& context, const TextSet& events,
                                        const std::wstring& category, const std::wstring& environmentEvent,
                                        const int32_t* retryCount, const std::wstring& environmentState,
                                        std::wstring& body, TextMap& errorReport, uint16_t* httpStatus);

    bool InitializeByValue(std::wstring appId) { return Initialize(appId); }
    bool TryRetrieveMessage(const TextMap& context, std::wstring& body, TextMap& errorReport,
                            uint16_t* httpStatus)
    {
        return TryRetrieveMessage(context, TextSet(), body, errorReport, httpStatus);
    }
    const std::wstring& GetAppId() const { return m_appId; }

    // The pieces of a request, exposed for their tests.
    bool GetDeviceAppInfo(std::wstring& deviceId, std::wstring& serviceUrl);
    bool GetDeviceSecurityTokens(TokenList& tokens);
    // Merges the application's context, keeps only the keys policy allows, appends the query.
    void AppendContext(std::wstring& url, const TextMap& context);
    void FilterAppContext(TextMap& context);
    static void AppendContextQuery(std::wstring& url, const TextMap& context);

private:
    std::wstring m_appId;
    std::shared_ptr<Kestro::XJPClientAPI> m_client;
    // The model of every request's connection: each request makes its own from it (MakeAnother) and
    // connects, asks and disconnects that one, so that callers on several threads share no handles and
    // none waits for another's request.
    std::shared_ptr<HTTPConnection> m_connection;
};

} // namespace Messaging
