// Deep copy and release of an alert record, as the display server keeps it while the alert lives.
#pragma once

#include "alertcontract/OvAlertLib.h"

#include <memory>

namespace Alarmdesk
{

// The administrator test that decides whether options with id 0 are kept.
class AdminTest
{
public:
    virtual ~AdminTest() = default;
    // Result of the test: 0 means the call succeeded and `isAdmin` holds its answer (preset to 1);
    // nonzero (library missing, function missing) keeps every option.
    virtual unsigned long Query(int& isAdmin) = 0;
};

// Deep copy of `source` in task memory, leaving out options with id 0 when `test` says the user is no
// administrator. Null for a null source or when memory runs out. A null test keeps every option.
tagOVVIREL_ALERT_INFO* copyAlertInfo(const tagOVVIREL_ALERT_INFO* source, AdminTest* test);

// Releases a copy made by copyAlertInfo with every string and array it owns; null is ignored.
void freeAlertInfo(tagOVVIREL_ALERT_INFO* copy);

// Releases a callback record the server built: its result's option array (not the option texts, which it
// does not own), the result and the record; null is ignored.
void freeCallbackInfo(tagOVVIREL_CALLBACK* record);

struct CallbackRecordDeleter
{
    void operator()(tagOVVIREL_CALLBACK* record) const { freeCallbackInfo(record); }
};
using unique_callback_record = std::unique_ptr<tagOVVIREL_CALLBACK, CallbackRecordDeleter>;

} // namespace Alarmdesk
