// ortholay-cli: the command-line companion of the desktop program, for batch
// work and scripts. The same conversion run, settings from options.

#include <CLI/CLI.hpp>

#include <atomic>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

#include "app/conversion_run.h"
#include "app/folder_listing.h"
#include "cli/interrupt.h"
#include "cli/document_sinks.h"
#include "cli/merge.h"
#include "cli/shard_option.h"
#include "common/error.h"
#include "common/file_io.h"
#include "output/kmz_writer.h"

namespace {

constexpr const char* kDefaultTitle = "92年台北東區航照";

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // Before any thread starts; the progress line is ended on an interrupt.
    static std::atomic<bool> progressLineOpen{false};
    ortholay::EndCleanlyOnInterrupt(&progressLineOpen);

    if (argc > 1 && std::strcmp(argv[1], "merge") == 0) {
        return ortholay::cli::RunMergeCommand(argc - 1, argv + 1);
    }

    CLI::App cli{"Publishes georeferenced aerial photographs (name.jpg with world file name.jgw)\n"
                 "as a KML document of ground overlays, or a KMZ archive.\n"
                 "ortholay-cli merge -o OUT PART... puts the parts of a sharded run together.",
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
    bool strict = false;
    int jobs = 0;
    std::string format = "classic";
    std::string origin = "centre";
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
    cli.add_flag("-c,--convert", convert, "Convert TWD97 TM2 grid metres to WGS84 degrees");
    cli.add_flag("-x,--cut", cut, "Cut every photograph into JPEG tiles written beside it");
    cli.add_option("--cut-width", cutWidth, "Tile width in pixels, as typed")->capture_default_str();
    cli.add_option("--cut-height", cutHeight, "Tile height in pixels, as typed")->capture_default_str();
    cli.add_option("-j,--jobs", jobs,
                   "Worker threads (default: one per core; 1: sequential; at most " +
                       std::to_string(ortholay::MaxJobs()) + ")")
        ->check(CLI::Range(1, ortholay::MaxJobs()));
    cli.add_flag("--strict", strict,
                 "Fail on a damaged photograph instead of warning (corrupt JPEG data)");
    cli.add_option("--shard", shard,
                   "Publish only shard K of N (entries whose index leaves K divided by N) as a\n"
                   "part document for 'ortholay-cli merge'; auto/N takes K from\n"
                   "SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX")
        ->type_name("K/N");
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

    const auto usageError = [](const std::string& text) {
        std::cerr << "ortholay-cli: " << text << "\n"
                  << "Try 'ortholay-cli --help' for more information.\n";
        return 2;
    };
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
    if (cli.count("--format") == 0 && endsWith(output, ".kmz")) {
        format = "kmz";
    }
    if (format == "kmz" && output.empty()) {
        return usageError("--format kmz writes an archive and needs -o FILE");
    }
    if (format == "classic" && cli.count("--origin") > 0) {
        return usageError("--origin applies to the kml and kmz formats; the classic format "
                          "always takes C and F as the outer corner");
    }

    ortholay::RunSettings settings;
    settings.format = format == "kml"   ? ortholay::DocumentFormat::Kml
                      : format == "kmz" ? ortholay::DocumentFormat::Kmz
                                        : ortholay::DocumentFormat::Classic;
    settings.origin = origin == "corner" ? ortholay::WorldFileOrigin::Corner
                                         : ortholay::WorldFileOrigin::Centre;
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
    if (cli.count("--href-prefix") > 0) {
        settings.hrefPrefix = hrefPrefix;
    } else if (settings.format == ortholay::DocumentFormat::Kml && !output.empty()) {
        // The document and its images move together.
        settings.hrefPrefix = ortholay::HrefPrefixRelativeTo(folder, output);
    } else {
        settings.hrefPrefix = ortholay::HrefPrefixForFolder(folder);
    }
    settings.cutWidthText = cutWidth;
    settings.cutHeightText = cutHeight;
    settings.cutOption = cut;
    settings.convertOption = convert;
    settings.jobs = jobs;
    settings.strict = strict;

    const bool showProgress = !quiet && ::isatty(STDERR_FILENO) != 0;
    ortholay::RunObserver observer;
    // Warnings come as their entries are done, on a line of their own.
    observer.warning = [&](const ortholay::RunWarning& warning) {
        std::fprintf(stderr, "%swarning: %s: %s\n", showProgress ? "\r\033[K" : "",
                     ortholay::EscapeControls(warning.name).c_str(),
                     ortholay::EscapeControls(warning.text).c_str());
        std::fflush(stderr);
    };
    if (showProgress) {
        observer.entryStarted = [&](std::size_t index, const std::string& name) {
            std::fprintf(stderr, "\r\033[K%zu/%zu %s", index + 1, settings.entries.size(), name.c_str());
            std::fflush(stderr);
            progressLineOpen.store(true);
        };
    }

    const auto endProgress = [&] {
        if (showProgress) {
            progressLineOpen.store(false);
            std::fprintf(stderr, "\r\033[K");
        }
    };

    try {
        if (names.empty()) {
            names = ortholay::ListWorldFiles(folder);
        }
        for (const std::string& name : names) {
            settings.entries.push_back({name, true});
        }
        if (settings.format == ortholay::DocumentFormat::Kmz) {
            ortholay::KmzWriter archive(output);
            ortholay::RunConversion(settings, archive, observer);
            if (showProgress) {
                progressLineOpen.store(false);
                std::fprintf(stderr, "\r\033[K");
            }
            return 0;
        }
        // The document streams to its output as the entries are done: to a
        // staged file put in place at the end, or straight to stdout.
        if (output.empty()) {
            ortholay::cli::StdoutSink sink;
            const auto writer = ortholay::MakeTextWriter(settings, sink);
            ortholay::RunConversion(settings, *writer, observer);
            endProgress();
            try {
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
            sink.Commit();
        }
    } catch (const ortholay::Error& e) {
        if (showProgress) {
            progressLineOpen.store(false);
            std::fprintf(stderr, "\r\033[K");
        }
        // The message alone on its line, then the entry it belongs to.
        std::fprintf(stderr, "%s\n",
                     ortholay::EscapeControls(ortholay::MessageForDisplay(e.what())).c_str());
        if (e.entry()) {
            std::fprintf(stderr, "ortholay-cli: while publishing %s (entry %zu of %zu)\n",
                         ortholay::EscapeControls(e.entry()->name).c_str(), e.entry()->index + 1,
                         settings.entries.size());
        }
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", ortholay::MessageForDisplay(e.what()).c_str());
        return 1;
    }
    return 0;
}
