#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/error.h"
#include "common/file_io.h"
#include "test_support.h"

// Renames of this test program go through here: when armed, the rename
// after `renamesLeft` more fails once with EIO, as a disk can fail at any
// moment; otherwise renames are the system's.
namespace {
std::atomic<int> renamesLeft{-1};
}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
    const int left = renamesLeft.load();
    if (left == 0) {
        renamesLeft.store(-1);
        errno = EIO;
        return -1;
    }
    if (left > 0) {
        renamesLeft.store(left - 1);
    }
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

namespace ortholay {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

class Umask {
public:
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(WriteFileAtomically, ReplacesALinksTargetKeepingTheLinkAndTheModes) {
    struct Row {
        const char* name;
        std::function<void(const ScratchDir&)> setUp;
        const char* written;  // the path written to, in the scratch folder
        const char* target;   // where the content must land
        mode_t umask;
        unsigned mode;  // of the target afterwards
    };
    const auto file = [](const char* name, unsigned mode) {
        return [=](const ScratchDir& d) {
            testing::WriteText(d.file(name), "old");
            fs::permissions(d.file(name), static_cast<fs::perms>(mode));
        };
    };
    const Row rows[] = {
        {"a new file", [](const ScratchDir&) {}, "doc.kml", "doc.kml", 022, 0644},
        {"a new file, another umask", [](const ScratchDir&) {}, "doc.kml", "doc.kml", 027, 0640},
        {"a mode-600 file", file("doc.kml", 0600), "doc.kml", "doc.kml", 022, 0600},
        {"a mode-664 file", file("doc.kml", 0664), "doc.kml", "doc.kml", 077, 0664},
        {"a relative link",
         [=](const ScratchDir& d) {
             fs::create_directory(d.path() / "real");
             file("real/doc.kml", 0600)(d);
             fs::create_symlink("real/doc.kml", d.path() / "link.kml");
         },
         "link.kml", "real/doc.kml", 022, 0600},
        {"a chain of links, absolute then relative",
         [=](const ScratchDir& d) {
             fs::create_directory(d.path() / "real");
             file("real/doc.kml", 0640)(d);
             fs::create_symlink("doc.kml", d.path() / "real/second.kml");
             fs::create_symlink(d.path() / "real/second.kml", d.path() / "first.kml");
         },
         "first.kml", "real/doc.kml", 022, 0640},
        {"a link to a file not made yet",
         [](const ScratchDir& d) { fs::create_symlink("new.kml", d.path() / "link.kml"); }, "link.kml", "new.kml",
         022, 0644},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        row.setUp(dir);
        const bool link = fs::is_symlink(dir.file(row.written));
        {
            const Umask mask(row.umask);
            WriteFileAtomically(dir.file(row.written), "new", 3);
        }
        EXPECT_EQ(testing::ReadText(dir.file(row.target)), "new");
        EXPECT_EQ(ModeOf(dir.file(row.target)), row.mode);
        EXPECT_EQ(fs::is_symlink(dir.file(row.written)), link);
        // Nothing else is left in the folder: no staged file.
        const std::vector<std::string> namesAfter = dir.names();
        for (const std::string& name : namesAfter) {
            EXPECT_NE(name.rfind(".ol-", 0), 0u) << name;
        }
    }
}

TEST(WriteFileAtomically, RefusesALoopOfLinksNamingThePathGiven) {
    ScratchDir dir;
    fs::create_symlink("b.kml", dir.path() / "a.kml");
    fs::create_symlink("a.kml", dir.path() / "b.kml");
    try {
        WriteFileAtomically(dir.file("a.kml"), "new", 3);
        ADD_FAILURE() << "written";
    } catch (const FileCreateError& e) {
        EXPECT_EQ(e.what(), "Cannot create file " + dir.file("a.kml"));
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.kml", "b.kml"}));
}

// Staged content has no name in the folder while it waits, and leaves
// nothing when it is dropped; names as long as the system allows work.
TEST(StageFile, LeavesNoNameBehindAndStagesTheLongestNames) {
    ScratchDir dir;
    const std::string longest(NAME_MAX, 'n');
    {
        StagedFile a = StageFile(dir.file("a.jpg"), "a", 1);
        StagedFile b = StageFile(dir.file(longest), "b", 1);
        EXPECT_TRUE(dir.names().empty());
        std::vector<StagedFile> files;
        files.push_back(std::move(b));
        CommitStagedFiles(files);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{longest}));
        StagedFile dropped = StageFile(dir.file("c.jpg"), "c", 1);
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{longest}));
    EXPECT_EQ(testing::ReadText(dir.file(longest)), "b");
}

// Putting a set of staged files in place fails at any one of its renames:
// every target is as it was before (replaced files back, new ones gone),
// the failing target is named, and no staged or kept-aside file is left.
TEST(CommitStagedFiles, LeavesEveryTargetAsItWasWhenARenameFails) {
    const std::vector<std::string> targets = {"t0.jpg", "t1.jpg", "t2.jpg", "t3.jpg"};
    for (int failing = 0; failing < static_cast<int>(targets.size()); ++failing) {
        SCOPED_TRACE("rename " + std::to_string(failing) + " fails");
        ScratchDir dir;
        testing::WriteText(dir.file("t0.jpg"), "old 0");
        testing::WriteText(dir.file("t2.jpg"), "old 2");
        std::vector<StagedFile> files;
        for (const std::string& t : targets) {
            files.push_back(StageFile(dir.file(t), "new", 3));
        }
        // Counted after the staged names are taken: the first rename of
        // the commit is the first file's.
        renamesLeft.store(failing);
        try {
            CommitStagedFiles(files);
            ADD_FAILURE() << "committed";
        } catch (const FileCreateError& e) {
            EXPECT_EQ(e.what(), "Cannot create file " + dir.file(targets[static_cast<std::size_t>(failing)]));
        }
        renamesLeft.store(-1);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"t0.jpg", "t2.jpg"}));
        EXPECT_EQ(testing::ReadText(dir.file("t0.jpg")), "old 0");
        EXPECT_EQ(testing::ReadText(dir.file("t2.jpg")), "old 2");
        for (const StagedFile& f : files) {
            EXPECT_TRUE(f.empty());
        }
    }
    // Unarmed, the same set goes in place whole.
    ScratchDir dir;
    testing::WriteText(dir.file("t0.jpg"), "old 0");
    std::vector<StagedFile> files;
    for (const std::string& t : targets) {
        files.push_back(StageFile(dir.file(t), "new", 3));
    }
    CommitStagedFiles(files);
    EXPECT_EQ(dir.names(), targets);
    for (const std::string& t : targets) {
        EXPECT_EQ(testing::ReadText(dir.file(t)), "new");
    }
}

}  // namespace
}  // namespace ortholay
