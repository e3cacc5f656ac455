#include "run/folder_listing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <strings.h>

#include "common/error.h"

namespace ortholay {

namespace {

bool MatchesWorldFilePattern(const char* name) {
    const std::size_t length = std::strlen(name);
    return length >= 4 && strcasecmp(name + length - 4, ".jgw") == 0;
}

}  // namespace

std::vector<std::string> ListWorldFiles(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (dir == nullptr) {
        throw FileOpenError(folder);
    }
    int readError = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            readError = errno;
            break;
        }
        if (MatchesWorldFilePattern(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    if (readError != 0) {
        throw FileOpenError(folder);
    }
    // The order a case-insensitive file system returns names in: sorted
    // without regard to case (ties kept apart by their bytes, so the order
    // is the same on every run).
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int folded = strcasecmp(a.c_str(), b.c_str());
        return folded != 0 ? folded < 0 : a < b;
    });
    return names;
}

void CheckFolderListable(const std::string& folder) {
    DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (dir == nullptr) {
        throw FileOpenError(folder);
    }
    ::closedir(dir);
}

std::string HrefPrefixForFolder(const std::string& folder) {
    if (folder == "/") {
        return "/";
    }
    return folder + "/";
}

std::string HrefPrefixRelativeTo(const std::string& folder, const std::string& documentPath) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path documentFolder = fs::absolute(fs::path(documentPath), error).parent_path();
    const fs::path from = fs::weakly_canonical(documentFolder, error);
    const fs::path to = fs::weakly_canonical(fs::absolute(fs::path(folder), error), error);
    const fs::path relative = to.lexically_relative(from);
    if (relative.empty()) {
        return HrefPrefixForFolder(folder);
    }
    if (relative == ".") {
        return "";
    }
    return relative.generic_string() + "/";
}

}  // namespace ortholay
