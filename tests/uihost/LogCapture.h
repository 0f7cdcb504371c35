// A text log of this test program's own log lines, for tests that check what was logged.
#pragma once

#include "LogTestSupport.h"
#include "TestSupport.h"

#include "Logging/LogFacade.h"
#include "core/IniReader.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace uihosttest
{

// While it lives, this program's log facade writes every level to a text log under `root`, each line with
// its source part; the facade's own logger is built again afterwards.
class TextLogCapture
{
public:
    explicit TextLogCapture(const std::wstring& root) : m_builder(root)
    {
        const std::wstring logs = root + L"\\Orvane\\OVLOGS";
        ::CreateDirectoryW((root + L"\\Orvane").c_str(), nullptr);
        ::CreateDirectoryW(logs.c_str(), nullptr);
        Tessel::CObfuscatedIniReader settings;
        settings.Load((logs + L"\\log.ini").c_str());
        EXPECT_TRUE(settings.WriteInt(L"Config", L"Options", 0x08));
        EXPECT_TRUE(settings.WriteInt(L"Config", L"Severity", 0));
        ETWLogging::CLogFacade::Instance()->CreateLoggerFromBuilder(nullptr, L"UiHostTests", nullptr, nullptr,
                                                                    1, &m_builder, false);
    }
    ~TextLogCapture()
    {
        const ETWLogging::StartupValues values = ETWLogging::GetStartupValues();
        ETWLogging::CLogFacade::Instance()->CreateLoggerFromBuilder(
            values.product ? values.product->c_str() : nullptr,
            values.component ? values.component->c_str() : nullptr, values.module,
            values.subComponent ? values.subComponent->c_str() : nullptr, values.mode, nullptr, false);
    }
    TextLogCapture(const TextLogCapture&) = delete;
    TextLogCapture& operator=(const TextLogCapture&) = delete;

    // The line that holds `message`; empty when none does.
    std::wstring LineWith(const std::wstring& message) const
    {
        const std::wstring text = ovtest::ReadLogText(m_builder.file);
        const size_t at = text.find(message);
        if (at == std::wstring::npos)
        {
            return std::wstring();
        }
        const size_t begin = text.rfind(L'\n', at);
        const size_t end = text.find(L'\n', at);
        return text.substr(begin == std::wstring::npos ? 0 : begin + 1,
                           end == std::wstring::npos ? std::wstring::npos : end - begin - 1);
    }

private:
    struct Builder : ETWLogging::CDefaultLogBuilder
    {
        explicit Builder(std::wstring folder) : root(std::move(folder)) {}
        bool Build(const wchar_t* component, HMODULE module, const wchar_t* subComponent, uint32_t,
                   ETWLogging::CLoggingIf** logger, Tessel::CRegKey*) override
        {
            auto* created = new ovtest::RootedLogging(root);
            if (created->Initialize(component, module, subComponent, 0) != 0)
            {
                delete created;
                return false;
            }
            created->AddRef(); // the facade's reference
            file = created->LogFilePath(0);
            *logger = created;
            return true;
        }
        bool BuildEx(const wchar_t*, const wchar_t*, HMODULE, const wchar_t*, uint32_t,
                     ETWLogging::CLoggingIf**, Tessel::CRegKey*) override
        {
            return false;
        }
        std::wstring root;
        std::wstring file;
    };
    Builder m_builder;
};

} // namespace uihosttest
