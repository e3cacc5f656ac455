// The world files a folder offers for publishing.
#pragma once

#include <string>
#include <vector>

namespace ortholay {

// The names of the entries of `folder` itself (files and folders, hidden
// ones too) that match *.jgw regardless of letter case, sorted by name
// without regard to case. Throws FileOpenError(folder) when the folder
// cannot be listed (see CheckFolderListable).
std::vector<std::string> ListWorldFiles(const std::string& folder);

// Throws FileOpenError(folder) unless `folder` is a folder that can be
// listed: it exists, is a folder (or a link to one), may be read, and its
// path is within the system's limits. A run starts with this, so that a
// mistyped folder fails instead of giving an empty document.
void CheckFolderListable(const std::string& folder);

// The href prefix a selected folder gives: the folder and one separator
// ("/" for the root itself; on Windows "\", and "C:\" for a drive root).
std::string HrefPrefixForFolder(const std::string& folder);

// The same folder as a URL prefix, for the formats whose hrefs are URLs:
// as HrefPrefixForFolder where a path is one, "file:///C:/x/" on Windows.
std::string UrlPrefixForFolder(const std::string& folder);

// The href prefix that reaches `folder` from the folder of the document
// file `documentPath`, so that the document and its images can move
// together: "" for the same folder, "photos/", "../aerial/", always with "/"
// as the separator; UrlPrefixForFolder(folder) when there is no relative
// way (another drive).
std::string HrefPrefixRelativeTo(const std::string& folder, const std::string& documentPath);

}  // namespace ortholay
