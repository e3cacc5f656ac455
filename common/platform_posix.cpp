// The platform layer on Linux (and other POSIX systems where they agree).
#include "common/platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/error.h"

namespace ortholay::platform {

// ---- path text

char PathSeparator() {
    return '/';
}

// Gives the index just past the last '/', or 0 when there is none. For "a/b/c.txt" that is 4, and
// for "c.txt" it is 0. A path ending in '/' gives its full length, so its file name is empty.
std::size_t FileNameStart(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

std::string FolderOf(const std::string& path) {
    // The folder keeps its trailing slash: "a/b/c.txt" gives "a/b/", and a bare name gives an
    // empty string.
    return path.substr(0, FileNameStart(path));
}

std::string FolderHrefPrefix(const std::string& folder) {
    // The root is "/" itself, not "//".
    if (folder == "/") {
        return "/";
    }
    // Any other folder gets one '/' appended, so an empty folder also gives "/".
    return folder + "/";
}

std::string FolderUrlPrefix(const std::string& folder) {
    // On POSIX a folder's URL prefix is the same text as its href prefix, with no scheme or
    // escaping added.
    return FolderHrefPrefix(folder);
}

// ---- files

namespace {

// Sockets, pipes and devices all fall to kOther, and kLink is only seen when the mode came from
// lstat.
FileKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) {
        return FileKind::kRegular;
    }
    if (S_ISDIR(mode)) {
        return FileKind::kFolder;
    }
    if (S_ISLNK(mode)) {
        return FileKind::kLink;
    }
    return FileKind::kOther;
}

void Fill(const struct stat& st, FileStatus* status) {
    status->kind = KindOf(st.st_mode);
    // The mask 07777 keeps the permission, set-id and sticky bits and drops the type bits, so
    // 0100644 for a regular file becomes 0644.
    status->mode = st.st_mode & 07777;
    status->size = static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// Returns 0 or the errno of the failed call. On failure the status is reset, so callers never read
// stale fields. With followLinks false, a symbolic link is described itself, not its target.
int Status(const std::string& path, bool followLinks, FileStatus* status) {
    struct stat st {};
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        *status = FileStatus{};
        return errno;
    }
    Fill(st, status);
    return 0;
}

// Unlike Status, this leaves status untouched on failure.
int StatusOf(int fd, FileStatus* status) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    Fill(st, status);
    return 0;
}

int OpenRegularForReading(const std::string& path) {
    // O_NONBLOCK keeps the open itself from waiting on a pipe; it changes
    // nothing for regular files, and is taken off again once the file is
    // known to be one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    // flags stays -1 when fstat fails or the descriptor is not a regular file. Folders, pipes and
    // devices are then closed and refused below, just as a failed F_GETFL would be.
    const int flags = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::fcntl(fd, F_GETFL) : -1;
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// O_EXCL with O_CREAT fails with EEXIST if the name exists in any form, even as a dangling link.
// The mode is further reduced by the process umask, and the result is the descriptor or -1 with
// errno set.
int CreateExclusive(const std::string& path, bool readWrite, unsigned mode) {
    return ::open(path.c_str(), (readWrite ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC,
                  static_cast<mode_t>(mode));
}

int OpenForAppend(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

// O_TMPFILE makes an unnamed regular file in the folder (the current one when folder is empty).
// The file vanishes on close unless LinkNameless gives it a name.
int CreateNameless(const std::string& folder, bool readWrite, unsigned mode) {
    return ::open(folder.empty() ? "." : folder.c_str(),
                  O_TMPFILE | (readWrite ? O_RDWR : O_WRONLY) | O_CLOEXEC,
                  static_cast<mode_t>(mode));
}

int LinkNameless(int fd, const std::string& name) {
    // Through the descriptor itself where the process may, else through its
    // /proc entry.
    if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
        return 0;
    }
    // An existing name is reported at once, since a retry through /proc would meet the same name.
    if (errno == EEXIST) {
        return EEXIST;
    }
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    // AT_SYMLINK_FOLLOW makes linkat follow the /proc link to the open file itself rather than
    // linking the link.
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    return errno;
}

bool ScratchNeedsName() {
    return false;
}

int CreateScratch(const std::string& folder, const std::string& name) {
    // An empty name selects the O_TMPFILE path; ScratchNeedsName returns false here, so callers
    // may pass none.
    if (name.empty()) {
        return CreateNameless(folder, true, 0600);
    }
    // File systems without nameless files: a private name, removed at once.
    const int named = CreateExclusive(name, true, 0600);
    // Unlinking right after the exclusive create leaves only the descriptor, so the storage is
    // freed when the last descriptor to it closes.
    if (named >= 0) {
        ::unlink(name.c_str());
    }
    return named;
}

long Read(int fd, void* data, std::size_t size) {
    for (;;) {
        // Only EINTR is retried. A short count is returned as it is, 0 means end of file, and -1
        // leaves errno set for the caller.
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return static_cast<long>(n);
    }
}

long Write(int fd, const void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return static_cast<long>(n);
    }
}

long ReadAt(int fd, void* data, std::size_t size, std::uint64_t offset) {
    for (;;) {
        // pread does not move the file offset, so ReadAt can share a descriptor with Read and
        // Write working at other positions.
        const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return static_cast<long>(n);
    }
}

long WriteAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return static_cast<long>(n);
    }
}

int Rewind(int fd) {
    // lseek returns the new offset, which is 0 exactly when the rewind succeeded.
    return ::lseek(fd, 0, SEEK_SET) == 0 ? 0 : errno;
}

int Close(int fd) {
    return ::close(fd) == 0 ? 0 : errno;
}

int SetMode(const std::string& path, unsigned mode) {
    return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int SetModeOf(int fd, unsigned mode) {
    return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int Remove(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int MakeFolder(const std::string& path) {
    // 0777 is reduced by the umask; for example, a umask of 022 gives 0755.
    return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
}

int Rename(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
    // renameat2 refuses to replace a name another process has just taken.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0
               ? 0
               : errno;
}

int ExchangeFolders(const std::string& a, const std::string& b) {
    // RENAME_EXCHANGE swaps the two names in one step. Both must exist, and neither name is
    // missing at any moment.
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0
                                                                                      : errno;
}

int HardLink(const std::string& existing, const std::string& link) {
    return ::link(existing.c_str(), link.c_str()) == 0 ? 0 : errno;
}

int ReadLink(const std::string& path, std::string* target) {
    // One byte more than PATH_MAX tells a full buffer apart from a complete target, since readlink
    // does not say when it truncated.
    std::vector<char> buffer(static_cast<std::size_t>(PATH_MAX) + 1);
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
        return errno;
    }
    // A target reaching the buffer's size counts as truncated, and an empty target is refused with
    // the same error.
    if (n == 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        return ENAMETOOLONG;
    }
    target->assign(buffer.data(), static_cast<std::size_t>(n));
    return 0;
}

bool IsAbsolutePath(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

int ListFolder(const std::string& folder, std::vector<std::string>* names) {
    // An empty folder name is refused as ENOENT without asking the system.
    DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (dir == nullptr) {
        return folder.empty() ? ENOENT : errno;
    }
    int readError = 0;
    for (;;) {
        // errno is cleared before each readdir because a null return means either the end of the
        // listing (errno still 0) or a read error (errno set).
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            readError = errno;
            break;
        }
        // Names are appended after whatever the vector already holds, in the order the file system
        // returns them, unsorted.
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names->emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    return readError;
}

bool CanListFolder(const std::string& folder) {
    DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (dir == nullptr) {
        return false;
    }
    ::closedir(dir);
    return true;
}

// ---- text

namespace {

// Code sets whose text is taken as it stands: UTF-8 itself, and plain ASCII
// (the "C" locale), which could map no byte above 127 and would only turn
// the UTF-8 names most systems really hold into replacement characters.
bool IsPassThroughCodeSet(const char* codeset) {
    // Names are compared exactly, case included, with what nl_langinfo reports; any other spelling
    // goes through iconv.
    return std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0 ||
           std::strcmp(codeset, "UTF8") == 0 || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
           std::strcmp(codeset, "ASCII") == 0 || std::strcmp(codeset, "US-ASCII") == 0;
}

}  // namespace

std::string SystemTextToUtf8(const std::string& text) {
    if (text.empty()) {
        return text;
    }
    // The code set is the current locale's, which stays the "C" locale's ASCII unless setlocale
    // has been called.
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || *codeset == '\0' || IsPassThroughCodeSet(codeset)) {
        return text;
    }
    iconv_t cd = iconv_open("UTF-8", codeset);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return text;
    }
    std::string out;
    // The reserve is only a guess at the growth; the output is built from 256-byte chunks.
    out.reserve(text.size() * 2);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char buffer[256];
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        // E2BIG only means the chunk buffer filled. What was converted is already appended, so the
        // loop goes on from where iconv stopped.
        if (rc == static_cast<size_t>(-1)) {
            if (errno == E2BIG) {
                continue;
            }
            // An unmappable or incomplete byte: replace it and go on.
            out.append("\xEF\xBF\xBD");
            // One input byte is skipped per error, so a broken three-byte sequence can yield up to
            // three U+FFFD marks.
            ++in;
            --inLeft;
        }
    }
    iconv_close(cd);
    return out;
}

// ---- process

bool RandomBytes(void* data, std::size_t size) {
    // A short result, such as one cut off by a signal, counts as failure and is not retried.
    return ::getrandom(data, size, 0) == static_cast<ssize_t>(size);
}

std::size_t OpenFileLimit() {
    rlimit limit{};
    // 0 stands for no known limit: a failed getrlimit and an unlimited soft limit both give it.
    // The soft limit is the one open is held to.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::uint64_t PhysicalMemory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    // The size is pages times page size: 4,194,304 pages of 4096 bytes give 17,179,869,184 bytes.
    // 0 means unknown.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) {
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }
#endif
    return 0;
}

std::string TemporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// POSIX streams make no text or binary distinction, so there is nothing to switch.
void UseBinaryStandardStreams() {}

bool IsTerminal(int fd) {
    return ::isatty(fd) != 0;
}

int TerminalColumns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    // ws_col can be 0 when the terminal reports no width, the same value the failure case returns.
    return size.ws_col;
}

void OnInterrupt(std::function<void(int status)> onInterrupt) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked everywhere, the signals wait for the one thread that takes
    // them with sigwait: the clean-up then runs as ordinary code, free to
    // wait for locks, not inside a signal handler.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, onInterrupt = std::move(onInterrupt)] {
        int signal = 0;
        // sigwait returns an error number rather than setting errno. It is retried until a signal
        // is taken, so the callback runs once, for the first SIGINT or SIGTERM only.
        while (sigwait(&signals, &signal) != 0) {
        }
        // 128 plus the signal number follows the shell convention: SIGINT (2) gives 130, and
        // SIGTERM (15) gives 143.
        onInterrupt(128 + signal);
    }).detach();
}

void EndProcess(int status) {
    ::_exit(status);
}

ExtendedPrecision::ExtendedPrecision() {
    (void)saved_;
}

ExtendedPrecision::~ExtendedPrecision() = default;

// ---- mapped files

MappedFile::MappedFile(const std::string& path) {
    // The descriptor is only needed to set up the mapping. A mapping stays valid after close, so
    // fd is closed on every path.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw FileOpenError(path);
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // A zero-length file is not mapped, since mmap refuses a length of 0; size_ is then 0 and
    // data_ is not set here.
    if (size_ > 0) {
        void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            ::close(fd);
            throw FileOpenError(path);
        }
        data_ = static_cast<const char*>(data);
        // Read once from start to end: the kernel reads ahead and drops
        // pages behind.
        ::madvise(data, size_, MADV_SEQUENTIAL);
    }
    ::close(fd);
}

// Maps the first size bytes of a descriptor the caller keeps and closes. Unlike the constructor,
// it reports failure by returning false, and a size of 0 makes mmap fail.
bool MappedFile::Map(int fd, std::size_t size) {
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        return false;
    }
    data_ = static_cast<const char*>(data);
    size_ = size;
    ::madvise(data, size_, MADV_SEQUENTIAL);
    return true;
}

MappedFile::~MappedFile() {
    // Only a mapped view is released; a zero-length file has nothing to unmap.
    if (data_ != nullptr) {
        ::munmap(const_cast<char*>(data_), size_);
    }
}

// ---- file identity and locks

std::optional<FileId> IdentifyFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    // Device and inode numbers together name one file across its links and renames.
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<LockFile> LockFile::Open(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the final name. O_CREAT makes the lock file on first
    // use with 0666 less the umask.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        return std::nullopt;
    }
    return LockFile(fd);
}

LockFile::LockFile(LockFile&& other) noexcept : handle_(other.handle_) {
    // The moved-from object gets -1, which the destructor and operator= take as holding nothing,
    // so each descriptor is closed once.
    other.handle_ = -1;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        // Closing the only descriptor of an open file description releases the OFD locks taken
        // through it.
        if (handle_ >= 0) {
            ::close(handle_);
        }
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

LockFile::~LockFile() {
    if (handle_ >= 0) {
        ::close(handle_);
    }
}

namespace {

// Open file description locks: owned by the open file rather than the
// process, so two handles of one process exclude each other too, and
// closing an unrelated descriptor of the same file drops nothing.
struct flock Range(short type, std::uint64_t offset, std::uint64_t length) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    // A length of 0 covers from the offset to the end of the file, however far it grows.
    range.l_len = static_cast<off_t>(length);
    // l_pid must be 0 for the F_OFD_ commands, or fcntl fails with EINVAL.
    range.l_pid = 0;
    return range;
}

}  // namespace

LockFile::Outcome LockFile::TryLock(std::uint64_t offset, std::uint64_t length) {
    struct flock range = Range(F_WRLCK, offset, length);
    // F_OFD_SETLK never waits. A conflicting lock held through another open file gives EAGAIN or
    // EACCES at once, reported as Busy. A range this handle already holds merges with the new one
    // instead of conflicting.
    while (::fcntl(handle_, F_OFD_SETLK, &range) != 0) {
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EACCES ? Outcome::Busy : Outcome::Unsupported;
    }
    return Outcome::Taken;
}

// Unlocking part of a held range splits it and leaves the rest locked. Errors are ignored.
void LockFile::Unlock(std::uint64_t offset, std::uint64_t length) {
    struct flock range = Range(F_UNLCK, offset, length);
    ::fcntl(handle_, F_OFD_SETLK, &range);
}

// Identifies the file this handle has open, which may no longer be what its path names if the file
// was renamed or replaced.
std::optional<FileId> LockFile::id() const {
    struct stat st {};
    if (::fstat(handle_, &st) != 0) {
        return std::nullopt;
    }
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace ortholay::platform
