// The module copy's own facade, set up the way a deliverable's entry point does it: the text log chosen
// by mode 1, core-library lines forwarded into it, later start-up calls ignored.
#include "Logging/LogFacade.h"
#include "Logging/Logger.h"
#include "Logging/TextLogging.h"
#include "LogTestSupport.h"
#include "TestSupport.h"
#include "core/FormatString.h"
#include "core/IniReader.h"

#include <gtest/gtest.h>

#include <shlobj.h>

namespace
{
const wchar_t kComponent[] = L"LogFacadeTest";

std::wstring ProgramData()
{
    PWSTR path = nullptr;
    SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_CREATE, nullptr, &path);
    std::wstring out = path ? path : L"";
    CoTaskMemFree(path);
    return out;
}

std::wstring ExeBaseName()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path);
    name = name.substr(name.find_last_of(L'\\') + 1);
    return name.substr(0, name.find_last_of(L'.'));
}

std::wstring LogFolder()
{
    return ProgramData() + L"\\Orvane\\OVLOGS\\" + kComponent + L"\\" + ExeBaseName();
}

// Every line of every rolled file of the facade's log.
std::wstring AllLogText()
{
    std::wstring text;
    for (int i = 0; i < 3; ++i)
    {
        text += ovtest::ReadLogText(LogFolder() + L"\\" + ExeBaseName() + Tessel::FormatWide(L"%03d.log", i));
    }
    return text;
}

// Runs before any test, as an entry point would: the names live in a buffer that is then overwritten.
class FacadeStartup : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Level 1 and 2 lines are written too (Severity 0), so the forwarding of every type shows.
        SHCreateDirectoryExW(nullptr, LogFolder().c_str(), nullptr);
        Tessel::CObfuscatedIniReader settings;
        settings.Load((LogFolder() + L"\\log.ini").c_str());
        settings.WriteInt(L"Config", L"Severity", 0);

        wchar_t component[64];
        wcscpy_s(component, kComponent);
        ETWLogging::InitLogging(nullptr, component, nullptr, nullptr, 1);
        wcscpy_s(component, L"Overwritten");
        ETWLogging::IsLogLevelEnabled(1); // creates the facade now
    }
};
const auto* const g_startup = ::testing::AddGlobalTestEnvironment(new FacadeStartup);

TEST(FacadeGlobal, CallSitesReachTheTextLogUnderTheCopiedNames)
{
    ETWLogging::CLogFacade* facade = ETWLogging::GetLogFacade();
    ASSERT_NE(nullptr, facade);
    ASSERT_NE(nullptr, dynamic_cast<ETWLogging::CLogging*>(facade->Logger()));
    const std::wstring marker = Tessel::FormatWide(L"marker-%lu-%lu", GetCurrentProcessId(), GetTickCount());
    OV_LOG_FAIL(L"call site %s %hs %lu", marker.c_str(), "narrow", 7ul);

    // Start-up values given later change nothing.
    ETWLogging::InitLogging(nullptr, L"Elsewhere", nullptr, L"sub", 0);
    OV_LOG_TRACE(L"after init %s", marker.c_str());
    EXPECT_EQ(facade, ETWLogging::GetLogFacade());

    const std::wstring text = AllLogText();
    EXPECT_EQ(1u, ovtest::CountOf(text, L"(Error)$  call site " + marker + L" narrow 7\r\n"));
    EXPECT_EQ(1u, ovtest::CountOf(text, L"(Normal)$  after init " + marker + L"\r\n"));
}

TEST(FacadeGlobal, CoreLibraryLinesReachTheLoggerAtMappedLevels)
{
    ASSERT_NE(nullptr, ETWLogging::GetLogFacade());
    const std::wstring marker = Tessel::FormatWide(L"core-%lu-%lu", GetCurrentProcessId(), GetTickCount());
    const std::pair<uint32_t, const wchar_t*> cases[] = {
        {0, L"(Normal)"}, {1, L"(Normal)"}, {2, L"(Error)"}, {7, L"(Warning)"}};
    for (const auto& c : cases)
    {
        Tessel::CLogger::Log(c.first, L"core.cpp", L"Tessel::Thing", 3, L"%s type %u", marker.c_str(),
                             c.first);
    }
    const std::wstring text = AllLogText();
    for (const auto& c : cases)
    {
        EXPECT_EQ(1u, ovtest::CountOf(text, std::wstring(c.second) + L"$  " + marker +
                                                Tessel::FormatWide(L" type %u\r\n", c.first)))
            << c.first;
    }
}

} // namespace
