// A kmz part as merge reads it, with any bytes: the input is one or two
// archives, separated by the four bytes "\xFF\xFEpk" (a zip archive's
// entries may hold any bytes, so the separator is only unlikely, which is
// enough to make two parts of one seed).
//
// Checks, besides the sanitizers: the only failures are the merge's own
// (ortholay::Error), never a crash, a hang or memory beyond the fuzzer's
// limit (a part that claims or reaches a huge inflation is refused); a
// merged archive reads back whole: every entry inflates to its size and
// matches its CRC, doc.kml first.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <minizip/unzip.h>

#include "common/error.h"
#include "run/part_archive.h"

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_merge_kmz: %s\n", what);
    std::abort();
}

const std::string& Folder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/fuzz_merge_kmz.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            Fail("no scratch folder");
        }
        return std::string(pattern);
    }();
    return folder;
}

void WriteFile(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        Fail("cannot write a part");
    }
    ::close(fd);
}

void CheckArchive(const std::string& path) {
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr) {
        Fail("the merged archive does not open");
    }
    bool first = true;
    std::vector<char> buffer(1 << 16);
    for (int at = unzGoToFirstFile(zip); at == UNZ_OK; at = unzGoToNextFile(zip)) {
        char name[4096];
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            Fail("an entry of the merged archive has no record");
        }
        if (first && std::strcmp(name, "doc.kml") != 0) {
            Fail("doc.kml is not the first entry");
        }
        first = false;
        if (unzOpenCurrentFile(zip) != UNZ_OK) {
            Fail("an entry of the merged archive does not open");
        }
        std::uint64_t total = 0;
        int n;
        const auto chunk = static_cast<unsigned>(buffer.size());
        while ((n = unzReadCurrentFile(zip, buffer.data(), chunk)) > 0) {
            total += static_cast<std::uint64_t>(n);
        }
        if (n < 0 || unzCloseCurrentFile(zip) != UNZ_OK || total != info.uncompressed_size) {
            Fail("an entry of the merged archive is damaged");
        }
    }
    unzClose(zip);
    if (first) {
        Fail("the merged archive is empty");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (paths.size() < 2) {
        const std::size_t cut = input.find("\xFF\xFEpk", start);
        const std::string path = Folder() + "/part-" + std::to_string(paths.size()) + ".kmz";
        WriteFile(path, input.substr(start, cut == std::string_view::npos ? std::string_view::npos
                                                                         : cut - start));
        paths.push_back(path);
        if (cut == std::string_view::npos) {
            break;
        }
        start = cut + 4;
    }
    const std::string output = Folder() + "/merged.kmz";
    ::unlink(output.c_str());
    try {
        ortholay::MergeKmzParts(paths, output);
    } catch (const ortholay::Error&) {
        if (::access(output.c_str(), F_OK) == 0) {
            Fail("a failed merge left its output");
        }
        return 0;
    }
    CheckArchive(output);
    return 0;
}
