#include "cli/merge.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include <memory>

#include "run/part_archive.h"
#include "run/part_document.h"
#include "cli/document_sinks.h"
#include "common/error.h"
#include "common/file_io.h"
#include "common/platform.h"

namespace ortholay::cli {

namespace {

// A part's text, mapped rather than read: the pages are the file's own and
// the system drops them when memory is short, so a merge of large parts
// holds neither them nor the document in its own memory.
class MappedPart {
public:
    explicit MappedPart(const std::string& path) : file_(path) {}

    std::string_view text() const { return {file_.data(), file_.size()}; }

private:
    platform::MappedFile file_;
};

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
        // Every part of a kmz run is an archive; one archive among text
        // parts (or the reverse) is a part of another run.
        std::vector<bool> archives;
        for (const std::string& path : partPaths) {
            archives.push_back(LooksLikeZipArchive(path));
        }
        for (std::size_t i = 1; i < partPaths.size(); ++i) {
            if (archives[i] != archives[0]) {
                throw ForeignPartError(partPaths[i]);
            }
        }
        if (archives[0]) {
            MergeKmzParts(partPaths, output);
            return 0;
        }
        std::vector<std::unique_ptr<MappedPart>> mapped;
        std::vector<PartText> parts;
        for (const std::string& path : partPaths) {
            mapped.push_back(std::make_unique<MappedPart>(path));
            parts.push_back({path, mapped.back()->text()});
        }
        const MergePlan plan = PlanMerge(parts);
        // The parts of a super-overlay run name the trees their shards put
        // beside OUT, in OUT_files: each must be there whole before OUT is.
        RunSettings trees;
        trees.pyramid = true;
        trees.format = DocumentFormat::Kml;
        PlacePyramidTrees(trees, output);
        CheckPartTrees(plan, parts, trees.pyramidFolder);
        ReplacementSink sink(output);
        WriteMerge(plan, sink);
        sink.Commit();
    } catch (const PartDocumentError& e) {
        // The part, then what of it failed.
        std::fprintf(stderr, "%s\n", EscapeControls(MessageForDisplay(e.what())).c_str());
        if (!e.detail().empty()) {
            std::fprintf(stderr, "ortholay-cli merge: %s\n", EscapeControls(e.detail()).c_str());
        }
        return 1;
    } catch (const StreamWriteError& e) {
        // Every part is read before anything is written, and a part's fault
        // is a PartDocumentError: a failed write is the output's.
        std::fprintf(stderr, "%s\northolay-cli merge: while writing %s\n",
                     MessageForDisplay(e.what()).c_str(), EscapeControls(output).c_str());
        return 1;
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", EscapeControls(MessageForDisplay(e.what())).c_str());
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
