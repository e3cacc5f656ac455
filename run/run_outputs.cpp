#include "run/run_outputs.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/file_io.h"
#include "common/platform.h"
#include "georef/photo_paths.h"
#include "output/href.h"

namespace ortholay {

namespace fs = std::filesystem;

namespace {

using platform::FileId;
using platform::IdentifyFile;

using platform::FolderOf;
using platform::PathFromUtf8;
using platform::Utf8FromPath;

std::string LeafOf(const std::string& path) {
    return path.substr(platform::FileNameStart(path));
}

std::optional<FileId> IdentifyFolder(const std::string& folder) {
    return IdentifyFile(folder.empty() ? "." : folder);
}

bool IsDecimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The file that writing `path` replaces: its symbolic links followed, as
// the document's writers follow them.
std::string FollowLinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(PathFromUtf8(current), error))) {
            return current;
        }
        const fs::path link = fs::read_symlink(PathFromUtf8(current), error);
        if (error) {
            return current;
        }
        current = link.is_absolute() ? Utf8FromPath(link) : FolderOf(current) + Utf8FromPath(link);
    }
    return current;
}

// Whether the entry of this run's list is published by it.
bool Publishes(const RunSettings& settings, std::size_t index) {
    return settings.entries[index].ticked &&
           (!settings.shard || index % settings.shard->count == settings.shard->index);
}

[[noreturn]] void Refuse(const std::string& path, const RunSettings& settings, std::size_t index) {
    FileCreateError error(path);
    error.setEntry(index, settings.entries[index].name);
    throw error;
}

// The run's inputs as files: what each published entry reads (its world
// file, photograph and .prj), and every folder that holds one of them, up
// to the root, each with the first entry it belongs to.
struct Inputs {
    std::map<FileId, std::size_t> files;
    std::map<FileId, std::size_t> folders;
    std::set<std::string> seenFolders;

    void add(const std::string& path, std::size_t index) {
        const std::optional<FileId> id = IdentifyFile(path);
        if (!id) {
            return;
        }
        files.emplace(*id, index);
        std::error_code error;
        const fs::path real = fs::canonical(PathFromUtf8(path), error);
        if (error) {
            return;
        }
        fs::path folder = real.parent_path();
        if (!seenFolders.insert(Utf8FromPath(folder)).second) {
            return;
        }
        for (;;) {
            if (const std::optional<FileId> folderId = IdentifyFile(Utf8FromPath(folder))) {
                folders.emplace(*folderId, index);
            }
            const fs::path parent = folder.parent_path();
            if (parent == folder || parent.empty()) {
                break;
            }
            folder = parent;
        }
    }

    // The entry whose input `path` is or holds.
    std::optional<std::size_t> owner(const std::string& path) const {
        const std::optional<FileId> id = IdentifyFile(path);
        if (!id) {
            return std::nullopt;
        }
        if (const auto file = files.find(*id); file != files.end()) {
            return file->second;
        }
        if (const auto folder = folders.find(*id); folder != folders.end()) {
            return folder->second;
        }
        return std::nullopt;
    }
};

// Whether `name` is a tile name of the photograph `baseName`:
// BASE_ROW_COLUMN.jpg.
bool IsTileName(const std::string& name, const std::string& baseName) {
    const std::string suffix = ".jpg";
    if (name.size() <= baseName.size() + suffix.size() + 3 ||
        name.compare(0, baseName.size(), baseName) != 0 || name[baseName.size()] != '_' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    const std::string middle =
        name.substr(baseName.size() + 1, name.size() - baseName.size() - 1 - suffix.size());
    const std::size_t underscore = middle.find('_');
    return underscore != std::string::npos && IsDecimal(middle.substr(0, underscore)) &&
           IsDecimal(middle.substr(underscore + 1));
}

bool IsRealFolder(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

// The layout of a tree made before trees were marked: Z/X/Y.kml and
// Z/X/Y.jpg, decimal names only, nothing else.
bool HasTreeLayout(const fs::path& root) {
    std::error_code error;
    bool levelZero = false;
    for (fs::directory_iterator z(root, error), end; !error && z != end; z.increment(error)) {
        if (!IsRealFolder(z->path()) || !IsDecimal(Utf8FromPath(z->path().filename()))) {
            return false;
        }
        for (fs::directory_iterator x(z->path(), error); !error && x != end; x.increment(error)) {
            if (!IsRealFolder(x->path()) || !IsDecimal(Utf8FromPath(x->path().filename()))) {
                return false;
            }
            for (fs::directory_iterator y(x->path(), error); !error && y != end;
                 y.increment(error)) {
                const std::string name = Utf8FromPath(y->path().filename());
                const std::string stem = Utf8FromPath(y->path().stem());
                const std::string extension = Utf8FromPath(y->path().extension());
                if (fs::symlink_status(y->path(), error).type() != fs::file_type::regular ||
                    !IsDecimal(stem) || (extension != ".kml" && extension != ".jpg")) {
                    return false;
                }
                levelZero = levelZero || (name == "0.kml" && x->path().filename() == "0" &&
                                          z->path().filename() == "0");
            }
        }
    }
    return !error && levelZero;
}

}  // namespace

std::string TreeName(const PhotoPaths& paths) {
    if (paths.listFolder.empty()) {
        return paths.baseName;
    }
    // listFolder ends in "/": its segments without the empty one after it.
    const std::string_view folder(paths.listFolder.data(), paths.listFolder.size() - 1);
    return KmzEntryName(folder) + "/" + paths.baseName;
}

std::vector<std::string> FoldersAbove(const std::string& treeName) {
    std::vector<std::string> folders;
    for (std::size_t slash = treeName.find('/'); slash != std::string::npos;
         slash = treeName.find('/', slash + 1)) {
        folders.push_back(treeName.substr(0, slash));
    }
    return folders;
}

bool IsOrtholayTree(const std::string& path) {
    if (!IsRealFolder(PathFromUtf8(path))) {
        return false;
    }
    std::error_code error;
    if (fs::symlink_status(PathFromUtf8(path) / kTreeMarkName, error).type() ==
        fs::file_type::regular) {
        return true;
    }
    return HasTreeLayout(PathFromUtf8(path));
}

RunOutputs::RunOutputs(const RunSettings& settings, const std::string& documentPath) {
    const bool tilesBeside = settings.cutOption && !settings.pyramid &&
                             settings.format != DocumentFormat::Kmz;
    const bool trees = settings.pyramid && settings.format == DocumentFormat::Kml &&
                       !settings.pyramidFolder.empty();
    const std::string document = documentPath.empty() ? std::string() : FollowLinks(documentPath);
    std::vector<std::pair<std::size_t, PhotoPaths>> published;
    for (std::size_t i = 0; i < settings.entries.size(); ++i) {
        if (Publishes(settings, i)) {
            published.emplace_back(i, DerivePhotoPaths(settings.folder, settings.entries[i].name));
        }
    }

    // 1. The locks, before anything is looked at: what another run is
    // writing is not checked half-made.
    std::set<std::string> sweep;
    if (!document.empty()) {
        std::optional<NameLock> lock = TryLockName(FolderOf(document), "document:" + LeafOf(document));
        if (!lock) {
            throw OutputInUseError(documentPath);
        }
        locks_.push_back(std::move(*lock));
        sweep.insert(FolderOf(document));
    }
    if (trees) {
        treesFolder_ = settings.pyramidFolder;
        // Shards of one run share the trees' folder, each writing its own
        // trees: a shard locks its trees one by one, a whole run the folder
        // and each tree too, so that it meets a shard on any tree they share.
        if (!settings.shard) {
            std::optional<NameLock> lock =
                TryLockName(FolderOf(treesFolder_), "trees:" + LeafOf(treesFolder_));
            if (!lock) {
                throw OutputInUseError(treesFolder_);
            }
            locks_.push_back(std::move(*lock));
        }
        // A tree is replaced whole, so no tree may lie inside another: a
        // photograph "a01" beside a sub-folder "a01" of the listing is
        // refused, in every shard alike (each knows the whole list).
        std::map<std::string, std::size_t> runTrees;
        for (std::size_t i = 0; i < settings.entries.size(); ++i) {
            if (settings.entries[i].ticked) {
                runTrees.emplace(TreeName(DerivePhotoPaths(settings.folder, settings.entries[i].name)), i);
            }
        }
        for (const auto& [name, index] : runTrees) {
            for (const std::string& folder : FoldersAbove(name)) {
                const auto outer = runTrees.find(folder);
                if (outer != runTrees.end()) {
                    FileCreateError error(treesFolder_ + "/" + name);
                    error.setEntry(index, settings.entries[index].name);
                    error.setCause({CauseKind::TreeInTree, treesFolder_ + "/" + outer->first, 0,
                                    settings.entries[outer->second].name});
                    throw error;
                }
            }
        }
        std::set<std::string> lockedTrees;
        for (const auto& [index, paths] : published) {
            const std::string treeName = TreeName(paths);
            if (!lockedTrees.insert(treeName).second) {
                continue;
            }
            std::optional<NameLock> lock = TryLockName(
                FolderOf(treesFolder_), "trees:" + LeafOf(treesFolder_) + "/" + treeName);
            if (!lock) {
                OutputInUseError error(treesFolder_ + "/" + treeName);
                error.setEntry(index, settings.entries[index].name);
                throw error;
            }
            locks_.push_back(std::move(*lock));
        }
        if (settings.shard) {
            // A shard removes no tree of another shard's photographs: only
            // those of its own entries that no entry of the run publishes.
            std::set<std::string> publishedByRun;
            for (std::size_t i = 0; i < settings.entries.size(); ++i) {
                if (settings.entries[i].ticked) {
                    publishedByRun.insert(
                        TreeName(DerivePhotoPaths(settings.folder, settings.entries[i].name)));
                }
            }
            std::set<std::string> own;
            for (std::size_t i = settings.shard->index; i < settings.entries.size();
                 i += settings.shard->count) {
                const std::string name =
                    TreeName(DerivePhotoPaths(settings.folder, settings.entries[i].name));
                if (publishedByRun.count(name) == 0) {
                    own.insert(name);
                }
            }
            removableTrees_ = std::move(own);
        }
        sweep.insert(treesFolder_);
        // A tree below a sub-folder is staged in that sub-folder.
        for (const auto& [index, paths] : published) {
            for (const std::string& folder : FoldersAbove(TreeName(paths))) {
                sweep.insert(treesFolder_ + "/" + folder);
            }
        }
    }
    if (tilesBeside) {
        std::set<std::pair<FileId, std::string>> locked;
        for (const auto& [index, paths] : published) {
            const std::string folder = FolderOf(paths.basePath);
            const std::optional<FileId> folderId = IdentifyFolder(folder);
            if (!folderId || !locked.emplace(*folderId, paths.baseName).second) {
                continue;
            }
            std::optional<NameLock> lock = TryLockName(folder, "tiles:" + paths.baseName);
            if (!lock) {
                OutputInUseError error(paths.basePath + "_0_0.jpg");
                error.setEntry(index, settings.entries[index].name);
                throw error;
            }
            locks_.push_back(std::move(*lock));
            sweep.insert(folder);
        }
    }

    // 2. Nothing the run writes is one of its inputs.
    Inputs inputs;
    for (const auto& [index, paths] : published) {
        inputs.add(paths.worldFilePath, index);
        inputs.add(paths.photoPath, index);
        inputs.add(paths.basePath + ".prj", index);
    }
    for (const auto& folder : inputs.seenFolders) {
        inputFolders_.push_back(folder);
    }
    std::map<FileId, std::size_t> treeIds;
    if (trees) {
        for (const auto& [index, paths] : published) {
            const std::string tree = treesFolder_ + "/" + TreeName(paths);
            linkedTrees_.push_back(TreeName(paths));
            std::error_code error;
            const fs::file_status status = fs::symlink_status(PathFromUtf8(tree), error);
            if (!fs::exists(status)) {
                continue;
            }
            // A tree replaces only a tree of Ortholay's that holds no input.
            if (inputs.owner(tree) || !IsOrtholayTree(tree)) {
                Refuse(tree, settings, index);
            }
            if (const std::optional<FileId> id = IdentifyFile(tree)) {
                treeIds.emplace(*id, index);
            }
        }
    }
    if (!document.empty()) {
        if (const std::optional<std::size_t> owner = inputs.owner(document)) {
            Refuse(documentPath, settings, *owner);
        }
        const std::string leaf = LeafOf(document);
        const std::optional<FileId> folderId = IdentifyFolder(FolderOf(document));
        for (const auto& [index, paths] : published) {
            // The document in place of a tile it links...
            if (tilesBeside && IsTileName(leaf, paths.baseName) &&
                folderId == IdentifyFolder(FolderOf(paths.basePath))) {
                Refuse(documentPath, settings, index);
            }
        }
        // ... or inside a tree this run replaces.
        if (!treeIds.empty()) {
            std::error_code error;
            fs::path folder = fs::weakly_canonical(PathFromUtf8(document).parent_path().empty()
                                                       ? fs::path(".")
                                                       : PathFromUtf8(document).parent_path(),
                                                   error);
            while (!error && !folder.empty()) {
                if (const std::optional<FileId> id = IdentifyFile(Utf8FromPath(folder))) {
                    if (const auto tree = treeIds.find(*id); tree != treeIds.end()) {
                        Refuse(documentPath, settings, tree->second);
                    }
                }
                if (folder.parent_path() == folder) {
                    break;
                }
                folder = folder.parent_path();
            }
        }
    }

    // 3. Named staging that runs now ended left where this one writes.
    for (const std::string& folder : sweep) {
        RemoveDeadStaging(folder);
    }
}

RunOutputs::~RunOutputs() {
    locks_.clear();
    ReleaseIdleStaging();
}

void RunOutputs::RemoveUnlinkedTrees() {
    if (treesFolder_.empty()) {
        return;
    }
    const std::set<std::string> linked(linkedTrees_.begin(), linkedTrees_.end());
    std::set<FileId> holdingInputs;
    for (const std::string& folder : inputFolders_) {
        for (fs::path p = PathFromUtf8(folder); !p.empty(); p = p.parent_path()) {
            if (const std::optional<FileId> id = IdentifyFile(Utf8FromPath(p))) {
                holdingInputs.insert(*id);
            }
            if (p.parent_path() == p) {
                break;
            }
        }
    }
    // Trees below sub-folders of the listing lie in folders of their own
    // ("2003/a01"): such a folder, no tree itself, is looked into, and left
    // out once the trees in it are removed and it is empty.
    std::vector<fs::path> unlinked;
    std::vector<fs::path> emptied;
    const std::function<void(const fs::path&, const std::string&)> visit =
        [&](const fs::path& folder, const std::string& prefix) {
            std::error_code error;
            for (fs::directory_iterator it(folder, error), end; !error && it != end;
                 it.increment(error)) {
                const std::string leaf = Utf8FromPath(it->path().filename());
                const std::string name = prefix + leaf;
                if (leaf.empty() || leaf.front() == '.' || linked.count(name) > 0) {
                    continue;
                }
                const std::optional<FileId> id = IdentifyFile(Utf8FromPath(it->path()));
                if (!id || holdingInputs.count(*id) > 0) {
                    continue;
                }
                if (IsOrtholayTree(Utf8FromPath(it->path()))) {
                    if (!removableTrees_ || removableTrees_->count(name) > 0) {
                        unlinked.push_back(it->path());
                    }
                } else if (IsRealFolder(it->path())) {
                    const std::size_t before = unlinked.size();
                    visit(it->path(), name + "/");
                    if (unlinked.size() > before) {
                        emptied.push_back(it->path());
                    }
                }
            }
        };
    visit(PathFromUtf8(treesFolder_), "");
    for (const fs::path& tree : unlinked) {
        std::error_code ignored;
        fs::remove_all(tree, ignored);
    }
    // Deepest first (a folder is listed after the folders in it);
    // fs::remove leaves a folder that still holds anything.
    for (const fs::path& folder : emptied) {
        std::error_code ignored;
        fs::remove(folder, ignored);
    }
}

}  // namespace ortholay
