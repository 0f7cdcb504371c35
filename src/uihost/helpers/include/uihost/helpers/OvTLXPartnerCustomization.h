// The partner-customization overlay the UI host framework and the command program build over a settings
// key: the base's hives and reads, nothing added.
#pragma once

#include "OvPartnerCustomizationCommon.h"

class OvTLXPartnerCustomization : public OvPartnerCustomizationBase
{
public:
    OvTLXPartnerCustomization() = default;
    ~OvTLXPartnerCustomization() override = default;
};
