// The platform calls on Linux (and other POSIX systems with open file
// description locks).
#include "common/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ortholay::platform {

std::optional<FileId> IdentifyFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

int OpenNamelessFile(const std::string& folder, bool readable, unsigned mode) {
    return ::open(folder.empty() ? "." : folder.c_str(),
                  O_TMPFILE | (readable ? O_RDWR : O_WRONLY) | O_CLOEXEC, static_cast<mode_t>(mode));
}

int LinkNamelessFile(int descriptor, const std::string& name) {
    // Through the descriptor itself where the process may, else through its
    // /proc entry.
    if (::linkat(descriptor, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
        return 0;
    }
    if (errno == EEXIST) {
        return EEXIST;
    }
    const std::string proc = "/proc/self/fd/" + std::to_string(descriptor);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    return errno;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                         : errno;
}

bool ExchangeNames(const std::string& first, const std::string& second) {
    return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
}

std::optional<LockFile> LockFile::Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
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
    range.l_len = static_cast<off_t>(length);
    range.l_pid = 0;
    return range;
}

}  // namespace

LockFile::Outcome LockFile::TryLock(std::uint64_t offset, std::uint64_t length) {
    struct flock range = Range(F_WRLCK, offset, length);
    while (::fcntl(handle_, F_OFD_SETLK, &range) != 0) {
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EACCES ? Outcome::Busy : Outcome::Unsupported;
    }
    return Outcome::Taken;
}

void LockFile::Unlock(std::uint64_t offset, std::uint64_t length) {
    struct flock range = Range(F_UNLCK, offset, length);
    ::fcntl(handle_, F_OFD_SETLK, &range);
}

std::optional<FileId> LockFile::id() const {
    struct stat st {};
    if (::fstat(handle_, &st) != 0) {
        return std::nullopt;
    }
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace ortholay::platform
