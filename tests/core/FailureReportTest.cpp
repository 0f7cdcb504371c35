// The core's failures reach the module's log through the sink the logging layer installs, and the
// check-log-return helpers return what failed with one line that names it.
#include "core/FailureReport.h"

#include "LogRecorder.h"

#include <gtest/gtest.h>

namespace
{

HRESULT PassOn(HRESULT hr)
{
    OV_RETURN_IF_FAILED(hr, L"Could not open the alert key");
    return S_FALSE; // reached only when hr succeeded
}

HRESULT CloseWith(BOOL closed, DWORD lastError)
{
    ::SetLastError(lastError);
    OV_RETURN_LAST_ERROR_IF_FALSE(closed, L"Could not close the alert key");
    return S_OK;
}

int FalseWith(bool condition, DWORD lastError)
{
    ::SetLastError(lastError);
    OV_RETURN_IF_FALSE_LOG_LAST_ERROR(condition, -7, L"Could not read the alert key");
    return 1;
}

TEST(FailureReport, CoreLinesReachTheModulesLogThroughTheInstalledSink)
{
    ovtest::LogRecorder recorder;
    ASSERT_TRUE(
        Tessel::IsFailureReported(OV_LOG_ERROR)); // the facade installed itself when the program started
    Tessel::ReportFailure(OV_LOG_WARNING, __FILE__, __PRETTY_FUNCTION__, __LINE__, L"core line %s %u",
                          L"seven", 7u);
    EXPECT_EQ(1u, recorder.Count(OV_LOG_WARNING, L"core line seven 7"));
}

TEST(FailureReport, WithoutASinkNothingIsReportedAndNothingBreaks)
{
    ovtest::LogRecorder recorder;
    Tessel::SetFailureSink({nullptr, nullptr});
    EXPECT_FALSE(Tessel::IsFailureReported(OV_LOG_ERROR));
    EXPECT_EQ(E_ACCESSDENIED, PassOn(E_ACCESSDENIED));
    EXPECT_EQ(0u, recorder.Count(OV_LOG_ERROR, L"Could not open the alert key"));
    Tessel::SetFailureSink({&ETWLogging::IsLogLevelEnabled, &ETWLogging::LogV});
    EXPECT_EQ(E_ACCESSDENIED, PassOn(E_ACCESSDENIED));
    EXPECT_EQ(1u, recorder.Count(OV_LOG_ERROR, L"Could not open the alert key (0x80070005)"));
}

TEST(FailureReport, CheckLogReturnHelpers)
{
    ovtest::LogRecorder recorder;
    EXPECT_EQ(S_FALSE, PassOn(S_OK));
    EXPECT_EQ(S_FALSE, PassOn(S_FALSE));
    EXPECT_EQ(E_OUTOFMEMORY, PassOn(E_OUTOFMEMORY));
    EXPECT_EQ(1u, recorder.Count(OV_LOG_ERROR, L"Could not open the alert key (0x8007000E)"));

    EXPECT_EQ(S_OK, CloseWith(TRUE, ERROR_INVALID_HANDLE));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), CloseWith(FALSE, ERROR_INVALID_HANDLE));
    EXPECT_EQ(1u, recorder.Count(OV_LOG_ERROR, L"Could not close the alert key (6)"));
    // A failure that left no last error still fails.
    EXPECT_TRUE(FAILED(CloseWith(FALSE, ERROR_SUCCESS)));

    EXPECT_EQ(1, FalseWith(true, ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(-7, FalseWith(false, ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(1u, recorder.Count(OV_LOG_ERROR, L"Could not read the alert key (2)"));
}

} // namespace
