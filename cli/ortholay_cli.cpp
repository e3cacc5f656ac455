// ortholay-cli: the command-line companion of the desktop program, for batch
// work and scripts. The same conversion run, settings from options.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "run/conversion_run.h"
#include "run/folder_listing.h"
#include "run/run_outputs.h"
#include "cli/document_sinks.h"
#include "cli/footprints.h"
#include "cli/interrupt.h"
#include "cli/merge.h"
#include "cli/shard_option.h"
#include "common/error.h"
#include "common/file_io.h"
#include "common/platform.h"
#include "georef/crs.h"
#include "output/kmz_writer.h"

namespace {

// The document title used when -t is not given; capture_default_str shows it in --help.
constexpr const char* kDefaultTitle = "92年台北東區航照";

// Set while the progress line is drawn, so that an interrupt ends it.
std::atomic<bool> gProgressLineOpen{false};

// The progress line on standard error, for a terminal: a bar, the
// percentage, the photograph in hand and the time left, redrawn at most ten
// times a second on one line that is cleared when the run ends, however it
// ends.
class ProgressLine {
public:
    // entries_ divides a photograph's index into an overall fraction; with zero entries, photo
    // only updates the label. start_ anchors the time-left estimate.
    explicit ProgressLine(std::size_t entries)
        : entries_(entries), start_(std::chrono::steady_clock::now()) {}

    // A percent of the whole run. 100 forces a draw, so the finished bar shows even inside the 100
    // ms throttle.
    void position(int percent) { show(percent / 100.0, percent == 100); }

    // Builds a label such as "3/10 a01 tile 5/20" (ordinal/ticked, name, tiles or rows,
    // done/total). When both totals are known, it also moves the bar to index plus the fraction
    // done: index 2 of 10 entries with 5 of 20 tiles gives (2 + 0.25) / 10, that is 22.5%.
    void photo(const ortholay::PhotoProgress& p) {
        label_ = std::to_string(p.ordinal) + "/" + std::to_string(p.ticked) + " " + p.photoName +
                 (p.tiles ? " tile " : " rows ") + std::to_string(p.done) + "/" +
                 std::to_string(p.total);
        if (p.total > 0 && entries_ > 0) {
            const double within = static_cast<double>(p.done) / static_cast<double>(p.total);
            show((static_cast<double>(p.index) + within) / static_cast<double>(entries_), false);
        }
    }

    // Erases only when something was drawn, so repeated calls, and runs that never showed
    // progress, print nothing. Resetting the flag tells the interrupt handler there is no open
    // line left to end.
    void clear() {
        if (shown_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            shown_ = false;
            gProgressLineOpen.store(false);
        }
    }

private:
    // Rebuilds the whole line on each call. A redraw within 100 ms of the last is skipped unless
    // it is forced or nothing has been shown yet.
    void show(double fraction, bool force) {
        using namespace std::chrono;
        const auto now = steady_clock::now();
        if (!force && shown_ && now - lastDrawn_ < milliseconds(100)) {
            return;
        }
        lastDrawn_ = now;
        // Clamped so that the bar can never overfill: with 24 cells, 0.5 fills 12 and prints "
        // 50%".
        fraction = std::clamp(fraction, 0.0, 1.0);
        constexpr int kBarWidth = 24;
        const int filled = static_cast<int>(fraction * kBarWidth);
        std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                           std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "] ";
        char percent[8];
        // %3d%% right-aligns the figure in three columns, as in "  7%" or "100%"; 8 bytes hold the
        // widest with its terminator.
        std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
        line += percent;
        const double elapsed = duration<double>(now - start_).count();
        // The estimate waits until more than 1% is done and more than a second has passed, and it
        // stops at 100%. It assumes the rest goes at the average rate so far: 25% done in 30 s
        // leaves 30 × 0.75 / 0.25, which is 90 s, shown as "1:30 left".
        if (fraction > 0.01 && elapsed > 1.0 && fraction < 1.0) {
            const long left = static_cast<long>(elapsed * (1.0 - fraction) / fraction + 0.5);
            char text[32];
            std::snprintf(text, sizeof text, "  %ld:%02ld left", left / 60, left % 60);
            line += text;
        }
        if (!label_.empty()) {
            line += "  " + label_;
        }
        // One line, never wrapped: cut to the terminal's width.
        const int columns =
            ortholay::platform::TerminalColumns(ortholay::platform::kStandardError);
        // A line that would reach the last column is cut to columns - 1 bytes, so the terminal
        // never wraps it. A width of 1 or less leaves the line whole.
        if (columns > 1 && line.size() >= static_cast<std::size_t>(columns)) {
            line.resize(static_cast<std::size_t>(columns) - 1);
            // The cut may fall inside a UTF-8 character. Trailing continuation bytes (10xxxxxx)
            // are dropped first, then a lead byte (11xxxxxx) left at the end, so the line never
            // ends in a partial character.
            while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) {
                line.pop_back();
            }
            if (!line.empty() && static_cast<unsigned char>(line.back()) >= 0xC0) {
                line.pop_back();
            }
        }
        // The carriage return goes back to column 0 and ESC[K erases the rest, so a shorter line
        // leaves no remnant of a longer one.
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);
        shown_ = true;
        // Set only after a draw, so the interrupt handler prints its newline only when a line is
        // actually on screen.
        gProgressLineOpen.store(true);
    }

    const std::size_t entries_;
    const std::chrono::steady_clock::time_point start_;
    // This value is read only once shown_ is true, so its unset starting value never throttles a
    // draw.
    std::chrono::steady_clock::time_point lastDrawn_;
    std::string label_;
    bool shown_ = false;
};

// A failure as the user reads it: the message alone on its line, then the
// entry it belongs to and, where the message does not tell, the file at
// fault and why.
void PrintFailure(const ortholay::Error& e, std::size_t entries) {
    std::fprintf(stderr, "%s\n",
                 ortholay::EscapeControls(ortholay::MessageForDisplay(e.what())).c_str());
    // The entry index is zero-based but printed one-based: index 4 of 12 entries reads "entry 5 of
    // 12".
    if (e.entry()) {
        std::fprintf(stderr, "ortholay-cli: while publishing %s (entry %zu of %zu)\n",
                     ortholay::EscapeControls(e.entry()->name).c_str(), e.entry()->index + 1,
                     entries);
    }
    // A cause, when present, gets a line of its own, worded by DescribeCause.
    if (e.cause()) {
        std::fprintf(stderr, "ortholay-cli: %s\n", ortholay::DescribeCause(*e.cause()).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the locale from the environment for the C library's locale-dependent functions.
    std::setlocale(LC_ALL, "");
    // Documents written to standard output are the same bytes as in a file.
    ortholay::platform::UseBinaryStandardStreams();
    // Before any thread starts; the progress line is ended on an interrupt.
    ortholay::EndCleanlyOnInterrupt(&gProgressLineOpen);

    // Subcommands are recognised only as the very first argument. They get argv shifted by one, so
    // their own parser sees "merge" or "footprints" as argv[0].
    if (argc > 1 && std::strcmp(argv[1], "merge") == 0) {
        return ortholay::cli::RunMergeCommand(argc - 1, argv + 1);
    }
    if (argc > 1 && std::strcmp(argv[1], "footprints") == 0) {
        return ortholay::cli::RunFootprintsCommand(argc - 1, argv + 1);
    }

    CLI::App cli{"Publishes georeferenced aerial photographs (name.jpg with world file name.jgw)\n"
                 "as a KML document of ground overlays, or a KMZ archive.\n"
                 "ortholay-cli merge -o OUT PART... puts the parts of a sharded run together.\n"
                 "ortholay-cli footprints FOLDER [-o F.geojson] writes where the photographs lie.",
                 "ortholay-cli"};
    std::string folder;
    std::vector<std::string> names;
    std::string title = kDefaultTitle;
    std::string hrefPrefix;
    std::string output;
    // Cut sizes stay text and go to the run unparsed as cutWidthText and cutHeightText.
    std::string cutWidth = "800";
    std::string cutHeight = "800";
    bool convert = false;
    bool cut = false;
    bool quiet = false;
    bool strict = false;
    bool pyramid = false;
    bool northUp = false;
    bool keepGoing = false;
    int tileSize = 256;
    // 0 stands for no -j given. The option's check admits only 1 to MaxJobs().
    int jobs = 0;
    std::string format = "classic";
    std::string origin = "centre";
    std::string sourceCrs;
    std::string shard;

    cli.add_option("FOLDER", folder, "Folder holding the world files and photographs")->required();
    cli.add_option("NAME", names,
                   "World-file names to publish, in this order (default: every *.jgw of FOLDER)");
    cli.add_option("-t,--title", title, "Document title")->capture_default_str();
    cli.add_option("-p,--href-prefix", hrefPrefix,
                   "What photograph hrefs start with (default: FOLDER followed by \"/\")");
    cli.add_option("-o,--output", output, "Write the document to FILE (default: standard output)");
    cli.add_option("-f,--format", format,
                   "classic: KML 2.0 boxes (default); kml: KML 2.2, four true corners; "
                   "kmz: kml with its images in one archive (needs -o; the default for -o NAME.kmz)")
        ->check(CLI::IsMember({"classic", "kml", "kmz"}));
    cli.add_option("--origin", origin,
                   "kml, kmz: C and F of the world file name the centre (default) or the outer "
                   "corner of the upper-left pixel")
        ->check(CLI::IsMember({"centre", "corner"}));
    cli.add_flag("-c,--convert", convert,
                 "classic: convert grid coordinates (TWD97 TM2 metres unless --source-crs or a "
                 ".prj says otherwise) to WGS84 degrees");
    cli.add_option("--source-crs", sourceCrs,
                   "Grid of the world files: EPSG:NNNN, a PROJ string, WKT or a preset "
                   "(--list-crs); default: NAME.prj beside each photograph, else twd97-121");
    // The callback prints the presets. Throwing CLI::Success then makes parse end with exit code
    // 0, which the handler below returns as a normal exit.
    cli.add_flag_callback(
        "--list-crs",
        [] {
            for (const ortholay::CrsPreset& preset : ortholay::CrsPresets()) {
                std::printf("%-10s %-10s %s\n", preset.name, preset.definition, preset.description);
            }
            throw CLI::Success();
        },
        "Print the preset grids of --source-crs and exit");
    cli.add_flag("-x,--cut", cut, "Cut every photograph into JPEG tiles written beside it");
    cli.add_option("--cut-width", cutWidth, "Tile width in pixels, as typed")->capture_default_str();
    cli.add_option("--cut-height", cutHeight, "Tile height in pixels, as typed")->capture_default_str();
    cli.add_flag("--pyramid", pyramid,
                 "kml, kmz: every photograph as a super-overlay, a pyramid of tiles with a small "
                 "document each (kml: in OUTPUT_files/ beside -o OUTPUT.kml; with --shard, "
                 "-o NAME.part-K.kml puts them in NAME_files/)");
    cli.add_flag("--north-up", northUp,
                 "kml, kmz: every image resampled north-up into WGS84 latitude and longitude, "
                 "placed by LatLonBox (exact in readers that ignore gx:LatLonQuad); tiles with "
                 "a transparent collar are PNG");
    cli.add_option("--tile-size", tileSize, "--pyramid: tile size in pixels")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    cli.add_option("-j,--jobs", jobs,
                   "Worker threads (default: one per core; 1: sequential; at most " +
                       std::to_string(ortholay::MaxJobs()) + ")")
        ->check(CLI::Range(1, ortholay::MaxJobs()));
    cli.add_flag("--strict", strict,
                 "Fail on a damaged photograph (corrupt JPEG data) or one outside its grid's area of use instead of warning");
    cli.add_option("--shard", shard,
                   "Publish only shard K of N (entries whose index leaves K divided by N) as a\n"
                   "part document for 'ortholay-cli merge'; auto/N takes K from\n"
                   "SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX")
        ->type_name("K/N");
    cli.add_flag("-k,--keep-going", keepGoing,
                 "Go on past a photograph or world file that fails, leaving it out; the failures\n"
                 "are listed at the end and the exit status is 1 (default: stop at the first)");
    cli.add_flag("-q,--quiet", quiet, "Show no progress");
    cli.set_version_flag("--version", std::string("ortholay-cli ") + ORTHOLAY_VERSION);

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Exit code 0 covers --help, --version and --list-crs; cli.exit prints any text still due
        // and returns 0.
        if (e.get_exit_code() == 0) {
            return cli.exit(e);
        }
        std::cerr << "ortholay-cli: " << e.what() << "\n"
                  << "Try 'ortholay-cli --help' for more information.\n";
        return 2;
    }

    // Rules that join several options are checked here, each as a usage error with status 2,
    // before any output is opened.
    const auto usageError = [](const std::string& text) {
        std::cerr << "ortholay-cli: " << text << "\n"
                  << "Try 'ortholay-cli --help' for more information.\n";
        return 2;
    };
    // A case-insensitive suffix test. Only text's characters are lowered, so end must already be
    // lower case: "OUT.KMZ" matches ".kmz".
    const auto endsWith = [](const std::string& text, const std::string& end) {
        if (text.size() < end.size()) {
            return false;
        }
        for (std::size_t i = 0; i < end.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(text[text.size() - end.size() + i])) != end[i]) {
                return false;
            }
        }
        return true;
    };
    // An -o name ending in .kmz chooses kmz only when -f was not given; an explicit -f is kept as
    // typed.
    if (cli.count("--format") == 0 && endsWith(output, ".kmz")) {
        format = "kmz";
    }
    if (format == "kmz" && output.empty()) {
        return usageError("--format kmz writes an archive and needs -o FILE");
    }
    // cli.count tests presence, not value, so even "--origin centre" is refused with the classic
    // format.
    if (format == "classic" && cli.count("--origin") > 0) {
        return usageError("--origin applies to the kml and kmz formats; the classic format "
                          "always takes C and F as the outer corner");
    }

    if (cli.count("--source-crs") > 0 && format == "classic" && !convert) {
        return usageError("--source-crs applies when coordinates are converted: the kml and kmz "
                          "formats, or the classic format with --convert");
    }
    if (pyramid && format == "classic") {
        return usageError("--pyramid needs the kml or kmz format (--format kml or kmz)");
    }
    if (pyramid && output.empty()) {
        return usageError("--pyramid writes a folder of documents beside the document and needs "
                          "-o FILE");
    }
    if (pyramid && cut) {
        return usageError("--pyramid and --cut exclude each other: the pyramid's leaves are "
                          "the photograph's tiles");
    }
    if (northUp && format == "classic") {
        return usageError("--north-up needs the kml or kmz format (--format kml or kmz)");
    }
    // --tile-size always holds a default of 256, so only an explicitly typed one is refused
    // without --pyramid.
    if (!pyramid && cli.count("--tile-size") > 0) {
        return usageError("--tile-size applies to --pyramid");
    }
    // A kml shard puts its trees where the merged document links them, so
    // it must know that document's name: its part is named after it. A kmz
    // shard keeps its trees in its part, and the merge copies them.
    if (pyramid && cli.count("--shard") > 0 && format == "kml") {
        // leaf is the text after the last "/", or the whole path when there is none, since npos +
        // 1 wraps to 0. The stem before its last dot must be non-empty and accepted by
        // MergedDocumentStem; "out/NAME.part-K.kml" gives the stem "NAME.part-K".
        const std::string leaf = output.substr(output.find_last_of('/') + 1);
        const std::size_t dot = leaf.find_last_of('.');
        if (dot == std::string::npos || dot == 0 ||
            !ortholay::MergedDocumentStem(leaf.substr(0, dot))) {
            return usageError("--pyramid with --shard needs -o NAME.part-K.kml: the trees go to "
                              "NAME_files, where the merged document NAME.kml links them");
        }
    }

    ortholay::RunSettings settings;
    // IsMember has limited format to three values, so anything other than kml or kmz is classic
    // here.
    settings.format = format == "kml"   ? ortholay::DocumentFormat::Kml
                      : format == "kmz" ? ortholay::DocumentFormat::Kmz
                                        : ortholay::DocumentFormat::Classic;
    settings.origin = origin == "corner" ? ortholay::WorldFileOrigin::Corner
                                         : ortholay::WorldFileOrigin::Centre;
    // auto/N takes K from the environment through the getenv lambda. A malformed value is a usage
    // error with status 2.
    if (cli.count("--shard") > 0) {
        try {
            settings.shard = ortholay::cli::ParseShardOption(
                shard, [](const char* name) -> const char* { return std::getenv(name); });
        } catch (const ortholay::cli::ShardOptionError& e) {
            std::cerr << "ortholay-cli: " << e.what() << "\n"
                      << "Try 'ortholay-cli --help' for more information.\n";
            return 2;
        }
    }
    settings.title = title;
    settings.folder = folder;
    // An explicit -p always wins. Otherwise the prefix comes from the folder: relative to the
    // output file for kml with -o, HrefPrefixForFolder for classic and kmz, and the URL form for
    // kml written to standard output.
    if (cli.count("--href-prefix") > 0) {
        settings.hrefPrefix = hrefPrefix;
    } else if (settings.format == ortholay::DocumentFormat::Kml && !output.empty()) {
        // The document and its images move together.
        settings.hrefPrefix = ortholay::HrefPrefixRelativeTo(folder, output);
    } else if (settings.format == ortholay::DocumentFormat::Kml) {
        settings.hrefPrefix = ortholay::UrlPrefixForFolder(folder);
    } else {
        settings.hrefPrefix = ortholay::HrefPrefixForFolder(folder);
    }
    settings.cutWidthText = cutWidth;
    settings.cutHeightText = cutHeight;
    settings.cutOption = cut;
    settings.convertOption = convert;
    settings.jobs = jobs;
    settings.strict = strict;
    settings.sourceCrs = sourceCrs;
    settings.pyramid = pyramid;
    settings.pyramidTileSize = tileSize;
    settings.northUp = northUp;
    // Called with format, pyramid and output already settled, since the tree location beside the
    // document is derived from them; output is empty for standard output.
    ortholay::PlacePyramidTrees(settings, output);

    // Progress is drawn only to a terminal and only without -q. Warnings and failures are printed
    // either way.
    const bool showProgress =
        !quiet && ortholay::platform::IsTerminal(ortholay::platform::kStandardError);
    ProgressLine progressLine(settings.entries.size());
    ortholay::RunObserver observer;
    // Warnings come as their entries are done, on a line of their own.
    observer.warning = [&](const ortholay::RunWarning& warning) {
        // Clearing first keeps a warning from being written over the progress line; the next draw
        // starts the line afresh.
        progressLine.clear();
        std::fprintf(stderr, "warning: %s: %s\n", ortholay::EscapeControls(warning.name).c_str(),
                     ortholay::EscapeControls(warning.text).c_str());
        std::fflush(stderr);
    };
    // Overall position and per-photograph steps both redraw the same single line.
    if (showProgress) {
        observer.progress = [&](int position) { progressLine.position(position); };
        observer.photoProgress = [&](const ortholay::PhotoProgress& p) { progressLine.photo(p); };
    }

    // With --keep-going each failure is told as it happens and the entry
    // left out; the run goes on.
    std::vector<std::string> failedNames;
    if (keepGoing) {
        // Only an Error is printed and recorded by name, and only it returns true. Any other
        // exception returns false without being printed.
        observer.entryFailed = [&](const std::exception_ptr& failure) {
            progressLine.clear();
            try {
                std::rethrow_exception(failure);
            } catch (const ortholay::Error& e) {
                PrintFailure(e, settings.entries.size());
                // An Error without an entry is recorded as an empty name, so the count stays right
                // even though the list shows a blank.
                failedNames.push_back(e.entry() ? e.entry()->name : std::string());
            } catch (...) {
                return false;
            }
            std::fflush(stderr);
            return true;
        };
    }
    // After a run that went on past failures: which entries it left out.
    const auto failuresStatus = [&] {
        // 0 when nothing was left out. Otherwise it prints, for example, "2 of 10 entries failed
        // and were left out: a03 b07" and returns 1.
        if (failedNames.empty()) {
            return 0;
        }
        std::fprintf(stderr, "ortholay-cli: %zu of %zu entries failed and were left out:",
                     failedNames.size(), settings.entries.size());
        for (const std::string& name : failedNames) {
            std::fprintf(stderr, " %s", ortholay::EscapeControls(name).c_str());
        }
        std::fputs("\n", stderr);
        return 1;
    };

    const auto endProgress = [&] { progressLine.clear(); };

    try {
        // NAME arguments, or else the folder's listing, become the entries, each ticked.
        if (names.empty()) {
            names = ortholay::ListWorldFiles(folder);
        }
        for (const std::string& name : names) {
            settings.entries.push_back({name, true});
        }
        // Checked and locked before anything is written; held to the end.
        ortholay::RunOutputs outputs(settings, output);
        if (settings.format == ortholay::DocumentFormat::Kmz) {
            // kmz never goes through a text sink: the run writes straight into the archive, which
            // gets no Commit call here.
            ortholay::KmzWriter archive(output);
            ortholay::RunConversion(settings, archive, observer);
            progressLine.clear();
            // The progress line is cleared first so the failure summary starts on a line of its
            // own.
            return failuresStatus();
        }
        // The document streams to its output as the entries are done: to a
        // staged file put in place at the end, or straight to stdout.
        if (output.empty()) {
            // The document reaches standard output only when Finish runs, after the progress line
            // is gone, so a run that throws leaves standard output empty.
            ortholay::cli::StdoutSink sink;
            const auto writer = ortholay::MakeTextWriter(settings, sink);
            ortholay::RunConversion(settings, *writer, observer);
            endProgress();
            try {
                // A failed copy is reported alone, without the entry and cause lines that
                // PrintFailure adds.
                sink.Finish();
            } catch (const ortholay::StreamWriteError& e) {
                std::fprintf(stderr, "%s\n", ortholay::MessageForDisplay(e.what()).c_str());
                return 1;
            }
        } else {
            ortholay::cli::ReplacementSink sink(output);
            const auto writer = ortholay::MakeTextWriter(settings, sink);
            ortholay::RunConversion(settings, *writer, observer);
            endProgress();
            // Reached only when the run threw nothing. A throw before this line leaves the former
            // file as it was.
            sink.Commit();
            // Trees are pruned only after the new document is in place, and never on the
            // standard-output path.
            outputs.RemoveUnlinkedTrees();
        }
        return failuresStatus();
    } catch (const ortholay::Error& e) {
        // Clearing before printing keeps the message off the progress line.
        progressLine.clear();
        PrintFailure(e, settings.entries.size());
        return 1;
    } catch (const std::exception& e) {
        // These exceptions carry no entry or cause, so only their message is printed.
        progressLine.clear();
        std::fprintf(stderr, "%s\n", ortholay::MessageForDisplay(e.what()).c_str());
        return 1;
    }
    return 0;
}
