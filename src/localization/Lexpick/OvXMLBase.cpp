// The DOM wrapper over MSXML and the language-map file loader: header, length and digest are checked
// before anything is deciphered, and the payload is parsed from a stream over a private memory block.
#include "localization/OvXMLBase.h"

#include "core/ComHolders.h"
#include "core/Md5.h"
#include "core/ProtectedKeys.h"
#include "core/StreamCipher.h"
#include "core/UniqueHandle.h"

#include <cstring>
#include <new>

using Microsoft::WRL::ComPtr;

namespace
{
// The MSXML 4.0 DOM document, then the version-independent one.
const CLSID kDomDocument40 = {0x88d969c0, 0xf192, 0x11d4, {0xa6, 0x5f, 0x00, 0x40, 0x96, 0x32, 0x51, 0xe5}};
const CLSID kDomDocument = {0xf6d90f11, 0x9c73, 0x11d3, {0xb3, 0x2e, 0x00, 0xc0, 0x4f, 0x99, 0x0b, 0xb4}};
const IID kIIDDomDocument2 = {0x2933bf95, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};

// Negative as a LONG, unlike the positive Win32 codes returned elsewhere here, so a caller testing
// for >= 0 tells a cut value from a missing one.
constexpr LONG kStrsafeInsufficientBuffer = static_cast<LONG>(0x8007007A);
constexpr LONG kInvalidArgument = static_cast<LONG>(0x80070057);

// Copies a value into a buffer of `size` bytes with the bounded-copy results the readers promise.
LONG CopyValue(const wchar_t* value, UINT length, wchar_t* buffer, DWORD* size)
{
    // In bytes, terminator included: 5 characters need 12.
    const DWORD needed = length * sizeof(wchar_t) + sizeof(wchar_t);
    // A null buffer is a way to ask for the size. For 5 characters, a buffer of 8 bytes ends here
    // with *size set to 12 and nothing written.
    if (!buffer || *size / sizeof(wchar_t) < length)
    {
        *size = needed;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const DWORD chars = *size / sizeof(wchar_t);
    // Reached only by an empty value, when the buffer has no room even for the terminator.
    if (chars < 1)
    {
        return kInvalidArgument;
    }
    // Only length == chars gets this far: the characters would fit but the terminator would not.
    // With 5 characters and 10 bytes, 4 are copied and terminated, and *size stays as it was.
    if (length >= chars)
    {
        std::memcpy(buffer, value, (chars - 1) * sizeof(wchar_t));
        buffer[chars - 1] = L'\0';
        return kStrsafeInsufficientBuffer;
    }
    std::memcpy(buffer, value, length * sizeof(wchar_t));
    buffer[length] = L'\0';
    return ERROR_SUCCESS;
}

// Frees the memory on every return path of LoadFromBuffer. It is declared there before the stream,
// so it is destroyed after the stream that reads from it.
struct GlobalBlock
{
    HGLOBAL handle = nullptr;
    ~GlobalBlock()
    {
        if (handle)
        {
            ::GlobalFree(handle);
        }
    }
};
} // namespace

// The interface pointers are dropped by hand because members would otherwise be released only
// after this body, when COM may already have been shut down for the thread.
COvXMLBase::~COvXMLBase()
{
    m_node.Reset();
    m_document.Reset();
    if (m_comInitialised)
    {
        ::CoUninitialize();
    }
}

// Prepares a wrapper in one of two ways: around an existing node, sharing that node's document,
// or, with null, around a new empty document that LoadFromFile fills later.
bool COvXMLBase::Init(IXMLDOMNode* node)
{
    const HRESULT initialised = ::CoInitialize(nullptr);
    // RPC_E_CHANGED_MODE means the thread already runs COM under another threading model. COM is
    // usable then, but this call must not be balanced, so m_comInitialised stays false. S_FALSE is
    // a success and does need balancing.
    if (FAILED(initialised) && initialised != RPC_E_CHANGED_MODE)
    {
        return false;
    }
    m_comInitialised = SUCCEEDED(initialised);

    if (node)
    {
        m_node = node;
        return SUCCEEDED(node->get_ownerDocument(m_document.ReleaseAndGetAddressOf())) && m_document;
    }
    if (FAILED(::CoCreateInstance(kDomDocument40, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                                  reinterpret_cast<void**>(m_document.ReleaseAndGetAddressOf()))) &&
        FAILED(::CoCreateInstance(kDomDocument, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                                  reinterpret_cast<void**>(m_document.ReleaseAndGetAddressOf()))))
    {
        return false;
    }
    m_document->put_validateOnParse(VARIANT_TRUE);
    m_document->put_resolveExternals(VARIANT_FALSE);
    // Loading must be synchronous: LoadFromBuffer asks for the root element as soon as load
    // returns.
    m_document->put_async(VARIANT_FALSE);
    ComPtr<IXMLDOMDocument2> document2;
    // Older MSXML documents default to the XSLPattern query language, so XPath is selected
    // explicitly to make the queries behave alike on both classes. Failure to set it does not fail
    // Init.
    if (SUCCEEDED(
            m_document->QueryInterface(kIIDDomDocument2, reinterpret_cast<void**>(document2.GetAddressOf()))))
    {
        Tessel::unique_bstr name(L"SelectionLanguage");
        Tessel::unique_variant value;
        value->vt = VT_BSTR;
        value->bstrVal = ::SysAllocString(L"XPath");
        document2->setProperty(name.get(), *value.get());
    }
    return true;
}

// Reads the whole file into memory and passes it on. Returns 0, a Win32 code from the file calls,
// or whatever LoadFromBuffer reports.
LONG COvXMLBase::LoadFromFile(const wchar_t* path)
{
    Tessel::unique_hfile file(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
    {
        return static_cast<LONG>(::GetLastError());
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size))
    {
        return static_cast<LONG>(::GetLastError());
    }
    // At least one byte must follow the header.
    if (size.QuadPart < LangMapFile::kHeaderSize + 1)
    {
        return ERROR_INVALID_DATA;
    }
    if (size.QuadPart > 0x7FFFFFFF)
    {
        return ERROR_INVALID_DATA; // no map is anywhere near this large
    }
    const DWORD length = static_cast<DWORD>(size.QuadPart);
    std::unique_ptr<BYTE[]> bytes(new (std::nothrow) BYTE[length]);
    if (!bytes)
    {
        return ERROR_OUTOFMEMORY;
    }
    DWORD read = 0;
    if (!::ReadFile(file.get(), bytes.get(), length, &read, nullptr))
    {
        return static_cast<LONG>(::GetLastError());
    }
    // The file is opened with write sharing, so it may shrink between the size query and the read;
    // a short read is refused.
    if (read != length)
    {
        return ERROR_HANDLE_EOF;
    }
    return LoadFromBuffer(bytes.get(), length);
}

// Turns the raw file image into a parsed document. As read here, the magic is at offset 0, the
// payload length at 8, the digest at 16 and the payload from kHeaderSize to the end. The digest
// covers the payload as stored, before deciphering.
LONG COvXMLBase::LoadFromBuffer(const BYTE* bytes, DWORD length)
{
    if (!bytes || length < LangMapFile::kHeaderSize)
    {
        return ERROR_INVALID_PARAMETER;
    }
    if (length == LangMapFile::kHeaderSize)
    {
        return ERROR_INVALID_DATA;
    }
    const DWORD payload = length - LangMapFile::kHeaderSize;
    if (Tessel::Md5::Compare(bytes + LangMapFile::kHeaderSize, payload, bytes + 16,
                             Tessel::Md5::kDigestSize) != 0)
    {
        return ERROR_INVALID_DATA;
    }
    DWORD magic = 0;
    DWORD declared = 0;
    std::memcpy(&magic, bytes, sizeof(magic));
    std::memcpy(&declared, bytes + 8, sizeof(declared));
    // The declared length must match exactly: an image of kHeaderSize + 100 bytes has to declare
    // 100, so neither a shortened nor an extended one is accepted.
    if (declared != payload || magic != LangMapFile::kMagic)
    {
        return ERROR_INVALID_DATA;
    }

    GlobalBlock block;
    // CreateStreamOnHGlobal needs a movable block, which is why the memory has to be locked to
    // obtain a pointer for the decipher step.
    block.handle = ::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, payload);
    if (!block.handle)
    {
        return ERROR_OUTOFMEMORY;
    }
    void* plain = ::GlobalLock(block.handle);
    if (!plain)
    {
        return ERROR_OUTOFMEMORY;
    }
    Tessel::CStreamCipher cipher(Tessel::ProtectedKeys::kLangMapKey,
                                 sizeof(Tessel::ProtectedKeys::kLangMapKey), 1);
    const int deciphered = cipher.Decipher(bytes + LangMapFile::kHeaderSize, plain, payload);
    ::GlobalUnlock(block.handle);
    if (!deciphered)
    {
        return 6001;
    }

    ComPtr<IStream> stream;
    // FALSE leaves ownership of the memory with block, so releasing the stream does not free it a
    // second time.
    HRESULT hr = ::CreateStreamOnHGlobal(block.handle, FALSE, stream.GetAddressOf());
    if (FAILED(hr))
    {
        return hr;
    }
    ULARGE_INTEGER streamSize;
    streamSize.QuadPart = payload;
    // The allocator may round the block up and the stream takes its length from the block, so it
    // is cut back to the payload; otherwise the parser could meet stray zero bytes after the XML.
    hr = stream->SetSize(streamSize);
    if (FAILED(hr))
    {
        return hr;
    }
    VARIANT source;
    ::VariantInit(&source);
    source.vt = VT_UNKNOWN;
    source.punkVal = stream.Get(); // borrowed: the stream outlives the call
    VARIANT_BOOL success = VARIANT_FALSE;
    // Malformed XML gives S_FALSE, which is nonzero and so reaches callers as a failure when hr is
    // returned.
    hr = m_document->load(source, &success);
    if (hr == S_OK && success == VARIANT_TRUE)
    {
        ComPtr<IXMLDOMElement> root;
        if (SUCCEEDED(m_document->get_documentElement(root.GetAddressOf())) && root)
        {
            // The wrapper now stands on the root element, where attribute reads and relative
            // queries start.
            root->QueryInterface(IID_IXMLDOMNode, reinterpret_cast<void**>(m_node.ReleaseAndGetAddressOf()));
        }
    }
    return hr;
}

// The size is in bytes, holding the capacity on entry and the needed size when the buffer is too
// small. Only element nodes are accepted. An absent attribute gives ERROR_INVALID_DATA, an empty
// one succeeds with an empty string.
LONG COvXMLBase::GetAttribute(const wchar_t* name, wchar_t* buffer, DWORD* size)
{
    if (!name || !size)
    {
        return ERROR_INVALID_PARAMETER;
    }
    DOMNodeType type = NODE_INVALID;
    if (!m_node || FAILED(m_node->get_nodeType(&type)) || type != NODE_ELEMENT)
    {
        return ERROR_INVALID_DATA;
    }
    ComPtr<IXMLDOMElement> element;
    if (FAILED(m_node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(element.GetAddressOf()))))
    {
        return ERROR_INVALID_DATA;
    }
    Tessel::unique_bstr attributeName(name);
    Tessel::unique_variant value;
    // An absent attribute comes back as S_FALSE with a null variant; an empty one is a value.
    if (element->getAttribute(attributeName.get(), value.put()) != S_OK || value->vt != VT_BSTR)
    {
        return ERROR_INVALID_DATA;
    }
    return CopyValue(value->bstrVal ? value->bstrVal : L"", ::SysStringLen(value->bstrVal), buffer, size);
}

// Follows the same size rules as GetAttribute. For an element, MSXML returns the joined text of
// all its descendants, not just its own.
LONG COvXMLBase::GetNodeText(wchar_t* buffer, DWORD* size)
{
    if (!size)
    {
        return ERROR_INVALID_PARAMETER;
    }
    if (!m_node)
    {
        return ERROR_INVALID_DATA;
    }
    BSTR raw = nullptr;
    if (FAILED(m_node->get_text(&raw)))
    {
        return ERROR_INVALID_DATA;
    }
    Tessel::unique_bstr text(raw);
    return CopyValue(text.get() ? text.get() : L"", text.length(), buffer, size);
}

// Takes no size, so the buffer must hold kXmlNodeNameChars characters. A longer name returns an
// error.
LONG COvXMLBase::GetNodeName(wchar_t* buffer)
{
    if (!buffer)
    {
        return ERROR_INVALID_PARAMETER;
    }
    BSTR raw = nullptr;
    if (!m_node || FAILED(m_node->get_nodeName(&raw)))
    {
        return ERROR_INVALID_DATA;
    }
    Tessel::unique_bstr name(raw);
    DWORD size = kXmlNodeNameChars * sizeof(wchar_t);
    return CopyValue(name.get() ? name.get() : L"", name.length(), buffer, &size);
}

// On success the caller owns one reference and must Release it. On failure the wrapper pointer is
// not written and the half-built document is released here.
LONG CreateXMLDocumentFromFile(const wchar_t* path, COvXMLBase** wrapper)
{
    if (!path || !wrapper)
    {
        return ERROR_INVALID_PARAMETER;
    }
    auto* document = new (std::nothrow) COvXMLBase();
    if (!document)
    {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!document->Init(nullptr))
    {
        document->Release();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const LONG result = document->LoadFromFile(path);
    if (result != 0)
    {
        document->Release();
        return result;
    }
    *wrapper = document;
    return 0;
}

// Runs a query from the wrapper's node and wraps each match. Success means at least one node; the
// caller then owns the array and a reference to each item. The outputs are written only on
// success, and no match is reported as ERROR_NO_MATCH.
LONG OvXMLOpenXPath(COvXMLBase* wrapper, const wchar_t* xpath, COvXMLBase*** nodes, DWORD* count)
{
    if (!xpath || !count || !nodes)
    {
        return ERROR_INVALID_PARAMETER;
    }
    if (!wrapper || !wrapper->Node())
    {
        return ERROR_INVALID_DATA;
    }
    Tessel::unique_bstr query(xpath);
    ComPtr<IXMLDOMNodeList> list;
    if (FAILED(wrapper->Node()->selectNodes(query.get(), list.GetAddressOf())) || !list)
    {
        return ERROR_INVALID_DATA;
    }
    // Starts at 0 so that a failed get_length is treated as no match.
    long length = 0;
    list->get_length(&length);
    if (length <= 0)
    {
        return ERROR_NO_MATCH;
    }
    std::unique_ptr<COvXMLBase*[]> array(new (std::nothrow) COvXMLBase*[static_cast<size_t>(length)]);
    if (!array)
    {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD kept = 0;
    for (long i = 0; i < length; ++i)
    {
        ComPtr<IXMLDOMNode> node;
        if (FAILED(list->get_item(i, node.GetAddressOf())) || !node)
        {
            continue;
        }
        auto* item = new (std::nothrow) COvXMLBase();
        if (!item)
        {
            continue;
        }
        if (!item->Init(node.Get()))
        {
            item->Release();
            continue;
        }
        // Indexed by kept, not i, so nodes that could not be wrapped leave no gaps: if the second
        // of three fails, slots 0 and 1 are filled and the count is 2.
        array[kept++] = item;
    }
    if (kept == 0)
    {
        return ERROR_NO_MATCH;
    }
    *nodes = array.release();
    *count = kept;
    return 0;
}

// Gives back what OvXMLOpenXPath handed over, the items first and then the array, so pointers
// taken from the list must not be used after it goes out of scope.
XmlNodeList::~XmlNodeList()
{
    for (DWORD i = 0; i < m_count; ++i)
    {
        m_nodes[i]->Release();
    }
    delete[] m_nodes;
}

// Use a fresh list for each query: the new array replaces the stored pointer without releasing an
// earlier one.
LONG XmlNodeList::Open(COvXMLBase* wrapper, const wchar_t* xpath)
{
    return OvXMLOpenXPath(wrapper, xpath, &m_nodes, &m_count);
}
