/*
 * Parses the footprints subcommand's options into FootprintSettings, computes every photograph's
 * footprint and turns the set into GeoJSON text in memory. That text goes either to standard
 * output through StdoutSink or to the -o file in one atomic write. Parse errors end with status 2,
 * and an Error thrown while listing, computing or writing ends with status 1. Photographs that
 * could not be placed stay in the document; afterwards each is reported on standard error and
 * makes the status 1.
 */
#include "cli/footprints.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/document_sinks.h"
#include "common/error.h"
#include "common/file_io.h"
#include "run/folder_listing.h"
#include "run/footprints.h"

namespace ortholay::cli {

int RunFootprintsCommand(int argc, char** argv) {
    CLI::App cli{"Writes the footprint of every photograph of FOLDER on its four true corners in\n"
                 "WGS84 as GeoJSON (RFC 7946), the same corners the kml format places it by.",
                 "ortholay-cli footprints"};
    std::string folder;
    std::vector<std::string> names;
    std::string output;
    std::string origin = "centre";
    std::string sourceCrs;
    int jobs = 0;
    cli.add_option("FOLDER", folder, "Folder holding the world files and photographs")->required();
    cli.add_option("NAME", names, "World-file names, in this order (default: every *.jgw of FOLDER)");
    cli.add_option("-o,--output", output, "Write the GeoJSON to FILE (default: standard output)");
    cli.add_option("--origin", origin,
                   "C and F of the world file name the centre (default) or the outer corner of "
                   "the upper-left pixel")
        ->check(CLI::IsMember({"centre", "corner"}));
    cli.add_option("--source-crs", sourceCrs,
                   "Grid of the world files: EPSG:NNNN, a PROJ string, WKT or a preset "
                   "(ortholay-cli --list-crs); default: NAME.prj beside each photograph, else "
                   "twd97-121");
    cli.add_option("-j,--jobs", jobs, "Worker threads (default: one per core)")
        ->check(CLI::Range(1, 4096));
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A parse error with exit code 0 is a request such as --help; cli.exit prints what is due
        // and returns that status.
        if (e.get_exit_code() == 0) {
            return cli.exit(e);
        }
        std::cerr << "ortholay-cli footprints: " << e.what() << "\n"
                  << "Try 'ortholay-cli footprints --help' for more information.\n";
        return 2;
    }

    FootprintSettings settings;
    settings.folder = folder;
    settings.sourceCrs = sourceCrs;
    // IsMember has already limited the text to "centre" or "corner", so anything but "corner" is
    // centre.
    settings.origin = origin == "corner" ? WorldFileOrigin::Corner : WorldFileOrigin::Centre;
    settings.jobs = jobs;
    try {
        // With no NAME given, every world file the folder lists is used, in the listing's order.
        settings.names = names.empty() ? ListWorldFiles(folder) : names;
        const FootprintSet set = ComputeFootprints(settings);
        const std::string json = FootprintsGeoJson(set);
        if (output.empty()) {
            // The whole document is already in memory; the sink still stages it, so standard
            // output gets it only when Finish copies it.
            StdoutSink sink;
            sink.Write(json);
            sink.Finish();
        } else {
            WriteFileAtomically(output, json.data(), json.size());
        }
        // Unplaced photographs are reported only after the document has been written. One of them
        // is enough for status 1.
        int status = 0;
        for (const PhotoFootprint& photo : set.photos) {
            if (!photo.placed) {
                std::fprintf(stderr, "ortholay-cli: %s: %s\n", EscapeControls(photo.name).c_str(),
                             EscapeControls(MessageForDisplay(photo.error)).c_str());
                status = 1;
            }
        }
        return status;
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", EscapeControls(MessageForDisplay(e.what())).c_str());
        return 1;
    }
}

}  // namespace ortholay::cli
