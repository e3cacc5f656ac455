// ortholay-cli: the command-line companion of the desktop program, for batch
// work and scripts. The same conversion run, settings from options.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <sys/ioctl.h>
#include <unistd.h>

#include "app/conversion_run.h"
#include "app/folder_listing.h"
#include "common/error.h"
#include "common/file_io.h"

namespace {

constexpr const char* kDefaultTitle = "92年台北東區航照";

// Ctrl+C asks the run to stop at its next band or tile; a second one ends
// the program at once.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    interrupted.store(true);
    std::signal(SIGINT, SIG_DFL);
}

// The progress line on standard error, for a terminal: a bar, the
// percentage, the photograph in hand and the time left, redrawn at most ten
// times a second on one line that is cleared when the run ends, however it
// ends.
class ProgressLine {
public:
    explicit ProgressLine(std::size_t entries)
        : entries_(entries), start_(std::chrono::steady_clock::now()) {}

    void position(int percent) { show(percent / 100.0, percent == 100); }

    void photo(const ortholay::PhotoProgress& p) {
        label_ = std::to_string(p.ordinal) + "/" + std::to_string(p.ticked) + " " + p.photoName +
                 (p.tiles ? " tile " : " rows ") + std::to_string(p.done) + "/" +
                 std::to_string(p.total);
        if (p.total > 0 && entries_ > 0) {
            const double within = static_cast<double>(p.done) / static_cast<double>(p.total);
            show((static_cast<double>(p.index) + within) / static_cast<double>(entries_), false);
        }
    }

    void clear() {
        if (shown_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            shown_ = false;
        }
    }

private:
    void show(double fraction, bool force) {
        using namespace std::chrono;
        const auto now = steady_clock::now();
        if (!force && shown_ && now - lastDrawn_ < milliseconds(100)) {
            return;
        }
        lastDrawn_ = now;
        fraction = std::clamp(fraction, 0.0, 1.0);
        constexpr int kBarWidth = 24;
        const int filled = static_cast<int>(fraction * kBarWidth);
        std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                           std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "] ";
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
        line += percent;
        const double elapsed = duration<double>(now - start_).count();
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
        winsize size{};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
            line.size() >= size.ws_col) {
            line.resize(size.ws_col - 1);
            while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) {
                line.pop_back();
            }
            if (!line.empty() && static_cast<unsigned char>(line.back()) >= 0xC0) {
                line.pop_back();
            }
        }
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);
        shown_ = true;
    }

    const std::size_t entries_;
    const std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDrawn_;
    std::string label_;
    bool shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");

    CLI::App cli{"Publishes georeferenced aerial photographs (name.jpg with world file name.jgw)\n"
                 "as a KML 2.0 document of ground overlays.",
                 "ortholay-cli"};
    std::string folder;
    std::vector<std::string> names;
    std::string title = kDefaultTitle;
    std::string hrefPrefix;
    std::string output;
    std::string cutWidth = "800";
    std::string cutHeight = "800";
    bool convert = false;
    bool cut = false;
    bool quiet = false;
    int jobs = 0;

    cli.add_option("FOLDER", folder, "Folder holding the world files and photographs")->required();
    cli.add_option("NAME", names,
                   "World-file names to publish, in this order (default: every *.jgw of FOLDER)");
    cli.add_option("-t,--title", title, "Document title")->capture_default_str();
    cli.add_option("-p,--href-prefix", hrefPrefix,
                   "What photograph hrefs start with (default: FOLDER followed by \"/\")");
    cli.add_option("-o,--output", output, "Write the document to FILE (default: standard output)");
    cli.add_flag("-c,--convert", convert, "Convert TWD97 TM2 grid metres to WGS84 degrees");
    cli.add_flag("-x,--cut", cut, "Cut every photograph into JPEG tiles written beside it");
    cli.add_option("--cut-width", cutWidth, "Tile width in pixels, as typed")->capture_default_str();
    cli.add_option("--cut-height", cutHeight, "Tile height in pixels, as typed")->capture_default_str();
    cli.add_option("-j,--jobs", jobs, "Worker threads (default: one per core; 1: sequential)")
        ->check(CLI::PositiveNumber);
    cli.add_flag("-q,--quiet", quiet, "Show no progress");
    cli.set_version_flag("--version", std::string("ortholay-cli ") + ORTHOLAY_VERSION);

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            return cli.exit(e);
        }
        std::cerr << "ortholay-cli: " << e.what() << "\n"
                  << "Try 'ortholay-cli --help' for more information.\n";
        return 2;
    }

    ortholay::RunSettings settings;
    settings.title = title;
    settings.folder = folder;
    settings.hrefPrefix = cli.count("--href-prefix") > 0 ? hrefPrefix
                                                         : ortholay::HrefPrefixForFolder(folder);
    settings.cutWidthText = cutWidth;
    settings.cutHeightText = cutHeight;
    settings.cutOption = cut;
    settings.convertOption = convert;
    settings.jobs = jobs;
    if (names.empty()) {
        names = ortholay::ListWorldFiles(folder);
    }
    for (const std::string& name : names) {
        settings.entries.push_back({name, true});
    }

    const bool showProgress = !quiet && ::isatty(STDERR_FILENO) != 0;
    ProgressLine progressLine(settings.entries.size());
    ortholay::RunObserver observer;
    observer.cancel = &interrupted;
    if (showProgress) {
        observer.progress = [&](int position) { progressLine.position(position); };
        observer.photoProgress = [&](const ortholay::PhotoProgress& p) { progressLine.photo(p); };
    }
    std::signal(SIGINT, OnInterrupt);

    try {
        const std::string document = ortholay::RunConversion(settings, observer);
        progressLine.clear();
        if (output.empty()) {
            std::fwrite(document.data(), 1, document.size(), stdout);
            if (std::fflush(stdout) != 0) {
                std::fprintf(stderr, "%s\n", ortholay::MessageForDisplay("Stream write error").c_str());
                return 1;
            }
        } else {
            ortholay::WriteFileAtomically(output, document.data(), document.size());
        }
    } catch (const ortholay::SilentAbort&) {
        progressLine.clear();
        std::fprintf(stderr, "ortholay-cli: interrupted\n");
        return 130;
    } catch (const ortholay::Error& e) {
        progressLine.clear();
        std::fprintf(stderr, "%s\n", ortholay::MessageForDisplay(e.what()).c_str());
        return 1;
    } catch (const std::exception& e) {
        progressLine.clear();
        std::fprintf(stderr, "%s\n", ortholay::MessageForDisplay(e.what()).c_str());
        return 1;
    }
    return 0;
}
