// The text-file logger: one UTF-16 line per message appended to rolling files in a per-component folder
// under the program-data folder, configured by the protected "Config" entries of two "log.ini" files.
#pragma once

#include "Logging/FolderTurn.h"
#include "Logging/LoggingIf.h"
#include "core/UniqueHandle.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace Tessel
{
class CObfuscatedIniReader;
}

namespace ETWLogging
{

class CLogging : public CLoggingIf
{
public:
    static constexpr uint32_t kDefaultMaxSize = 0x40000;
    static constexpr uint32_t kDefaultMaxEntries = 3;
    static constexpr uint32_t kDefaultSeverity = 3;
    static constexpr uint32_t kDefaultOptions = 0x10;
    static constexpr DWORD kLockTimeoutMs = 7000;
    // How long a line waits for the folder's turn before it passes the holder over and takes the turn
    // from it: a turn lasts one open, append and close, so a holder that keeps it longer is hung or
    // hostile.
    static constexpr DWORD kTurnWaitMs = 500;
    // How often a log folder that cannot be had is tried before the logger falls silent.
    static constexpr unsigned kFolderAttempts = 4;

    CLogging();
    ~CLogging() override;
    CLogging(const CLogging&) = delete;
    CLogging& operator=(const CLogging&) = delete;

    uint32_t Initialize(const wchar_t* component, HMODULE module, const wchar_t* subComponent,
                        uintptr_t reserved) override;
    uint32_t Start() override;
    std::wstring& GetLogName(std::wstring& out) override;
    std::wstring& GetComponentName(std::wstring& out) override;
    uint32_t Close() override;
    uint32_t SetEnabled(uint32_t flag) override;
    uint32_t IsEnabled() override;
    void Log(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
             const wchar_t* format, ...) override;
    // Returns WAIT_TIMEOUT, writing nothing, when the logger's lock cannot be taken in time (it is never
    // held while a line waits for the folder's turn, so only a hung holder keeps it that long).
    uint32_t Write(const wchar_t* sourceFile, const wchar_t* function, int line, uint32_t level,
                   const wchar_t* message) override;
    bool IsLevelEnabled(uint32_t level) override;
    void SetMaxEntries(uint32_t count) override;
    uint32_t GetMaxEntries() override;
    void SetMaxSize(uint32_t bytes) override;
    uint32_t GetMaxSize() override;
    void SetSeverity(uint32_t level) override;
    uint32_t GetSeverity() override;
    long AddRef() override;
    long Release() override;
    // The program-data folder (created when missing) into `buffer`: 87 without it, 80 when cut.
    virtual uint32_t GetBasePath(wchar_t* buffer, size_t capacity);

    uint32_t GetOptions() const { return m_options; }
    const std::wstring& LogFolder() const { return m_logFolder; }
    const std::wstring& ModuleSettingsPath() const { return m_moduleSettingsPath; }
    const std::wstring& CommonSettingsPath() const { return m_commonSettingsPath; }
    // The path of the file of index `index`.
    std::wstring LogFilePath(uint32_t index) const;
    // Its name inside the log folder.
    std::wstring LogFileName(uint32_t index) const;

protected:
    bool AcquireLock(DWORD timeoutMs);
    void ReleaseLock();
    // Called when a line moves on to the file of index `target` (a roll), before anything is emptied or
    // stored; with `haveTurn` when the line holds the folder's turn. Nothing here: tests stall a writer.
    virtual void BeforeRoll(uint32_t target, bool haveTurn);
    DWORD m_lockTimeoutMs = kLockTimeoutMs;

private:
    enum class FolderState
    {
        Pending,
        Ready,
        Failed
    };

    void Reset();
    uint32_t BuildPaths();
    uint32_t ReadConfiguration();
    bool GetConfigValue(Tessel::CObfuscatedIniReader& moduleReader,
                        Tessel::CObfuscatedIniReader& commonReader, const wchar_t* key, int defaultValue,
                        int& value);
    static bool IsValidConfigValue(const wchar_t* key, int value);
    bool CheckLogFolder();
    bool HoldsLock();
    uint32_t OpenLogFile(bool haveTurn);
    uint32_t OpenFile(const std::wstring& name, bool create);
    // Makes the absent file `name` with its byte-order mark, or, when another writer made it first, uses
    // that one; either way `name` is then open for appending.
    uint32_t CreateFresh(const std::wstring& name);
    // Moves on to the file of index `target` (a roll, or a stored index out of range): a file left from an
    // earlier pass is emptied only under the turn; without it the line goes to `fallback` (when given)
    // and the roll is left to a writer that has the turn.
    uint32_t SwitchTo(uint32_t target, bool haveTurn, bool emptyUnderTurn, const std::wstring* fallback);
    // Runs `act` (which empties the file `name` or stores the index) only while this line still holds the
    // turn it took, checked under the file's own lock, which every writer with the turn takes before it
    // acts: a writer passed over while it stalled never acts on what it read under the turn it lost.
    // kTurnLost (its file closed) when the turn is no longer its own.
    template <typename Act> uint32_t UnderOwnTurn(const std::wstring& name, Act act);
    uint32_t ReadLogIndex();
    void WriteLogIndex(uint32_t index);
    uint32_t FormatLine(const wchar_t* sourceFile, const wchar_t* function, int line, uint32_t level,
                        const wchar_t* message, std::wstring& out);
    void FormatTimestamp(std::wstring& out);

    bool m_initialized = false;
    std::wstring m_component;
    bool m_hasComponent = false;
    std::wstring m_baseName;
    std::wstring m_programFile;
    uint32_t m_processId = 0;
    std::wstring m_subComponent;
    bool m_hasSubComponent = false;
    std::wstring m_rootFolder; // the program-data folder: trusted, the check for links starts below it
    std::wstring m_logFolder;
    Tessel::unique_hfile m_file;
    uint64_t m_fileSize = 0; // of the file opened for appending
    std::atomic<long> m_refs{0};
    // The logger's own lock, held by one thread at a time (and again by the holder: what a line's work
    // logs comes back here): in-process only, so taking it free costs no call into the kernel.
    SRWLOCK m_guard = SRWLOCK_INIT;
    CONDITION_VARIABLE m_turn = CONDITION_VARIABLE_INIT;
    DWORD m_owner = 0;
    unsigned m_depth = 0;
    // The log index as last read from log.ini, and that file's size and write time then: the file is read
    // again only when they change.
    bool m_indexCached = false;
    uint32_t m_cachedIndex = 0;
    uint64_t m_settingsSize = 0;
    FILETIME m_settingsWritten{};
    // log.ini found absent, and the log folder's write and change times then: while they stay, the file
    // is still absent (a name made or renamed in a folder changes both), and it is not looked for again.
    bool m_settingsAbsent = false;
    LARGE_INTEGER m_absentFolderWritten{};
    LARGE_INTEGER m_absentFolderChanged{};
    // The log folder, checked for links once and held open while the logger is ready: log files are
    // opened by name inside it, so the walk of its path is not repeated for every line.
    Tessel::unique_hfile m_folder;
    // The turn that processes logging into the folder take for a line, and the generation of the turn
    // that the line being written holds (under the logger's lock).
    CFolderTurn m_folderTurn;
    uint64_t m_turnGeneration = 0;
    std::atomic<uint32_t> m_maxSize{kDefaultMaxSize};
    std::atomic<uint32_t> m_maxEntries{kDefaultMaxEntries};
    std::atomic<uint32_t> m_severity{kDefaultSeverity};
    std::atomic<uint32_t> m_options{kDefaultOptions};
    std::wstring m_commonSettingsPath;
    std::wstring m_moduleSettingsPath;
    std::atomic<uint32_t> m_enabled{1};
    FolderState m_folderState = FolderState::Pending;
    // A note for the log once the folder was had after failed attempts.
    std::wstring m_folderNote;
};

} // namespace ETWLogging
