// The toast platform double: DOM, template documents, notifier, notification factory and event arguments.
#include "toastdouble/ToastDouble.h"

using Microsoft::WRL::ComPtr;
using namespace OvWinRT;

namespace toastdouble
{

namespace
{

// Plays the toast platform in memory, so that toast code can run against it and a test can inspect
// and drive the result. FakeToastRuntime hands out factories by class name; through them the
// caller gets a template document, fills it, wraps it in a toast, registers handlers and shows it.
// The COM wrappers share one DomNode tree, so an edit made through one is seen by the others.
// Show() copies the finished content into the shared Record, which also holds the lock and the
// scripted failures, and ShownToast then fires the handlers. Escape() serves the XML in that copy.
std::wstring Escape(const std::wstring& text)
{
    std::wstring out;
    for (wchar_t c : text)
    {
        switch (c)
        {
        case L'<':
            out += L"&lt;";
            break;
        case L'>':
            out += L"&gt;";
            break;
        case L'&':
            out += L"&amp;";
            break;
        case L'"':
            out += L"&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Builds an element whose attributes are nodes of their own, each with its value in a child text
// node. That lets toast code set an attribute the same way it fills an element, by appending a
// text node.
std::shared_ptr<DomNode> Element(const std::wstring& name,
                                 std::vector<std::pair<std::wstring, std::wstring>> attributes = {})
{
    // The kind is left at its default, which has to be Element for Collect() to find the node.
    auto node = std::make_shared<DomNode>();
    node->name = name;
    for (auto& a : attributes)
    {
        auto attribute = std::make_shared<DomNode>();
        attribute->kind = DomNode::Attribute;
        attribute->name = a.first;
        // An empty value gets no text node, so {src, ""} starts with no children and appended text
        // becomes the whole value.
        if (!a.second.empty())
        {
            auto text = std::make_shared<DomNode>();
            text->kind = DomNode::Text;
            text->text = a.second;
            attribute->children.push_back(text);
        }
        node->attributes.push_back(attribute);
    }
    return node;
}

// Runtime strings are read through the real runtime's functions (Wine has them).
std::wstring Str(HSTRING string)
{
    // Created on the first call and shared by later ones; the language makes this initialisation
    // happen once even with several threads.
    static OvWinRT::ToastRuntimeAPI strings;
    UINT32 length = 0;
    const wchar_t* buffer = strings.GetStringBuffer(string, &length);
    // Built from the reported length, not up to the first null character, so embedded nulls
    // survive.
    return std::wstring(buffer, length);
}

// Walks depth first and adds a node before its children, so matches come in document order and the
// start node itself can match. Attributes are not visited. Results are appended, so a caller that
// reuses the vector must clear it first.
void Collect(const std::shared_ptr<DomNode>& node, const std::wstring& name,
             std::vector<std::shared_ptr<DomNode>>& found)
{
    if (node->kind == DomNode::Element && node->name == name)
    {
        found.push_back(node);
    }
    for (auto& child : node->children)
    {
        Collect(child, name, found);
    }
}

} // namespace

// Joins the node's own text with that of its children, in order. For an attribute this is its
// value: two appended text nodes "a" and "b" read as "ab". An element's attributes do not
// contribute.
std::wstring DomNode::InnerText() const
{
    std::wstring out = text;
    for (auto& child : children)
    {
        out += child->InnerText();
    }
    return out;
}

// Writes the tree as one line without added white space, so a test can compare it as a plain
// string.
std::wstring DomNode::Xml() const
{
    if (kind == Text)
    {
        return Escape(text);
    }
    std::wstring out = L"<" + name;
    for (auto& a : attributes)
    {
        // InnerText() returns raw text, so escaping happens once, here.
        out += L" " + a->name + L"=\"" + Escape(a->InnerText()) + L"\"";
    }
    // An element without children takes the short form, for example <image id="1" src=""/>.
    if (children.empty())
    {
        return out + L"/>";
    }
    out += L">";
    for (auto& child : children)
    {
        out += child->Xml();
    }
    return out + L"</" + name + L">";
}

// Builds a new tree on each call, so filling one toast cannot change the next. Type 3 gives an
// image and three text elements, type 5 two text elements and no image. A type outside 0 to 7
// gives null, which GetTemplateContent() turns into E_INVALIDARG.
std::shared_ptr<DomNode> MakeTemplate(int32_t type)
{
    // The type indexes both tables, so their order must stay in step, with the four image
    // templates first.
    static const wchar_t* const names[] = {
        L"ToastImageAndText01", L"ToastImageAndText02", L"ToastImageAndText03", L"ToastImageAndText04",
        L"ToastText01",         L"ToastText02",         L"ToastText03",         L"ToastText04"};
    static const int textCounts[] = {1, 2, 2, 3, 1, 2, 2, 3};
    if (type < 0 || type > 7)
    {
        return nullptr;
    }
    auto toast = Element(L"toast");
    auto visual = Element(L"visual");
    auto binding = Element(L"binding", {{L"template", names[type]}});
    if (type < 4)
    {
        // The src attribute exists from the start, though empty, because toast code looks it up by
        // name and cannot create it through this double.
        binding->children.push_back(Element(L"image", {{L"id", L"1"}, {L"src", L""}}));
    }
    // Text ids count from 1, hence the inclusive upper bound.
    for (int i = 1; i <= textCounts[type]; ++i)
    {
        binding->children.push_back(Element(L"text", {{L"id", std::to_wstring(i)}}));
    }
    visual->children.push_back(binding);
    toast->children.push_back(visual);
    return toast;
}

namespace
{

// Holds the matches found at the time of the search. The list itself does not change afterwards,
// but its nodes are the tree's own, so edits to them reach the document.
class FakeNodeList : public Inspectable<IXmlNodeList>
{
public:
    explicit FakeNodeList(std::vector<std::shared_ptr<DomNode>> nodes) : m_nodes(std::move(nodes)) {}
    HRESULT STDMETHODCALLTYPE get_Length(UINT32* value) override
    {
        *value = static_cast<UINT32>(m_nodes.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT32 index, IXmlNode** node) override;

private:
    std::vector<std::shared_ptr<DomNode>> m_nodes;
};

// A view of the element's own attributes, not a copy. It shares ownership of the element, so the
// map stays usable after the node wrapper it came from is released.
class FakeNamedNodeMap : public Inspectable<IXmlNamedNodeMap>
{
public:
    explicit FakeNamedNodeMap(std::shared_ptr<DomNode> element) : m_element(std::move(element)) {}
    HRESULT STDMETHODCALLTYPE get_Length(UINT32* value) override
    {
        *value = static_cast<UINT32>(m_element->attributes.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT32, IXmlNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNamedItem(HSTRING name, IXmlNode** node) override;
    HRESULT STDMETHODCALLTYPE SetNamedItem(IXmlNode*, IXmlNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveNamedItem(HSTRING, IXmlNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNamedItemNS(IInspectable*, HSTRING, IXmlNode**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RemoveNamedItemNS(IInspectable*, HSTRING, IXmlNode**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetNamedItemNS(IXmlNode*, IXmlNode**) override { return E_NOTIMPL; }

private:
    std::shared_ptr<DomNode> m_element;
};

// Elements, attributes and text nodes alike; text nodes also answer IXmlText.
class FakeNode : public Inspectable<IXmlNode, IXmlText>
{
public:
    // Several wrappers may stand for the same node, so compare nodes by their DomNode and not by
    // interface pointer.
    explicit FakeNode(std::shared_ptr<DomNode> node) : m_node(std::move(node)) {}
    const std::shared_ptr<DomNode>& Node() const { return m_node; }

    HRESULT STDMETHODCALLTYPE get_NodeValue(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_NodeValue(IInspectable*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NodeType(int32_t*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NodeName(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ParentNode(IXmlNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ChildNodes(IXmlNodeList**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_FirstChild(IXmlNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_LastChild(IXmlNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_PreviousSibling(IXmlNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NextSibling(IXmlNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Attributes(IXmlNamedNodeMap** value) override
    {
        // Only elements have attributes. Other kinds answer S_OK with a null map, so the caller
        // has to check the pointer as well as the result.
        if (m_node->kind != DomNode::Element)
        {
            *value = nullptr;
            return S_OK;
        }
        ComPtr<IXmlNamedNodeMap> map(new FakeNamedNodeMap(m_node));
        *value = map.Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE HasChildNodes(boolean*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_OwnerDocument(IXmlDocument**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE InsertBefore(IXmlNode*, IXmlNode*, IXmlNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReplaceChild(IXmlNode*, IXmlNode*, IXmlNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveChild(IXmlNode*, IXmlNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AppendChild(IXmlNode* newChild, IXmlNode** appended) override
    {
        // The cast accepts only nodes made by this double; a null or foreign node fails it. Text
        // nodes are refused as parents because they cannot have children.
        auto* child = dynamic_cast<FakeNode*>(newChild);
        if (child == nullptr || m_node->kind == DomNode::Text)
        {
            return E_INVALIDARG;
        }
        // Links the very same DomNode into the tree, so the new child shows up in every wrapper
        // and in the XML that Show() records.
        m_node->children.push_back(child->m_node);
        // The caller gets back the object it passed in, and that second pointer needs a reference
        // of its own.
        newChild->AddRef();
        *appended = newChild;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CloneNode(boolean, IXmlNode**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NamespaceUri(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_LocalName(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Prefix(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Normalize() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Prefix(IInspectable*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SplitText(UINT32, IXmlText**) override { return E_NOTIMPL; }

private:
    std::shared_ptr<DomNode> m_node;
};

// Makes a new wrapper on each call. An index past the end is not an error: it gives S_OK and a
// null node.
HRESULT FakeNodeList::Item(UINT32 index, IXmlNode** node)
{
    *node = nullptr;
    if (index < m_nodes.size())
    {
        ComPtr<IXmlNode> item(new FakeNode(m_nodes[index]));
        *node = item.Detach();
    }
    return S_OK;
}

// Names must match exactly, including case. A missing attribute gives S_OK and a null node, so
// success alone does not mean that it was found.
HRESULT FakeNamedNodeMap::GetNamedItem(HSTRING name, IXmlNode** node)
{
    *node = nullptr;
    const std::wstring wanted = Str(name);
    for (auto& attribute : m_element->attributes)
    {
        if (attribute->name == wanted)
        {
            // The wrapper shares the attribute node, so text appended through it becomes the
            // attribute's value in the document. Detach() passes the reference on to the caller.
            ComPtr<IXmlNode> item(new FakeNode(attribute));
            *node = item.Detach();
            break;
        }
    }
    return S_OK;
}

// The root is the toast element itself, without a document node above it. The Record is kept for
// the scripted text node failures.
class FakeDocument : public Inspectable<IXmlDocument>
{
public:
    FakeDocument(std::shared_ptr<DomNode> root, std::shared_ptr<Record> record)
        : m_root(std::move(root)), m_record(std::move(record))
    {
    }
    const std::shared_ptr<DomNode>& Root() const { return m_root; }

    HRESULT STDMETHODCALLTYPE get_Doctype(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Implementation(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_DocumentElement(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateElement(HSTRING, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateDocumentFragment(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateTextNode(HSTRING data, IXmlText** text) override
    {
        *text = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_record->lock);
            // Counts attempts, failed ones included, across all documents that share the Record.
            // The count picks the scripted result: with {S_OK, E_FAIL} the first call works, the
            // second fails, and later ones work because the list has run out.
            const size_t call = m_record->textNodesCreated++;
            if (call < m_record->failures.createTextNode.size() &&
                FAILED(m_record->failures.createTextNode[call]))
            {
                return m_record->failures.createTextNode[call];
            }
        }
        // The new node belongs to no tree until AppendChild() links it, so text that is created
        // but not appended does not show up in the toast.
        auto node = std::make_shared<DomNode>();
        node->kind = DomNode::Text;
        node->text = Str(data);
        ComPtr<IXmlText> item(new FakeNode(node));
        *text = item.Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateComment(HSTRING, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateProcessingInstruction(HSTRING, HSTRING, IInspectable**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateAttribute(HSTRING, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateEntityReference(HSTRING, IInspectable**) override { return E_NOTIMPL; }
    // Searches from the root and includes it. No match gives an empty list and S_OK, so a caller
    // must check the length or the item.
    HRESULT STDMETHODCALLTYPE GetElementsByTagName(HSTRING tagName, IXmlNodeList** elements) override
    {
        std::vector<std::shared_ptr<DomNode>> found;
        Collect(m_root, Str(tagName), found);
        ComPtr<IXmlNodeList> list(new FakeNodeList(std::move(found)));
        *elements = list.Detach();
        return S_OK;
    }

private:
    std::shared_ptr<DomNode> m_root;
    std::shared_ptr<Record> m_record;
};

class FakeNotifier : public Inspectable<IToastNotifier>
{
public:
    FakeNotifier(std::shared_ptr<Record> record, std::wstring appId)
        : m_record(std::move(record)), m_appId(std::move(appId))
    {
    }
    // Takes a snapshot of the toast in place of displaying it. A failed call records nothing, so
    // the list of shown toasts holds successes only.
    HRESULT STDMETHODCALLTYPE Show(IToastNotification* notification) override
    {
        // Held to the end, since toasts can be shown from several threads. The mutex is not
        // recursive, so nothing called from here may lock the Record again.
        std::lock_guard<std::mutex> lock(m_record->lock);
        if (FAILED(m_record->failures.show))
        {
            return m_record->failures.show;
        }
        ShownToast shown;
        shown.appId = m_appId;
        // The record keeps the toast itself beside the copied texts, because its handlers are
        // needed later to simulate events.
        shown.toast = dynamic_cast<FakeToast*>(notification);
        ComPtr<IXmlDocument> content;
        // The result is not checked: without content the pointer stays null, the next cast gives
        // null and the call ends in E_INVALIDARG.
        notification->get_Content(&content);
        auto* document = dynamic_cast<FakeDocument*>(content.Get());
        if (shown.toast == nullptr || document == nullptr)
        {
            return E_INVALIDARG;
        }
        const auto& root = document->Root();
        // Copied as text now, so later changes to the document do not alter what the test sees.
        shown.xml = root->Xml();
        std::vector<std::shared_ptr<DomNode>> found;
        Collect(root, L"binding", found);
        // Only the first binding counts. When there is none, the empty vector makes the loop do
        // nothing and found[0] is not touched.
        for (auto& a : found.empty() ? std::vector<std::shared_ptr<DomNode>>{} : found[0]->attributes)
        {
            if (a->name == L"template")
            {
                shown.templateName = a->InnerText();
            }
        }
        // Collect() appends, so the bindings would otherwise be read as texts.
        found.clear();
        Collect(root, L"text", found);
        for (auto& text : found)
        {
            // In document order, so for an unchanged template texts[0] is the element with id 1.
            // An element left unfilled is recorded as an empty string, which keeps the positions
            // right.
            shown.texts.push_back(text->InnerText());
        }
        found.clear();
        Collect(root, L"image", found);
        // The first image only, as with the binding above; a text-only template leaves imageSrc as
        // it was initialised.
        for (auto& a : found.empty() ? std::vector<std::shared_ptr<DomNode>>{} : found[0]->attributes)
        {
            if (a->name == L"src")
            {
                shown.imageSrc = a->InnerText();
            }
        }
        // Read at the moment of showing, so an expiration set on the toast later does not reach
        // the record.
        shown.expiration = shown.toast->expiration;
        m_record->shown.push_back(std::move(shown));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Hide(IToastNotification*) override { return E_NOTIMPL; }

private:
    std::shared_ptr<Record> m_record;
    std::wstring m_appId;
};

// Entry point for the notifier and the template. The Record is passed on to both the notifier and
// the document, which is how failures and results meet in one place.
class FakeStatics : public Inspectable<IToastNotificationManagerStatics>
{
public:
    explicit FakeStatics(std::shared_ptr<Record> record) : m_record(std::move(record)) {}
    HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING applicationId,
                                                        IToastNotifier** notifier) override
    {
        *notifier = nullptr;
        const std::wstring id = Str(applicationId);
        {
            std::lock_guard<std::mutex> lock(m_record->lock);
            // A scripted failure returns before the id is stored, so notifierIds lists only
            // notifiers that were really handed out.
            if (FAILED(m_record->failures.notifierWithId))
            {
                return m_record->failures.notifierWithId;
            }
            m_record->notifierIds.push_back(id);
        }
        ComPtr<IToastNotifier> made(new FakeNotifier(m_record, id));
        *notifier = made.Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTemplateContent(ToastTemplateType type, IXmlDocument** content) override
    {
        *content = nullptr;
        // Read without the lock, as are the other failure settings outside the locked blocks, so a
        // test has to set them before it starts threads that show toasts.
        if (FAILED(m_record->failures.templateContent))
        {
            return m_record->failures.templateContent;
        }
        auto root = MakeTemplate(type);
        if (!root)
        {
            return E_INVALIDARG;
        }
        ComPtr<IXmlDocument> document(new FakeDocument(root, m_record));
        *content = document.Detach();
        return S_OK;
    }

private:
    std::shared_ptr<Record> m_record;
};

// Pairs a document with a new toast. The document's type is not checked here; one that this double
// did not make is refused only later, in Show().
class FakeNotificationFactory : public Inspectable<IToastNotificationFactory>
{
public:
    explicit FakeNotificationFactory(std::shared_ptr<Record> record) : m_record(std::move(record)) {}
    HRESULT STDMETHODCALLTYPE CreateToastNotification(IXmlDocument* content,
                                                      IToastNotification** notification) override
    {
        *notification = nullptr;
        if (FAILED(m_record->failures.createNotification))
        {
            return m_record->failures.createNotification;
        }
        ComPtr<IToastNotification> toast(new FakeToast(m_record, content));
        *notification = toast.Detach();
        return S_OK;
    }

private:
    std::shared_ptr<Record> m_record;
};

// A boxed time. It travels from CreateDateTime() through the toast code to put_ExpirationTime(),
// which unpacks it with get_Value().
class FakeDateTime : public Inspectable<IDateTimeReference>
{
public:
    explicit FakeDateTime(DateTime value) : m_value(value) {}
    HRESULT STDMETHODCALLTYPE get_Value(DateTime* value) override
    {
        *value = m_value;
        return S_OK;
    }

private:
    DateTime m_value;
};

// Only CreateDateTime is answered; the other slots are never called by the toast code.
class FakePropertyValues : public Inspectable<IPropertyValueStatics>
{
public:
    HRESULT STDMETHODCALLTYPE CreateEmpty(IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateUInt8(BYTE, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateInt16(INT16, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateUInt16(UINT16, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateInt32(INT32, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateUInt32(UINT32, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateInt64(INT64, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateUInt64(UINT64, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateSingle(FLOAT, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateDouble(DOUBLE, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateChar16(WCHAR, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateBoolean(boolean, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateString(HSTRING, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateInspectable(IInspectable*, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateGuid(GUID, IInspectable**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateDateTime(DateTime value, IInspectable** propertyValue) override
    {
        // Returned as a plain IInspectable, so the caller must query it for IDateTimeReference
        // before setting it as the expiration.
        ComPtr<IDateTimeReference> made(new FakeDateTime(value));
        *propertyValue = made.Detach();
        return S_OK;
    }
};

// The second constructor argument is what reading the reason returns, so a test can see how a
// handler copes when the read fails.
class FakeDismissedArgs : public Inspectable<IToastDismissedEventArgs>
{
public:
    FakeDismissedArgs(ToastDismissalReason reason, HRESULT result) : m_reason(reason), m_result(result) {}
    HRESULT STDMETHODCALLTYPE get_Reason(ToastDismissalReason* reason) override
    {
        *reason = m_reason;
        // The reason is written even when this is a failure code, so a handler has to go by the
        // result and not by the value.
        return m_result;
    }

private:
    ToastDismissalReason m_reason;
    HRESULT m_result;
};

// Two results are involved here: the read itself succeeds, and the code it delivers is the toast's
// own failure.
class FakeFailedArgs : public Inspectable<IToastFailedEventArgs>
{
public:
    explicit FakeFailedArgs(HRESULT code) : m_code(code) {}
    HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override
    {
        *code = m_code;
        return S_OK;
    }

private:
    HRESULT m_code;
};

} // namespace

HRESULT FakeToast::get_Content(IXmlDocument** content)
{
    // CopyTo adds a reference for the caller, who has to release it.
    return m_content.CopyTo(content);
}

// Null clears the expiration. If reading the time fails, the previous expiration stays and the
// error goes back to the caller.
HRESULT FakeToast::put_ExpirationTime(IDateTimeReference* value)
{
    if (FAILED(m_record->failures.putExpiration))
    {
        return m_record->failures.putExpiration;
    }
    if (value == nullptr)
    {
        expiration.reset();
        return S_OK;
    }
    DateTime time = {};
    const HRESULT hr = value->get_Value(&time);
    if (SUCCEEDED(hr))
    {
        expiration = time.UniversalTime;
    }
    return hr;
}

// Keeps one handler per event, so a second registration replaces the first. The three events use
// fixed tokens that differ: 1 for activated, 2 for dismissed and 3 for failed. A scripted failure
// leaves the handler and token untouched.
HRESULT FakeToast::add_Dismissed(IToastDismissedHandler* handler, EventRegistrationToken* token)
{
    if (FAILED(m_record->failures.addDismissed))
    {
        return m_record->failures.addDismissed;
    }
    dismissed = handler;
    token->value = 2;
    return S_OK;
}

HRESULT FakeToast::add_Activated(IToastActivatedHandler* handler, EventRegistrationToken* token)
{
    if (FAILED(m_record->failures.addActivated))
    {
        return m_record->failures.addActivated;
    }
    activated = handler;
    token->value = 1;
    return S_OK;
}

HRESULT FakeToast::add_Failed(IToastFailedHandler* handler, EventRegistrationToken* token)
{
    if (FAILED(m_record->failures.addFailed))
    {
        return m_record->failures.addFailed;
    }
    failed = handler;
    token->value = 3;
    return S_OK;
}

// Plays a click on the toast. The handler runs on the calling thread before this returns, and its
// result is passed back; E_UNEXPECTED means that none was registered. This code does not take the
// Record's lock, so a handler may show another toast.
HRESULT ShownToast::Activate() const
{
    if (!toast->activated)
    {
        return E_UNEXPECTED;
    }
    // The arguments are null, so a handler run through here must not use them.
    return toast->activated->Invoke(toast.Get(), nullptr);
}

// Plays the end of a toast for the given reason. A failing readResult makes the handler's attempt
// to read that reason fail.
HRESULT ShownToast::Dismiss(ToastDismissalReason reason, HRESULT readResult) const
{
    if (!toast->dismissed)
    {
        return E_UNEXPECTED;
    }
    // Lives until the call returns; a handler that wants the arguments for longer must add its own
    // reference.
    ComPtr<IToastDismissedEventArgs> args(new FakeDismissedArgs(reason, readResult));
    return toast->dismissed->Invoke(toast.Get(), args.Get());
}

// The error code reaches the handler through the arguments. The value returned here is the
// handler's own result, not that code.
HRESULT ShownToast::Fail(HRESULT errorCode) const
{
    if (!toast->failed)
    {
        return E_UNEXPECTED;
    }
    ComPtr<IToastFailedEventArgs> args(new FakeFailedArgs(errorCode));
    return toast->failed->Invoke(toast.Get(), args.Get());
}

// Both the class name and the interface id must match. A known class asked for with another
// interface ends in the same "class not registered" error as an unknown one.
HRESULT FakeToastRuntime::GetActivationFactory(const wchar_t* className, REFIID iid, void** factory)
{
    *factory = nullptr;
    const std::wstring name = className;
    {
        // Toasts are shown from several threads at once.
        std::lock_guard<std::mutex> lock(record->lock);
        // Noted before any check, so the list also holds requests that fail and shows what was
        // asked for, in order.
        activatedClasses.push_back(name);
    }
    if (name == kToastNotificationManagerClass && iid == __uuidof(IToastNotificationManagerStatics))
    {
        if (FAILED(record->failures.managerFactory))
        {
            return record->failures.managerFactory;
        }
        // A new object on each request, but all of them share one Record, so results add up no
        // matter how often the factory is fetched.
        ComPtr<IToastNotificationManagerStatics> statics(new FakeStatics(record));
        *factory = statics.Detach();
        return S_OK;
    }
    if (name == kToastNotificationClass && iid == __uuidof(IToastNotificationFactory))
    {
        if (FAILED(record->failures.notificationFactory))
        {
            return record->failures.notificationFactory;
        }
        ComPtr<IToastNotificationFactory> made(new FakeNotificationFactory(record));
        *factory = made.Detach();
        return S_OK;
    }
    if (name == kPropertyValueClass && iid == __uuidof(IPropertyValueStatics))
    {
        if (FAILED(record->failures.propertyValues))
        {
            return record->failures.propertyValues;
        }
        // Needs no Record: its only scripted failure is the one checked just above, when the
        // factory is requested.
        ComPtr<IPropertyValueStatics> made(new FakePropertyValues());
        *factory = made.Detach();
        return S_OK;
    }
    return REGDB_E_CLASSNOTREG;
}

} // namespace toastdouble
