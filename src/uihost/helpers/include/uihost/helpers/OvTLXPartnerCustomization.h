// The partner-customization overlay the UI host framework and the command program build over a settings
// key: the base's hives and reads, nothing added.
#pragma once

#include "WardhallCommon/OvPartnerCustomizationCommon.h"

class OvTLXPartnerCustomization : public WardhallCommon::OvPartnerCustomizationBase
{
public:
    OvTLXPartnerCustomization() = default;
    ~OvTLXPartnerCustomization() override = default;
};
