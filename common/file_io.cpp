#include "common/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "common/error.h"
#include "common/folder_locks.h"
#include "common/platform.h"

namespace ortholay {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            platform::Close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace

bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const long n = platform::Write(fd, p, size);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// Reads a regular file whole, or nothing when it holds more than `maxBytes`
// bytes: the size is looked at before anything is read, and a file that
// grows while it is read stops the read just past the bound, so the memory
// taken never exceeds the bound whatever the file claims or becomes.
bool ReadRegularFile(const std::string& path, std::size_t maxBytes,
                     std::vector<std::uint8_t>& bytes) {
    // Only a regular file can be read whole: opening a pipe would wait for a
    // writer and a device such as /dev/zero never ends, so anything else is
    // refused as a file that cannot be opened.
    FileDescriptor fd(platform::OpenRegularForReading(path));
    platform::FileStatus st;
    if (fd.get() < 0 || platform::StatusOf(fd.get(), &st) != 0) {
        throw FileOpenError(path);
    }
    if (st.size > maxBytes) {
        return false;
    }
    // Read straight into a buffer of the file's size; a file growing
    // meanwhile is read on in chunks until its end or the bound.
    bytes.clear();
    std::size_t used = 0;
    if (st.size > 0) {
        bytes.resize(static_cast<std::size_t>(st.size));
    }
    for (;;) {
        if (used == bytes.size()) {
            // Full: probe for more before growing, so that a file of the
            // expected size is never copied into a larger buffer.
            std::uint8_t probe[1 << 12];
            const long more = platform::Read(fd.get(), probe, sizeof probe);
            if (more < 0) {
                throw FileOpenError(path);
            }
            if (more == 0) {
                break;
            }
            if (static_cast<std::size_t>(more) > maxBytes - used) {
                bytes.clear();
                return false;
            }
            bytes.insert(bytes.end(), probe, probe + more);
            used = bytes.size();
            bytes.resize(used + std::min<std::size_t>(1 << 16, maxBytes - used));
            if (used == bytes.size()) {
                // At the bound: one more byte would be too many.
                continue;
            }
        }
        const long n = platform::Read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            throw FileOpenError(path);
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return true;
}

}  // namespace

std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    ReadRegularFile(path, SIZE_MAX, bytes);
    return bytes;
}

bool NameIsTaken(const std::string& path) {
    platform::FileStatus st;
    return platform::Status(path, false, &st) == 0;
}

bool ReadWholeFileWithin(const std::string& path, std::size_t maxBytes,
                         std::vector<std::uint8_t>& bytes) {
    return ReadRegularFile(path, maxBytes, bytes);
}


namespace {

// ---- Staging ----
//
// Named staged files (where nameless ones cannot be made) are listed in a
// registry, so that a process ending on a signal can remove them. The
// staging lock guards the registry and is held while such a name is
// created or removed, and for the whole of putting a set of files in
// place; so whoever removes the registered names for an exit sees exactly
// the names on disk, and no set half in place.

std::mutex& StagingLock() {
    static std::mutex lock;
    return lock;
}

std::set<std::string>& NamedStagedFiles() {
    static std::set<std::string> names;
    return names;
}

// Staged folders, and the trees of earlier runs being removed after a swap.
std::set<std::string>& StagedFolders() {
    static std::set<std::string> names;
    return names;
}

// How many of the names above lie in each folder (as FolderOf spells it),
// so that a folder's staging token is given up once none is left there.
std::map<std::string, int>& NamesPerFolder() {
    static std::map<std::string, int> counts;
    return counts;
}

std::string FolderOf(const std::string& path);

void Register(std::set<std::string>& names, const std::string& name) {
    if (names.insert(name).second) {
        ++NamesPerFolder()[FolderOf(name)];
    }
}

void Deregister(std::set<std::string>& names, const std::string& name) {
    if (names.erase(name) > 0) {
        const auto found = NamesPerFolder().find(FolderOf(name));
        if (found != NamesPerFolder().end() && --found->second <= 0) {
            NamesPerFolder().erase(found);
        }
    }
}

// Whether a named staged file or folder of this process lies in `folder`;
// the staging lock is held.
bool HoldsStagedNames(const std::string& folder) {
    const std::optional<platform::FileId> id = platform::IdentifyFile(folder.empty() ? "." : folder);
    for (const auto& [spelling, count] : NamesPerFolder()) {
        if (spelling == folder ||
            platform::IdentifyFile(spelling.empty() ? "." : spelling) == id) {
            return true;
        }
    }
    return false;
}

// Gives up the staging tokens of folders where no staged name is left
// (common/folder_locks.h); the staging lock is held. Names taken for a
// moment (while a set of files is put in place) are gone by the time this
// is called.
void ReleaseIdleTokensLocked() {
    ReleaseStagingTokens(&HoldsStagedNames);
}

void RemoveTree(const std::string& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(platform::PathFromUtf8(folder), ignored);
}

void Unregister(const std::string& folder) {
    std::lock_guard<std::mutex> lock(StagingLock());
    Deregister(StagedFolders(), folder);
    ReleaseIdleTokensLocked();
}

// Nameless staged files hold a descriptor each until they are put in place;
// past this many (half of what the process may open), files are staged
// under a name instead.
int NamelessBudget() {
    static const int budget = [] {
        const std::size_t limit = platform::OpenFileLimit();
        if (limit == 0) {
            return 512;
        }
        return static_cast<int>(std::min<std::size_t>(limit / 2, 1 << 16));
    }();
    return budget;
}

std::atomic<int> gNamelessOpen{0};

std::string FolderOf(const std::string& path) {
    return platform::FolderOf(path);
}

// A short hidden name in `folder`, taken by `create` (0 or an errno value):
// random letters, tried again while the name is taken.
constexpr const char kStagedPrefix[] = ".ol-";

bool TakeShortName(const std::string& folder, const std::function<int(const std::string&)>& create,
                   std::string* taken) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // The process's token in the folder leads the name, so that a later run
    // can tell, by the token's lock, whether the process that made it is
    // gone (common/folder_locks.h). Without a token, ten random letters.
    const std::string token = StagingToken(folder);
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[10];
        if (!platform::RandomBytes(random, sizeof random)) {
            return false;
        }
        std::string name = folder + kStagedPrefix + token;
        for (std::size_t i = token.size(); i < sizeof random; ++i) {
            name += kLetters[random[i] % (sizeof kLetters - 1)];
        }
        const int error = create(name);
        if (error == 0) {
            *taken = std::move(name);
            return true;
        }
        if (error != EEXIST) {
            errno = error;
            return false;
        }
    }
    return false;
}

// A new file under a short hidden name in `folder`, open for writing: its
// descriptor, or -1 when no name could be taken. The name goes to `name` and
// joins the named staged files, so that a failure or a signal removes it.
// Called with the staging lock held.
int CreateShortNamedFile(const std::string& folder, std::string* name) {
    int fd = -1;
    const bool created = TakeShortName(
        folder,
        [&](const std::string& candidate) {
            fd = platform::CreateExclusive(candidate, false, 0666);
            return fd >= 0 ? 0 : errno;
        },
        name);
    if (!created) {
        return -1;
    }
    Register(NamedStagedFiles(), *name);
    return fd;
}

void CloseNameless(int& fd) {
    if (fd >= 0) {
        platform::Close(fd);
        fd = -1;
        gNamelessOpen.fetch_sub(1);
    }
}

// Removes a named staged file; the staging lock is held.
void RemoveNamedLocked(std::string& name) {
    if (!name.empty()) {
        platform::Remove(name);
        Deregister(NamedStagedFiles(), name);
        name.clear();
    }
}

// What putting one staged file in place did, to be undone if a later one fails.
struct PlacingStep {
    std::string source;  // the name the content is renamed from
    std::string backup;  // the previous file, kept aside under a short name
    bool movedAside = false;  // the previous file itself was renamed to `backup`
    bool existed = false;
    bool placed = false;
};

// Follows symbolic links from `path` to the file they end at (which need
// not exist). Throws FileCreateError(path) for a loop.
std::string FollowLinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        platform::FileStatus st;
        if (platform::Status(current, false, &st) != 0 || st.kind != platform::FileKind::kLink) {
            return current;
        }
        std::string link;
        if (platform::ReadLink(current, &link) != 0) {
            throw FileCreateError(path);
        }
        current = platform::IsAbsolutePath(link) ? link : FolderOf(current) + link;
    }
    throw FileCreateError(path);
}

}  // namespace

StagedFile::~StagedFile() {
    DiscardStagedFile(*this);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      fd_(other.fd_),
      name_(std::move(other.name_)),
      mode_(other.mode_) {
    other.target_.clear();
    other.fd_ = -1;
    other.name_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        DiscardStagedFile(*this);
        target_ = std::move(other.target_);
        fd_ = other.fd_;
        name_ = std::move(other.name_);
        mode_ = other.mode_;
        other.target_.clear();
        other.fd_ = -1;
        other.name_.clear();
    }
    return *this;
}

StagedFile StageFile(const std::string& path, const void* data, std::size_t size) {
    StagedFile staged;
    staged.target_ = path;
    const std::string folder = FolderOf(path);
    int fd = -1;
    if (gNamelessOpen.fetch_add(1) < NamelessBudget()) {
        fd = platform::CreateNameless(folder, false, 0666);
    }
    if (fd >= 0) {
        staged.fd_ = fd;
    } else {
        gNamelessOpen.fetch_sub(1);
        // No nameless files here (or too many open): a short name of our own.
        std::lock_guard<std::mutex> lock(StagingLock());
        fd = CreateShortNamedFile(folder, &staged.name_);
        if (fd < 0) {
            staged.target_.clear();
            throw FileCreateError(path);
        }
    }
    const bool written = WriteAll(fd, data, size);
    bool closed = true;
    if (staged.fd_ < 0) {
        closed = platform::Close(fd) == 0;
    }
    if (!written || !closed) {
        DiscardStagedFile(staged);
        throw StreamWriteError();
    }
    return staged;
}

void SetStagedFileMode(StagedFile& staged, unsigned mode) {
    staged.mode_ = static_cast<int>(mode & 07777);
}

void DiscardStagedFile(StagedFile& staged) {
    CloseNameless(staged.fd_);
    if (!staged.name_.empty()) {
        std::lock_guard<std::mutex> lock(StagingLock());
        RemoveNamedLocked(staged.name_);
        ReleaseIdleTokensLocked();
    }
    staged.target_.clear();
}

void CommitStagedFiles(std::vector<StagedFile>& files) {
    // The modes last: a read-only mode given earlier would refuse later
    // writes to a named staged file by a user other than root.
    for (StagedFile& file : files) {
        if (file.mode_ < 0) {
            continue;
        }
        if (file.fd_ >= 0) {
            platform::SetModeOf(file.fd_, static_cast<unsigned>(file.mode_));
        } else if (!file.name_.empty()) {
            platform::SetMode(file.name_, static_cast<unsigned>(file.mode_));
        }
    }
    std::unique_lock<std::mutex> lock(StagingLock());
    const std::size_t n = files.size();
    std::vector<PlacingStep> steps(n);
    // Whatever happens, the staged files are used up: nameless ones closed,
    // named ones that were not renamed removed.
    const auto release = [&] {
        for (StagedFile& file : files) {
            CloseNameless(file.fd_);
            RemoveNamedLocked(file.name_);
            file.target_.clear();
        }
        ReleaseIdleTokensLocked();
    };
    // Undoes the first `placed` files and every backup, and fails naming file `failed`.
    const auto undo = [&](std::size_t failed) {
        for (std::size_t j = 0; j < n; ++j) {
            PlacingStep& step = steps[j];
            if (step.placed) {
                if (!step.backup.empty()) {
                    platform::Rename(step.backup, files[j].target_);
                } else {
                    platform::Remove(files[j].target_);
                }
            } else {
                if (step.movedAside) {
                    platform::Rename(step.backup, files[j].target_);
                } else if (!step.backup.empty()) {
                    platform::Remove(step.backup);
                }
                if (!step.source.empty() && step.source != files[j].name_) {
                    platform::Remove(step.source);
                }
            }
        }
        const std::string target = files[failed].target_;
        release();
        throw FileCreateError(target);
    };
    // Nothing that would make a rename fail is in the way: a folder under a
    // target's name.
    for (std::size_t i = 0; i < n; ++i) {
        platform::FileStatus st;
        const int error = platform::Status(files[i].target_, false, &st);
        if (error == 0) {
            if (st.kind == platform::FileKind::kFolder) {
                undo(i);
            }
            steps[i].existed = true;
        } else if (error != ENOENT) {
            undo(i);
        }
    }
    // Every content gets a name beside its target.
    for (std::size_t i = 0; i < n; ++i) {
        StagedFile& file = files[i];
        if (file.fd_ >= 0) {
            if (!TakeShortName(
                    FolderOf(file.target_),
                    [&](const std::string& name) { return platform::LinkNameless(file.fd_, name); },
                    &steps[i].source)) {
                undo(i);
            }
        } else {
            steps[i].source = file.name_;
        }
    }
    // With more than one file, the previous ones are kept aside (as a second
    // link, or where links are not possible by renaming them), so that a
    // failure half-way can bring them back.
    if (n > 1) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!steps[i].existed) {
                continue;
            }
            const std::string& target = files[i].target_;
            const bool linked = TakeShortName(
                FolderOf(target),
                [&](const std::string& name) { return platform::HardLink(target, name); },
                &steps[i].backup);
            if (!linked) {
                steps[i].backup.clear();
                const bool moved = TakeShortName(
                    FolderOf(target),
                    [&](const std::string& name) {
                        // Never over a name another process has just taken.
                        return platform::RenameNoReplace(target, name);
                    },
                    &steps[i].backup);
                if (!moved) {
                    steps[i].backup.clear();
                    undo(i);
                }
                steps[i].movedAside = true;
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (platform::Rename(steps[i].source, files[i].target_) != 0) {
            undo(i);
        }
        steps[i].placed = true;
        if (files[i].name_ == steps[i].source) {
            Deregister(NamedStagedFiles(), files[i].name_);
            files[i].name_.clear();
        }
    }
    for (PlacingStep& step : steps) {
        if (!step.backup.empty()) {
            platform::Remove(step.backup);
        }
    }
    release();
}

void CommitStagedFile(StagedFile& staged) {
    std::vector<StagedFile> one;
    one.push_back(std::move(staged));
    CommitStagedFiles(one);
}

namespace {

// A replacement of `path` writes the file its symbolic links end at, and
// keeps the permission bits of the regular file it replaces.
void KeepReplacedMode(StagedFile& staged, const std::string& target) {
    platform::FileStatus st;
    if (platform::Status(target, true, &st) == 0 && st.kind == platform::FileKind::kRegular) {
        SetStagedFileMode(staged, st.mode);
    }
}

}  // namespace

void WriteFileAtomically(const std::string& path, const void* data, std::size_t size) {
    const std::string target = FollowLinks(path);
    try {
        StagedFile staged = StageFile(target, data, size);
        KeepReplacedMode(staged, target);
        CommitStagedFile(staged);
    } catch (const FileCreateError&) {
        throw FileCreateError(path);
    }
}

namespace {

constexpr std::size_t kReplacementBuffer = 1 << 16;

}  // namespace

StreamedReplacement::StreamedReplacement(const std::string& path) : path_(path) {
    const std::string target = FollowLinks(path);
    try {
        staged_ = StageFile(target, "", 0);
    } catch (const FileCreateError&) {
        throw FileCreateError(path);
    }
    KeepReplacedMode(staged_, target);
    buffer_.reserve(kReplacementBuffer);
}

void StreamedReplacement::Write(const void* data, std::size_t size) {
    buffer_.append(static_cast<const char*>(data), size);
    if (buffer_.size() >= kReplacementBuffer) {
        Flush();
    }
}

void StreamedReplacement::Flush() {
    AppendToStagedFile(staged_, buffer_.data(), buffer_.size());
    buffer_.clear();
}

void StreamedReplacement::Commit() {
    Flush();
    try {
        CommitStagedFile(staged_);
    } catch (const FileCreateError&) {
        throw FileCreateError(path_);
    }
}

void AppendToStagedFile(StagedFile& staged, const void* data, std::size_t size) {
    if (staged.fd_ >= 0) {
        if (!WriteAll(staged.fd_, data, size)) {
            throw StreamWriteError();
        }
        return;
    }
    // A named staged file is not kept open (a tile set may stage more files
    // than the process may open): opened for each append.
    const int fd = platform::OpenForAppend(staged.name_);
    const bool written = fd >= 0 && WriteAll(fd, data, size);
    const bool closed = fd >= 0 && platform::Close(fd) == 0;
    if (!written || !closed) {
        throw StreamWriteError();
    }
}

void RemoveStagedFilesForExit() {
    // Never unlocked: nothing is staged or put in place after this.
    StagingLock().lock();
    for (const std::string& name : NamedStagedFiles()) {
        platform::Remove(name);
    }
    // Files are only put into a staged folder under the lock (nameless
    // content is linked in when committed), so nothing appears in these
    // trees while they are removed.
    for (const std::string& folder : StagedFolders()) {
        RemoveTree(folder);
    }
    ReleaseLockFilesForExit();
}

void ReleaseIdleStaging() {
    std::lock_guard<std::mutex> lock(StagingLock());
    ReleaseIdleTokensLocked();
}

std::string StageFolder(const std::string& path, const std::vector<std::string>& subfolders) {
    std::lock_guard<std::mutex> lock(StagingLock());
    std::string staging;
    const bool created = TakeShortName(
        FolderOf(path),
        [](const std::string& name) { return platform::MakeFolder(name); },
        &staging);
    if (!created) {
        throw FileCreateError(path);
    }
    for (const std::string& sub : subfolders) {
        if (platform::MakeFolder(staging + "/" + sub) != 0) {
            RemoveTree(staging);
            ReleaseIdleTokensLocked();
            throw FileCreateError(path + "/" + sub);
        }
    }
    Register(StagedFolders(), staging);
    return staging;
}

void CommitStagedFolder(const std::string& staging, const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(StagingLock());
        if (platform::Rename(staging, path) == 0) {
            Deregister(StagedFolders(), staging);
            ReleaseIdleTokensLocked();
            return;
        }
        // A tree of an earlier run is in the way: swap the two in one step.
        // Anything but a folder at `path` is the user's and stays.
        platform::FileStatus st;
        if (platform::Status(path, false, &st) != 0 || st.kind != platform::FileKind::kFolder ||
            platform::ExchangeFolders(staging, path) != 0) {
            throw FileCreateError(path);
        }
    }
    // The old tree, now under the staging name, stays registered until it
    // is gone, so an interruption meanwhile removes the rest of it.
    RemoveTree(staging);
    Unregister(staging);
}

void WriteFileInStagedFolder(const std::string& path, const void* data, std::size_t size) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(StagingLock());
        fd = platform::CreateExclusive(path, false, 0666);
    }
    if (fd < 0) {
        throw FileCreateError(path);
    }
    const bool written = WriteAll(fd, data, size);
    if (platform::Close(fd) != 0 || !written) {
        throw StreamWriteError();
    }
}

void DiscardStagedFolder(const std::string& staging) {
    RemoveTree(staging);
    Unregister(staging);
}

StagedFile StageNamedFile(const std::string& path) {
    const std::string target = FollowLinks(path);
    StagedFile staged;
    staged.target_ = target;
    std::lock_guard<std::mutex> lock(StagingLock());
    const int fd = CreateShortNamedFile(FolderOf(target), &staged.name_);
    if (fd < 0) {
        staged.target_.clear();
        throw FileCreateError(path);
    }
    platform::Close(fd);
    KeepReplacedMode(staged, target);
    return staged;
}

int OpenScratchFile(const std::string& path) {
    const std::string folder = FolderOf(path);
    int fd = platform::ScratchNeedsName() ? -1 : platform::CreateScratch(folder, "");
    if (fd < 0) {
        // A private short name, taken exclusively; the file goes with its
        // handle (or at once where a name is not needed to keep it open).
        std::string named;
        std::lock_guard<std::mutex> lock(StagingLock());
        TakeShortName(
            folder,
            [&](const std::string& name) {
                fd = platform::CreateScratch(folder, name);
                return fd >= 0 ? 0 : errno;
            },
            &named);
        ReleaseIdleTokensLocked();
    }
    if (fd < 0) {
        throw FileCreateError(path);
    }
    return fd;
}

}  // namespace ortholay
