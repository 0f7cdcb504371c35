// Transports of analytics records and the connector that chooses one per send.
#pragma once

#include "AnalyticsAPI/internal/Tracker.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <cguid.h>

#include <memory>
#include <string>
#include <vector>

namespace Kestro
{
namespace Analytics
{

// The analytics COM server (outside): its class and the interface whose first method takes three BSTRs.
extern const CLSID CLSID_AnalyticsServer; // {E782BE15-9936-4A7F-8DF9-9AB95D229DF1}
extern const IID IID_AnalyticsServer;     // {AC29BAF7-7EFF-4A82-8B29-76B1A3E27A6D}

struct IAnalyticsServer : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE Send(BSTR first, BSTR record, BSTR third) = 0;
};

class IFormatter
{
public:
    virtual ~IFormatter() = default;
    virtual bool format(const Dimensions& dimensions, std::wstring& out) = 0;
};

// One flat JSON object of text values, escaped per UTF-16 unit.
class CJSONFormatter : public IFormatter
{
public:
    bool format(const Dimensions& dimensions, std::wstring& out) override;
};

namespace internal
{
class ITransport
{
public:
    virtual ~ITransport() = default;
    virtual bool connect() = 0;
    virtual bool send(const Dimensions& dimensions) = 0;
    virtual void disconnect() = 0;
    virtual std::wstring getName() = 0;
    virtual int getVersion() = 0;
};

class CBaseTransport : public ITransport
{
public:
    CBaseTransport(const wchar_t* name, int version) : m_name(name), m_version(version) {}
    std::wstring getName() override { return m_name; }
    int getVersion() override { return m_version; }

private:
    std::wstring m_name;
    int m_version;
};
} // namespace internal

// The client of the analytics COM server: created only through the verified COM creation, per call.
class CLegacyTransport : public internal::CBaseTransport
{
public:
    explicit CLegacyTransport(const CLSID& clsid = GUID_NULL);
    bool connect() override;
    bool send(const Dimensions& dimensions) override;
    void disconnect() override {}

private:
    CLSID m_clsid;
    CJSONFormatter m_formatter;
};

class CNullTransport : public internal::CBaseTransport
{
public:
    CNullTransport() : CBaseTransport(L"NULL-Pattern", 1) {}
    bool connect() override { return true; }
    bool send(const Dimensions&) override { return true; }
    void disconnect() override {}
};

class CSDKConnector
{
public:
    virtual ~CSDKConnector();
    virtual bool connect();
    virtual bool send(Dimensions& dimensions);
    virtual void disconnect();
    virtual std::shared_ptr<internal::ITransport> selectTransport();

private:
    std::shared_ptr<internal::ITransport> m_transport;
};

// The process-wide default transports: the legacy transport, then the null transport.
std::vector<std::shared_ptr<internal::ITransport>>& DefaultTransports();

} // namespace Analytics
} // namespace Kestro
