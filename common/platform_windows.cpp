// The platform layer on Windows. Paths come in as UTF-8 and go to the system
// as UTF-16 (the wide functions); descriptors are the C runtime's, always in
// binary mode, over handles opened here with the sharing the staging needs
// (others may read, write and rename while a file is open). There are no
// nameless files: staged files have short hidden names, and scratch files
// are deleted by the system when their handle closes, however the process
// ends.
#include "common/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/error.h"

namespace ortholay::platform {

namespace {

std::wstring Wide(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string Narrow(const wchar_t* text, std::size_t length) {
    if (length == 0) {
        return {};
    }
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                        nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(), n, nullptr,
                          nullptr);
    return narrow;
}

// The errno value for the last system error, for the callers' rules.
int LastError() {
    switch (::GetLastError()) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    default:
        return EACCES;
    }
}

int Fail() {
    errno = LastError();
    return errno;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A C runtime descriptor over `handle` (closed on failure).
int Descriptor(HANDLE handle, int flags) {
    if (handle == INVALID_HANDLE_VALUE) {
        Fail();
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

HANDLE HandleOf(int fd) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

FileStatus StatusFrom(DWORD attributes, std::uint64_t size) {
    FileStatus status;
    status.kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kFolder
                                                               : FileKind::kRegular;
    status.mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    status.size = size;
    return status;
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// Every thread computes in the x87's extended precision, as on Linux.
// Windows starts new threads with the precision control at 53 bits (double),
// while the program's first thread runs at 64: long double arithmetic on a
// worker thread would round differently. A TLS callback runs on every
// thread as it starts, before any of its code.
void NTAPI UseExtendedPrecision(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_PROCESS_ATTACH || reason == DLL_THREAD_ATTACH) {
        unsigned short control = 0;
        __asm__ volatile("fnstcw %0" : "=m"(control));
        control = static_cast<unsigned short>(control | 0x0300);  // 64-bit mantissa
        __asm__ volatile("fldcw %0" : : "m"(control));
    }
}

}  // namespace

extern "C" {
// Kept by the linker: the C runtime's TLS directory lists the callbacks of
// the .CRT$XL* sections.
__attribute__((section(".CRT$XLY"), used)) extern const PIMAGE_TLS_CALLBACK
    ortholay_extended_precision = UseExtendedPrecision;
}

// ---- path text

char PathSeparator() {
    return '\\';
}

std::size_t FileNameStart(const std::string& path) {
    const std::size_t at = path.find_last_of("\\/:");
    return at == std::string::npos ? 0 : at + 1;
}

std::string FolderOf(const std::string& path) {
    return path.substr(0, FileNameStart(path));
}

std::string FolderHrefPrefix(const std::string& folder) {
    // A drive root "C:\" is shortened to "C:" before the separator is added,
    // so that it gives "C:\", not "C:\\".
    if (folder.size() == 3 && folder[1] == ':' && IsSeparator(folder[2])) {
        return folder.substr(0, 2) + "\\";
    }
    return folder + "\\";
}

std::string FolderUrlPrefix(const std::string& folder) {
    const std::wstring wide = Wide(folder.empty() ? "." : folder);
    std::wstring full(MAX_PATH, L'\0');
    DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n >= full.size()) {
        full.resize(n + 1);
        n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    std::string path = n == 0 ? folder : Narrow(full.data(), n);
    std::replace(path.begin(), path.end(), '\\', '/');
    // Characters that would end or change a URL's path are escaped; others,
    // Chinese names included, are kept as UTF-8.
    std::string escaped;
    for (const char c : path) {
        switch (c) {
        case ' ':
            escaped += "%20";
            break;
        case '%':
            escaped += "%25";
            break;
        case '#':
            escaped += "%23";
            break;
        case '?':
            escaped += "%3F";
            break;
        default:
            escaped += c;
        }
    }
    if (escaped.empty() || escaped.back() != '/') {
        escaped += '/';
    }
    // "//server/share/" (a network path) is already the host and its path.
    if (escaped.compare(0, 2, "//") == 0) {
        return "file:" + escaped;
    }
    return "file:///" + escaped;
}

// ---- files

int Status(const std::string& path, bool, FileStatus* status) {
    // Symbolic links and junctions are followed by the system: the folders
    // and files they lead to are what the rules look at.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
        *status = FileStatus{};
        return LastError();
    }
    *status = StatusFrom(data.dwFileAttributes,
                         (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    return 0;
}

int StatusOf(int fd, FileStatus* status) {
    const HANDLE handle = HandleOf(fd);
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info)) {
        return EBADF;
    }
    *status = StatusFrom(info.dwFileAttributes,
                         (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        status->kind = FileKind::kOther;
    }
    return 0;
}

int OpenRegularForReading(const std::string& path) {
    // A folder cannot be opened this way (that needs backup semantics); a
    // device or pipe is refused after the open, which never waits.
    const HANDLE handle = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        errno = EACCES;
        return -1;
    }
    return Descriptor(handle, _O_RDONLY);
}

int CreateExclusive(const std::string& path, bool readWrite, unsigned) {
    const DWORD access = GENERIC_WRITE | (readWrite ? GENERIC_READ : 0);
    const HANDLE handle = ::CreateFileW(Wide(path).c_str(), access, kShareAll, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    return Descriptor(handle, readWrite ? _O_RDWR : _O_WRONLY);
}

int OpenForAppend(const std::string& path) {
    const HANDLE handle = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return Descriptor(handle, _O_WRONLY | _O_APPEND);
}

int CreateNameless(const std::string&, bool, unsigned) {
    errno = EOPNOTSUPP;
    return -1;
}

int LinkNameless(int, const std::string&) {
    return EOPNOTSUPP;
}

bool ScratchNeedsName() {
    return true;
}

int CreateScratch(const std::string&, const std::string& name) {
    // Deleted by the system when the handle closes, at the latest when the
    // process ends, however it ends.
    const HANDLE handle = ::CreateFileW(
        Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return Descriptor(handle, _O_RDWR);
}

namespace {

// The C runtime counts in unsigned int: larger transfers go in pieces.
constexpr std::size_t kLargestTransfer = 1u << 30;

}  // namespace

long Read(int fd, void* data, std::size_t size) {
    return ::_read(fd, data, static_cast<unsigned>(std::min(size, kLargestTransfer)));
}

long Write(int fd, const void* data, std::size_t size) {
    return ::_write(fd, data, static_cast<unsigned>(std::min(size, kLargestTransfer)));
}

long ReadAt(int fd, void* data, std::size_t size, std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    if (!::ReadFile(HandleOf(fd), data, static_cast<DWORD>(std::min(size, kLargestTransfer)), &done,
                    &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        Fail();
        return -1;
    }
    return static_cast<long>(done);
}

long WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    if (!::WriteFile(HandleOf(fd), data, static_cast<DWORD>(std::min(size, kLargestTransfer)),
                     &done, &at)) {
        Fail();
        return -1;
    }
    return static_cast<long>(done);
}

int Rewind(int fd) {
    return ::_lseeki64(fd, 0, SEEK_SET) == 0 ? 0 : EIO;
}

int Close(int fd) {
    return ::_close(fd) == 0 ? 0 : EIO;
}

// Permission bits have no Windows meaning beyond read-only; a replaced file
// keeps its attributes and access rights through ReplaceFileW (Rename).
int SetMode(const std::string&, unsigned) {
    return 0;
}

int SetModeOf(int, unsigned) {
    return 0;
}

int Remove(const std::string& path) {
    return ::DeleteFileW(Wide(path).c_str()) ? 0 : Fail();
}

int MakeFolder(const std::string& path) {
    return ::CreateDirectoryW(Wide(path).c_str(), nullptr) ? 0 : Fail();
}

int Rename(const std::string& from, const std::string& to) {
    const std::wstring source = Wide(from);
    const std::wstring target = Wide(to);
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // The replaced file's attributes, access rights and creation time
        // pass to the new content.
        if (::ReplaceFileW(target.c_str(), source.c_str(), nullptr,
                           REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
            return 0;
        }
        return ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0
                                                                                       : Fail();
    }
    return ::MoveFileExW(source.c_str(), target.c_str(), 0) ? 0 : Fail();
}

int RenameNoReplace(const std::string& from, const std::string& to) {
    return ::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), 0) ? 0 : Fail();
}

int ExchangeFolders(const std::string& a, const std::string& b) {
    // No single call swaps two names: b goes aside under a free short name,
    // a takes its place, and the old b takes a's name.
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string aside;
    for (int attempt = 0; attempt < 100 && aside.empty(); ++attempt) {
        unsigned char random[10];
        if (!RandomBytes(random, sizeof random)) {
            return EIO;
        }
        std::string name = FolderOf(b) + ".ol-";
        for (const unsigned char r : random) {
            name += kLetters[r % (sizeof kLetters - 1)];
        }
        const int error = RenameNoReplace(b, name);
        if (error == 0) {
            aside = name;
        } else if (error != EEXIST) {
            return error;
        }
    }
    if (aside.empty()) {
        return EEXIST;
    }
    const int moved = RenameNoReplace(a, b);
    if (moved != 0) {
        RenameNoReplace(aside, b);
        return moved;
    }
    return RenameNoReplace(aside, a);
}

int HardLink(const std::string& existing, const std::string& link) {
    return ::CreateHardLinkW(Wide(link).c_str(), Wide(existing).c_str(), nullptr) ? 0 : Fail();
}

int ReadLink(const std::string&, std::string*) {
    return EINVAL;
}

bool IsAbsolutePath(const std::string& path) {
    return (path.size() >= 3 && path[1] == ':' && IsSeparator(path[2])) ||
           (!path.empty() && IsSeparator(path[0]));
}

int ListFolder(const std::string& folder, std::vector<std::string>* names) {
    if (!CanListFolder(folder)) {
        return ENOENT;
    }
    std::string pattern = folder;
    if (!IsSeparator(pattern.back()) && pattern.back() != ':') {
        pattern += '\\';
    }
    pattern += '*';
    WIN32_FIND_DATAW entry{};
    const HANDLE find = ::FindFirstFileW(Wide(pattern).c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        // An empty drive root has not even "." and "..".
        return ::GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : LastError();
    }
    do {
        const std::string name = Narrow(entry.cFileName, std::wcslen(entry.cFileName));
        if (name != "." && name != "..") {
            names->push_back(name);
        }
    } while (::FindNextFileW(find, &entry));
    const DWORD error = ::GetLastError();
    ::FindClose(find);
    return error == ERROR_NO_MORE_FILES ? 0 : EIO;
}

bool CanListFolder(const std::string& folder) {
    if (folder.empty()) {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(Wide(folder).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// ---- text

std::string SystemTextToUtf8(const std::string& text) {
    // The program's code page is UTF-8 (its manifest says so): the system's
    // 8-bit text already is UTF-8.
    return text;
}

// ---- process

bool RandomBytes(void* data, std::size_t size) {
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, static_cast<PUCHAR>(data),
                                            static_cast<ULONG>(size),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::size_t OpenFileLimit() {
    // The C runtime's table of descriptors.
    return 2048;
}

std::uint64_t PhysicalMemory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return ::GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

std::string TemporaryFolder() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
    if (n == 0 || n > MAX_PATH) {
        return ".";
    }
    std::string folder = Narrow(buffer, n);
    while (folder.size() > 3 && IsSeparator(folder.back())) {
        folder.pop_back();
    }
    return folder;
}

void UseBinaryStandardStreams() {
    ::_setmode(kStandardOutput, _O_BINARY);
    ::_setmode(kStandardError, _O_BINARY);
}

bool IsTerminal(int fd) {
    DWORD mode = 0;
    return ::GetConsoleMode(HandleOf(fd), &mode) != 0;
}

int TerminalColumns(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(HandleOf(fd), &info)) {
        return 0;
    }
    return info.srWindow.Right - info.srWindow.Left + 1;
}

namespace {

std::function<void(int)>& InterruptHandler() {
    static std::function<void(int)> handler;
    return handler;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    // The system calls this on a thread of its own; the handler ends the
    // process and never returns.
    InterruptHandler()(event == CTRL_C_EVENT ? 130 : 143);
    return TRUE;
}

}  // namespace

void OnInterrupt(std::function<void(int status)> onInterrupt) {
    InterruptHandler() = std::move(onInterrupt);
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void EndProcess(int status) {
    // At once: no exit handlers or library clean-up that could wait on
    // threads still at work. Open scratch files go with their handles.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    ::_exit(status);
}

ExtendedPrecision::ExtendedPrecision() {
    unsigned short control = 0;
    __asm__ volatile("fnstcw %0" : "=m"(control));
    saved_ = control;
    control = static_cast<unsigned short>(control | 0x0300);
    __asm__ volatile("fldcw %0" : : "m"(control));
}

ExtendedPrecision::~ExtendedPrecision() {
    const auto control = static_cast<unsigned short>(saved_);
    __asm__ volatile("fldcw %0" : : "m"(control));
}

// ---- mapped files

MappedFile::MappedFile(const std::string& path) {
    const HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    LARGE_INTEGER size{};
    if (file == INVALID_HANDLE_VALUE || ::GetFileType(file) != FILE_TYPE_DISK ||
        !::GetFileSizeEx(file, &size)) {
        if (file != INVALID_HANDLE_VALUE) {
            ::CloseHandle(file);
        }
        throw FileOpenError(path);
    }
    size_ = static_cast<std::size_t>(size.QuadPart);
    if (size_ > 0) {
        const HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        void* view = mapping != nullptr ? ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
        if (mapping != nullptr) {
            ::CloseHandle(mapping);
        }
        if (view == nullptr) {
            ::CloseHandle(file);
            throw FileOpenError(path);
        }
        data_ = static_cast<const char*>(view);
    }
    ::CloseHandle(file);
}

bool MappedFile::Map(int fd, std::size_t size) {
    const HANDLE mapping = ::CreateFileMappingW(HandleOf(fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* view = mapping != nullptr ? ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size) : nullptr;
    if (mapping != nullptr) {
        ::CloseHandle(mapping);
    }
    if (view == nullptr) {
        return false;
    }
    data_ = static_cast<const char*>(view);
    size_ = size;
    return true;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        ::UnmapViewOfFile(data_);
    }
}

// ---- file identity and locks

namespace {

std::optional<FileId> IdentityOf(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        return std::nullopt;
    }
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// A byte range of a lock file, its end excluded; UINT64_MAX as the end is
// "no end".
struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

Range RangeOf(std::uint64_t offset, std::uint64_t length) {
    return {offset, length == 0 || length > UINT64_MAX - offset ? UINT64_MAX : offset + length};
}

bool LockRange(HANDLE handle, const Range& range, DWORD* error) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(range.start);
    at.OffsetHigh = static_cast<DWORD>(range.start >> 32);
    const std::uint64_t n = range.end - range.start;
    if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                     static_cast<DWORD>(n), static_cast<DWORD>(n >> 32), &at)) {
        return true;
    }
    *error = ::GetLastError();
    return false;
}

void UnlockRange(HANDLE handle, const Range& range) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(range.start);
    at.OffsetHigh = static_cast<DWORD>(range.start >> 32);
    const std::uint64_t n = range.end - range.start;
    ::UnlockFileEx(handle, 0, static_cast<DWORD>(n), static_cast<DWORD>(n >> 32), &at);
}

// The ranges each lock file's handle holds, exactly as they were locked.
// LockFileEx refuses a handle a range overlapping one it holds itself and
// unlocks only ranges exactly as locked, where the POSIX locks the interface
// promises merge and split: a handle's own ranges never stand in its way,
// and unlocking any part of them gives up that part. Kept here, per handle,
// to give Windows the same behaviour.
std::mutex gHeldMutex;
std::map<int, std::vector<Range>>& Held() {
    static std::map<int, std::vector<Range>> held;
    return held;
}

void ForgetHeld(int handle) {
    std::lock_guard<std::mutex> lock(gHeldMutex);
    Held().erase(handle);
}

}  // namespace

std::optional<FileId> IdentifyFile(const std::string& path) {
    // Backup semantics open folders too; no access is asked for, so nothing
    // is refused for sharing.
    const HANDLE handle = ::CreateFileW(Wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const std::optional<FileId> id = IdentityOf(handle);
    ::CloseHandle(handle);
    return id;
}

std::optional<LockFile> LockFile::Open(const std::string& path) {
    const HANDLE handle =
        ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const int fd = Descriptor(handle, _O_RDWR);
    if (fd < 0) {
        return std::nullopt;
    }
    return LockFile(fd);
}

LockFile::LockFile(LockFile&& other) noexcept : handle_(other.handle_) {
    other.handle_ = -1;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) {
            ForgetHeld(handle_);
            ::_close(handle_);
        }
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

LockFile::~LockFile() {
    if (handle_ >= 0) {
        // Closing the handle drops its locks.
        ForgetHeld(handle_);
        ::_close(handle_);
    }
}

LockFile::Outcome LockFile::TryLock(std::uint64_t offset, std::uint64_t length) {
    // LockFileEx locks belong to the handle: another handle, of this
    // process or another, is refused, and the system drops them when the
    // handle closes or the process ends. Only the parts of the range this
    // handle does not hold yet are locked, all or none.
    const Range wanted = RangeOf(offset, length);
    std::lock_guard<std::mutex> lock(gHeldMutex);
    std::vector<Range>& held = Held()[handle_];
    std::vector<Range> sorted = held;
    std::sort(sorted.begin(), sorted.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    std::vector<Range> gaps;
    std::uint64_t at = wanted.start;
    for (const Range& range : sorted) {
        if (range.end <= at || range.start >= wanted.end) {
            continue;
        }
        if (range.start > at) {
            gaps.push_back({at, range.start});
        }
        at = std::max(at, range.end);
    }
    if (at < wanted.end) {
        gaps.push_back({at, wanted.end});
    }
    const HANDLE handle = HandleOf(handle_);
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        DWORD error = 0;
        if (!LockRange(handle, gaps[i], &error)) {
            for (std::size_t j = 0; j < i; ++j) {
                UnlockRange(handle, gaps[j]);
            }
            return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING
                       ? Outcome::Busy
                       : Outcome::Unsupported;
        }
    }
    held.insert(held.end(), gaps.begin(), gaps.end());
    return Outcome::Taken;
}

void LockFile::Unlock(std::uint64_t offset, std::uint64_t length) {
    // Each held range that meets the one given is unlocked whole, and what
    // lies outside the given range is locked again (no other handle can have
    // taken it in between but a process that is racing this one; then that
    // part is given up).
    const Range gone = RangeOf(offset, length);
    std::lock_guard<std::mutex> lock(gHeldMutex);
    std::vector<Range>& held = Held()[handle_];
    const HANDLE handle = HandleOf(handle_);
    std::vector<Range> kept;
    for (const Range& range : held) {
        if (range.end <= gone.start || range.start >= gone.end) {
            kept.push_back(range);
            continue;
        }
        UnlockRange(handle, range);
        DWORD error = 0;
        for (const Range& rest : {Range{range.start, gone.start}, Range{gone.end, range.end}}) {
            if (rest.start < rest.end && rest.start >= range.start && rest.end <= range.end &&
                LockRange(handle, rest, &error)) {
                kept.push_back(rest);
            }
        }
    }
    held = std::move(kept);
}

std::optional<FileId> LockFile::id() const {
    return IdentityOf(HandleOf(handle_));
}

}  // namespace ortholay::platform
