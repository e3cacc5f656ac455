// What Ortholay asks of the operating system, in one small interface with one
// implementation per platform (platform_posix.cpp, platform_windows.cpp; the
// build picks the file). Everything above it is the same code on every
// platform.
//
// Paths are UTF-8 (on Windows the program runs with UTF-8 as its code page
// and this layer speaks UTF-16 to the system). Files are small integer
// descriptors, always binary. Functions that can fail return 0 or an errno
// value (EEXIST, ENOENT, ...), or -1 for a descriptor with errno set, so the
// callers' rules ("taken: try another name") read the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ortholay::platform {

// ---- path text

// The separator the platform puts between a folder and a name ('/', or '\').
char PathSeparator();
// Where the file-name part of `path` starts: after the last separator ("/";
// "\" or ":" on Windows).
std::size_t FileNameStart(const std::string& path);
// The folder part of `path`, its separator included ("" for a bare name).
std::string FolderOf(const std::string& path);
// The href prefix for the photographs of `folder` in the classic document:
// the folder and a separator (on Windows a drive root "C:\" gives "C:\").
std::string FolderHrefPrefix(const std::string& folder);
// The same place as a URL prefix (kml): "file:///C:/x/" on Windows, the
// folder and "/" where a path already is one.
std::string FolderUrlPrefix(const std::string& folder);

// The standard library's paths from and to UTF-8 text: a narrow string
// would be read in the C library's code set, which on Windows is not the
// program's UTF-8.
inline std::filesystem::path PathFromUtf8(const std::string& text) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}
// `generic`: with "/" as the separator on every platform.
inline std::string Utf8FromPath(const std::filesystem::path& path, bool generic = false) {
    const std::u8string text = generic ? path.generic_u8string() : path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// ---- files

enum class FileKind { kNone, kRegular, kFolder, kLink, kOther };
struct FileStatus {
    FileKind kind = FileKind::kNone;
    unsigned mode = 0;  // permission bits
    std::uint64_t size = 0;
};
// 0 or an errno value; `followLinks` false looks at a symbolic link itself.
int Status(const std::string& path, bool followLinks, FileStatus* status);
int StatusOf(int fd, FileStatus* status);

// Opens a regular file for reading (never waiting on a pipe or device: those
// are refused). -1 on failure.
int OpenRegularForReading(const std::string& path);
// Creates `path`, which must not exist, for writing (and reading when
// `readWrite`); -1 with errno (EEXIST when taken).
int CreateExclusive(const std::string& path, bool readWrite, unsigned mode);
// Opens an existing file to append to it. -1 on failure.
int OpenForAppend(const std::string& path);
// A file without a name in `folder` ("" for the current one), gone when the
// process ends however it ends; -1 where the file system has none.
int CreateNameless(const std::string& folder, bool readWrite, unsigned mode);
// Gives a nameless file the name `name`: 0, EEXIST, or another errno value.
int LinkNameless(int fd, const std::string& name);
// A read-write file in `folder` removed as soon as it is closed or the
// process ends (`name` is a free name to create it under where it needs
// one); -1 on failure.
int CreateScratch(const std::string& folder, const std::string& name);
// Whether CreateScratch needs a name.
bool ScratchNeedsName();

long Read(int fd, void* data, std::size_t size);
long Write(int fd, const void* data, std::size_t size);
long ReadAt(int fd, void* data, std::size_t size, std::uint64_t offset);
long WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset);
int Rewind(int fd);
int Close(int fd);

int SetMode(const std::string& path, unsigned mode);
int SetModeOf(int fd, unsigned mode);
int Remove(const std::string& path);
int MakeFolder(const std::string& path);
// Renames `from` to `to`, replacing a file there (keeping the replaced
// file's attributes where the platform has its own means for it).
int Rename(const std::string& from, const std::string& to);
// Renames `from` to `to` only if nothing has the name `to` (EEXIST then).
int RenameNoReplace(const std::string& from, const std::string& to);
// Swaps two folders' names: in one step where the platform can, else in three
// renames through a free name beside them.
int ExchangeFolders(const std::string& a, const std::string& b);
// A second name `link` for the file `existing`.
int HardLink(const std::string& existing, const std::string& link);
// The target of a symbolic link (0), or an errno value (EINVAL: not a link).
int ReadLink(const std::string& path, std::string* target);
// Whether `link` (a symbolic link's text) is absolute.
bool IsAbsolutePath(const std::string& path);

// The names in `folder` (no "." or ".."), in the system's order: 0 or an
// errno value.
int ListFolder(const std::string& folder, std::vector<std::string>* names);
// Whether `folder` can be opened as a folder to list it.
bool CanListFolder(const std::string& folder);

// ---- file identity and locks

// A file as the file system knows it, whatever it is named: two paths name
// the same file when their identities are equal (hard links, symbolic
// links, "a/../b" and "./b" all compare by what they reach).
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
    friend auto operator<=>(const FileId&, const FileId&) = default;
};

// The file or folder `path` reaches, symbolic links followed; nothing when
// there is none.
std::optional<FileId> IdentifyFile(const std::string& path);

// A lock file held open, on which byte ranges are locked for writing. The
// locks belong to this handle: they never wait, the system drops them when
// the handle is closed or the process ends (a crash and SIGKILL included),
// and another handle (of this process or another) is refused a range that
// overlaps one held. Move-only.
class LockFile {
public:
    // Opens `path`, creating it when missing. Nothing when it cannot be
    // opened or created (a folder one may not write in).
    static std::optional<LockFile> Open(const std::string& path);

    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    enum class Outcome { Taken, Busy, Unsupported };
    // Locks `length` bytes at `offset` (length 0: from offset on, without
    // end).
    Outcome TryLock(std::uint64_t offset, std::uint64_t length);
    void Unlock(std::uint64_t offset, std::uint64_t length);
    // The open file's identity, to tell whether `path` still names it.
    std::optional<FileId> id() const;

private:
    explicit LockFile(int handle) : handle_(handle) {}
    int handle_ = -1;
};

// ---- text

// Text in the system's 8-bit code set as UTF-8 (unchanged where the code set
// is UTF-8 or ASCII; an unmappable byte becomes U+FFFD).
std::string SystemTextToUtf8(const std::string& text);

// ---- process

// `size` random bytes from the system; false when it gives none.
bool RandomBytes(void* data, std::size_t size);
// How many files the process may have open at once (0: no known limit).
std::size_t OpenFileLimit();
// The machine's physical memory in bytes (0 when unknown).
std::uint64_t PhysicalMemory();
// Where scratch files go when no folder is given ($TMPDIR, /tmp; %TEMP%).
std::string TemporaryFolder();

// Standard output and error carry bytes as written (no line-end translation).
void UseBinaryStandardStreams();
bool IsTerminal(int fd);
// The terminal's width in columns, 0 when unknown.
int TerminalColumns(int fd);
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

// Arranges for `onInterrupt(status)` to be called, on a thread of its own, when
// the user interrupts the program (SIGINT: 130, SIGTERM: 143; on Windows
// Ctrl-C: 130, Ctrl-Break, closing the console or logging off: 143). Call it
// first in main, before other threads start. `onInterrupt` must end the
// process (EndProcess).
void OnInterrupt(std::function<void(int status)> onInterrupt);
[[noreturn]] void EndProcess(int status);

// Long double arithmetic in the x87's full 64-bit precision for as long as
// it lives, whatever the thread was started with (Windows may run threads at
// 53 bits); nothing to do where it always is.
class ExtendedPrecision {
public:
    ExtendedPrecision();
    ~ExtendedPrecision();
    ExtendedPrecision(const ExtendedPrecision&) = delete;
    ExtendedPrecision& operator=(const ExtendedPrecision&) = delete;

private:
    unsigned saved_ = 0;
};

// A file's bytes mapped into memory (read-only) for as long as it lives.
class MappedFile {
public:
    // Throws FileOpenError(path) when it is no regular file or cannot be mapped.
    explicit MappedFile(const std::string& path);
    MappedFile() = default;
    // Maps the first `size` bytes of an open file (the descriptor stays the
    // caller's); false when they cannot be mapped.
    bool Map(int fd, std::size_t size);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace ortholay::platform
