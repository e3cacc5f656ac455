// The parts of a sharded run as merge reads them, with any bytes: the input
// is one to four parts, separated by the two bytes FF FE (never in UTF-8).
//
// Checks, besides the sanitizers: the only failures are the merge's own
// (ortholay::Error); a merged document holds none of the parts' marks and
// ends as a document of the classic or the kml format ends; merging the
// same parts in the reverse order gives the same document.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "output/classic_writer.h"
#include "output/kml_writer.h"
#include "run/part_document.h"

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_merge_text: %s\n", what);
    std::abort();
}

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<ortholay::PartText> parts;
    std::size_t start = 0;
    while (parts.size() < 4) {
        const std::size_t cut = input.find("\xFF\xFE", start);
        parts.push_back({"part-" + std::to_string(parts.size()),
                         input.substr(start, cut == std::string_view::npos ? std::string_view::npos
                                                                           : cut - start)});
        if (cut == std::string_view::npos) {
            break;
        }
        start = cut + 2;
    }
    std::string merged;
    try {
        merged = ortholay::MergePartTexts(parts);
    } catch (const ortholay::Error&) {
        return 0;
    }
    if (merged.find("<!-- ortholay-") != std::string::npos) {
        Fail("a mark is left in the merged document");
    }
    if (!EndsWith(merged, ortholay::kKmlDocumentEnd) &&
        !EndsWith(merged, ortholay::kClassicDocumentEnd)) {
        Fail("the merged document does not end as a document");
    }
    std::vector<ortholay::PartText> reversed(parts.rbegin(), parts.rend());
    try {
        if (ortholay::MergePartTexts(reversed) != merged) {
            Fail("the order of the parts changed the document");
        }
    } catch (const ortholay::Error&) {
        // A tie between two runs is settled by the first part given.
        return 0;
    }
    return 0;
}
