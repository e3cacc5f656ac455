// The conversion run: from the window's (or the command line's) settings to
// the KML document text and, with the cut option, the tile files. No GUI
// here; the window and ortholay-cli both call RunConversion.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ortholay {

struct RunEntry {
    std::string name;  // a world-file name as listed, e.g. "a01.jgw"
    bool ticked = true;
};

struct RunSettings {
    std::string title;
    std::vector<RunEntry> entries;
    std::string folder;      // where world files and photographs are read
    std::string hrefPrefix;  // what whole-photograph hrefs start with
    std::string cutWidthText = "800";
    std::string cutHeightText = "800";
    bool cutOption = false;
    bool convertOption = false;
    int jobs = 0;  // worker threads; 0: one per core, 1: everything on the caller's thread
};

// How far the photograph in hand has come: tiles made (with the cut option)
// or rows decoded (without), out of its total.
struct PhotoProgress {
    std::size_t index = 0;    // the entry's index in the list
    std::size_t ordinal = 0;  // 1 for the first ticked entry, 2 for the next...
    std::size_t ticked = 0;   // how many entries are ticked
    std::string photoName;    // the photograph's file name, e.g. "a03.jpg"
    bool tiles = false;       // counting tiles (true) or decoded rows (false)
    std::size_t done = 0;
    std::size_t total = 0;
};

struct RunObserver {
    // The progress position, 0 to 100, as it moves.
    std::function<void(int position)> progress;
    // A ticked entry is about to be handled (index in the list, its name).
    std::function<void(std::size_t index, const std::string& name)> entryStarted;
    // The photograph in hand has made headway: after every tile, or every
    // few hundred decoded rows. Only the entry that the progress position
    // waits for reports, so `done` grows and the entries follow list order;
    // called on a worker thread, never two calls at once.
    std::function<void(const PhotoProgress&)> photoProgress;
    // Set from another thread to stop the run (it then throws SilentAbort).
    const std::atomic<bool>* cancel = nullptr;
};

// The integer rule of the cut sizes: leading spaces; a sign and decimal
// digits within the 32-bit range, or "$", "x", "X", "0x", "0X" and up to
// eight hexadecimal digits taken as the 32-bit pattern; nothing after.
// Throws InvalidIntegerError naming the text as typed.
std::int32_t ParseCutSize(const std::string& text);

// Runs the conversion and returns the document text (CR LF after every
// line). Throws the first failure in list order, as an ortholay::Error.
std::string RunConversion(const RunSettings& settings, const RunObserver& observer = {});

}  // namespace ortholay
