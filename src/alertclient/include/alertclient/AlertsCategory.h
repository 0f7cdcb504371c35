// Reading AltCategoryMap.xml: alert and message ids mapped to a category and a market description.
#pragma once

#include <map>
#include <string>
#include <utility>

struct IXMLDOMNodeList;

namespace Beaconry
{

// id -> {category, market description}; keys compared by UTF-16 code unit, case-sensitive.
using AlertCategoryMap = std::map<std::wstring, std::pair<std::wstring, std::wstring>>;

class CAlertsCategory
{
public:
    // True when the file was read and the map holds at least one entry. The file is opened with read
    // sharing and parsed from the bytes read, with document type declarations refused.
    bool LoadCategory(const std::wstring& path, AlertCategoryMap& map);
    // Adds the entries of one node list (the first entry of an id wins).
    void GenerateCategoryMap(IXMLDOMNodeList* nodes, AlertCategoryMap& map);
};

} // namespace Beaconry
