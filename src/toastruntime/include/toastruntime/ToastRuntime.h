// The part of the Windows Runtime that toasts use: the notification, XML document and property value
// interfaces as laid out after IInspectable (only the slots up to the last one called are named with real
// signatures), and
// the layer through which the toast code reaches the runtime, so that a system without it fails cleanly
// and tests can stand in for it.
#pragma once

#include <windows.h>
#include <eventtoken.h>
#include <hstring.h>
#include <inspectable.h>

#include <cstdint>
#include <memory>

namespace OvWinRT
{

// Declares by hand the binary interfaces through which toasts are built and shown, and the class
// that hands out their factories. The usual path starts at the manager statics, which give a
// template document; its nodes are filled in, the notification factory wraps the document, and a
// notifier shows the result. Handlers added to the notification report how it ended. Calls go by
// position in the method table, so the order of the methods within an interface is part of the
// contract: a moved, removed or inserted method makes later calls land on the wrong slot.
struct IXmlNode;
struct IXmlNodeList;
struct IXmlNamedNodeMap;
struct IXmlText;
struct IXmlDocument;
struct IToastNotification;
struct IToastNotifier;

// ToastTemplateType: 0-3 image and text 01-04, 4-7 text 01-04.
enum ToastTemplateType : int32_t
{
    // The numbers cross the binary boundary as plain 32-bit values in GetTemplateContent, so they
    // must not be renumbered.
    ToastTemplateType_ToastImageAndText01 = 0,
    ToastTemplateType_ToastImageAndText02 = 1,
    ToastTemplateType_ToastImageAndText03 = 2,
    ToastTemplateType_ToastImageAndText04 = 3,
    ToastTemplateType_ToastText01 = 4,
    ToastTemplateType_ToastText02 = 5,
    ToastTemplateType_ToastText03 = 6,
    ToastTemplateType_ToastText04 = 7,
};

// The runtime writes this value through the pointer given to get_Reason, so the underlying type
// has to stay 32 bits wide.
enum ToastDismissalReason : int32_t
{
    ToastDismissalReason_UserCanceled = 0,
    ToastDismissalReason_ApplicationHidden = 1,
    ToastDismissalReason_TimedOut = 2,
};

// Windows.Foundation.DateTime: 100-nanosecond units since 1601-01-01 (UTC), as a file time.
struct DateTime
{
    // One second is 10,000,000 units, so an expiry five minutes from now is the current file time
    // plus 3,000,000,000.
    INT64 UniversalTime;
};

// IReference<DateTime>: a boxed DateTime, as the toast's expiration time takes it.
struct IDateTimeReference : public IInspectable
{
    // Reads the boxed value back. The toast receives the box itself, not the bare DateTime.
    virtual HRESULT STDMETHODCALLTYPE get_Value(DateTime* value) = 0;
};

// Windows.Foundation.IPropertyValueStatics, up to CreateDateTime (the earlier slots are not called).
struct IPropertyValueStatics : public IInspectable
{
    // Slots 0 to 2 belong to IUnknown and 3 to 5 to IInspectable, so this is slot 6. Counting on
    // from here, CreateDateTime is slot 21; the methods between them are what keeps it there.
    virtual HRESULT STDMETHODCALLTYPE CreateEmpty(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateUInt8(BYTE, IInspectable**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateInt16(INT16, IInspectable**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateUInt16(UINT16, IInspectable**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateInt32(INT32, IInspectable**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateUInt32(UINT32, IInspectable**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateInt64(INT64, IInspectable**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateUInt64(UINT64, IInspectable**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateSingle(FLOAT, IInspectable**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateDouble(DOUBLE, IInspectable**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateChar16(WCHAR, IInspectable**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateBoolean(boolean, IInspectable**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateString(HSTRING, IInspectable**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateInspectable(IInspectable*, IInspectable**) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateGuid(GUID, IInspectable**) = 0;
    // Returns the box as a plain IInspectable. It has to be queried for IDateTimeReference before
    // put_ExpirationTime can take it.
    virtual HRESULT STDMETHODCALLTYPE CreateDateTime(DateTime value, IInspectable** propertyValue) = 0;
};

// Indexes run from 0 to the length less one. ElementsNamed obtains such a list, and SetImageSource
// checks its length before it asks for item 0.
struct IXmlNodeList : public IInspectable
{
    virtual HRESULT STDMETHODCALLTYPE get_Length(UINT32* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Item(UINT32 index, IXmlNode** node) = 0;
};

// The attributes of an element, looked up by name through GetNamedItem; SetImageSource uses it to
// find "src".
struct IXmlNamedNodeMap : public IInspectable
{
    virtual HRESULT STDMETHODCALLTYPE get_Length(UINT32* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Item(UINT32 index, IXmlNode** node) = 0;
    // A name that is not present can come back as success with a null node, so the node has to be
    // checked as well as the result.
    virtual HRESULT STDMETHODCALLTYPE GetNamedItem(HSTRING name, IXmlNode** node) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetNamedItem(IXmlNode* node, IXmlNode** previous) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveNamedItem(HSTRING name, IXmlNode** removed) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNamedItemNS(IInspectable* ns, HSTRING name, IXmlNode** node) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveNamedItemNS(IInspectable* ns, HSTRING name,
                                                        IXmlNode** removed) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetNamedItemNS(IXmlNode* node, IXmlNode** previous) = 0;
};

// The common view of elements, attributes and text. The toast XML code uses two of its methods,
// get_Attributes in slot 16 and AppendChild in slot 22; the others hold the positions around them.
struct IXmlNode : public IInspectable
{
    virtual HRESULT STDMETHODCALLTYPE get_NodeValue(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_NodeValue(IInspectable* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NodeType(int32_t* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NodeName(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ParentNode(IXmlNode** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ChildNodes(IXmlNodeList** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_FirstChild(IXmlNode** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LastChild(IXmlNode** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_PreviousSibling(IXmlNode** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NextSibling(IXmlNode** value) = 0;
    // Only elements have attributes, so the map can be null for another kind of node even when the
    // call succeeds.
    virtual HRESULT STDMETHODCALLTYPE get_Attributes(IXmlNamedNodeMap** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE HasChildNodes(boolean* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_OwnerDocument(IXmlDocument** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE InsertBefore(IXmlNode* newChild, IXmlNode* referenceChild,
                                                   IXmlNode** inserted) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReplaceChild(IXmlNode* newChild, IXmlNode* referenceChild,
                                                   IXmlNode** previous) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveChild(IXmlNode* child, IXmlNode** removed) = 0;
    // Adds the child behind the existing ones and returns it through `appended` with a reference
    // that the caller must release.
    virtual HRESULT STDMETHODCALLTYPE AppendChild(IXmlNode* newChild, IXmlNode** appended) = 0;
    virtual HRESULT STDMETHODCALLTYPE CloneNode(boolean deep, IXmlNode** clone) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NamespaceUri(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LocalName(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Prefix(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Normalize() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Prefix(IInspectable* value) = 0;
};

// What CreateTextNode returns. It derives from IInspectable here, not from IXmlNode, so
// AppendTextNode queries it for the node interface before attaching it.
struct IXmlText : public IInspectable
{
    virtual HRESULT STDMETHODCALLTYPE SplitText(UINT32 offset, IXmlText** second) = 0;
};

// Slots the toast code does not call are declared with opaque pointer types.
struct IXmlDocument : public IInspectable
{
    virtual HRESULT STDMETHODCALLTYPE get_Doctype(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Implementation(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DocumentElement(IInspectable** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateElement(HSTRING tagName, IInspectable** element) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateDocumentFragment(IInspectable** fragment) = 0;
    // Creates the text node without attaching it; it shows up in the document only after
    // AppendChild. It sits in slot 11.
    virtual HRESULT STDMETHODCALLTYPE CreateTextNode(HSTRING data, IXmlText** text) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateComment(HSTRING data, IInspectable** comment) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateProcessingInstruction(HSTRING target, HSTRING data,
                                                                  IInspectable** instruction) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateAttribute(HSTRING name, IInspectable** attribute) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateEntityReference(HSTRING name, IInspectable** reference) = 0;
    // Slot 16, the last one declared. Methods that come later in the real interface can be left
    // out, because nothing before them depends on them.
    virtual HRESULT STDMETHODCALLTYPE GetElementsByTagName(HSTRING tagName, IXmlNodeList** elements) = 0;
};

// TypedEventHandler<ToastNotification, IInspectable> (Activated).
struct IToastActivatedHandler : public IUnknown
{
    // Runtime delegates derive from IUnknown alone, so Invoke is slot 3, directly after Release.
    // Deriving this from IInspectable would move it to slot 6, and the runtime would call the
    // wrong method.
    virtual HRESULT STDMETHODCALLTYPE Invoke(IToastNotification* sender, IInspectable* args) = 0;
};

// Passed to the Dismissed handler; it tells a toast closed by the user from one that was hidden by
// the application or ran out of time.
struct IToastDismissedEventArgs : public IInspectable
{
    virtual HRESULT STDMETHODCALLTYPE get_Reason(ToastDismissalReason* reason) = 0;
};

// Passed to the Failed handler and carries the reason as an HRESULT. This is a failure reported
// after Show has been called, apart from the result of Show itself.
struct IToastFailedEventArgs : public IInspectable
{
    virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) = 0;
};

// TypedEventHandler<ToastNotification, ToastDismissedEventArgs> (Dismissed).
struct IToastDismissedHandler : public IUnknown
{
    // Has the same shape as the other two handlers except for its argument type, yet it needs its
    // own interface identifier, as the runtime tells delegates apart by it.
    virtual HRESULT STDMETHODCALLTYPE Invoke(IToastNotification* sender, IToastDismissedEventArgs* args) = 0;
};

// TypedEventHandler<ToastNotification, ToastFailedEventArgs> (Failed).
struct IToastFailedHandler : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE Invoke(IToastNotification* sender, IToastFailedEventArgs* args) = 0;
};

// One toast: its document, its expiry and its three events. The event pairs stand in the order
// Dismissed, Activated, Failed, and registering a handler in the wrong slot would give the runtime
// a delegate of another type.
struct IToastNotification : public IInspectable
{
    virtual HRESULT STDMETHODCALLTYPE get_Content(IXmlDocument** content) = 0;
    // Takes the boxed time, which is why the property value statics are declared above.
    virtual HRESULT STDMETHODCALLTYPE put_ExpirationTime(IDateTimeReference* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ExpirationTime(IDateTimeReference** value) = 0;
    // The token written here is the only key for taking the handler off again, through
    // remove_Dismissed on the same notification.
    virtual HRESULT STDMETHODCALLTYPE add_Dismissed(IToastDismissedHandler* handler,
                                                    EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Dismissed(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Activated(IToastActivatedHandler* handler,
                                                    EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Activated(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Failed(IToastFailedHandler* handler,
                                                 EventRegistrationToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Failed(EventRegistrationToken token) = 0;
};

// Show and Hide have identical signatures, so exchanging the two lines would still compile and
// would swap their effects. Hide expects the notification object that was given to Show.
struct IToastNotifier : public IInspectable
{
    virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification* notification) = 0;
    virtual HRESULT STDMETHODCALLTYPE Hide(IToastNotification* notification) = 0;
};

// The factory behind kToastNotificationClass. A notification is made from a finished document, so
// the template has to be filled in before this call.
struct IToastNotificationFactory : public IInspectable
{
    virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IXmlDocument* content,
                                                              IToastNotification** notification) = 0;
};

// The statics behind kToastNotificationManagerClass, where a toast begins: they supply both the
// template document and the notifier.
struct IToastNotificationManagerStatics : public IInspectable
{
    virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** notifier) = 0;
    // The runtime's overloads get separate names at this level. This one names the application
    // explicitly, which a desktop program without package identity needs.
    virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING applicationId,
                                                                IToastNotifier** notifier) = 0;
    // Returns a document that the caller fills in. For the image and text templates it has an
    // image element; with a text-only template SetImageSource ends in ERROR_NOT_FOUND.
    virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(ToastTemplateType type, IXmlDocument** content) = 0;
};

// Runtime class names.
constexpr const wchar_t* kToastNotificationManagerClass =
    L"Windows.UI.Notifications.ToastNotificationManager";
// To be activated with IToastNotificationFactory; the class name and the requested interface have
// to belong together, or activation fails.
constexpr const wchar_t* kToastNotificationClass = L"Windows.UI.Notifications.ToastNotification";
// To be activated with IPropertyValueStatics, to box the expiry time.
constexpr const wchar_t* kPropertyValueClass = L"Windows.Foundation.PropertyValue";

// How the toast code reaches the Windows Runtime. The default binds combase.dll from the System folder
// at run time; where the runtime or a class is missing, activation fails with its HRESULT. Tests derive
// from it and answer activation with their own objects.
class ToastRuntimeAPI
{
public:
    // Only allocates the state; combase.dll is loaded by the first method that needs it.
    ToastRuntimeAPI();
    // Virtual because tests derive from this class, and defined in the source file because State
    // is incomplete here.
    virtual ~ToastRuntimeAPI();
    // The state holds a once flag and a module handle, neither of which can be shared by copying,
    // so the object is passed by reference.
    ToastRuntimeAPI(const ToastRuntimeAPI&) = delete;
    ToastRuntimeAPI& operator=(const ToastRuntimeAPI&) = delete;

    // The activation factory of a runtime class for `iid`. The calling thread is initialised for the
    // runtime (single-threaded) when it is not yet.
    virtual HRESULT GetActivationFactory(const wchar_t* className, REFIID iid, void** factory);
    // A string reference over the caller's buffer, valid while `header` and the buffer live.
    virtual HRESULT CreateStringReference(const wchar_t* text, UINT32 length, HSTRING_HEADER* header,
                                          HSTRING* string);
    // The characters of a runtime string (an empty text for a null string).
    virtual const wchar_t* GetStringBuffer(HSTRING string, UINT32* length);

private:
    // Kept opaque so that users of this header need neither the loader types nor the runtime's
    // activation headers.
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace OvWinRT

// Ties each interface to its identifier so that `__uuidof` and ComPtr's As can find it. The macro
// specialises a global template, so these lines must stay outside the namespace. A new interface
// that is queried or activated by type needs a line here as well.
__CRT_UUID_DECL(OvWinRT::IXmlNodeList, 0x8C60AD77, 0x83A4, 0x4EC1, 0x9C, 0x54, 0x7B, 0xA4, 0x29, 0xE1, 0x3D,
                0xA6)
__CRT_UUID_DECL(OvWinRT::IXmlNamedNodeMap, 0xB3A69EB0, 0xAAB0, 0x4B82, 0xA6, 0xFA, 0xB1, 0x45, 0x3F, 0x7C,
                0x02, 0x1B)
__CRT_UUID_DECL(OvWinRT::IXmlNode, 0x1C741D59, 0x2122, 0x47D5, 0xA8, 0x56, 0x83, 0xF3, 0xD4, 0x21, 0x48, 0x75)
__CRT_UUID_DECL(OvWinRT::IXmlText, 0xF931A4CB, 0x308D, 0x4760, 0xA1, 0xD5, 0x43, 0xB6, 0x74, 0x50, 0xAC, 0x7E)
__CRT_UUID_DECL(OvWinRT::IXmlDocument, 0xF7F3A506, 0x1E87, 0x42D6, 0xBC, 0xFB, 0xB8, 0xC8, 0x09, 0xFA, 0x54,
                0x94)
__CRT_UUID_DECL(OvWinRT::IToastActivatedHandler, 0xAB54DE2D, 0x97D9, 0x5528, 0xB6, 0xAD, 0x10, 0x5A, 0xFE,
                0x15, 0x65, 0x30)
__CRT_UUID_DECL(OvWinRT::IToastDismissedHandler, 0x61C2402F, 0x0ED0, 0x5A18, 0xAB, 0x69, 0x59, 0xF4, 0xAA,
                0x99, 0xA3, 0x68)
__CRT_UUID_DECL(OvWinRT::IToastFailedHandler, 0x95E3E803, 0xC969, 0x5E3A, 0x97, 0x53, 0xEA, 0x2A, 0xD2, 0x2A,
                0x9A, 0x33)
__CRT_UUID_DECL(OvWinRT::IToastDismissedEventArgs, 0x3F89D935, 0xD9CB, 0x4538, 0xA0, 0xF0, 0xFF, 0xE7, 0x65,
                0x99, 0x38, 0xF8)
__CRT_UUID_DECL(OvWinRT::IToastFailedEventArgs, 0x35176862, 0xCFD4, 0x44F8, 0xAD, 0x64, 0x35, 0x40, 0x0D,
                0x85, 0xBA, 0x16)
__CRT_UUID_DECL(OvWinRT::IToastNotification, 0x997E2675, 0x059E, 0x4E60, 0x8B, 0x06, 0x17, 0x60, 0x91, 0x7C,
                0x8B, 0x80)
__CRT_UUID_DECL(OvWinRT::IToastNotifier, 0x75927B93, 0x03F3, 0x41EC, 0x91, 0xD3, 0x6E, 0x5B, 0xAC, 0x1B, 0x38,
                0xE7)
__CRT_UUID_DECL(OvWinRT::IToastNotificationFactory, 0x04124B20, 0x82C6, 0x4229, 0xB1, 0x09, 0xFD, 0x9E, 0xD4,
                0x66, 0x2B, 0x53)
__CRT_UUID_DECL(OvWinRT::IDateTimeReference, 0x5541D8A7, 0x497C, 0x5AA4, 0x86, 0xFC, 0x77, 0x13, 0xAD, 0xBF,
                0x2A, 0x2C)
__CRT_UUID_DECL(OvWinRT::IPropertyValueStatics, 0x629BDBC8, 0xD932, 0x4FF4, 0x96, 0xB9, 0x8D, 0x96, 0xC5,
                0xC1, 0xE8, 0x58)
__CRT_UUID_DECL(OvWinRT::IToastNotificationManagerStatics, 0x50AC103F, 0xD235, 0x4598, 0xBB, 0xEF, 0x98, 0xFE,
                0x4D, 0x1A, 0x3A, 0xD4)
