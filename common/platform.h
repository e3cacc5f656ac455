// The few calls Ortholay needs of the operating system beyond standard C++:
// which file a path names, and locks on a lock file that the system drops
// when their holder ends, however it ends. One implementation per platform
// (platform_posix.cpp); the rest of Ortholay is written against this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ortholay::platform {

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

// Files without a name: a file open for writing (and reading, when
// `readable`) in `folder`, on its file system, that has no name and is gone
// when closed unless LinkNamelessFile names it. -1 where the file system has
// no such files (the caller then takes a name of its own).
int OpenNamelessFile(const std::string& folder, bool readable, unsigned mode);

// Gives the nameless file `descriptor` the name `name`: 0, or the error
// number (EEXIST when the name is taken).
int LinkNamelessFile(int descriptor, const std::string& name);

// Renames `from` to `to` only when `to` does not exist, in one step, so that
// a name another process has just taken is never replaced: 0, or the error
// number (EEXIST when `to` exists).
int RenameNoReplace(const std::string& from, const std::string& to);

// Swaps the two names in one step (both must exist). False when the system
// or the file system cannot.
bool ExchangeNames(const std::string& first, const std::string& second);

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

}  // namespace ortholay::platform
