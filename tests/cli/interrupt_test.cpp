// ortholay-cli stopped by a signal in the middle of a cut, for real: a
// child process, killed while it has tiles staged.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace ortholay {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Starts ortholay-cli with `args`, its output to files in `capture`, with
// at most `openFiles` open files when not 0.
pid_t StartCli(const std::vector<std::string>& args, const ScratchDir& capture, rlim_t openFiles) {
    std::vector<std::string> argv = {ORTHOLAY_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    const std::string out = capture.file("out");
    const std::string err = capture.file("err");
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (openFiles != 0) {
            const rlimit limit{openFiles, openFiles};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, STDOUT_FILENO);
        ::dup2(e, STDERR_FILENO);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    return pid;
}

// Staged files of the process in `folder`: nameless files it holds open
// show as "FOLDER/#INODE (deleted)", named ones as ".ol-" names.
struct Staged {
    int nameless = 0;
    int named = 0;
};

Staged StagedFiles(pid_t pid, const std::string& folder) {
    Staged staged;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(".ol-", 0) == 0) {
            ++staged.named;
        }
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code readError;
        const std::string target = fs::read_symlink(entry.path(), readError).string();
        if (!readError && target.rfind(folder + "/#", 0) == 0) {
            ++staged.nameless;
        }
    }
    return staged;
}

TEST(Interrupt, ACutStoppedBySignalLeavesNoStagedFileAndNoHalfTile) {
    // One photograph listed many times over: the run goes on long enough to
    // be stopped while tiles are staged, and every tile it puts in place is
    // the same whole tile.
    ScratchDir reference;
    testing::WritePhoto(reference.str(), "big", 2400, 1600);
    std::vector<std::string> args = {"-x", "--cut-width", "200", "--cut-height", "200", "-j", "2"};
    std::string out, err;
    std::vector<std::string> once = {reference.str()};
    once.insert(once.end(), args.begin(), args.end());
    ASSERT_EQ(testing::RunCli(once, &out, &err), 0) << err;
    const std::vector<std::string> complete = reference.names();
    for (int i = 0; i < 40; ++i) {
        args.push_back("big.jgw");
    }
    struct Row {
        int signal;
        int status;      // exit status; -1: killed by the signal
        rlim_t openFiles;  // 64: most tiles of a photograph staged under a name
    };
    const Row rows[] = {{SIGINT, 130, 0},  {SIGTERM, 143, 0}, {SIGKILL, -1, 0},
                        {SIGINT, 130, 64}, {SIGTERM, 143, 64}, {SIGKILL, -1, 64}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(strsignal(row.signal)) + (row.openFiles != 0 ? ", named" : ""));
        ScratchDir dir;
        ScratchDir capture;
        fs::copy_file(reference.file("big.jpg"), dir.file("big.jpg"));
        fs::copy_file(reference.file("big.jgw"), dir.file("big.jgw"));
        testing::WriteText(capture.file("doc.kml"), "previous");
        std::vector<std::string> full = {dir.str(), "-o", capture.file("doc.kml")};
        full.insert(full.end(), args.begin(), args.end());
        const pid_t pid = StartCli(full, capture, row.openFiles);
        ASSERT_GT(pid, 0);
        // Waits (without a time limit of its own) for tiles being staged.
        int status = 0;
        bool ended = false;
        for (;;) {
            const Staged staged = StagedFiles(pid, dir.str());
            if ((row.openFiles != 0 ? staged.named : staged.nameless) >= 3) {
                break;
            }
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            ::usleep(1000);
        }
        ASSERT_FALSE(ended) << "the run ended before it could be stopped";
        ::kill(pid, row.signal);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (row.status >= 0) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), row.status);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status));
        }
        EXPECT_EQ(testing::ReadText(capture.file("doc.kml")), "previous");
        // Only tile names of the complete cut, each the whole tile; no
        // staged file, except what SIGKILL leaves (named staged tiles, the
        // folder's lock file), which the next run removes.
        std::vector<std::string> leftOver;
        for (const std::string& name : dir.names()) {
            SCOPED_TRACE(name);
            if (row.signal == SIGKILL && name.rfind(".ol-", 0) == 0) {
                EXPECT_TRUE(name.size() == 14u || name == ".ol-lock");
                leftOver.push_back(name);
                continue;
            }
            ASSERT_TRUE(std::find(complete.begin(), complete.end(), name) != complete.end());
            EXPECT_EQ(testing::ReadBytes(dir.file(name)), testing::ReadBytes(reference.file(name)));
        }
        if (!leftOver.empty()) {
            std::vector<std::string> again = {dir.str()};
            again.insert(again.end(), args.begin(), args.begin() + 7);
            ASSERT_EQ(testing::RunCli(again, &out, &err), 0) << err;
            EXPECT_EQ(dir.names(), complete);
        }
        if (row.signal == SIGKILL && row.openFiles != 0) {
            // What shows the removal: at least the folder's lock file was left.
            EXPECT_FALSE(leftOver.empty());
        }
    }
}

// Stopped while a photograph's pyramid is being built: its staging folder
// goes, the trees already in place stay whole, and the document is as it was.
TEST(Interrupt, APyramidStoppedBySignalLeavesNoStagingFolder) {
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "big", 2400, 1600);
    const std::vector<std::string> options = {"--format", "kml", "--pyramid", "--tile-size", "64",
                                              "-j", "2"};
    ScratchDir reference;
    std::vector<std::string> once = {dir.str(), "-o", reference.file("doc.kml")};
    once.insert(once.end(), options.begin(), options.end());
    std::string out, err;
    ASSERT_EQ(testing::RunCli(once, &out, &err), 0) << err;
    std::size_t treeFiles = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::recursive_directory_iterator(reference.file("doc_files/big"))) {
        ++treeFiles;
    }
    for (const int signal : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        ScratchDir capture;
        testing::WriteText(capture.file("doc.kml"), "previous");
        std::vector<std::string> args = {dir.str(), "-o", capture.file("doc.kml")};
        args.insert(args.end(), options.begin(), options.end());
        for (int i = 0; i < 40; ++i) {
            args.push_back("big.jgw");
        }
        const std::string trees = capture.file("doc_files");
        const auto stagingFolders = [&] {
            std::size_t staged = 0;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(trees, ec)) {
                staged += entry.path().filename().string().rfind(".ol-", 0) == 0 ? 1 : 0;
            }
            return staged;
        };
        // Started, and stopped once a tree is being staged (two may be, one
        // photograph's beginning while the last one's ends). The tree may be
        // put in place between that look and the signal: killed then, the
        // run leaves no staging folder, which shows nothing, so a kill is
        // tried again until one lands while a tree is staged.
        int status = 0;
        for (int attempt = 0;; ++attempt) {
            const pid_t pid = StartCli(args, capture, 0);
            ASSERT_GT(pid, 0);
            bool ended = false;
            while (stagingFolders() == 0) {
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    ended = true;
                    break;
                }
                ::usleep(1000);
            }
            ASSERT_FALSE(ended) << "the run ended before it could be stopped";
            ::kill(pid, signal);
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            if (signal != SIGKILL || stagingFolders() > 0 || attempt == 9) {
                break;
            }
        }
        EXPECT_EQ(testing::ReadText(capture.file("doc.kml")), "previous");
        if (signal == SIGKILL) {
            // Killed, it leaves its staging folders; the next run on the
            // document removes them, their own process being gone.
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_GE(stagingFolders(), 1u);
            std::vector<std::string> again = {dir.str(), "-o", capture.file("doc.kml")};
            again.insert(again.end(), options.begin(), options.end());
            ASSERT_EQ(testing::RunCli(again, &out, &err), 0) << err;
            for (const std::string& name : capture.names()) {
                EXPECT_NE(name.rfind(".ol-", 0), 0u) << name << " left behind";
            }
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
        }
        for (const auto& entry : fs::directory_iterator(trees)) {
            const std::string name = entry.path().filename().string();
            ASSERT_EQ(name, "big") << "left behind";
            std::size_t files = 0;
            for ([[maybe_unused]] const auto& inner : fs::recursive_directory_iterator(entry.path())) {
                ++files;
            }
            EXPECT_EQ(files, treeFiles);
        }
    }
}

// Item 3: two cuts of one folder at once, with different tile sizes. The
// second fails at once, naming what the first holds (the document, or the
// tiles of a photograph when its document is another), and writes nothing;
// the first ends with a document whose every tile is its own.
TEST(Interrupt, ASecondRunOnTheSameOutputFailsAtOnce) {
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "big", 2400, 1600);
    testing::WritePhoto(dir.str(), "other", 300, 200);
    ScratchDir capture;
    std::vector<std::string> first = {dir.str(), "-o", capture.file("doc.kml"), "-x",
                                      "--cut-width", "200", "--cut-height", "200", "-j", "2"};
    for (int i = 0; i < 40; ++i) {
        first.push_back("big.jgw");
    }
    const pid_t pid = StartCli(first, capture, 0);
    ASSERT_GT(pid, 0);
    // Under way once its tiles are staged (its locks are taken before).
    int status = 0;
    for (;;) {
        if (StagedFiles(pid, dir.str()).nameless >= 1) {
            break;
        }
        ASSERT_NE(::waitpid(pid, &status, WNOHANG), pid) << "the run ended before the second began";
        ::usleep(1000);
    }
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    const Row rows[] = {
        {"SameDocument",
         {dir.str(), "big.jgw", "-o", capture.file("doc.kml"), "-x", "--cut-width", "300",
          "--cut-height", "300"},
         capture.file("doc.kml") + " is being written by another run.\n"},
        {"SameTiles",
         {dir.str(), "other.jgw", "big.jgw", "-o", capture.file("second.kml"), "-x",
          "--cut-width", "300", "--cut-height", "300"},
         dir.file("big_0_0.jpg") +
             " is being written by another run.\northolay-cli: while publishing big.jgw (entry 2 "
             "of 2)\n"},
    };
    const auto before = dir.names();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string out, err;
        EXPECT_EQ(testing::RunCli(row.args, &out, &err), 1);
        EXPECT_EQ(err, row.message);
    }
    EXPECT_FALSE(fs::exists(capture.file("second.kml")));
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The first run's tiles alone: 12 x 8 of 200 pixels, none of 300.
    const std::string document = testing::ReadText(capture.file("doc.kml"));
    EXPECT_NE(document.find("big_7_11.jpg"), std::string::npos);
    for (const char* tile : {"big_0_0.jpg", "big_4_7.jpg"}) {
        int width = 0;
        int height = 0;
        testing::DecodeFixtureJpeg(testing::ReadBytes(dir.file(tile)), &width, &height);
        EXPECT_EQ(width, 200) << tile;
        EXPECT_EQ(height, 200) << tile;
    }
    EXPECT_FALSE(fs::exists(dir.file("other_0_0.jpg")));
    EXPECT_FALSE(fs::exists(dir.file(".ol-lock")));
    EXPECT_FALSE(fs::exists(capture.file(".ol-lock")));
}

}  // namespace
}  // namespace ortholay
