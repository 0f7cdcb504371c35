// String ids the alert client reads from text libraries: predefined options at 17350 + option id,
// the single default action at 25000. The others exist only for tests.
#pragma once
#define IDS_ALERT_OPTION_BASE 17350
#define IDS_ALERT_DEFAULT_ACTION 25000
#define IDS_ALERT_TEST_LONG 25001
#define IDS_ALERT_TEST_PLACEHOLDERS 25002
#define IDS_ALERT_TEST_COMPANY 25003
