// The bus names of the alert road, spelled once for the alert client, the viewer module and the stand-ins
// that play the alert service: requests to the service, its replies, the viewer's requests and answers,
// the outcome topic the caller's callback waits on, and the rule for the alert type id they carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ZRN
{
namespace AlertTopics
{

inline constexpr wchar_t kAlertPrefix[] = L"Alarmdesk.Alert.";
inline constexpr wchar_t kGetId[] = L"Alarmdesk.Alert.GetId";
inline constexpr wchar_t kIdReply[] = L"Alarmdesk.Alert.Id";
inline constexpr wchar_t kShowPrefix[] = L"Alarmdesk.Alert.Show.";
inline constexpr wchar_t kDeletePrefix[] = L"Alarmdesk.Alert.Delete.";
// What the alert service asks of the viewer, and the patterns the viewer subscribes with.
inline constexpr wchar_t kViewerShowPrefix[] = L"Alarmdesk.Viewer.Legacy.Show.";
inline constexpr wchar_t kViewerDeletePrefix[] = L"Alarmdesk.Viewer.Legacy.Delete.";
inline constexpr wchar_t kViewerShowPattern[] = L"Alarmdesk[.]Viewer[.]Legacy[.]Show[.].+";
inline constexpr wchar_t kViewerDeletePattern[] = L"Alarmdesk[.]Viewer[.]Legacy[.]Delete[.].+";
inline constexpr wchar_t kOutcomePrefix[] = L"LegacyViewer.Result.";
// The viewer's answers after "Alarmdesk.Alert.<alert id>", before the instance.
inline constexpr wchar_t kShownInfix[] = L".Shown.";
inline constexpr wchar_t kFailedInfix[] = L".Failed.";
inline constexpr wchar_t kDismissedInfix[] = L".Dismissed.";
inline constexpr wchar_t kQueuedInfix[] = L".Queued.";
inline constexpr wchar_t kSuppressedInfix[] = L".Suppressed.";
inline constexpr wchar_t kDeletedInfix[] = L".Deleted.";

// The longest alert type id the road carries.
inline constexpr size_t kMaxTypeIdLength = 200;

// The alert type ids the road carries: empty, or dot-separated names of ASCII letters, digits, '_' and '-',
// at most kMaxTypeIdLength characters. The id becomes segments of the show request's name and of the
// replies (between "Alarmdesk.Alert." and their marker), so no segment may be empty or one of the words
// that mark those names: a caller must not pick what a reply's name says. The alert client refuses any
// other id before sending anything, and the viewer drops a request that carries one.
inline bool IsTypeId(const std::wstring& text)
{
    static const wchar_t* const kMarkers[] = {L"Show",  L"Delete", L"GetId",   L"Queued",   L"Suppressed",
                                              L"Shown", L"Failed", L"Deleted", L"Dismissed"};
    if (text.size() > kMaxTypeIdLength)
    {
        return false;
    }
    size_t begin = 0;
    while (!text.empty())
    {
        const size_t dot = text.find(L'.', begin);
        const size_t end = dot == std::wstring::npos ? text.size() : dot;
        if (end == begin)
        {
            return false; // an empty segment
        }
        for (size_t i = begin; i < end; ++i)
        {
            const wchar_t c = text[i];
            const bool allowed = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                                 (c >= L'0' && c <= L'9') || c == L'_' || c == L'-';
            if (!allowed)
            {
                return false;
            }
        }
        for (const wchar_t* marker : kMarkers)
        {
            if (text.compare(begin, end - begin, marker) == 0)
            {
                return false;
            }
        }
        if (end == text.size())
        {
            break;
        }
        begin = end + 1;
    }
    return true;
}

inline std::wstring GetId()
{
    return kGetId;
}
inline std::wstring Show(const std::wstring& typeId, uint32_t instance)
{
    return kShowPrefix + typeId + L"." + std::to_wstring(instance);
}
inline std::wstring Delete(uint32_t instance)
{
    return kDeletePrefix + std::to_wstring(instance);
}
// The alert service's reply to a delete carries no alert id: the empty segment is part of the name.
inline std::wstring Deleted(uint32_t instance)
{
    return kAlertPrefix + std::wstring(kDeletedInfix) + std::to_wstring(instance);
}
// Reply prefixes: the instance follows.
inline std::wstring Queued(const std::wstring& typeId)
{
    return kAlertPrefix + typeId + kQueuedInfix;
}
inline std::wstring Suppressed(const std::wstring& typeId)
{
    return kAlertPrefix + typeId + kSuppressedInfix;
}
inline std::wstring Result(uint32_t instance)
{
    return kOutcomePrefix + std::to_wstring(instance);
}
inline std::wstring Failed(const std::wstring& typeId, const std::wstring& instance)
{
    return kAlertPrefix + typeId + kFailedInfix + instance;
}
inline std::wstring Failed(const std::wstring& typeId, uint32_t instance)
{
    return Failed(typeId, std::to_wstring(instance));
}
inline std::wstring Shown(const std::wstring& typeId, const std::wstring& instance)
{
    return kAlertPrefix + typeId + kShownInfix + instance;
}
inline std::wstring Dismissed(const std::wstring& typeId, const std::wstring& instance)
{
    return kAlertPrefix + typeId + kDismissedInfix + instance;
}

} // namespace AlertTopics
} // namespace ZRN
