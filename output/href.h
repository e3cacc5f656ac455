// Hrefs of the kml family as URI references, and the names of a kmz
// archive's entries.
//
// A file name may hold any byte but "/" and NUL, while an href is read as a
// URI reference: a reader decodes "%XX" and cuts the reference at "#" and
// "?". So every byte that is not a character an IRI may carry as it stands
// is percent-encoded (space, "%", "#", "?", control characters, bytes that
// are not UTF-8, and the few ASCII characters no URI holds literally), and
// characters beyond ASCII stay UTF-8. Decoding such an href gives back the
// file name's bytes exactly.
#pragma once

#include <string>
#include <string_view>

namespace ortholay {

// Whether an href prefix is a URL ("https://maps.example.org/aerial/",
// "file:///data/"): a scheme of two characters or more followed by "//".
// Anything else is a path (a drive letter "C:" is no scheme).
bool IsUrlPrefix(std::string_view prefix);

// The href prefix as it stands in a document. A URL keeps its delimiters and
// its "%XX" escapes (it is never encoded twice); only what no URL may hold
// is encoded. A path is encoded as `EncodedPath` encodes it.
std::string EncodedHrefPrefix(std::string_view prefix);

// A path of the file system as a relative or absolute URI reference: "/"
// separates segments; every other byte an IRI cannot carry as it stands is
// percent-encoded. With `firstSegment` a ":" before the first "/" is encoded
// too, so that the reference cannot be read as a scheme. With `inQuery`
// (after a prefix holding "?") "&", "=", "+" and ";" are encoded, so that a
// file name cannot split a query.
std::string EncodedPath(std::string_view path, bool firstSegment, bool inQuery = false);

// A name or path of the system's text as the characters an href or an
// entry is made of: in UTF-8 (converted from the locale's code set where it
// is another), or its own bytes where the conversion would lose some (a byte
// the code set cannot map), so that no two names become one.
std::string NameForHref(const std::string& systemText);

// An image's href: the encoded prefix followed by the image's path below it
// (file name, or folder and file name), encoded as that place requires.
// `encodedPrefix` is what EncodedHrefPrefix returned.
std::string ImageHref(const std::string& encodedPrefix, std::string_view path);

// "%XX" escapes decoded (a "%" not followed by two hexadecimal digits is
// kept): what a reader that resolves an href makes of it.
std::string PercentDecoded(std::string_view href);

// The name of an image in a kmz archive, below its "files/" folder, for the
// image's path in the run's folder ("a01.jpg", "2003/a01_0_0.jpg",
// "a01/0/0/0.kml"). Each segment is kept where every character of it is
// portable (no character Windows or a URI forbids) and needs no encoding in
// an href (ASCII letters, digits, "-._!$&'()+,;=@", and UTF-8 characters an
// IRI carries); any other byte, and "~", is written "~XX" (two uppercase
// hexadecimal digits). "." and ".." segments, a segment ending in "." and the
// device names Windows reserves have their first character written so. The
// mapping is one to one and depends on the path alone, so that two images
// never share an entry and the shards of a run name an image alike.
std::string KmzEntryName(std::string_view path);

}  // namespace ortholay
