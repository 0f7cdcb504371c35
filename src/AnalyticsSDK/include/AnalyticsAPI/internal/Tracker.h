// Analytics events: a map of text dimensions sent as one flat JSON record through the first transport
// that connects (the analytics COM server, else a transport that drops it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace Kestro
{
namespace Analytics
{

using Dimensions = std::unordered_map<std::wstring, std::wstring>;

namespace internal
{

class CTracker
{
public:
    explicit CTracker(const wchar_t* trackerType);
    virtual ~CTracker();
    CTracker(const CTracker&) = delete;
    CTracker& operator=(const CTracker&) = delete;

    // Adds the tracker's own dimensions and hands the record to a transport; never reports failure.
    virtual void send();
    // Inserts or replaces; an empty name is ignored. Private names are not refused here.
    virtual void setDimension(const std::wstring& name, const std::wstring& value);

    const Dimensions& dimensions() const;

    class _Impl;

protected:
    // The work of send; true when the chosen transport accepted the record.
    bool sendRecord();

private:
    std::unique_ptr<_Impl> m_impl;
};

// The older tracker kind: the same record, and sending answers whether the transport accepted it.
class CLegacyTracker
{
public:
    explicit CLegacyTracker(const wchar_t* trackerType);
    virtual ~CLegacyTracker();
    virtual bool send();
    virtual void setDimension(const std::wstring& name, const std::wstring& value);
    const Dimensions& dimensions() const;

private:
    struct Bridge;
    std::unique_ptr<Bridge> m_bridge;
};

// Refusal rules shared by the fluent Add forms: true when `name` may be set by a caller.
bool AcceptDimension(const wchar_t* name, const wchar_t* value);

template <typename Event, typename Base> class CFluentTracker : public Base
{
public:
    using Base::Base;

    Event& Add(const std::wstring& name, const std::wstring& value)
    {
        if (AcceptDimension(name.c_str(), value.c_str()))
        {
            this->setDimension(name, value);
        }
        return static_cast<Event&>(*this);
    }
    Event& Add(const wchar_t* name, const wchar_t* value)
    {
        if (AcceptDimension(name, value))
        {
            this->setDimension(name, value != nullptr ? value : L"");
        }
        return static_cast<Event&>(*this);
    }
    Event& Add(const std::wstring& name, bool value)
    {
        return Add(name, std::wstring(value ? L"true" : L"false"));
    }
    Event& Add(const std::wstring& name, uint32_t value) { return Add(name, std::to_wstring(value)); }
    Event& Add(const std::wstring& name, uint64_t value) { return Add(name, std::to_wstring(value)); }
};

} // namespace internal
} // namespace Analytics
} // namespace Kestro
