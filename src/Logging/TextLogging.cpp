// The rolling text log: the file is opened, appended to and closed for every line, under the logger's
// lock and, when it can be had in a short wait, the folder's turn between processes; files are opened by
// name inside the log folder, which is checked for planted links once and held open, and settings are not
// read through a planted link.
#include "Logging/TextLogging.h"

#include "core/FileUtils.h"
#include "core/FormatString.h"
#include "core/IniReader.h"
#include "core/NoFollowFile.h"
#include "core/UniqueHandle.h"

#include <shlobj.h>

#include <algorithm>
#include <new>

namespace ETWLogging
{
namespace
{
constexpr uint32_t kAlreadyInitialized = 20001;
constexpr uint32_t kNotInitialized = 20002;
constexpr size_t kPathChars = 260;
const wchar_t kConfig[] = L"Config";
const wchar_t kSettingsFile[] = L"log.ini";
// How long a folder must have stayed unchanged before its times vouch for a file's absence: well above
// the tick of file times (16 ms on Windows, a few ms on Linux), in 100-ns units.
constexpr LONGLONG kStillFolderTicks = 100 * 10000;
constexpr uint32_t kSilentSeverity = 10000;

// Copies at most `width` characters of `text`, right-aligned in `width` columns.
std::wstring Field(const std::wstring& text, size_t width)
{
    const std::wstring cut = text.substr(0, width);
    return std::wstring(width - cut.size(), L' ') + cut;
}

// The file name and the name up to its last "." of `module` (null: the program).
bool SplitModuleName(HMODULE module, std::wstring& fileName, std::wstring& baseName)
{
    std::wstring folder, name;
    if (!Tessel::SplitModulePath(module, folder, name) || name.empty())
    {
        return false;
    }
    fileName = name;
    const size_t dot = fileName.find_last_of(L'.');
    baseName = dot == std::wstring::npos ? fileName : fileName.substr(0, dot);
    return true;
}

// `value` in decimal, zero-padded to at least `width` digits.
void AppendDigits(std::wstring& out, unsigned value, int width)
{
    wchar_t digits[10];
    int count = 0;
    do
    {
        digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count < width)
    {
        digits[count++] = L'0';
    }
    while (count > 0)
    {
        out += digits[--count];
    }
}

// Empties `file` down to the byte-order mark. The mark is written over the old start before the file is
// cut behind it, so a writer that looks at the size and then appends (as every writer does) never finds
// it below its limit without its mark, and never has its line overwritten by the mark.
bool StartAnew(HANDLE file)
{
    static const unsigned char bom[2] = {0xFF, 0xFE};
    DWORD written = 0;
    return SetFilePointer(file, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
           WriteFile(file, bom, sizeof(bom), &written, nullptr) && written == sizeof(bom) &&
           SetEndOfFile(file);
}

// What a line that lost its turn inside a roll is told, to take the turn again; never returned by Write.
constexpr uint32_t kTurnLost = 0xE0000001;

// The byte of a log file that writers with the turn lock while they confirm the turn and act on it: far
// past the end of any log, so appends and reads never meet it.
constexpr DWORD kTurnLockOffsetHigh = 0x40000000;

// Opens the log file `name` in `folder` and locks its turn byte, waiting up to `timeoutMs` for a writer
// that holds it; the lock goes with the handle. Empty when the file or the lock cannot be had.
Tessel::unique_hfile LockTurnByte(HANDLE folder, const std::wstring& name, DWORD timeoutMs)
{
    DWORD error = ERROR_SUCCESS;
    Tessel::unique_hfile file =
        Tessel::OpenFileNoFollowIn(folder, name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, error);
    if (!file)
    {
        return file;
    }
    const ULONGLONG start = GetTickCount64();
    for (;;)
    {
        OVERLAPPED at{};
        at.OffsetHigh = kTurnLockOffsetHigh;
        if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        {
            return file;
        }
        if (GetTickCount64() - start >= timeoutMs)
        {
            return Tessel::unique_hfile();
        }
        Sleep(1);
    }
}

bool FileExists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

CLogging::CLogging() = default;

CLogging::~CLogging()
{
    Reset();
}

bool CLogging::AcquireLock(DWORD timeoutMs)
{
    const DWORD self = GetCurrentThreadId();
    const ULONGLONG start = GetTickCount64();
    AcquireSRWLockExclusive(&m_guard);
    while (m_depth != 0 && m_owner != self)
    {
        DWORD wait = INFINITE;
        if (timeoutMs != INFINITE)
        {
            const ULONGLONG spent = GetTickCount64() - start;
            if (spent >= timeoutMs)
            {
                ReleaseSRWLockExclusive(&m_guard);
                return false;
            }
            wait = static_cast<DWORD>(timeoutMs - spent);
        }
        SleepConditionVariableSRW(&m_turn, &m_guard, wait, 0);
    }
    m_owner = self;
    ++m_depth;
    ReleaseSRWLockExclusive(&m_guard);
    return true;
}

void CLogging::ReleaseLock()
{
    AcquireSRWLockExclusive(&m_guard);
    const bool free = m_depth != 0 && --m_depth == 0;
    if (free)
    {
        m_owner = 0;
    }
    ReleaseSRWLockExclusive(&m_guard);
    if (free)
    {
        WakeConditionVariable(&m_turn);
    }
}

void CLogging::Reset()
{
    m_component.clear();
    m_hasComponent = false;
    m_baseName.clear();
    m_programFile.clear();
    m_subComponent.clear();
    m_hasSubComponent = false;
    m_rootFolder.clear();
    m_logFolder.clear();
    m_moduleSettingsPath.clear();
    m_commonSettingsPath.clear();
    m_file.reset();
    m_folder.reset();
    m_indexCached = false;
    m_settingsAbsent = false;
    m_maxSize = kDefaultMaxSize;
    m_maxEntries = kDefaultMaxEntries;
    m_severity = kDefaultSeverity;
    m_options = kDefaultOptions;
    m_enabled = 1;
    m_folderState = FolderState::Pending;
    m_folderNote.clear();
    m_initialized = false;
}

uint32_t CLogging::Initialize(const wchar_t* component, HMODULE module, const wchar_t* subComponent,
                              uintptr_t /*reserved*/)
{
    if (!AcquireLock(m_lockTimeoutMs))
    {
        return WAIT_TIMEOUT;
    }
    uint32_t result = ERROR_SUCCESS;
    if (m_initialized)
    {
        ReleaseLock();
        return kAlreadyInitialized;
    }
    try
    {
        if ((component != nullptr && *component == L'\0') ||
            (subComponent != nullptr && *subComponent == L'\0'))
        {
            result = ERROR_INVALID_PARAMETER;
        }
        else
        {
            m_hasComponent = component != nullptr;
            m_component = component != nullptr ? component : L"";
            std::wstring programFile, baseName;
            if (!SplitModuleName(nullptr, programFile, baseName))
            {
                result = ERROR_OUTOFMEMORY;
            }
            else
            {
                m_programFile = programFile;
                m_baseName = baseName;
                if (module != nullptr && SplitModuleName(module, programFile, baseName))
                {
                    m_programFile.clear();
                    m_baseName = baseName;
                }
                m_hasSubComponent = subComponent != nullptr;
                m_subComponent = subComponent != nullptr ? subComponent : L"";
                result = BuildPaths();
            }
        }
        if (result == ERROR_SUCCESS)
        {
            ReadConfiguration();
            m_processId = GetCurrentProcessId();
            m_initialized = true;
        }
    }
    catch (const std::bad_alloc&)
    {
        result = ERROR_OUTOFMEMORY;
    }
    if (result != ERROR_SUCCESS)
    {
        Reset();
    }
    ReleaseLock();
    return result;
}

uint32_t CLogging::GetBasePath(wchar_t* buffer, size_t capacity)
{
    if (buffer == nullptr || capacity == 0)
    {
        return ERROR_INVALID_PARAMETER;
    }
    Tessel::unique_cotaskmem_ptr<wchar_t> path;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_CREATE, nullptr, path.put())) || !path)
    {
        return ERROR_INVALID_PARAMETER;
    }
    const size_t length = wcslen(path.get());
    const size_t copied = std::min(length, capacity - 1);
    wmemcpy(buffer, path.get(), copied);
    buffer[copied] = L'\0';
    return copied < length ? ERROR_FILE_EXISTS : ERROR_SUCCESS; // 80: the path was cut
}

uint32_t CLogging::BuildPaths()
{
    if ((m_hasComponent && m_component.empty()) || m_baseName.empty())
    {
        return ERROR_INVALID_PARAMETER;
    }
    wchar_t base[kPathChars];
    const uint32_t result = GetBasePath(base, kPathChars);
    if (result != ERROR_SUCCESS)
    {
        return result;
    }
    m_rootFolder = base;
    const std::wstring baseFolder = m_rootFolder + L"\\Orvane\\" + L"OVLOGS" + L"\\";
    m_logFolder = m_hasComponent ? baseFolder + m_component + L"\\" + m_baseName : baseFolder + m_baseName;
    m_moduleSettingsPath = m_logFolder + L"\\" + kSettingsFile;
    m_commonSettingsPath = baseFolder + kSettingsFile;
    return ERROR_SUCCESS;
}

bool CLogging::IsValidConfigValue(const wchar_t* key, int value)
{
    if (key == nullptr || *key == L'\0')
    {
        return false;
    }
    const uint32_t number = static_cast<uint32_t>(value);
    if (_wcsicmp(key, L"MaxSize") == 0)
    {
        return number >= 0x40000 && number <= 0xA00000;
    }
    if (_wcsicmp(key, L"MaxEntries") == 0)
    {
        return number >= 2 && number <= 100;
    }
    if (_wcsicmp(key, L"Severity") == 0)
    {
        return number < 7;
    }
    return true;
}

bool CLogging::GetConfigValue(Tessel::CObfuscatedIniReader& moduleReader,
                              Tessel::CObfuscatedIniReader& commonReader, const wchar_t* key,
                              int defaultValue, int& value)
{
    if (key == nullptr || *key == L'\0')
    {
        return false;
    }
    int reached = defaultValue;
    int read = 0;
    if (moduleReader.GetInt(kConfig, key, read))
    {
        if (IsValidConfigValue(key, read))
        {
            value = read;
            return true;
        }
        if (!moduleReader.WriteInt(kConfig, key, defaultValue))
        {
            return false;
        }
        reached = defaultValue;
    }
    if (commonReader.GetInt(kConfig, key, read))
    {
        if (IsValidConfigValue(key, read))
        {
            value = read;
            return true;
        }
        if (!commonReader.WriteInt(kConfig, key, defaultValue))
        {
            return false;
        }
        value = defaultValue;
        return true;
    }
    value = reached;
    return true;
}

uint32_t CLogging::ReadConfiguration()
{
    if (!FileExists(m_moduleSettingsPath) && !FileExists(m_commonSettingsPath))
    {
        return ERROR_SUCCESS;
    }
    Tessel::CObfuscatedIniReader moduleReader;
    Tessel::CObfuscatedIniReader commonReader;
    // Settings in a folder whose path holds a planted link are not read (nor rewritten).
    const bool moduleFolderPlain = Tessel::IsPlainFolderBelow(m_rootFolder, m_logFolder);
    const bool commonFolderPlain =
        Tessel::IsPlainFolderBelow(m_rootFolder, m_rootFolder + L"\\Orvane\\OVLOGS");
    if (moduleFolderPlain)
    {
        moduleReader.Load(m_moduleSettingsPath.c_str());
    }
    if (commonFolderPlain)
    {
        commonReader.Load(m_commonSettingsPath.c_str());
    }
    int value = 0;
    if (GetConfigValue(moduleReader, commonReader, L"Enable", 1, value))
    {
        m_enabled = value != 0 ? 1 : 0;
    }
    if (GetConfigValue(moduleReader, commonReader, L"MaxSize", kDefaultMaxSize, value))
    {
        SetMaxSize(static_cast<uint32_t>(value));
    }
    if (GetConfigValue(moduleReader, commonReader, L"MaxEntries", kDefaultMaxEntries, value))
    {
        SetMaxEntries(static_cast<uint32_t>(value));
    }
    if (GetConfigValue(moduleReader, commonReader, L"Severity", kDefaultSeverity, value))
    {
        m_severity = static_cast<uint32_t>(value);
    }
    if (GetConfigValue(moduleReader, commonReader, L"Options", kDefaultOptions, value))
    {
        m_options = static_cast<uint32_t>(value);
    }
    return ERROR_SUCCESS;
}

uint32_t CLogging::Start()
{
    return ERROR_SUCCESS;
}

std::wstring& CLogging::GetLogName(std::wstring& out)
{
    return out;
}

std::wstring& CLogging::GetComponentName(std::wstring& out)
{
    return out;
}

uint32_t CLogging::Close()
{
    if (!AcquireLock(m_lockTimeoutMs))
    {
        return WAIT_TIMEOUT;
    }
    uint32_t result = kNotInitialized;
    if (m_initialized)
    {
        Reset();
        result = ERROR_SUCCESS;
    }
    ReleaseLock();
    return result;
}

uint32_t CLogging::SetEnabled(uint32_t flag)
{
    m_enabled = flag != 0 ? 1 : 0;
    return m_enabled;
}

uint32_t CLogging::IsEnabled()
{
    return m_enabled == 1 ? 1 : 0;
}

void CLogging::Log(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                   const wchar_t* format, ...)
{
    if (!m_enabled || level < m_severity || format == nullptr)
    {
        return;
    }
    wchar_t buffer[kLogBufferChars];
    va_list args;
    va_start(args, format);
    Tessel::FormatToBuffer(buffer, kLogBufferChars, format, args);
    va_end(args);
    Write(sourceFile, function, line, level, buffer);
}

bool CLogging::IsLevelEnabled(uint32_t level)
{
    // "Enable" of 0 stops the facade's lines too: call sites test this before formatting.
    return m_enabled != 0 && level >= m_severity;
}

void CLogging::SetMaxEntries(uint32_t count)
{
    m_maxEntries = std::min<uint32_t>(std::max<uint32_t>(count, 2), 100);
}

uint32_t CLogging::GetMaxEntries()
{
    return m_maxEntries;
}

void CLogging::SetMaxSize(uint32_t bytes)
{
    m_maxSize = std::min<uint32_t>(std::max<uint32_t>(bytes, 0x40000), 0xA00000);
}

uint32_t CLogging::GetMaxSize()
{
    return m_maxSize;
}

void CLogging::SetSeverity(uint32_t level)
{
    m_severity = level == 0 ? 1 : std::min<uint32_t>(level, 6);
}

uint32_t CLogging::GetSeverity()
{
    return m_severity;
}

long CLogging::AddRef()
{
    return ++m_refs;
}

long CLogging::Release()
{
    const long count = --m_refs;
    if (count == 0)
    {
        delete this;
    }
    return count;
}

std::wstring CLogging::LogFileName(uint32_t index) const
{
    std::wstring name = m_baseName;
    if (m_hasSubComponent)
    {
        name += L"_" + m_subComponent;
    }
    AppendDigits(name, index, 3);
    return name + L".log";
}

std::wstring CLogging::LogFilePath(uint32_t index) const
{
    return m_logFolder + L"\\" + LogFileName(index);
}

bool CLogging::CheckLogFolder()
{
    if (m_folderState == FolderState::Ready)
    {
        return true;
    }
    if (m_folderState == FolderState::Failed)
    {
        return false;
    }
    // One failed attempt is not the end: a process starting at the same moment may be making the same
    // folders, or a scanner may hold one of them for an instant. The attempts are few and short, and
    // each failure is told to the debugger (this log has no file to tell it in yet).
    for (unsigned attempt = 1; attempt <= kFolderAttempts; ++attempt)
    {
        DWORD error = ERROR_PATH_NOT_FOUND;
        if (!m_logFolder.empty())
        {
            if (Tessel::CreateFolderTreeBelow(m_rootFolder, m_logFolder))
            {
                m_folder = Tessel::OpenFolderBelow(m_rootFolder, m_logFolder, error);
            }
            else
            {
                error = GetLastError();
            }
        }
        if (m_folder)
        {
            if (attempt > 1)
            {
                m_folderNote = Tessel::FormatWide(L"The log folder %s was had at attempt %u of %u.",
                                                  m_logFolder.c_str(), attempt, kFolderAttempts);
            }
            // Without a shared section there is no turn: lines are then appended without one.
            m_folderTurn.Open(m_logFolder);
            m_folderState = FolderState::Ready;
            return true;
        }
        OutputDebugStringW(
            Tessel::FormatWide(L"The log folder %s could not be had (error %lu), attempt %u of %u.\n",
                               m_logFolder.c_str(), static_cast<unsigned long>(error), attempt,
                               kFolderAttempts)
                .c_str());
        if (attempt < kFolderAttempts)
        {
            Sleep(10u << attempt);
        }
    }
    m_folderState = FolderState::Failed;
    m_enabled = 0;
    m_severity = kSilentSeverity;
    return false;
}

uint32_t CLogging::ReadLogIndex()
{
    // An absent log.ini is the costly case to look for by path (the whole folder is searched for the
    // name), so the held folder's own times stand in for the look while they stay as they were.
    FILE_BASIC_INFO folder{};
    const bool folderStamped =
        m_folder && GetFileInformationByHandleEx(m_folder.get(), FileBasicInfo, &folder, sizeof(folder));
    if (m_settingsAbsent && folderStamped &&
        folder.LastWriteTime.QuadPart == m_absentFolderWritten.QuadPart &&
        folder.ChangeTime.QuadPart == m_absentFolderChanged.QuadPart)
    {
        return 0;
    }
    m_settingsAbsent = false;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // One look at the file's size and write time per line; its contents are read again only after they
    // changed. (A listing of the held folder asked for the one name would spare the path, but Wine keeps
    // answering "absent" on a folder handle whose first such look found nothing.)
    WIN32_FILE_ATTRIBUTE_DATA stamp{};
    if (!GetFileAttributesExW(m_moduleSettingsPath.c_str(), GetFileExInfoStandard, &stamp))
    {
        m_indexCached = false;
        // File times are as coarse as the clock's tick: a folder changed within it of the look may change
        // again without new times. Its absence is kept only when the folder has been still for longer.
        const LONGLONG looked =
            static_cast<LONGLONG>((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
        const LONGLONG latest = std::max(folder.LastWriteTime.QuadPart, folder.ChangeTime.QuadPart);
        if (folderStamped && GetLastError() == ERROR_FILE_NOT_FOUND && looked - latest > kStillFolderTicks)
        {
            m_settingsAbsent = true;
            m_absentFolderWritten = folder.LastWriteTime;
            m_absentFolderChanged = folder.ChangeTime;
        }
        return 0;
    }
    const uint64_t size = (static_cast<uint64_t>(stamp.nFileSizeHigh) << 32) | stamp.nFileSizeLow;
    const FILETIME written = stamp.ftLastWriteTime;
    if (m_indexCached && size == m_settingsSize && CompareFileTime(&written, &m_settingsWritten) == 0)
    {
        return m_cachedIndex;
    }
    Tessel::CObfuscatedIniReader reader;
    // The reader opens the file by path: it is not read through a link planted on the way.
    if (Tessel::IsPlainFolderBelow(m_rootFolder, m_logFolder))
    {
        reader.Load(m_moduleSettingsPath.c_str());
    }
    int index = 0;
    m_cachedIndex = reader.GetInt(kConfig, L"LastLogIdx", index) ? static_cast<uint32_t>(index) : 0;
    // Taken before the read: a change during it shows as a change at the next line.
    m_settingsSize = size;
    m_settingsWritten = written;
    m_indexCached = true;
    return m_cachedIndex;
}

void CLogging::WriteLogIndex(uint32_t index)
{
    m_indexCached = false;
    m_settingsAbsent = false;
    // The reader writes the file by path: it is not written through a link planted on the way.
    if (!Tessel::IsPlainFolderBelow(m_rootFolder, m_logFolder))
    {
        return;
    }
    Tessel::CObfuscatedIniReader reader;
    reader.Load(m_moduleSettingsPath.c_str());
    reader.WriteInt(kConfig, L"LastLogIdx", static_cast<int>(index));
}

uint32_t CLogging::OpenFile(const std::wstring& name, bool create)
{
    if (name.empty())
    {
        return ERROR_INVALID_PARAMETER;
    }
    if (m_file)
    {
        return ERROR_ALREADY_EXISTS;
    }
    DWORD error = ERROR_SUCCESS;
    if (create)
    {
        // Create mode opens (or makes) the file without following a link and then empties it, so a
        // planted link is refused instead of truncating what it points to.
        Tessel::unique_hfile fresh = Tessel::OpenFileNoFollowIn(
            m_folder.get(), name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE, error);
        if (!fresh)
        {
            return error;
        }
        if (!StartAnew(fresh.get()))
        {
            return GetLastError();
        }
    }
    // Lines are written through an append-only handle: each write lands at the end of the file as it is
    // then, so lines of other processes logging into the same file are never overwritten.
    uint64_t size = 0;
    Tessel::unique_hfile file = Tessel::OpenFileNoFollowIn(
        m_folder.get(), name.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE,
        error, &size);
    if (!file)
    {
        return error;
    }
    // An empty file is one that its maker has not marked yet (it does so at once): the line waits a
    // moment for the mark, so that the file starts with it.
    for (int look = 0; size == 0 && look < 50; ++look)
    {
        Sleep(1);
        FILE_STANDARD_INFO standard{};
        if (GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof(standard)))
        {
            size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
        }
    }
    m_fileSize = size;
    m_file = std::move(file);
    return ERROR_SUCCESS;
}

uint32_t CLogging::CreateFresh(const std::wstring& name)
{
    // Made only when absent (an exclusive create, which only one writer wins), through an append-only
    // handle: a writer that opens it between its making and its mark appends after the mark or, when it
    // came first, before it, but nothing is ever written over.
    DWORD error = ERROR_SUCCESS;
    uint64_t size = 0;
    Tessel::unique_hfile file = Tessel::OpenFileNoFollowIn(
        m_folder.get(), name.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE, error,
        &size);
    if (!file)
    {
        // Another writer made the file first: its lines stay, this one's follow them.
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? OpenFile(name, false) : error;
    }
    static const unsigned char bom[2] = {0xFF, 0xFE};
    DWORD written = 0;
    if (!WriteFile(file.get(), bom, sizeof(bom), &written, nullptr))
    {
        return GetLastError();
    }
    m_fileSize = size + written;
    m_file = std::move(file);
    return ERROR_SUCCESS;
}

void CLogging::BeforeRoll(uint32_t, bool) {}

template <typename Act> uint32_t CLogging::UnderOwnTurn(const std::wstring& name, Act act)
{
    // Held until `act` is done: another writer that took the turn over meanwhile waits for it before it
    // confirms its own turn, so the check below and the act are never split by its roll.
    const Tessel::unique_hfile lock = LockTurnByte(m_folder.get(), name, kTurnWaitMs);
    if (!lock || !m_folderTurn.Holds(m_turnGeneration))
    {
        // Passed over (or the file's lock not had in time): the index read and the sizes seen may be
        // stale by now, and emptying or storing on them could take a newer file for an older one.
        m_file.reset();
        return kTurnLost;
    }
    return act();
}

uint32_t CLogging::SwitchTo(uint32_t target, bool haveTurn, bool emptyUnderTurn, const std::wstring* fallback)
{
    BeforeRoll(target, haveTurn);
    const std::wstring name = LogFileName(target);
    uint32_t result = OpenFile(name, false);
    if (result == ERROR_FILE_NOT_FOUND)
    {
        result = CreateFresh(name);
        // Only a writer with the turn stores the index, so that one with the turn never reads it half
        // written; writers without it find the new file by looking one ahead.
        if (result == ERROR_SUCCESS && haveTurn)
        {
            result = UnderOwnTurn(name,
                                  [&]
                                  {
                                      WriteLogIndex(target);
                                      return static_cast<uint32_t>(ERROR_SUCCESS);
                                  });
        }
        return result;
    }
    if (result != ERROR_SUCCESS)
    {
        return result;
    }
    if (!emptyUnderTurn && static_cast<uint32_t>(m_fileSize) < m_maxSize)
    {
        // Another writer has rolled here already: this is the current file now.
        if (haveTurn)
        {
            return UnderOwnTurn(name,
                                [&]
                                {
                                    WriteLogIndex(target);
                                    return static_cast<uint32_t>(ERROR_SUCCESS);
                                });
        }
        return ERROR_SUCCESS;
    }
    m_file.reset();
    if (haveTurn)
    {
        // Every writer that has the turn closes its file before passing it on, and one without the turn
        // appends only to a file it found below its size: none appends to this one before it is emptied.
        return UnderOwnTurn(name,
                            [&]
                            {
                                const uint32_t opened = OpenFile(name, true);
                                WriteLogIndex(target);
                                return opened;
                            });
    }
    // Emptying a file that another process may be appending to would lose its lines: the current file
    // grows past its size instead, until a writer with the turn rolls.
    return OpenFile(fallback != nullptr ? *fallback : name, false);
}

uint32_t CLogging::OpenLogFile(bool haveTurn)
{
    if (m_logFolder.empty() || m_baseName.empty() || (m_hasSubComponent && m_subComponent.empty()))
    {
        return ERROR_INVALID_PARAMETER;
    }
    if (m_file)
    {
        return ERROR_ALREADY_EXISTS;
    }
    const uint32_t index = ReadLogIndex();
    const uint32_t maxEntries = m_maxEntries;
    if (index >= maxEntries)
    {
        return SwitchTo(0, haveTurn, true, nullptr);
    }
    const std::wstring name = LogFileName(index);
    const uint32_t opened = OpenFile(name, false);
    if (opened == ERROR_FILE_NOT_FOUND)
    {
        return CreateFresh(name);
    }
    if (opened != ERROR_SUCCESS)
    {
        return opened;
    }
    if (static_cast<uint32_t>(m_fileSize) < m_maxSize)
    {
        return ERROR_SUCCESS;
    }
    m_file.reset();
    return SwitchTo(index + 1 < maxEntries ? index + 1 : 0, haveTurn, false, &name);
}

void CLogging::FormatTimestamp(std::wstring& out)
{
    SYSTEMTIME now{};
    GetLocalTime(&now);
    WORD hour = now.wHour % 12;
    if (hour == 0)
    {
        hour = 12;
    }
    // "MM/DD/YYYY hh:mm:ss AM$", put together by hand: formatting it costs a line more than its write.
    out.clear();
    AppendDigits(out, now.wMonth, 2);
    out += L'/';
    AppendDigits(out, now.wDay, 2);
    out += L'/';
    AppendDigits(out, now.wYear, 1);
    out += L' ';
    AppendDigits(out, hour, 2);
    out += L':';
    AppendDigits(out, now.wMinute, 2);
    out += L':';
    AppendDigits(out, now.wSecond, 2);
    out += now.wHour < 12 ? L" AM$" : L" PM$";
}

uint32_t CLogging::FormatLine(const wchar_t* sourceFile, const wchar_t* function, int line, uint32_t level,
                              const wchar_t* message, std::wstring& out)
{
    if (message == nullptr || *message == L'\0')
    {
        return ERROR_INVALID_PARAMETER;
    }
    const uint32_t options = m_options;
    std::wstring programPart, idPart, filePart, functionPart;
    if ((options & 0x10) != 0 && !m_programFile.empty())
    {
        programPart = Tessel::FormatWide(L"[%s]$", Field(m_programFile, 15).c_str());
    }
    if ((options & 0x04) != 0)
    {
        idPart = Tessel::FormatWide(L"[PID:%5lu TID:%5lu]$", static_cast<unsigned long>(m_processId),
                                    static_cast<unsigned long>(GetCurrentThreadId()));
    }
    if ((options & 0x08) != 0 && sourceFile != nullptr && *sourceFile != L'\0')
    {
        const std::wstring file(sourceFile);
        const size_t slash = file.find_last_of(L'\\');
        const std::wstring name = slash == std::wstring::npos ? file : file.substr(slash + 1);
        filePart = Tessel::FormatWide(L"[%s:%5d]$", Field(name, 20).c_str(), line);
    }
    if ((options & 0x20) != 0 && function != nullptr && *function != L'\0')
    {
        functionPart = Tessel::FormatWide(L"[%s()]$", Field(function, 40).c_str());
    }
    const wchar_t* levelName = LevelName(level);
    if (levelName == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring timestamp;
    FormatTimestamp(timestamp);
    const size_t messageLength = wcslen(message);
    out.clear();
    out.reserve(programPart.size() + idPart.size() + filePart.size() + functionPart.size() +
                timestamp.size() + wcslen(levelName) + messageLength + 30);
    out += timestamp;
    out += L" -- (";
    out += levelName;
    out += L")$";
    const std::pair<uint32_t, const std::wstring*> parts[] = {
        {0x10, &programPart}, {0x04, &idPart}, {0x08, &filePart}, {0x20, &functionPart}};
    for (const auto& part : parts)
    {
        if ((options & part.first) != 0)
        {
            out += L' ';
            out += *part.second;
        }
    }
    out += L' ';
    out.append(message, messageLength);
    if (message[messageLength - 1] != L'\n')
    {
        out += L"\r\n";
    }
    return ERROR_SUCCESS;
}

bool CLogging::HoldsLock()
{
    AcquireSRWLockExclusive(&m_guard);
    const bool held = m_depth != 0 && m_owner == GetCurrentThreadId();
    ReleaseSRWLockExclusive(&m_guard);
    return held;
}

uint32_t CLogging::Write(const wchar_t* sourceFile, const wchar_t* function, int line, uint32_t level,
                         const wchar_t* message)
{
    // A line written while this thread is inside a line already (what that line's work logs) does not
    // wait for the turn: the outer line holds the lock, and has the turn or has passed it over.
    const bool nested = HoldsLock();
    // A thread that cannot take the lock in time drops its line rather than write unlocked. The lock is
    // never held while a line waits for the turn, so only a hung holder makes it wait that long.
    if (!AcquireLock(m_lockTimeoutMs))
    {
        return WAIT_TIMEOUT;
    }
    uint32_t result = ERROR_SUCCESS;
    std::wstring text;
    try
    {
        if (m_folderState != FolderState::Failed && !m_enabled)
        {
            // "Enable" of 0 stops every line, the facade's included.
            result = ERROR_SUCCESS;
        }
        else if (!CheckLogFolder() || message == nullptr || *message == L'\0')
        {
            result = ERROR_INVALID_PARAMETER;
        }
        else
        {
            result = FormatLine(sourceFile, function, line, level, message, text);
            if (result == ERROR_SUCCESS && !m_folderNote.empty())
            {
                std::wstring note;
                if (FormatLine(L"TextLogging.cpp", L"ETWLogging::CLogging::CheckLogFolder", __LINE__, 2,
                               m_folderNote.c_str(), note) == ERROR_SUCCESS)
                {
                    text.insert(0, note);
                }
                m_folderNote.clear();
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        result = ERROR_OUTOFMEMORY;
    }
    ReleaseLock();
    if (result != ERROR_SUCCESS || text.empty())
    {
        return result;
    }

    // Other processes log into the same folder: they take turns for the whole open, roll and append, so
    // that no line of one is written over by another (an append alone is not atomic on every platform)
    // and only a writer with the turn empties a file. The turn is waited for with no lock of this logger
    // held (the process's other threads go on meanwhile) and only briefly: a holder that keeps it longer
    // (hung, or hostile) is passed over and the turn taken from it. Only when no turn can be had at all
    // does the line go without one, through the append-only handle and without emptying any file.
    for (int attempt = 1;; ++attempt)
    {
        CFolderTurn::Taken taken = CFolderTurn::Taken::Not;
        uint64_t generation = 0;
        if (m_folderTurn.IsOpen())
        {
            if (!nested)
            {
                taken = m_folderTurn.Take(kTurnWaitMs, true, &generation);
            }
            else if (static_cast<uint64_t>(*m_folderTurn.Word()) == CFolderTurn::Self())
            {
                taken = CFolderTurn::Taken::Already;
                generation = m_folderTurn.Generation();
            }
        }
        const bool give = taken == CFolderTurn::Taken::Free || taken == CFolderTurn::Taken::TakenOver ||
                          taken == CFolderTurn::Taken::PassedOver;
        if (!AcquireLock(m_lockTimeoutMs))
        {
            if (give)
            {
                m_folderTurn.Give();
            }
            return WAIT_TIMEOUT;
        }
        bool again = false;
        try
        {
            if (m_folderState != FolderState::Ready)
            {
                result = ERROR_INVALID_PARAMETER; // closed meanwhile
            }
            else
            {
                m_turnGeneration = generation;
                result = OpenLogFile(taken != CFolderTurn::Taken::Not);
                if (result == kTurnLost)
                {
                    // Passed over inside a roll: the line starts again with the turn taken afresh (and a
                    // fresh look at the index); a second loss sends it on as a line without the turn.
                    again = attempt == 1 && !nested;
                    result = again ? ERROR_SUCCESS : OpenLogFile(false);
                }
                if (!again && (result == ERROR_SUCCESS || result == ERROR_ALREADY_EXISTS))
                {
                    result = ERROR_SUCCESS;
                    DWORD written = 0;
                    if (!WriteFile(m_file.get(), text.data(),
                                   static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written, nullptr))
                    {
                        result = GetLastError();
                    }
                    if ((m_options & 0x01) != 0)
                    {
                        OutputDebugStringW(text.c_str());
                    }
                }
            }
        }
        catch (const std::bad_alloc&)
        {
            result = ERROR_OUTOFMEMORY;
            again = false;
        }
        // The file is closed before the turn passes on.
        m_file.reset();
        ReleaseLock();
        if (give)
        {
            m_folderTurn.Give(); // changes nothing when the turn was taken from this line meanwhile
        }
        if (!again)
        {
            return result;
        }
    }
}

} // namespace ETWLogging
