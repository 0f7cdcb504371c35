// The seam to the in-product messaging client: its facilitator interface and factory, linked from the
// messaging library. The alert client only builds one per alert object; its questions go through CPmqHelper.
#pragma once

#include "PmqCommon/Facilitator.h"
