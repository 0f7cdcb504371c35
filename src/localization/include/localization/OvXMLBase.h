// A reference-counted wrapper of one MSXML DOM node (and its document) with XPath selection and bounded
// attribute and text reads, and the loader of the enciphered language-map file into such a wrapper.
#pragma once

#include "core/OvRefCount.h"

#include <windows.h>
#include <msxml2.h>
#include <wrl/client.h>

// The load and read results mix Windows error codes and HRESULTs, as their callers expect.
class COvXMLBase : public COvRefCount
{
public:
    COvXMLBase() = default;

    // With a node: wraps it and its owner document; without: creates an empty DOM document. COM is
    // initialised on this thread for the wrapper's life.
    bool Init(IXMLDOMNode* node);
    LONG LoadFromFile(const wchar_t* path);
    // Checks the header, length and digest, deciphers the payload and parses it.
    LONG LoadFromBuffer(const BYTE* bytes, DWORD length);

    // Sizes are in bytes, in and out; a buffer too small gives 8 and the size needed.
    LONG GetAttribute(const wchar_t* name, wchar_t* buffer, DWORD* size);
    LONG GetNodeText(wchar_t* buffer, DWORD* size);
    // Into a buffer of 130 characters.
    LONG GetNodeName(wchar_t* buffer);

    IXMLDOMNode* Node() const { return m_node.Get(); }

protected:
    ~COvXMLBase() override;

private:
    bool m_comInitialised = false;
    Microsoft::WRL::ComPtr<IXMLDOMDocument> m_document;
    Microsoft::WRL::ComPtr<IXMLDOMNode> m_node;
};

// Characters of the buffer that COvXMLBase::GetNodeName fills.
constexpr DWORD kXmlNodeNameChars = 130;

LONG CreateXMLDocumentFromFile(const wchar_t* path, COvXMLBase** wrapper);
// The nodes selected by `xpath` below the wrapper's node, each in a new wrapper; the caller releases each
// and frees the array with delete[].
LONG OvXMLOpenXPath(COvXMLBase* wrapper, const wchar_t* xpath, COvXMLBase*** nodes, DWORD* count);

// Owns what OvXMLOpenXPath hands out.
class XmlNodeList
{
public:
    XmlNodeList() = default;
    ~XmlNodeList();
    XmlNodeList(const XmlNodeList&) = delete;
    XmlNodeList& operator=(const XmlNodeList&) = delete;

    LONG Open(COvXMLBase* wrapper, const wchar_t* xpath);
    DWORD Count() const { return m_count; }
    COvXMLBase* operator[](DWORD index) const { return m_nodes[index]; }

private:
    COvXMLBase** m_nodes = nullptr;
    DWORD m_count = 0;
};

// Language-map file layout.
namespace LangMapFile
{
constexpr DWORD kMagic = 0x4D584D4C; // "LMXM"
constexpr DWORD kHeaderSize = 32;
} // namespace LangMapFile
