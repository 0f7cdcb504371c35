// The bus names of the alert road, spelled once for the alert client, the viewer module and the stand-ins
// that play the alert service: requests to the service, its replies, the viewer's requests and answers,
// and the outcome topic the caller's callback waits on.
#pragma once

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
