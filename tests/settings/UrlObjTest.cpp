// URLs are trimmed, checked and split into their parts.
#include "core/UrlObj.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using Url = Tessel::CUrlObj<Tessel::CUrlImpl::WinHttpUrlParser>;

struct UrlCase
{
    const char* label;
    std::wstring text;
    bool parses;
    DWORD scheme;
    const wchar_t* host;
    DWORD port;
    const wchar_t* path;
    const wchar_t* extra;
};

class UrlParse : public ::testing::TestWithParam<UrlCase>
{
};

TEST_P(UrlParse, SplitsIntoParts)
{
    const UrlCase& c = GetParam();
    Url url(c.text.c_str());
    ASSERT_EQ(c.parses, url.Parse());
    if (!c.parses)
    {
        EXPECT_EQ(0u, url.GetScheme());
        EXPECT_EQ(0u, url.GetPortNumber());
        return;
    }
    EXPECT_EQ(c.scheme, url.GetScheme());
    EXPECT_EQ(c.host, url.GetHostName());
    EXPECT_EQ(c.port, url.GetPortNumber());
    EXPECT_EQ(c.path, url.GetUrlPath());
    EXPECT_EQ(c.extra, url.GetExtraInfo());
}

const UrlCase kCases[] = {
    {"HttpsWithPortAndBlanks", L"  https://msg.example.com:8443/api/v2?cat=a&x=1 \t", true, 2,
     L"msg.example.com", 8443, L"/api/v2", L"?cat=a&x=1"},
    {"HttpsDefaultPort", L"https://example.com/a", true, 2, L"example.com", 443, L"/a", L""},
    {"HttpDefaultPort", L"http://example.com/index.html", true, 1, L"example.com", 80, L"/index.html", L""},
    {"EscapedBlankDecoded", L"http://example.com/my%20file", true, 1, L"example.com", 80, L"/my file", L""},
    {"FileWithBlankRefused", L"file://c:/some dir/x.txt", false, 0, L"", 0, L"", L""},
    {"OverLongHost", L"https://" + std::wstring(300, L'h') + L".com/", false, 0, L"", 0, L"", L""},
    {"OverLongPath", L"https://example.com/" + std::wstring(2100, L'p'), false, 0, L"", 0, L"", L""},
    {"NotAUrl", L"just words", false, 0, L"", 0, L"", L""},
};

INSTANTIATE_TEST_SUITE_P(Table, UrlParse, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<UrlCase>& info) { return info.param.label; });

TEST(UrlObj, UrlIsTrimmedAndPartsEmptyBeforeParse)
{
    Url url(L"  http://example.com/  ");
    EXPECT_EQ(L"  http://example.com/  ", url.GetUrl());
    EXPECT_TRUE(url.GetHostName().empty());
    EXPECT_EQ(0u, url.GetPortNumber());
    ASSERT_TRUE(url.Parse());
    EXPECT_EQ(L"http://example.com/", url.GetUrl());
    EXPECT_EQ(L"http", url.GetSchemeName());
}

TEST(UrlObj, UserAndPasswordAreSplitOut)
{
    Url url(L"https://joe:secret@example.com/");
    ASSERT_TRUE(url.Parse());
    EXPECT_EQ(L"joe", url.GetUserName());
    EXPECT_EQ(L"secret", url.GetPassword());
    EXPECT_EQ(L"example.com", url.GetHostName());
}
} // namespace
