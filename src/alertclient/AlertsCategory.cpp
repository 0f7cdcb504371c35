// AltCategoryMap.xml through the MSXML DOM: read with read sharing, parsed from the bytes read, with
// document type declarations (and so every entity) refused.
#include "alertclient/AlertsCategory.h"

#include "Logging/LogFacade.h"
#include "core/ComHolders.h"
#include "core/FormatString.h"
#include "core/UniqueHandle.h"

#include <msxml2.h>
#include <wrl/client.h>

#include <cstring>
#include <cwchar>
#include <vector>

namespace Beaconry
{

using Microsoft::WRL::ComPtr;

namespace
{

// The version-independent DOM document class.
const CLSID kDomDocumentClass = {
    0xF6D90F11, 0x9C73, 0x11D3, {0xB3, 0x2E, 0x00, 0xC0, 0x4F, 0x99, 0x0B, 0xB4}};

// IXMLDOMDocument2, for the parser properties; the MinGW libraries do not define its id.
const IID kDomDocument2Interface = {
    0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

// The map is a small installed file; anything larger is not one.
constexpr DWORD kMaxMapFileSize = 16u * 1024u * 1024u;

// Returns true only when every byte was read. An empty file also succeeds, with an empty vector,
// and is left for the parser to reject.
bool ReadWholeFile(const std::wstring& path, std::vector<unsigned char>& bytes)
{
    // Sharing only for reading keeps writers out while the handle is open, so the size taken below
    // still holds at the read.
    Tessel::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
    {
        return false;
    }
    LARGE_INTEGER size = {};
    // The limit also makes the later casts of the size to size_t, DWORD and ULONG lossless.
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart > kMaxMapFileSize)
    {
        return false;
    }
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    // A read that succeeds but delivers fewer bytes than the size counts as a failure, so a
    // truncated map is not parsed.
    if (!bytes.empty() &&
        (!::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
         read != bytes.size()))
    {
        return false;
    }
    return true;
}

bool Contains(const std::vector<unsigned char>& bytes, const unsigned char* pattern, size_t length)
{
    if (bytes.size() < length)
    {
        return false;
    }
    // Adding length to i, and not subtracting it from the size, avoids unsigned underflow. With 12
    // bytes and a pattern of 9, offsets 0 to 3 are tried.
    for (size_t i = 0; i + length <= bytes.size(); ++i)
    {
        if (std::memcmp(bytes.data() + i, pattern, length) == 0)
        {
            return true;
        }
    }
    return false;
}

// "<!DOCTYPE" in one byte per character, or in UTF-16 of either byte order.
bool HasDocumentType(const std::vector<unsigned char>& bytes)
{
    static const char kText[] = "<!DOCTYPE";
    // The terminating NUL is not part of the pattern: 9 characters, so 18 bytes in each UTF-16
    // form. The first one, "<", becomes 3C 00 in little and 00 3C in big.
    const size_t n = sizeof(kText) - 1;
    unsigned char little[2 * (sizeof(kText) - 1)];
    unsigned char big[2 * (sizeof(kText) - 1)];
    for (size_t i = 0; i < n; ++i)
    {
        little[2 * i] = static_cast<unsigned char>(kText[i]);
        little[2 * i + 1] = 0;
        big[2 * i] = 0;
        big[2 * i + 1] = static_cast<unsigned char>(kText[i]);
    }
    // The search covers the whole file and not just its prolog, so the text inside a comment or a
    // CDATA section gets the file refused too.
    return Contains(bytes, reinterpret_cast<const unsigned char*>(kText), n) ||
           Contains(bytes, little, 2 * n) || Contains(bytes, big, 2 * n);
}

// Empty when there is no document or the parser recorded no error, so the caller can log the
// result without checking. If the line or position cannot be read, the reason is returned alone.
std::wstring GetXmlParseError(IXMLDOMDocument* document)
{
    if (!document)
    {
        return {};
    }
    ComPtr<IXMLDOMParseError> error;
    long code = 0;
    if (FAILED(document->get_parseError(&error)) || !error || FAILED(error->get_errorCode(&code)) ||
        code == 0)
    {
        return {};
    }
    Tessel::unique_bstr reason;
    if (FAILED(error->get_reason(reason.put())) || !reason.get())
    {
        return {};
    }
    long line = 0;
    long position = 0;
    if (SUCCEEDED(error->get_line(&line)) && SUCCEEDED(error->get_linepos(&position)))
    {
        return Tessel::FormatWide(L"%s: line of %d, at %d chars\r\n", reason.get(), static_cast<int>(line),
                                  static_cast<int>(position));
    }
    return Tessel::FormatWide(L"%s", reason.get());
}

// Loads the bytes into the document with the parser's encoding detection; true on a full success.
bool LoadXmlDocument(IXMLDOMDocument* document, const std::vector<unsigned char>& bytes)
{
    if (!document)
    {
        return false;
    }
    // Loading has to be synchronous, because the result is judged as soon as load returns.
    document->put_async(VARIANT_FALSE);
    document->put_validateOnParse(VARIANT_FALSE);
    document->put_resolveExternals(VARIANT_FALSE);
    ComPtr<IXMLDOMDocument2> document2;
    if (SUCCEEDED(document->QueryInterface(kDomDocument2Interface,
                                           reinterpret_cast<void**>(document2.GetAddressOf()))))
    {
        // Parser properties have to be in place before load to affect it. XPath is chosen as well
        // because older MSXML versions otherwise run selectNodes with their own pattern language.
        Tessel::unique_variant on;
        V_VT(on.get()) = VT_BOOL;
        V_BOOL(on.get()) = VARIANT_TRUE;
        document2->setProperty(Tessel::unique_bstr(::SysAllocString(L"ProhibitDTD")).get(), *on.get());
        Tessel::unique_variant xpath;
        V_VT(xpath.get()) = VT_BSTR;
        V_BSTR(xpath.get()) = ::SysAllocString(L"XPath");
        document2->setProperty(Tessel::unique_bstr(::SysAllocString(L"SelectionLanguage")).get(),
                               *xpath.get());
    }
    SAFEARRAY* array = ::SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    if (!array)
    {
        return false;
    }
    Tessel::unique_variant source;
    V_VT(source.get()) = VT_ARRAY | VT_UI1;
    // From here the variant holds the array, which is why the failure return below does not
    // destroy it separately.
    V_ARRAY(source.get()) = array;
    void* data = nullptr;
    if (FAILED(::SafeArrayAccessData(array, &data)))
    {
        return false;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty())
    {
        std::memcpy(data, bytes.data(), bytes.size());
    }
    ::SafeArrayUnaccessData(array);
    VARIANT_BOOL ok = VARIANT_FALSE;
    const HRESULT hr = document->load(*source.get(), &ok);
    // load answers S_FALSE when parsing fails, and SUCCEEDED would accept that, so exactly S_OK is
    // required together with the flag.
    return hr == S_OK && ok == VARIANT_TRUE;
}

std::wstring AttributeText(IXMLDOMNamedNodeMap* attributes, const wchar_t* name, bool* present)
{
    *present = false;
    ComPtr<IXMLDOMNode> node;
    Tessel::unique_bstr key(::SysAllocString(name));
    // A missing attribute is reported as S_FALSE with a null node and not as a failure, so the
    // node has to be tested too. An attribute that exists but has no readable text leaves present
    // true and returns an empty string.
    if (FAILED(attributes->getNamedItem(key.get(), &node)) || !node)
    {
        return {};
    }
    *present = true;
    Tessel::unique_variant value;
    if (FAILED(node->get_nodeValue(value.get())) || V_VT(value.get()) != VT_BSTR || !V_BSTR(value.get()))
    {
        return {};
    }
    return std::wstring(V_BSTR(value.get())); // up to the first NUL
}

} // namespace

// Reads the file, starts COM for this thread, parses the bytes and passes the nodes of two queries
// to GenerateCategoryMap. New entries are added to whatever map already holds. A missing or
// unreadable file returns before COM is touched.
bool CAlertsCategory::LoadCategory(const std::wstring& path, AlertCategoryMap& map)
{
    OV_LOG_TRACE(L"Loading category mapping file %s", path.c_str());
    std::vector<unsigned char> bytes;
    if (!ReadWholeFile(path, bytes))
    {
        return false;
    }
    bool result = false;
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // RPC_E_CHANGED_MODE means the thread already runs COM in another mode; it is usable as it is,
    // so the work goes on.
    if (FAILED(init) && init != RPC_E_CHANGED_MODE)
    {
        OV_LOG_FAIL(L"category mapping failed because of CoInitilize failed, error=0x%x",
                    static_cast<unsigned>(init));
    }
    else
    {
        ComPtr<IXMLDOMDocument> document;
        ::CoCreateInstance(kDomDocumentClass, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                           reinterpret_cast<void**>(document.GetAddressOf()));
        // A document type declaration could declare entities, internal or external: never parse one.
        bool loaded = !HasDocumentType(bytes) && LoadXmlDocument(document.Get(), bytes);
        // The byte search ran before parsing; this asks the parsed document itself, and a
        // declaration found here rejects the file just the same.
        ComPtr<IXMLDOMDocumentType> doctype;
        if (loaded && SUCCEEDED(document->get_doctype(&doctype)) && doctype)
        {
            loaded = false;
        }
        if (loaded)
        {
            // Alerts are taken before messages, and that order matters when both use the same id,
            // because the entry added first is not replaced.
            for (const wchar_t* query : {L"//AlertSettings//Alert", L"//MessageSettings//Message"})
            {
                ComPtr<IXMLDOMNodeList> nodes;
                Tessel::unique_bstr text(::SysAllocString(query));
                document->selectNodes(text.get(), &nodes);
                GenerateCategoryMap(nodes.Get(), map);
            }
            // Success means at least one entry, so a well-formed file without usable nodes still
            // counts as failed.
            result = !map.empty();
        }
        else
        {
            OV_LOG_FAIL(L"XML ParseErr: %s", GetXmlParseError(document.Get()).c_str());
        }
        // The document must be released while COM is still initialized; left to the end of the
        // block, it would be released after CoUninitialize.
        document.Reset();
        // Each successful CoInitializeEx needs its own CoUninitialize, including S_FALSE for a
        // thread already set up. After RPC_E_CHANGED_MODE there is nothing to balance.
        if (SUCCEEDED(init))
        {
            ::CoUninitialize();
        }
    }
    OV_LOG_TRACE(L"category mapping file %s", result ? L"was successfuly loaded" : L"failed to load");
    return result;
}

void CAlertsCategory::GenerateCategoryMap(IXMLDOMNodeList* nodes, AlertCategoryMap& map)
{
    long count = 0;
    // A failed selectNodes leaves a null list, which passes this test with count still 0 and ends
    // at the return below.
    if (nodes && FAILED(nodes->get_length(&count)))
    {
        count = 0;
    }
    if (count == 0)
    {
        OV_LOG_TRACE(L"There is no alert nodes in the alert_category map file");
        return;
    }
    for (long i = 0; i < count; ++i)
    {
        ComPtr<IXMLDOMNode> node;
        ComPtr<IXMLDOMNamedNodeMap> attributes;
        // Nodes that cannot be read or have no attributes are skipped, so one bad node does not
        // cost the rest of the map.
        if (FAILED(nodes->get_item(i, &node)) || !node || FAILED(node->get_attributes(&attributes)) ||
            !attributes)
        {
            continue;
        }
        bool hasId = false;
        bool hasCategory = false;
        bool hasDescription = false;
        std::wstring id = AttributeText(attributes.Get(), L"id", &hasId);
        std::wstring category = AttributeText(attributes.Get(), L"CategoryID", &hasCategory);
        std::wstring description = AttributeText(attributes.Get(), L"MarketDesc", &hasDescription);
        // Only the id and the category are required. A node with id "A" and CategoryID "3" but no
        // MarketDesc is stored as "A" with "3" and an empty description.
        if (!hasId || !hasCategory)
        {
            continue;
        }
        // emplace does not overwrite an existing entry, so a later node with the same id cannot
        // change the category stored first.
        map.emplace(std::move(id), std::make_pair(std::move(category), std::move(description)));
    }
}

} // namespace Beaconry
