// Records what this test program's logging facade writes, so a test can check that a fault was told.
#pragma once

#include "Logging/LogFacade.h"
#include "Logging/LoggingIf.h"

#include <mutex>
#include <string>
#include <vector>

namespace ovtest
{

// A logger that takes every call and keeps nothing: tests derive from it and keep what they look at.
class QuietLogger : public ETWLogging::CLoggingIf
{
public:
    uint32_t Initialize(const wchar_t*, HMODULE, const wchar_t*, uintptr_t) override { return 0; }
    uint32_t Start() override { return 0; }
    std::wstring& GetLogName(std::wstring& out) override { return out; }
    std::wstring& GetComponentName(std::wstring& out) override { return out; }
    uint32_t Close() override { return 0; }
    uint32_t SetEnabled(uint32_t flag) override { return flag; }
    uint32_t IsEnabled() override { return 1; }
    void Log(uint32_t, const wchar_t*, const wchar_t*, int, const wchar_t*, ...) override {}
    uint32_t Write(const wchar_t*, const wchar_t*, int, uint32_t, const wchar_t*) override { return 0; }
    bool IsLevelEnabled(uint32_t) override { return true; }
    void SetMaxEntries(uint32_t) override {}
    uint32_t GetMaxEntries() override { return 0; }
    void SetMaxSize(uint32_t) override {}
    uint32_t GetMaxSize() override { return 0; }
    void SetSeverity(uint32_t) override {}
    uint32_t GetSeverity() override { return 1; }
    long AddRef() override { return 2; }
    long Release() override { return 1; }
};

// While it lives, the facade of this program's copy of the logging library writes into it; the default
// logger is built again afterwards. Lines may come from any thread.
class LogRecorder
{
public:
    struct Line
    {
        uint32_t level;
        std::wstring message;
    };

    LogRecorder()
    {
        Sink().Clear();
        Builder builder;
        ETWLogging::CLogFacade::Instance()->CreateLoggerFromBuilder(nullptr, L"Tests", nullptr, nullptr, 0,
                                                                    &builder, false);
    }
    ~LogRecorder()
    {
        ETWLogging::CLogFacade::Instance()->CreateLoggerFromBuilder(nullptr, L"Tests", nullptr, nullptr, 0,
                                                                    nullptr, false);
    }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    // Lines of `level` whose message contains `part`.
    size_t Count(uint32_t level, const std::wstring& part) const
    {
        size_t count = 0;
        for (const Line& line : Sink().Lines())
        {
            count += line.level == level && line.message.find(part) != std::wstring::npos ? 1 : 0;
        }
        return count;
    }

private:
    class Recording : public QuietLogger
    {
    public:
        uint32_t Write(const wchar_t*, const wchar_t*, int, uint32_t level, const wchar_t* message) override
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back({level, message ? message : L""});
            return 0;
        }
        // QuietLogger's reference count never reaches 0: the recorder lives for the whole program, so a
        // late writer never finds it gone.

        void Clear()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.clear();
        }
        std::vector<Line> Lines() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_lines;
        }

    private:
        mutable std::mutex m_mutex;
        std::vector<Line> m_lines;
    };

    class Builder : public ETWLogging::CDefaultLogBuilder
    {
    public:
        bool Build(const wchar_t*, HMODULE, const wchar_t*, uint32_t, ETWLogging::CLoggingIf** logger,
                   Tessel::CRegKey*) override
        {
            *logger = &Sink();
            return true;
        }
        bool BuildEx(const wchar_t*, const wchar_t*, HMODULE, const wchar_t*, uint32_t,
                     ETWLogging::CLoggingIf**, Tessel::CRegKey*) override
        {
            return false;
        }
    };

    static Recording& Sink()
    {
        static Recording* sink = new Recording; // never destroyed, see AddRef
        return *sink;
    }
};

} // namespace ovtest
