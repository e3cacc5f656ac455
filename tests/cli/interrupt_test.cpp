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
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace ortholay {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Starts ortholay-cli with `args`, its output to files in `capture`.
pid_t StartCli(const std::vector<std::string>& args, const ScratchDir& capture) {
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
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, STDOUT_FILENO);
        ::dup2(e, STDERR_FILENO);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    return pid;
}

// How many files the process holds open that are staged in `folder`:
// nameless files show as "FOLDER/#INODE (deleted)".
int StagedFilesHeld(pid_t pid, const std::string& folder) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code readError;
        const std::string target = fs::read_symlink(entry.path(), readError).string();
        if (!readError && target.rfind(folder + "/#", 0) == 0) {
            ++count;
        }
    }
    return count;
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
        int status;  // exit status; -1: killed by the signal
    };
    for (const Row row : {Row{SIGINT, 130}, Row{SIGTERM, 143}, Row{SIGKILL, -1}}) {
        SCOPED_TRACE(strsignal(row.signal));
        ScratchDir dir;
        ScratchDir capture;
        fs::copy_file(reference.file("big.jpg"), dir.file("big.jpg"));
        fs::copy_file(reference.file("big.jgw"), dir.file("big.jgw"));
        testing::WriteText(capture.file("doc.kml"), "previous");
        std::vector<std::string> full = {dir.str(), "-o", capture.file("doc.kml")};
        full.insert(full.end(), args.begin(), args.end());
        const pid_t pid = StartCli(full, capture);
        ASSERT_GT(pid, 0);
        // Waits (without a time limit of its own) for tiles being staged.
        int status = 0;
        bool ended = false;
        while (StagedFilesHeld(pid, dir.str()) < 3) {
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
        // Only tile names of the complete cut, each the whole tile.
        for (const std::string& name : dir.names()) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(std::find(complete.begin(), complete.end(), name) != complete.end());
            EXPECT_EQ(testing::ReadBytes(dir.file(name)), testing::ReadBytes(reference.file(name)));
        }
    }
}

}  // namespace
}  // namespace ortholay
