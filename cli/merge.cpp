#include "cli/merge.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "app/part_document.h"
#include "common/error.h"
#include "common/file_io.h"

namespace ortholay::cli {

namespace {

// A zip archive's local header: a kmz part.
bool IsZipArchive(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K' && bytes[2] == 3 &&
           bytes[3] == 4;
}

}  // namespace

int RunMergeCommand(int argc, char** argv) {
    CLI::App cli{"Puts the part documents of a sharded run (ortholay-cli --shard K/N) together\n"
                 "into the document that one unsharded run writes. The parts may come in any\n"
                 "order; every shard must be there exactly once.",
                 "ortholay-cli merge"};
    std::string output;
    std::vector<std::string> partPaths;
    cli.add_option("-o,--output", output, "Write the merged document to FILE")->required();
    cli.add_option("PART", partPaths, "The part documents, one per shard")->required();
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            return cli.exit(e);
        }
        std::cerr << "ortholay-cli merge: " << e.what() << "\n"
                  << "Try 'ortholay-cli merge --help' for more information.\n";
        return 2;
    }

    try {
        std::vector<std::vector<std::uint8_t>> contents;
        contents.reserve(partPaths.size());
        std::vector<PartText> parts;
        for (const std::string& path : partPaths) {
            contents.push_back(ReadWholeFile(path));
            const std::vector<std::uint8_t>& bytes = contents.back();
            if (IsZipArchive(bytes)) {
                // TODO(kmz): merge the archives. Each part's doc.kml is merged
                // as text (MergePartTexts); OUT gets the merged doc.kml first,
                // then every other entry of the parts copied raw (compressed
                // bytes and headers as they are, libzip's zip_file_add with a
                // ZIP_SOURCE of the raw data), in the order of the entries
                // they belong to, so that the archive is the unsharded one's.
                throw PartDocumentError(path);
            }
            parts.push_back(
                {path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
        }
        const std::string document = MergePartTexts(parts);
        WriteFileAtomically(output, document.data(), document.size());
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", MessageForDisplay(e.what()).c_str());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s\n", MessageForDisplay(OutOfMemoryError().what()).c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", MessageForDisplay(e.what()).c_str());
        return 1;
    }
    return 0;
}

}  // namespace ortholay::cli
