// Whole-file reading and never-half-written file writing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ortholay {

// Reads a file whole. Throws FileOpenError(path) when it cannot be opened or
// read, or is no regular file (a folder, a pipe, a device).
std::vector<std::uint8_t> ReadWholeFile(const std::string& path);

// The same for a file that is small by nature (a sidecar): when it holds more
// than `maxBytes` bytes, returns false before reading it (or as soon as a file
// growing meanwhile passes the bound), `bytes` left empty; memory stays
// within the bound whatever the file's size. Throws as ReadWholeFile.
bool ReadWholeFileWithin(const std::string& path, std::size_t maxBytes,
                         std::vector<std::uint8_t>& bytes);

// True when something holds the name `path`: a file, a folder, or a link,
// whether its target exists or not (the link itself is not followed).
bool NameIsTaken(const std::string& path);

// A file's content written to disk and waiting to be put in place under its
// target name. Where the file system allows it the content has no name at
// all (an O_TMPFILE file, gone by itself when the process ends, however it
// ends); otherwise it has a short hidden name of its own (".ol-" and ten
// random letters) in the target's folder, created exclusively so that no
// other process can hold the same name, and short enough that any valid
// target name can be staged. Move-only; a staged file that is not put in
// place is removed with its handle.
class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    bool empty() const { return target_.empty(); }
    const std::string& target() const { return target_; }
    // The staged content's own name; empty for a nameless one.
    const std::string& stagingName() const { return name_; }

private:
    friend StagedFile StageFile(const std::string& path, const void* data, std::size_t size);
    friend void SetStagedFileMode(StagedFile& staged, unsigned mode);
    friend void CommitStagedFiles(std::vector<StagedFile>& files);
    friend void DiscardStagedFile(StagedFile& staged);
    friend StagedFile StageNamedFile(const std::string& path);
    friend void AppendToStagedFile(StagedFile& staged, const void* data, std::size_t size);

    std::string target_;
    int fd_ = -1;       // the nameless content, open until it is put in place
    std::string name_;  // or the named content's path
    int mode_ = -1;     // permission bits given as it is put in place, if set
};

// Writes `size` bytes into a staged file for `path`. Throws
// FileCreateError(path) when it cannot be created, StreamWriteError when the
// write fails or falls short (a full disk); nothing stays behind then.
StagedFile StageFile(const std::string& path, const void* data, std::size_t size);

// Gives the staged file these permission bits as it is put in place, after
// every write to it (by default it has what a new file gets: 0666 less the
// umask).
void SetStagedFileMode(StagedFile& staged, unsigned mode);

// Puts every staged file in place under its target name, all of them or
// none: when one cannot be put in place (its target is a folder, the
// folder refuses a rename) every target that was already replaced gets its
// previous file back, targets that did not exist are removed again, and
// FileCreateError names the target that failed. The staged files are used
// up either way. An interruption by SIGINT or SIGTERM (see
// RemoveStagedFilesForExit) waits until the whole set is in place.
void CommitStagedFiles(std::vector<StagedFile>& files);
void CommitStagedFile(StagedFile& staged);
void DiscardStagedFile(StagedFile& staged);

// Writes `size` bytes to `path` through a staged file that is renamed over
// `path` only when complete, so `path` is either its old self or the whole
// new content. A symbolic link is followed: its target is replaced and the
// link kept. A replaced file keeps its permission bits; a new one gets
// 0666 less the umask. Throws FileCreateError(path) when the file cannot be
// created or put in place, StreamWriteError when the write fails or falls
// short (the staged file is then removed).
void WriteFileAtomically(const std::string& path, const void* data, std::size_t size);

// WriteFileAtomically in steps, for content that is written as it is made
// and never held whole: the bytes go to a staged file as they come
// (buffered), and Commit puts it in place, with the same rules (symbolic
// links followed, a replaced file's permission bits kept). Destroyed
// without Commit, the staged file is removed and `path` stays as it was.
class StreamedReplacement {
public:
    // Throws FileCreateError(path).
    explicit StreamedReplacement(const std::string& path);
    // Throws StreamWriteError when a write fails or falls short (a full disk).
    void Write(const void* data, std::size_t size);
    // Throws StreamWriteError, or FileCreateError(path) when the file cannot
    // be put in place.
    void Commit();

private:
    void Flush();

    std::string path_;
    StagedFile staged_;
    std::string buffer_;
};

// Appends `size` bytes to a staged file. Throws StreamWriteError when the
// write fails or falls short (a full disk).
void AppendToStagedFile(StagedFile& staged, const void* data, std::size_t size);

// For a process that is about to end on a signal: removes every named
// staged file and staged folder (with its content) of this process and keeps any more from being put in place
// or created (the calling thread holds the staging lock from then on, so
// call it only right before _exit). A set of files being put in place is
// finished first. Nameless staged files need nothing: they vanish with the
// process.
void RemoveStagedFilesForExit();

// Gives up the staging tokens of folders where this process has no named
// staged file or folder any more (see common/folder_locks.h), for a run
// that has ended.
void ReleaseIdleStaging();

// A folder's tree staged beside `path`: an empty folder under a short hidden
// name in the folder of `path` (".ol-" and ten random letters, made
// exclusively, so no other process or run holds the same one), with the
// `subfolders` (paths inside it, parents first) made in it. It is registered
// like named staged files: RemoveStagedFilesForExit removes it with all it
// holds. Returns its path. Throws FileCreateError naming `path`, or
// `path`/subfolder for a subfolder that could not be made (nothing stays
// behind then).
std::string StageFolder(const std::string& path, const std::vector<std::string>& subfolders);

// Puts a staged folder in place under `path` in one step. A folder already
// at `path` (a tree of an earlier run) is swapped with it atomically and then
// removed. Throws FileCreateError(path) when `path` is held by anything but a
// folder or the rename fails; the staged folder is left as it was then.
void CommitStagedFolder(const std::string& staging, const std::string& path);

// Writes a new file inside a staged folder (`path` under it), in place: the
// folder is what is put in place at once, so its files need no staging of
// their own. The name is created under the staging lock, so a removal for
// an exit sees every name there is. Throws FileCreateError(path) when the
// file cannot be created (or exists), StreamWriteError when the write fails
// or falls short.
void WriteFileInStagedFolder(const std::string& path, const void* data, std::size_t size);

// Removes a staged folder and everything in it.
void DiscardStagedFolder(const std::string& staging);

// An empty staged file for `path` that a library fills through its name
// (stagingName(); an archive writer opening a path): always named, so it is
// registered and removed on a failure or a signal like other named staged
// files. As in WriteFileAtomically, symbolic links are followed and a
// replaced file's permission bits kept. Throws FileCreateError(path).
StagedFile StageNamedFile(const std::string& path);

// A nameless read-write file in the folder of `path` (on its file system,
// not in memory), gone when closed. Throws FileCreateError(path).
int OpenScratchFile(const std::string& path);

// Writes all `size` bytes to `fd`, resuming after interruptions and short
// writes. False when the system refuses (errno says why) or writes nothing.
bool WriteAll(int fd, const void* data, std::size_t size);

}  // namespace ortholay
