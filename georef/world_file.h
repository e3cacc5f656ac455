// World files: their text, the items it splits into, and the numbers in them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "georef/geo_box.h"

namespace ortholay {

// The six terms of a world file: pixel (column, row) lies at
//   x = A * column + B * row + C,  y = D * column + E * row + F.
// A, E, C and F are items 0, 3, 4 and 5, which every document needs; D and B
// are the rotation terms, items 1 and 2, read only after the others and
// never a failure of their own: a missing or unreadable term leaves
// `rotationRead` false and the term 0.
struct WorldFile {
    long double A = 0;  // x size of a pixel
    long double E = 0;  // y size of a pixel, negative when north is up
    long double C = 0;  // x of the upper-left pixel
    long double F = 0;  // y of the upper-left pixel
    long double D = 0;  // rotation term: y change per column
    long double B = 0;  // rotation term: x change per row
    bool rotationRead = false;

    bool rotated() const { return D != 0 || B != 0; }
};

// The bytes of a world file as the item splitter sees them: cut into lines at
// CR LF, lone CR and lone LF, everything from a NUL byte on dropped, and every
// line joined again with CR LF after it.
std::string NormalizeWorldFileText(const std::string& bytes);

// Splits text into items: blanks (codes 1 to 32) and commas separate them,
// double quotes enclose an item ("" inside stands for one quote).
std::vector<std::string> SplitItems(const std::string& text);

// The number rule of world-file items, with "." as the decimal separator
// whatever the locale. Returns nothing when the item is not a valid number.
std::optional<long double> ParseWorldFileNumber(const std::string& item);

// Reads a world file whole and splits it. Throws FileOpenError(path) when it
// cannot be read (missing, no access, a folder).
std::vector<std::string> ReadWorldFileItems(const std::string& path);

// Fetches and parses items 4, 5, 0 and 3 in that order; the first that is
// missing (ListIndexError) or not a number (InvalidFloatError) throws. Then
// the rotation terms, items 1 and 2, where both are readable numbers.
WorldFile WorldFileFromItems(const std::vector<std::string>& items);

// True when the world file can place a photograph: A, E, C and F each lie
// within what a double holds (every KML reader reads doubles; 1E400 it
// cannot), and neither pixel size is 0 (what a decimal comma such as 0,25
// turns into once split at the comma).
bool PlacesAPhotograph(const WorldFile& world);

// Why the world file `path`, whose bytes are `bytes`, failed to place its
// photograph, told by line as a person reads it: the first line written with
// a decimal comma, that is not a number, whose number is beyond a double, or
// whose pixel size (line 1 or 4) is 0; else the line where the six numbers
// run out. CauseKind::WorldFile with no line when none of these is found.
FailureCause DiagnoseWorldFile(const std::string& path, const std::string& bytes);

// True when every edge of the box lies within what a double holds.
bool IsPlaceable(const GeoBox& box);

}  // namespace ortholay
