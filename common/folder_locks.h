// Locks between processes on the things a run writes, kept in one lock file
// per folder (".ol-lock", present only while some run uses the folder). A
// lock is a byte of that file, chosen by the name it guards, so one open
// file serves every lock of a folder however many names a run writes there,
// and the system drops the locks of a process that ends, however it ends.
//
// The same locks prove that named staging is dead: a process stages under
// names that carry its token in that folder (".ol-" TOKEN and six letters),
// and holds the token's lock while any of them may exist. A name whose
// token's lock is free belongs to a process that has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ortholay {

inline constexpr const char kLockFileName[] = ".ol-lock";

// One name's lock in a folder, held until destroyed. Move-only.
class NameLock {
public:
    NameLock() = default;
    NameLock(NameLock&& other) noexcept;
    NameLock& operator=(NameLock&& other) noexcept;
    NameLock(const NameLock&) = delete;
    NameLock& operator=(const NameLock&) = delete;
    ~NameLock();

private:
    friend std::optional<NameLock> TryLockName(const std::string& folder, const std::string& key);
    void release();

    bool held_ = false;  // false: held without effect
    std::uint64_t device_ = 0;  // the folder, as the file system knows it
    std::uint64_t inode_ = 0;
    std::uint64_t slot_ = 0;
};

// Takes the lock on `key` in `folder` without waiting: nothing when another
// holder (another process, or another run of this one) has it. Where the
// folder takes no lock file or the file system has no locks, an inert lock
// is returned: nothing better can be done there, and the writes that
// follow meet the folder's refusal by themselves.
std::optional<NameLock> TryLockName(const std::string& folder, const std::string& key);

// This process's staging token in `folder` (four capital letters), its lock
// taken on first use; empty where locks cannot be had (staged names then
// have no token, and no later run removes them).
std::string StagingToken(const std::string& folder);

// Whether `name` (a file name, no folder) is a staged name with a token.
bool IsTokenStagedName(const std::string& name);

// Gives up the staging tokens of folders for which `inUse(folder)` is
// false, and lock files no process uses any more.
void ReleaseStagingTokens(bool (*inUse)(const std::string& folder));

// Removes the staged files and folders in `folder` whose process has ended
// (their token's lock is free). Names without a token, and those of live
// processes, stay.
void RemoveDeadStaging(const std::string& folder);

// For a process about to end on a signal: removes the lock files that no
// other process uses. Locks themselves need nothing.
void ReleaseLockFilesForExit();

}  // namespace ortholay
