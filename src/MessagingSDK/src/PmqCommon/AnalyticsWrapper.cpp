// The messaging client's analytics events, each built, sent once and dropped on the caller's thread.
#include "PmqCommon/AnalyticsWrapper.h"

#include "AnalyticsAPI/Event.h"

#include <initializer_list>
#include <utility>

namespace
{
using Kestro::Analytics::v2::CEvent;
using Dimension = std::pair<const wchar_t*, const std::wstring*>;

// One event of the "Messaging" category with its action, label and further dimensions, sent once.
void Send(const wchar_t* name, const wchar_t* subCategory, const wchar_t* action, const std::wstring& label,
          std::initializer_list<Dimension> dimensions)
{
    // The event lives for this call only, so nothing carries over from one report to the next.
    CEvent event(name);
    event.Category(L"Messaging").Action(action).Label(label);
    event.Add(L"Sub.Category", subCategory);
    // Each dimension holds a pointer to its text, not a copy. The strings must stay alive until
    // Send returns, which holds for the callers' reference parameters and the constants below; a
    // null pointer would be dereferenced here.
    for (const auto& dimension : dimensions)
    {
        // Handed over as a C string, so text after an embedded null character is not passed on.
        event.Add(dimension.first, dimension.second->c_str());
    }
    // Send returns nothing, so callers cannot tell whether the event went out.
    event.send();
}

// These are wstring objects, not literals, because a Dimension needs the address of a
// std::wstring. They are built during static initialisation, so no event that uses them may be
// sent from another file's static initialiser.
const std::wstring kSuccess = L"success";
const std::wstring kFail = L"fail";
const std::wstring kVault = L"Vault";
const std::wstring kUpdater = L"Updater";
const std::wstring kScheduler = L"Scheduler";
} // namespace

// The label is the fixed text 2001, the same number FacilitatorImpl compares with for success, and
// the result is fixed too; the caller supplies only the ids and the five free labels.
void AnalyticsWrapper::MessageRetrieved(const std::wstring& messageId, const std::wstring& sessionId,
                                        const std::wstring& label1, const std::wstring& label2,
                                        const std::wstring& label3, const std::wstring& label4,
                                        const std::wstring& label5)
{
    Send(L"pmq_message_retrieved", L"Messaging", L"Message Retrieved", L"2001",
         {{L"Hit.Result", &kSuccess},
          {L"Hit.GUID", &messageId},
          {L"Hit.Session.Id", &sessionId},
          {L"Hit.Label.1", &label1},
          {L"Hit.Label.2", &label2},
          {L"Hit.Label.3", &label3},
          {L"Hit.Label.4", &label4},
          {L"Hit.Label.5", &label5}});
}

// The caller's message becomes the event label, and the description goes to Hit.Label.1.
// ReadCategorySwitch passes the failing check with its category as message, the last error
// description as description and the HRESULT as text for result.
void AnalyticsWrapper::GetAttributeFromPolicyFailed(const std::wstring& message,
                                                    const std::wstring& description,
                                                    const std::wstring& result)
{
    Send(L"PMQ.Messaging.GetAttributeFromPolicyFailed", L"Messaging", L"Get Attribute From Policy Failed",
         message, {{L"Hit.Label.1", &description}, {L"Hit.Result", &result}});
}

// Same layout as the policy failure event: message as label, description in Hit.Label.1.
// MakeFacilitatorWith sends it when the client does not initialise, before any facilitator exists.
void AnalyticsWrapper::XJPFailed(const std::wstring& message, const std::wstring& description,
                                 const std::wstring& result)
{
    Send(L"PMQ.Messaging.XJPFailed", L"Messaging", L"XJP Call Failed", message,
         {{L"Hit.Label.1", &description}, {L"Hit.Result", &result}});
}

// The first argument is the failure text and becomes the label; the id of the message concerned
// comes second and goes to Hit.GUID.
void AnalyticsWrapper::MessagePublishFailed(const std::wstring& message, const std::wstring& messageId,
                                            const std::wstring& sessionId, const std::wstring& result)
{
    Send(L"pmq_message_publish_failed", L"Messaging", L"Publishing a message failed", message,
         {{L"Hit.GUID", &messageId}, {L"Hit.Session.Id", &sessionId}, {L"Hit.Result", &result}});
}

// Takes no message or session id; the label is the only thing the caller can use to tell one case
// from another.
void AnalyticsWrapper::MessageContentEmpty(const std::wstring& label)
{
    Send(L"pmq_message_content_empty", L"Messaging", L"The message received from server is empty", label,
         {{L"Hit.Result", &kFail}});
}

// Only the subcategory changes to Messagevault; Send still files the event under the Messaging
// category. The parameters are all strings, so two swapped arguments compile and end up under each
// other's dimension.
void AnalyticsWrapper::MessageVaultContentProvided(const std::wstring& source, const std::wstring& messageId,
                                                   const std::wstring& sessionId, const std::wstring& label1,
                                                   const std::wstring& label2, const std::wstring& label3,
                                                   const std::wstring& label4, const std::wstring& label5,
                                                   const std::wstring& label6)
{
    Send(L"pmq_messagevault_content_provided", L"Messagevault", L"Provided", L"Content provided",
         {{L"Feature", &kVault},
          {L"Hit.Source", &source},
          {L"Hit.GUID", &messageId},
          {L"Hit.Session.Id", &sessionId},
          {L"Hit.Label.1", &label1},
          {L"Hit.Label.2", &label2},
          {L"Hit.Label.3", &label3},
          {L"Hit.Label.4", &label4},
          {L"Hit.Label.5", &label5},
          {L"Hit.Label.6", &label6}});
}

// Differs from the provided event in two ways: there is no session id, and a result is added as
// the last argument to say why nothing was provided.
void AnalyticsWrapper::MessageVaultContentNotProvided(const std::wstring& source,
                                                      const std::wstring& messageId,
                                                      const std::wstring& label1, const std::wstring& label2,
                                                      const std::wstring& label3, const std::wstring& label4,
                                                      const std::wstring& label5, const std::wstring& label6,
                                                      const std::wstring& result)
{
    Send(L"pmq_messagevault_content_not_provided", L"Messagevault", L"Not Provided", L"Content not provided",
         {{L"Feature", &kVault},
          {L"Hit.Source", &source},
          {L"Hit.GUID", &messageId},
          {L"Hit.Label.1", &label1},
          {L"Hit.Label.2", &label2},
          {L"Hit.Label.3", &label3},
          {L"Hit.Label.4", &label4},
          {L"Hit.Label.5", &label5},
          {L"Hit.Label.6", &label6},
          {L"Hit.Result", &result}});
}

// Duration and size arrive as text, so the caller must already have converted them to the units in
// the dimension names, seconds and bytes. The trigger is reported as Scheduler whoever calls.
void AnalyticsWrapper::MessageVaultUpdated(const std::wstring& label1, const std::wstring& duration,
                                           const std::wstring& size)
{
    Send(L"pmq_messagevault_updated", L"Messagevault", L"Update", L"Message vault updated",
         {{L"Feature", &kUpdater},
          {L"Trigger", &kScheduler},
          {L"Hit.Label.1", &label1},
          {L"Duration.Seconds", &duration},
          {L"Size.InBytes", &size}});
}
