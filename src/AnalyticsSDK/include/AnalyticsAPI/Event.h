// The analytics event classes components build on their stack: the current one (v2) and the older one (v1).
#pragma once

#include "AnalyticsAPI/internal/Tracker.h"

namespace Kestro
{
namespace Analytics
{
namespace v2
{

class CEvent : public internal::CFluentTracker<CEvent, internal::CTracker>
{
public:
    CEvent();
    explicit CEvent(const wchar_t* uniqueIdentifier);
    ~CEvent() override;

    void send() override;
    void setDimension(const std::wstring& name, const std::wstring& value) override;
    virtual CEvent& Category(const std::wstring& value);
    virtual CEvent& Category(const wchar_t* value);
    virtual CEvent& Action(const std::wstring& value);
    virtual CEvent& Action(const wchar_t* value);
    virtual CEvent& Label(const std::wstring& value);
    virtual CEvent& Label(const wchar_t* value);
    virtual CEvent& Value(int value);
};

} // namespace v2

namespace v1
{

// Created empty; "UniqueIdentifier" names the event; send answers whether the record was accepted.
class CEvent : public internal::CFluentTracker<CEvent, internal::CLegacyTracker>
{
public:
    CEvent();
    ~CEvent() override;
};

} // namespace v1
} // namespace Analytics
} // namespace Kestro
