#include "common/folder_locks.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "common/platform.h"

namespace ortholay {

namespace {

// A name's byte in the lock file: FNV-1a of the name, below 2^62 so that
// every offset is a valid file position.
std::uint64_t SlotOf(const std::string& key) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : key) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return hash & ((1ull << 62) - 1);
}

std::uint64_t TokenSlot(const std::string& token) {
    return SlotOf("staging:" + token);
}

std::string LockPathIn(const std::string& folder) {
    if (folder.empty()) {
        return kLockFileName;
    }
    return folder.back() == '/' ? folder + kLockFileName : folder + "/" + kLockFileName;
}

// The lock file of one folder as this process holds it.
struct FolderEntry {
    std::string folder;
    std::string lockPath;
    std::optional<platform::LockFile> file;
    std::map<std::uint64_t, int> slots;  // held, with how many holders of this process
    std::string token;
};

struct Registry {
    std::mutex mutex;
    std::map<platform::FileId, FolderEntry> folders;

    ~Registry() {
        // A process ending normally takes its lock files with it.
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [id, entry] : folders) {
            removeIfUnused(entry);
        }
    }

    // The entry of `folder`, its lock file open; null where the folder or
    // its lock file cannot be had.
    FolderEntry* entryFor(const std::string& folder, platform::FileId* folderId = nullptr) {
        const std::optional<platform::FileId> id =
            platform::IdentifyFile(folder.empty() ? "." : folder);
        if (!id) {
            return nullptr;
        }
        if (folderId != nullptr) {
            *folderId = *id;
        }
        FolderEntry& entry = folders[*id];
        if (!entry.file) {
            entry.folder = folder;
            entry.lockPath = LockPathIn(folder);
            entry.file = platform::LockFile::Open(entry.lockPath);
            if (!entry.file) {
                folders.erase(*id);
                return nullptr;
            }
        }
        return &entry;
    }

    // Locks `slot` in the entry. While the entry holds nothing its lock file
    // may be removed by another process that found it unused: a lock taken
    // on a file no longer at its name guards nothing, so the file is opened
    // again and the lock taken anew.
    platform::LockFile::Outcome lockSlot(FolderEntry& entry, std::uint64_t slot) {
        if (entry.slots[slot] > 0) {
            return platform::LockFile::Outcome::Busy;
        }
        entry.slots.erase(slot);
        for (int attempt = 0; attempt < 16; ++attempt) {
            const bool first = entry.slots.empty();
            const platform::LockFile::Outcome outcome = entry.file->TryLock(slot, 1);
            if (outcome != platform::LockFile::Outcome::Taken) {
                return outcome;
            }
            if (!first || entry.file->id() == platform::IdentifyFile(entry.lockPath)) {
                entry.slots[slot] = 1;
                return outcome;
            }
            entry.file->Unlock(slot, 1);
            std::optional<platform::LockFile> reopened = platform::LockFile::Open(entry.lockPath);
            if (!reopened) {
                return platform::LockFile::Outcome::Unsupported;
            }
            entry.file = std::move(reopened);
        }
        return platform::LockFile::Outcome::Busy;
    }

    void unlockSlot(FolderEntry& entry, std::uint64_t slot) {
        const auto found = entry.slots.find(slot);
        if (found == entry.slots.end()) {
            return;
        }
        if (--found->second <= 0) {
            entry.slots.erase(found);
            entry.file->Unlock(slot, 1);
        }
    }

    // The lock file goes when no process holds a lock in it: taking the
    // whole file proves it, and anyone who opened it meanwhile finds it
    // gone from its name and opens it anew.
    static void removeIfUnused(FolderEntry& entry) {
        if (entry.file && entry.file->TryLock(0, 0) == platform::LockFile::Outcome::Taken &&
            entry.file->id() == platform::IdentifyFile(entry.lockPath)) {
            std::error_code ignored;
            std::filesystem::remove(platform::PathFromUtf8(entry.lockPath), ignored);
        }
    }

    void closeIfIdle(const platform::FileId& id) {
        const auto found = folders.find(id);
        if (found == folders.end() || !found->second.slots.empty()) {
            return;
        }
        removeIfUnused(found->second);
        folders.erase(found);
    }
};

Registry& Locks() {
    static Registry registry;
    return registry;
}

std::string RandomToken() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::string token;
    for (int i = 0; i < 4; ++i) {
        token += static_cast<char>('A' + random() % 26);
    }
    return token;
}

}  // namespace

NameLock::NameLock(NameLock&& other) noexcept
    : held_(other.held_), device_(other.device_), inode_(other.inode_), slot_(other.slot_) {
    other.held_ = false;
}

NameLock& NameLock::operator=(NameLock&& other) noexcept {
    if (this != &other) {
        release();
        held_ = other.held_;
        device_ = other.device_;
        inode_ = other.inode_;
        slot_ = other.slot_;
        other.held_ = false;
    }
    return *this;
}

NameLock::~NameLock() {
    release();
}

void NameLock::release() {
    if (!held_) {
        return;
    }
    held_ = false;
    Registry& registry = Locks();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const platform::FileId id{device_, inode_};
    const auto found = registry.folders.find(id);
    if (found != registry.folders.end()) {
        registry.unlockSlot(found->second, slot_);
        registry.closeIfIdle(id);
    }
}

std::optional<NameLock> TryLockName(const std::string& folder, const std::string& key) {
    Registry& registry = Locks();
    std::lock_guard<std::mutex> lock(registry.mutex);
    NameLock held;
    platform::FileId id;
    FolderEntry* entry = registry.entryFor(folder, &id);
    if (entry == nullptr) {
        return held;
    }
    const std::uint64_t slot = SlotOf("name:" + key);
    switch (registry.lockSlot(*entry, slot)) {
        case platform::LockFile::Outcome::Taken:
            held.held_ = true;
            held.device_ = id.device;
            held.inode_ = id.inode;
            held.slot_ = slot;
            return held;
        case platform::LockFile::Outcome::Busy:
            registry.closeIfIdle(id);
            return std::nullopt;
        case platform::LockFile::Outcome::Unsupported:
            break;
    }
    registry.closeIfIdle(id);
    return held;
}

std::string StagingToken(const std::string& folder) {
    Registry& registry = Locks();
    std::lock_guard<std::mutex> lock(registry.mutex);
    FolderEntry* entry = registry.entryFor(folder);
    if (entry == nullptr) {
        return {};
    }
    if (!entry->token.empty()) {
        return entry->token;
    }
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::string token = RandomToken();
        switch (registry.lockSlot(*entry, TokenSlot(token))) {
            case platform::LockFile::Outcome::Taken:
                entry->token = token;
                return token;
            case platform::LockFile::Outcome::Busy:
                continue;
            case platform::LockFile::Outcome::Unsupported:
                return {};
        }
    }
    return {};
}

bool IsTokenStagedName(const std::string& name) {
    if (name.size() != 14 || name.compare(0, 4, ".ol-") != 0) {
        return false;
    }
    for (std::size_t i = 4; i < 14; ++i) {
        const char c = name[i];
        const bool ok = i < 8 ? c >= 'A' && c <= 'Z'
                              : (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok) {
            return false;
        }
    }
    return true;
}

void ReleaseStagingTokens(bool (*inUse)(const std::string& folder)) {
    Registry& registry = Locks();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::vector<platform::FileId> idle;
    for (auto& [id, entry] : registry.folders) {
        if (!entry.token.empty() && !inUse(entry.folder)) {
            registry.unlockSlot(entry, TokenSlot(entry.token));
            entry.token.clear();
        }
        if (entry.slots.empty()) {
            idle.push_back(id);
        }
    }
    for (const platform::FileId& id : idle) {
        registry.closeIfIdle(id);
    }
}

void RemoveDeadStaging(const std::string& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::vector<fs::path>> byToken;
    std::error_code error;
    for (fs::directory_iterator it(platform::PathFromUtf8(folder.empty() ? "." : folder), error), end;
         !error && it != end; it.increment(error)) {
        const std::string name = platform::Utf8FromPath(it->path().filename());
        if (IsTokenStagedName(name)) {
            byToken[name.substr(4, 4)].push_back(it->path());
        }
    }
    if (byToken.empty()) {
        return;
    }
    Registry& registry = Locks();
    std::lock_guard<std::mutex> lock(registry.mutex);
    platform::FileId id;
    FolderEntry* entry = registry.entryFor(folder, &id);
    if (entry == nullptr) {
        return;
    }
    for (const auto& [token, paths] : byToken) {
        if (token == entry->token) {
            continue;
        }
        const std::uint64_t slot = TokenSlot(token);
        if (registry.lockSlot(*entry, slot) != platform::LockFile::Outcome::Taken) {
            continue;
        }
        // Its process has ended: nothing else can add to these names.
        for (const fs::path& path : paths) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
        registry.unlockSlot(*entry, slot);
    }
    registry.closeIfIdle(id);
}

void ReleaseLockFilesForExit() {
    Registry& registry = Locks();
    // Never unlocked: the process ends right after.
    registry.mutex.lock();
    for (auto& [id, entry] : registry.folders) {
        // This process's own locks do not stand in the way of its whole-file
        // lock; another process's do.
        Registry::removeIfUnused(entry);
    }
}

}  // namespace ortholay
