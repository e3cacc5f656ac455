// The conversion run: from the window's (or the command line's) settings to
// the KML document text and, with the cut option, the tile files. No GUI
// here; the window and ortholay-cli both call RunConversion.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "georef/ground_quad.h"
#include "output/document_writer.h"

namespace ortholay {

struct RunEntry {
    std::string name;  // a world-file name as listed, e.g. "a01.jgw"
    bool ticked = true;
};

// classic: the KML 2.0 document of two-corner boxes, as it always was.
// kml: KML 2.2, overlays placed by their four ground corners.
// kmz: the kml document and its images in one archive.
enum class DocumentFormat { Classic, Kml, Kmz };

// "classic", "kml" or "kmz", as --format takes it.
const char* DocumentFormatName(DocumentFormat format);

// One share of a run: the entries whose index in the list (ticked or not)
// leaves `index` when divided by `count`.
struct RunShard {
    std::size_t index = 0;
    std::size_t count = 1;
};

struct RunSettings {
    std::string title;
    std::vector<RunEntry> entries;
    std::string folder;      // where world files and photographs are read
    std::string hrefPrefix;  // what whole-photograph hrefs start with
    std::string cutWidthText = "800";
    std::string cutHeightText = "800";
    bool cutOption = false;
    bool convertOption = false;  // classic only: the kml family is always in degrees
    DocumentFormat format = DocumentFormat::Classic;
    // The kml family's reading of C and F; the classic format always takes
    // them as the outer corner.
    WorldFileOrigin origin = WorldFileOrigin::Centre;
    int jobs = 0;  // worker threads; 0: one per core, 1: everything on the caller's thread
    // Corrupt-data warnings of a photograph's decode fail the run instead.
    bool strict = false;
    // The grid of the world files: a preset name (CrsPresets), an EPSG code,
    // a PROJ string or WKT. Empty: each photograph's NAME.prj where there is
    // one, else TWD97 TM2 zone 121. Unused by the classic format without the
    // convert option, which writes grid units.
    std::string sourceCrs;
    // kml family: every photograph as a super-overlay, a pyramid of tiles of
    // pyramidTileSize pixels with a small document per tile, linked from the
    // document. For kml the trees go into pyramidFolder (PHOTO/Z/X/Y.kml and
    // .jpg), which the document's links reach as pyramidHrefPrefix + PHOTO;
    // kmz keeps them inside the archive.
    bool pyramid = false;
    int pyramidTileSize = 256;
    std::string pyramidFolder;
    std::string pyramidHrefPrefix;
    // Set: publish only this shard's entries, as a part document that
    // MergePartTexts (run/part_document.h) puts together with the others.
    std::optional<RunShard> shard;
};

// Something the user should know about an entry that was published anyway:
// a photograph whose data was damaged in places, rotation terms the classic
// document cannot carry.
struct RunWarning {
    std::size_t index = 0;  // the entry's index in the list
    std::string name;       // the entry's world-file name
    std::string text;
};

struct RunResult {
    std::string document;
    std::vector<RunWarning> warnings;  // in list order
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
    // A warning, as soon as its entry is done, in list order (on whichever
    // thread finished the entry, as with `progress`).
    std::function<void(const RunWarning& warning)> warning;
    // An entry has failed: its error (an ortholay::Error carrying the entry
    // and, where the message does not tell, the cause). True leaves the
    // entry out of the document and goes on with the next; false stops the
    // run with this failure. Unset, the run stops at its first failure.
    // Called in list order, one call at a time, on a worker thread; never for
    // a cancel or a fault of the settings (a cut size), which always stop.
    std::function<bool(const std::exception_ptr& failure)> entryFailed;
};

// For a kml super-overlay whose document is written to `documentPath`
// (out.kml): its trees go into the folder out_files beside it, and the
// document links them as "out_files/...". Leaves other runs as they are.
void PlacePyramidTrees(RunSettings& settings, const std::string& documentPath);

// The most worker threads a run accepts: four per core, and at least 256.
// Beyond that the threads' own stacks and buffers exhaust the machine before
// any work is done.
int MaxJobs();

// The integer rule of the cut sizes: leading spaces; a sign and decimal
// digits within the 32-bit range, or "$", "x", "X", "0x", "0X" and up to
// eight hexadecimal digits taken as the 32-bit pattern; nothing after.
// Throws InvalidIntegerError naming the text as typed.
std::int32_t ParseCutSize(const std::string& text);

// Runs the conversion, handing the document to `writer` call by call in
// document order, EndDocument last. Throws the first failure in list order,
// as an ortholay::Error; before any entry, FileOpenError(folder) when the
// folder cannot be listed. A failure that belongs to an entry carries it
// (Error::entry()). A job count above MaxJobs() throws ThreadCountError
// before anything is read. Returns the entries' warnings, in list order.
std::vector<RunWarning> RunConversion(const RunSettings& settings, DocumentWriter& writer,
                                      const RunObserver& observer = {});

// The writer of a text format (classic or kml) for these settings, writing
// to `sink`; hrefs start with settings.hrefPrefix. Throws std::logic_error
// for kmz, which is an archive (KmzWriter).
std::unique_ptr<DocumentWriter> MakeTextWriter(const RunSettings& settings, TextSink& sink);

// Runs the conversion with the text writer of settings.format and returns
// the whole document (classic: CR LF after every line).
std::string RunConversion(const RunSettings& settings, const RunObserver& observer = {});

// The same run, returning the warnings of the entries beside the document.
RunResult RunConversionWithWarnings(const RunSettings& settings, const RunObserver& observer = {});

}  // namespace ortholay
