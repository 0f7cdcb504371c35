// The default retail-information layer asks the Windows Runtime and reports what it gets.
#include "core/RetailInfo.h"

#include <gtest/gtest.h>

TEST(RetailInfoLayer, AnswersOnlyAfterASuccessfulActivation)
{
    Tessel::RetailInfoAPI api;
    bool enabled = true;
    EXPECT_TRUE(FAILED(api.IsDemoModeEnabled(enabled)));
    EXPECT_FALSE(enabled);

    const HRESULT activated = api.ActivateStatics();
    enabled = true;
    const HRESULT asked = api.IsDemoModeEnabled(enabled);
    if (FAILED(activated))
    {
        // Where the runtime class is missing (Wine), the failure is reported, never an answer.
        EXPECT_TRUE(FAILED(asked));
        EXPECT_FALSE(enabled);
    }
    else
    {
        EXPECT_TRUE(SUCCEEDED(asked));
    }
}
