// The paths that belong to one world-file name of the listing.
#pragma once

#include <string>

namespace ortholay {

struct PhotoPaths {
    std::string worldFilePath;  // folder + separator ("/", on Windows a backslash) + name
    std::string basePath;       // worldFilePath without its extension
    std::string baseName;       // the file-name part of basePath
    // The folder part of the listed name, relative to the folder: "" for
    // "a01.jgw", "2003/" for "2003/a01.jgw".
    std::string listFolder;
    std::string photoPath;      // basePath + ".jpg"
};

// Pure text work; never fails. The separator is always added, also after a
// folder that already ends in one ("/" gives "//a.jgw"; a drive root C:\ two backslashes).
PhotoPaths DerivePhotoPaths(const std::string& folder, const std::string& listName);

}  // namespace ortholay
