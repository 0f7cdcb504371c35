// Category and market description of an alert type from AltCategoryMap.xml, and the messaging
// questions asked by category through the messaging wrapper.
#pragma once

#include "alertclient/AlertsCategory.h"
#include "alertclient/PmqHelper.h"

#include "Logging/LogFacade.h"

#include <cstdint>
#include <string>
#include <utility>

namespace Beaconry
{

// Full path of AltCategoryMap.xml in the platform's common-files folder; false when it cannot be found.
bool GetAlertCategoryMappingFile(std::wstring& path);

template <typename PmqHelperT> class CAlertPMQHandler
{
public:
    // An empty map file means the installed AltCategoryMap.xml.
    explicit CAlertPMQHandler(std::wstring mapFile = std::wstring(), PmqHelperT helper = PmqHelperT())
        : m_helper(std::move(helper)), m_mapFile(std::move(mapFile))
    {
    }
    virtual ~CAlertPMQHandler() = default;

    virtual bool IsAlertSuppressedByPMQ(const wchar_t* alertTypeId)
    {
        if (!alertTypeId || !*alertTypeId)
        {
            OV_LOG_FAIL(L"Invalid parameter: pszAlertTypeID = NULL");
            return false;
        }
        OV_LOG_TRACE(L"Enter IsAlertSuppressedByPMQ for alert: %s", alertTypeId);
        if (!EnsureCategoryMap())
        {
            OV_LOG(OV_LOG_WARNING, L"Failed to Create Category mapping");
            return false;
        }
        if (!m_helper.IsPMQEnabled())
        {
            return false;
        }
        std::wstring category;
        if (!GetCategory(alertTypeId, category))
        {
            OV_LOG(OV_LOG_INFORMATION, L"There is no mapping category found for alert: %s", alertTypeId);
            return false;
        }
        if (m_helper.IsCategoryEnabled(category))
        {
            return true;
        }
        OV_LOG_TRACE(L"Alert %s is not supported by PMQ, the category is %s", alertTypeId, category.c_str());
        return false;
    }

    virtual bool RetrievePMQMessage(const std::wstring& eventName, std::wstring& message)
    {
        OV_LOG_TRACE(L"Enter RetrievePMQMessage for Event: %s", eventName.c_str());
        std::wstring category;
        if (!IsEventCategoryEnabledByPMQ(eventName, category))
        {
            return false;
        }
        if (m_helper.GetEventMessage(eventName, category, message))
        {
            return true;
        }
        OV_LOG_FAIL(L"Failed to GetEventMessage from PMQ");
        return false;
    }

    virtual bool IsEventCategoryEnabledByPMQ(const std::wstring& eventName, std::wstring& category)
    {
        OV_LOG_TRACE(L"Enter IsEventCategoryEnabledByPMQ for Event: %s", eventName.c_str());
        if (!EnsureCategoryMap())
        {
            OV_LOG(OV_LOG_WARNING, L"Failed to Create Category mapping");
            return false;
        }
        if (!m_helper.IsPMQEnabled())
        {
            return false;
        }
        if (!GetCategory(eventName, category))
        {
            OV_LOG(OV_LOG_INFORMATION, L"There is no mapping category found for Event: %s",
                   eventName.c_str());
            return false;
        }
        if (m_helper.IsCategoryEnabled(category))
        {
            return true;
        }
        OV_LOG_TRACE(L"Event %s is not supported by PMQ, the category is %s", eventName.c_str(),
                     category.c_str());
        return false;
    }

    virtual uint32_t GetTimeoutThreshold(std::wstring category)
    {
        return m_helper.GetTimeoutThreshold(std::move(category));
    }

    virtual bool GetCategory(const std::wstring& typeId, std::wstring& category)
    {
        const auto* entry = Lookup(typeId);
        if (!entry)
        {
            return false;
        }
        category = entry->first;
        return true;
    }

    virtual bool GetMarketDescription(const std::wstring& typeId, std::wstring& description)
    {
        const auto* entry = Lookup(typeId);
        if (!entry)
        {
            return false;
        }
        description = entry->second;
        return true;
    }

    // Loads the map on first need; a failed load is tried again at the next lookup.
    bool EnsureCategoryMap()
    {
        if (m_loaded)
        {
            return true;
        }
        std::wstring path;
        if (!GetCategoryMappingFile(path))
        {
            return false;
        }
        m_loaded = CAlertsCategory().LoadCategory(path, m_map);
        return m_loaded;
    }

    // The installed file's place is looked up once per handler (one show asks for the category and the
    // market description, and a missing map would otherwise send both to the registry); a later lookup
    // only tries the file again.
    bool GetCategoryMappingFile(std::wstring& path)
    {
        if (m_mapFile.empty() && !m_locationTried)
        {
            m_locationTried = true;
            if (!GetAlertCategoryMappingFile(m_mapFile))
            {
                m_mapFile.clear();
            }
        }
        if (m_mapFile.empty())
        {
            return false;
        }
        path = m_mapFile;
        return true;
    }

protected:
    PmqHelperT m_helper;

private:
    // The whole id, else the part before its first underscore (when that underscore is not first).
    const std::pair<std::wstring, std::wstring>* Lookup(const std::wstring& typeId)
    {
        if (!EnsureCategoryMap())
        {
            OV_LOG(OV_LOG_WARNING, L"Failed to Create Category mapping");
            return nullptr;
        }
        auto it = m_map.find(typeId);
        if (it != m_map.end())
        {
            return &it->second;
        }
        const size_t underscore = typeId.find(L'_');
        if (underscore != std::wstring::npos && underscore > 0)
        {
            it = m_map.find(typeId.substr(0, underscore));
            if (it != m_map.end())
            {
                return &it->second;
            }
        }
        return nullptr;
    }

    bool m_loaded = false;
    AlertCategoryMap m_map;
    std::wstring m_mapFile;
    bool m_locationTried = false;
};

} // namespace Beaconry
