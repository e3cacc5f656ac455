// What a run may write: never one of its own inputs, never a folder it did
// not make, and never what another run is writing. Through ortholay-cli,
// so that what the user meets (status, message, entry line, the files
// afterwards) is what is checked.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "common/error.h"
#include "common/file_io.h"
#include "run/run_outputs.h"
#include "test_support.h"

namespace ortholay {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Every file and folder under `root` with its bytes ("" for a folder), so
// that a refused run can be shown to have changed nothing at all.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        files[name] = entry.is_symlink()      ? "-> " + fs::read_symlink(entry.path()).string()
                      : entry.is_directory() ? std::string()
                                             : testing::ReadText(entry.path().string());
    }
    return files;
}

struct OwnInputRow {
    const char* name;
    // Lays out more of the scratch folder (in/ holds a01 and a02 already).
    std::function<void(const ScratchDir&)> setup;
    // The arguments after the photographs' folder; "@" starts a scratch path.
    std::vector<std::string> args;
    const char* refused;  // the path the message names, "@" a scratch path
    const char* entry;    // the entry line's name and place
};

std::string InScratch(const ScratchDir& dir, const std::string& text) {
    return text.rfind('@', 0) == 0 ? dir.file(text.substr(1)) : text;
}

// Item 1 and 2 of the reproductions, and the other ways of naming an input.
TEST(RunOutputs, NothingTheRunReadsOrLinksIsWrittenOver) {
    const OwnInputRow rows[] = {
        {"DocumentOverAPhotograph", {}, {"-o", "@in/a01.jpg"}, "@in/a01.jpg", "a01.jgw (entry 1 of 2)"},
        {"KmlOverAWorldFile", {}, {"-f", "kml", "-o", "@in/a02.jgw"}, "@in/a02.jgw",
         "a02.jgw (entry 2 of 2)"},
        {"KmzOverAPhotograph", {}, {"-f", "kmz", "-o", "@in/a02.jpg"}, "@in/a02.jpg",
         "a02.jgw (entry 2 of 2)"},
        {"KmlOverAPrj",
         [](const ScratchDir& d) { testing::WriteText(d.file("in/a01.prj"), "not read"); },
         {"-f", "kml", "-o", "@in/a01.prj"}, "@in/a01.prj", "a01.jgw (entry 1 of 2)"},
        {"DocumentOverATileItLinks", {}, {"-x", "-f", "kml", "-o", "@in/a01_0_0.jpg"},
         "@in/a01_0_0.jpg", "a01.jgw (entry 1 of 2)"},
        {"DocumentOverATileOfAnEarlierCut",
         [](const ScratchDir& d) { testing::WriteText(d.file("in/a02_1_0.jpg"), "earlier tile"); },
         {"-x", "--cut-width", "100", "--cut-height", "100", "-o", "@in/a02_1_0.jpg"},
         "@in/a02_1_0.jpg", "a02.jgw (entry 2 of 2)"},
        {"DocumentThroughALinkToAPhotograph",
         [](const ScratchDir& d) { fs::create_symlink("in/a01.jpg", d.file("link.kml")); },
         {"-o", "@link.kml"}, "@link.kml", "a01.jgw (entry 1 of 2)"},
        {"DocumentAsASecondNameOfAWorldFile",
         [](const ScratchDir& d) { fs::create_hard_link(d.file("in/a02.jgw"), d.file("hard.kml")); },
         {"-o", "@hard.kml"}, "@hard.kml", "a02.jgw (entry 2 of 2)"},
        {"DocumentOverThePhotographsFolder", {}, {"-o", "@in"}, "@in", "a01.jgw (entry 1 of 2)"},
        // Item 2: a folder at a tree's place that Ortholay did not make...
        {"TreeOverAFolderOfTheUsers",
         [](const ScratchDir& d) {
             fs::create_directories(d.file("c_files/a01"));
             testing::WriteText(d.file("c_files/a01/mine.txt"), "mine");
         },
         {"-f", "kml", "--pyramid", "-o", "@c.kml"}, "@c_files/a01", "a01.jgw (entry 1 of 2)"},
        {"TreeOverAFileOfTheUsers",
         [](const ScratchDir& d) {
             fs::create_directories(d.file("c_files"));
             testing::WriteText(d.file("c_files/a02"), "mine");
         },
         {"-f", "kml", "--pyramid", "-o", "@c.kml"}, "@c_files/a02", "a02.jgw (entry 2 of 2)"},
        // ... and a tree whose place is the photographs' own folder, even
        // if it carries the mark.
        {"TreeOverThePhotographsFolder",
         [](const ScratchDir& d) {
             fs::create_directories(d.file("out_files"));
             fs::rename(d.file("in"), d.file("out_files/a01"));
             fs::create_directory_symlink("out_files/a01", d.file("in"));
             testing::WriteText(d.file("in/.ortholay-tree"), kTreeMarkText);
         },
         {"-f", "kml", "--pyramid", "-o", "@out.kml"}, "@out_files/a01",
         "a01.jgw (entry 1 of 2)"},
    };
    for (const OwnInputRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        fs::create_directory(dir.file("in"));
        testing::WritePhoto(dir.file("in"), "a01", 300, 200);
        testing::WritePhoto(dir.file("in"), "a02", 300, 200);
        if (row.setup) {
            row.setup(dir);
        }
        const auto before = Snapshot(dir.path());
        std::vector<std::string> args = {dir.file("in")};
        for (const std::string& arg : row.args) {
            args.push_back(InScratch(dir, arg));
        }
        std::string out, err;
        EXPECT_EQ(testing::RunCli(args, &out, &err), 1);
        EXPECT_EQ(err, "Cannot create file " + InScratch(dir, row.refused) +
                           ".\northolay-cli: while publishing " + row.entry + "\n");
        EXPECT_EQ(Snapshot(dir.path()), before);
    }
}

// Every kind of tree a run makes carries the mark, so the same run again
// replaces it rather than refusing it as someone else's.
TEST(RunOutputs, EveryKindOfTreeIsReplacedByTheSameRunAgain) {
    const std::vector<std::vector<std::string>> kinds = {
        {"--pyramid"},
        {"--pyramid", "--north-up"},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.back());
        ScratchDir dir;
        fs::create_directory(dir.file("in"));
        testing::WritePhoto(dir.file("in"), "a01", 300, 200);
        std::vector<std::string> args = {dir.file("in"), "-f", "kml", "--tile-size", "128",
                                         "-o", dir.file("d.kml")};
        args.insert(args.end(), kind.begin(), kind.end());
        std::string out, err;
        for (int run = 0; run < 2; ++run) {
            ASSERT_EQ(testing::RunCli(args, &out, &err), 0) << "run " << run << ": " << err;
            EXPECT_EQ(testing::ReadText(dir.file("d_files/a01/.ortholay-tree")), kTreeMarkText);
        }
    }
}

// A tree carrying the mark, or laid out exactly as a tree (one made before
// trees were marked), is Ortholay's: replaced, or removed once the
// document no longer links it. Anything else stays as it is.
TEST(RunOutputs, TreesAreReplacedOrRemovedOnlyWhereTheyAreOrtholays) {
    ScratchDir dir;
    fs::create_directory(dir.file("in"));
    for (const char* name : {"a01", "a02", "a03"}) {
        testing::WritePhoto(dir.file("in"), name, 300, 200);
    }
    const std::vector<std::string> options = {"-f", "kml", "--pyramid", "--tile-size", "128",
                                              "-o", dir.file("d.kml")};
    std::vector<std::string> args = {dir.file("in")};
    args.insert(args.end(), options.begin(), options.end());
    std::string out, err;
    ASSERT_EQ(testing::RunCli(args, &out, &err), 0) << err;
    for (const char* name : {"a01", "a02", "a03"}) {
        EXPECT_EQ(testing::ReadText(dir.file(std::string("d_files/") + name + "/.ortholay-tree")),
                  kTreeMarkText);
    }
    // a02 as an earlier version left it: no mark, the layout alone. a03 is
    // dropped from the list. The user's own things stand beside the trees.
    fs::remove(dir.file("d_files/a02/.ortholay-tree"));
    fs::create_directories(dir.file("d_files/notes/0/0"));
    testing::WriteText(dir.file("d_files/notes/0/0/0.kml"), "mine");
    testing::WriteText(dir.file("d_files/notes/readme.txt"), "mine");
    testing::WriteText(dir.file("d_files/list.txt"), "mine");
    fs::create_directories(dir.file("d_files/empty"));
    args = {dir.file("in"), "a01.jgw", "a02.jgw"};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_EQ(testing::RunCli(args, &out, &err), 0) << err;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.file("d_files"))) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a01", "a02", "empty", "list.txt", "notes"}));
    EXPECT_TRUE(fs::exists(dir.file("d_files/a02/.ortholay-tree")));
    EXPECT_EQ(testing::ReadText(dir.file("d_files/notes/readme.txt")), "mine");
    // A tree with one foreign file is not Ortholay's any more.
    testing::WriteText(dir.file("d_files/a02/0/0/notes.txt"), "mine");
    fs::remove(dir.file("d_files/a02/.ortholay-tree"));
    EXPECT_EQ(testing::RunCli(args, &out, &err), 1);
    EXPECT_EQ(err, "Cannot create file " + dir.file("d_files/a02") +
                       ".\northolay-cli: while publishing a02.jgw (entry 2 of 2)\n");
    EXPECT_EQ(testing::ReadText(dir.file("d_files/a02/0/0/notes.txt")), "mine");
}

// The folder-layout rule on its own, one row per way a folder differs
// from a tree.
TEST(RunOutputs, ATreeIsRecognisedByItsMarkOrItsExactLayout) {
    struct Row {
        const char* name;
        std::vector<std::string> files;  // under the folder; a trailing "/" is a folder
        bool ortholays;
    };
    const Row rows[] = {
        {"Marked", {".ortholay-tree", "anything.txt"}, true},
        {"LayoutOnly", {"0/0/0.kml", "0/0/0.jpg", "1/0/1.jpg", "1/1/0.kml"}, true},
        {"NoLevelZero", {"1/0/0.kml", "1/0/0.jpg"}, false},
        {"ForeignFileAtTheTop", {"0/0/0.kml", "readme.txt"}, false},
        {"ForeignFileInALevel", {"0/0/0.kml", "0/0/0.png"}, false},
        {"NamedFolder", {"0/0/0.kml", "0/x/"}, false},
        {"Empty", {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const std::string tree = dir.file("t");
        fs::create_directory(tree);
        for (const std::string& file : row.files) {
            const fs::path path = fs::path(tree) / file;
            if (file.back() == '/') {
                fs::create_directories(path);
            } else {
                fs::create_directories(path.parent_path());
                testing::WriteText(path.string(), "x");
            }
        }
        EXPECT_EQ(IsOrtholayTree(tree), row.ortholays);
    }
}

// Item 4: named staging whose process has ended (a kmz being assembled
// when it was killed) is removed by the next run that writes there; that of
// a process still at work is left alone.
TEST(RunOutputs, NamedStagingIsRemovedOnlyOnceItsProcessHasEnded) {
    ScratchDir dir;
    testing::WritePhoto(dir.str(), "a01", 300, 200);
    ScratchDir out;
    const std::string archive = out.file("a.kmz");
    // A child process stages the archive under a name, as the kmz writer
    // does while it assembles, and then waits.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        StagedFile staged = StageNamedFile(archive);
        [[maybe_unused]] const ssize_t n = ::write(ready[1], "x", 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const auto staged = [&] {
        std::vector<std::string> names;
        for (const std::string& name : out.names()) {
            if (name.rfind(".ol-", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    };
    ASSERT_EQ(staged().size(), 2u);  // the staged archive and the folder's lock file
    std::string o, err;
    const std::vector<std::string> args = {dir.str(), "-o", archive};
    // Alive: its staging stays.
    ASSERT_EQ(testing::RunCli(args, &o, &err), 0) << err;
    EXPECT_EQ(staged().size(), 2u);
    // Killed: the next run removes it, and leaves nothing of its own.
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(testing::RunCli(args, &o, &err), 0) << err;
    EXPECT_EQ(staged(), std::vector<std::string>{});
    EXPECT_EQ(out.names(), std::vector<std::string>{"a.kmz"});
}

}  // namespace
}  // namespace ortholay
