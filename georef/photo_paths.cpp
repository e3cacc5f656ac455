#include "georef/photo_paths.h"

#include "common/platform.h"

namespace ortholay {

PhotoPaths DerivePhotoPaths(const std::string& folder, const std::string& listName) {
    PhotoPaths paths;
    paths.worldFilePath = folder + platform::PathSeparator() + listName;
    // The extension is what follows the last "." of the file-name part; a "."
    // in a folder name is not an extension.
    const std::size_t nameStart = platform::FileNameStart(paths.worldFilePath);
    const std::size_t dot = paths.worldFilePath.find_last_of('.');
    if (dot != std::string::npos && dot >= nameStart) {
        paths.basePath = paths.worldFilePath.substr(0, dot);
    } else {
        paths.basePath = paths.worldFilePath;
    }
    paths.baseName = paths.basePath.substr(nameStart);
    paths.listFolder = paths.worldFilePath.substr(folder.size() + 1, nameStart - folder.size() - 1);
    paths.photoPath = paths.basePath + ".jpg";
    return paths;
}

}  // namespace ortholay
