#include "run/conversion_run.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include <tbb/parallel_pipeline.h>

#include "run/decode_budget.h"
#include "run/folder_listing.h"
#include "run/part_document.h"
#include "run/publish.h"
#include "run/run_outputs.h"
#include "common/error.h"
#include "common/file_io.h"
#include "common/jpeg_codec.h"
#include "common/platform.h"
#include "common/thread_arena.h"
#include "georef/crs.h"
#include "georef/photo.h"
#include "georef/photo_paths.h"
#include "georef/world_file.h"
#include "output/classic_writer.h"
#include "output/kml_writer.h"

namespace ortholay {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::int32_t ParseCutSize(const std::string& text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && text[i] == ' ') {
        ++i;
    }
    const auto reject = [&]() -> std::int32_t { throw InvalidIntegerError(text); };
    if (i == n) {
        return reject();
    }
    std::size_t hexStart = std::string::npos;
    if (text[i] == '$' || text[i] == 'x' || text[i] == 'X') {
        hexStart = i + 1;
    } else if (text[i] == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hexStart = i + 2;
    }
    if (hexStart != std::string::npos) {
        if (hexStart == n) {
            return reject();
        }
        std::uint64_t value = 0;
        for (std::size_t k = hexStart; k < n; ++k) {
            const int digit = HexValue(text[k]);
            if (digit < 0) {
                return reject();
            }
            value = value * 16 + static_cast<std::uint64_t>(digit);
            if (value > 0xFFFFFFFFull) {
                return reject();
            }
        }
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    if (i == n) {
        return reject();
    }
    std::int64_t value = 0;
    for (; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return reject();
        }
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) {
            return reject();
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > 2147483647LL) {
        return reject();
    }
    return static_cast<std::int32_t>(value);
}

namespace {

// Everything of one ticked entry up to its decode: paths, href, cut sizes,
// world file and photograph header, in the order that fixes which failure
// is reported first.
struct PreparedEntry {
    PublishRequest request;
    GeoreferencedPhoto photo;
    std::vector<std::string> warnings;  // the entry's warnings so far
};

// ---- warnings and failures of entries

// What the classic document cannot say about a photograph: its boxes are
// north-up rectangles, so rotation terms are dropped.
void AddClassicFormatWarnings(PreparedEntry& prepared) {
    if (prepared.photo.world.rotated()) {
        prepared.warnings.emplace_back("rotation terms ignored by the classic format");
    }
}

// Where the message leaves the file at fault unnamed or the world file's
// fault unexplained, the failure is given its cause: a JPEG error is the
// photograph's, whatever file the entry is listed by; a world file that
// cannot be read as numbers, or places nothing, is read again to find the
// line at fault.
void AddCause(Error& error, const std::string& folder, const std::string& name) {
    if (error.cause()) {
        return;
    }
    const bool photograph = dynamic_cast<const JpegError*>(&error) != nullptr;
    const bool worldFile = dynamic_cast<const InvalidWorldFileError*>(&error) != nullptr ||
                           dynamic_cast<const InvalidFloatError*>(&error) != nullptr ||
                           dynamic_cast<const ListIndexError*>(&error) != nullptr;
    if (!photograph && !worldFile) {
        return;
    }
    try {
        const PhotoPaths paths = DerivePhotoPaths(folder, name);
        if (photograph) {
            FailureCause cause;
            cause.kind = CauseKind::Photograph;
            cause.path = paths.photoPath;
            error.setCause(std::move(cause));
            return;
        }
        const std::vector<std::uint8_t> bytes = ReadWholeFile(paths.worldFilePath);
        error.setCause(
            DiagnoseWorldFile(paths.worldFilePath, std::string(bytes.begin(), bytes.end())));
    } catch (...) {
        // The cause is an aid; the failure is reported without it.
    }
}

// The failure `failure`, marked as belonging to the entry. Running out of
// memory becomes the Ortholay error here, where the entry is still known.
std::exception_ptr FailureOfEntry(std::exception_ptr failure, std::size_t index,
                                  const std::string& name, const std::string& folder) {
    try {
        std::rethrow_exception(failure);
    } catch (Error& e) {
        e.setEntry(index, name);
        AddCause(e, folder, name);
        return std::current_exception();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    } catch (...) {
        return std::current_exception();
    }
    OutOfMemoryError outOfMemory;
    outOfMemory.setEntry(index, name);
    return std::make_exception_ptr(outOfMemory);
}

// Whether the run goes on past an entry's failure: the observer says so,
// for a failure of the entry's own files. A cancel, and the settings' own
// faults (a cut size, which every entry would fail on), always stop it.
bool SkipsFailure(const RunObserver& observer, const std::exception_ptr& failure) {
    if (!observer.entryFailed ||
        (observer.cancel != nullptr && observer.cancel->load(std::memory_order_relaxed))) {
        return false;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const SilentAbort&) {
        return false;
    } catch (const InvalidIntegerError&) {
        return false;
    } catch (const CutSizeError&) {
        return false;
    } catch (const Error& e) {
        if (!e.entry()) {
            return false;
        }
    } catch (...) {
        return false;
    }
    return observer.entryFailed(failure);
}

// Hands an entry's warnings to the observer and the result, in list order.
class WarningSink {
public:
    WarningSink(const RunObserver& observer, std::vector<RunWarning>& all)
        : observer_(observer), all_(all) {}
    void entryDone(std::size_t index, const std::string& name, std::vector<std::string>& texts) {
        for (std::string& text : texts) {
            RunWarning warning{index, name, CutText(text)};
            if (observer_.warning) {
                observer_.warning(warning);
            }
            all_.push_back(std::move(warning));
        }
    }

private:
    const RunObserver& observer_;
    std::vector<RunWarning>& all_;
};

// ----

// The whole photograph's corners in its grid, as its document places it:
// the classic box (C and F the outer corner, no rotation) or the kml
// family's four corners.
GroundQuad PhotoCorners(const RunSettings& settings, const GeoreferencedPhoto& photo) {
    if (settings.format == DocumentFormat::Classic) {
        const GeoBox box = WholeImageBox(photo.world, photo.width, photo.height);
        return {{box.west, box.south}, {box.east, box.south}, {box.east, box.north},
                {box.west, box.north}};
    }
    return PixelRectGridQuad(photo.world, settings.origin, 0, 0, photo.width, photo.height);
}

// `grids`: the run's source grids, null when nothing is converted.
PreparedEntry PrepareEntry(const RunSettings& settings, const RunEntry& entry, int threads,
                           const RunObserver& observer, SourceGrids* grids) {
    PreparedEntry prepared;
    PublishRequest& request = prepared.request;
    request.paths = DerivePhotoPaths(settings.folder, entry.name);
    request.href = settings.hrefPrefix;
    request.href.append(request.paths.baseName).append(".jpg");
    // Both cut sizes are parsed for every ticked entry, whatever the cut
    // option, the height first.
    request.cutHeight = ParseCutSize(settings.cutHeightText);
    request.cutWidth = ParseCutSize(settings.cutWidthText);
    // A negative cut size plans no tile (or a negative count of them):
    // refused when cutting, the height first. Zero is left to the tile grid,
    // which reports it as a division by zero once the photograph is decoded.
    if (settings.cutOption) {
        if (request.cutHeight < 0) {
            throw CutSizeError(settings.cutHeightText);
        }
        if (request.cutWidth < 0) {
            throw CutSizeError(settings.cutWidthText);
        }
    }
    request.cutOption = settings.cutOption;
    request.convertOption = settings.convertOption;
    request.jobs = threads;
    request.cancel = observer.cancel;
    request.origin = settings.origin;
    request.strict = settings.strict;
    request.pyramid = settings.pyramid;
    request.pyramidTileSize = settings.pyramidTileSize;
    request.northUp = settings.northUp && settings.format != DocumentFormat::Classic;
    request.pyramidFolder = settings.pyramidFolder;
    prepared.photo = ReadGeoreferencedPhoto(request.paths);
    if (grids != nullptr) {
        // The kml family takes every grid through PROJ; the classic box of
        // TWD97 TM2 zone 121 keeps the built-in series, as it always was.
        const SourceGrid& grid = grids->ForPhoto(request.paths.basePath);
        const PhotoPlace place = grid.Place(PhotoCorners(settings, prepared.photo));
        if (place.offTheGlobe) {
            throw InvalidWorldFileError(request.paths.worldFilePath);
        }
        if (!place.outsideAreaOfUse.empty()) {
            if (settings.strict) {
                throw AreaOfUseError(request.paths.worldFilePath, place.outsideAreaOfUse);
            }
            prepared.warnings.push_back(place.outsideAreaOfUse);
        }
        request.transform = place.transform;
        request.classicTransform = grid.twd97Tm2Zone121 ? nullptr : place.transform;
    }
    if (settings.format == DocumentFormat::Classic) {
        AddClassicFormatWarnings(prepared);
    }
    return prepared;
}

// Whether the entry at `index` is published by this run: ticked, and of
// this run's shard when it is one.
bool Publishes(const RunSettings& settings, std::size_t index) {
    return settings.entries[index].ticked &&
           (!settings.shard || index % settings.shard->count == settings.shard->index);
}

// Before each published entry's overlays, a shard's run marks where the
// entry's block starts (run/part_document.h).
void MarkEntry(const RunSettings& settings, std::size_t index, DocumentWriter& writer) {
    if (settings.shard) {
        writer.AddMarkLine(PartMarks::Entry(index));
    }
}

int ProgressAfter(std::size_t index, std::size_t count) {
    return static_cast<int>((static_cast<std::int64_t>(index) * 100 + 100) /
                            static_cast<std::int64_t>(count));
}

// The observer's view of the run's progress: the position after each entry,
// and between two positions the headway of the photograph in hand. With
// photographs decoding side by side only the entry the position waits for
// next reports, so what the observer is told never goes back; one lock keeps
// the calls apart.
class RunProgress {
public:
    RunProgress(const RunSettings& settings, const RunObserver& observer)
        : observer_(observer), count_(settings.entries.size()) {
        std::size_t ticked = 0;
        for (const RunEntry& entry : settings.entries) {
            ordinals_.push_back(entry.ticked ? ++ticked : ticked);
        }
        ticked_ = ticked;
    }

    void set(int position) {
        if (observer_.progress) {
            std::lock_guard<std::mutex> lock(mutex_);
            observer_.progress(position);
        }
    }

    void afterEntry(std::size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        front_ = index + 1;
        if (observer_.progress) {
            observer_.progress(ProgressAfter(index, count_));
        }
    }

    std::function<void(std::size_t, std::size_t)> forEntry(std::size_t index,
                                                             const PublishRequest& request) {
        if (!observer_.photoProgress) {
            return {};
        }
        PhotoProgress base;
        base.index = index;
        base.ordinal = ordinals_[index];
        base.ticked = ticked_;
        base.photoName = request.paths.baseName + ".jpg";
        base.tiles = request.cutOption || request.pyramid;
        return [this, base](std::size_t done, std::size_t total) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (base.index != front_) {
                return;
            }
            PhotoProgress progress = base;
            progress.done = done;
            progress.total = total;
            observer_.photoProgress(progress);
        };
    }

private:
    const RunObserver& observer_;
    const std::size_t count_;
    std::vector<std::size_t> ordinals_;
    std::size_t ticked_ = 0;
    std::mutex mutex_;
    std::size_t front_ = 0;
};

// One entry after the other; with the cut option each photograph's tiles
// are still encoded on all threads (PublishPhoto).
void RunEntriesInTurn(const RunSettings& settings, int threads, const RunObserver& observer,
                      DocumentWriter& writer, RunProgress& progress, WarningSink& warnings,
                      SourceGrids* grids) {
    const std::size_t n = settings.entries.size();
    for (std::size_t i = 0; i < n; ++i) {
        const RunEntry& entry = settings.entries[i];
        if (Publishes(settings, i)) {
            ThrowIfCancelled(observer.cancel);
            if (observer.entryStarted) {
                observer.entryStarted(i, entry.name);
            }
            try {
                PreparedEntry prepared = PrepareEntry(settings, entry, threads, observer, grids);
                prepared.request.warnings = &prepared.warnings;
                prepared.request.workDone = progress.forEntry(i, prepared.request);
                writer.EntryStarted(i, entry.name);
                if (settings.shard && settings.pyramid) {
                    // A shard's super-overlay names the tree it published in
                    // its entry's mark, so that a merge can tell that the
                    // tree is there whole: the mark follows the tree, put in
                    // place in the trees' folder (kml) or kept for the
                    // archive (kmz).
                    RecordedOverlays entryWriter(writer);
                    PublishPhoto(prepared.request, prepared.photo, entryWriter);
                    PartTree tree;
                    if (ImageStore* store = writer.imageStore()) {
                        const std::vector<std::string> roots = entryWriter.PyramidRoots();
                        if (roots.size() != 1) {
                            throw std::logic_error("a super-overlay entry links one tree");
                        }
                        KeptTree kept = store->TreeOf(roots.front());
                        tree.name = std::move(kept.name);
                        tree.manifest = std::move(kept.manifest);
                    } else {
                        tree.name = TreeName(prepared.request.paths);
                        tree.manifest = TreeManifest(settings.pyramidFolder + "/" + tree.name);
                    }
                    writer.AddMarkLine(PartMarks::Entry(i, tree));
                    entryWriter.Replay();
                } else if (observer.entryFailed) {
                    // An entry that may be skipped reaches the document
                    // whole or not at all.
                    RecordedOverlays entryWriter(writer);
                    MarkEntry(settings, i, entryWriter);
                    PublishPhoto(prepared.request, prepared.photo, entryWriter);
                    entryWriter.Replay();
                } else {
                    MarkEntry(settings, i, writer);
                    PublishPhoto(prepared.request, prepared.photo, writer);
                }
                warnings.entryDone(i, entry.name, prepared.warnings);
            } catch (...) {
                const std::exception_ptr failure =
                    FailureOfEntry(std::current_exception(), i, entry.name, settings.folder);
                if (!SkipsFailure(observer, failure)) {
                    std::rethrow_exception(failure);
                }
            }
        }
        progress.afterEntry(i);
    }
}

// Without tiles, publishing a photograph is decoding it and adding one
// overlay, and photographs are independent: they are read in list order,
// decoded on all threads at once, and their results taken back in list
// order. A failure is held by its entry until the entries before it are
// done, so the one reported is the first in the list, and the progress
// stands where it would have stopped.
//
// Photographs decoded at once share one memory budget (the library's own
// per-image limit, half the machine's memory by default): each decode
// reserves its estimate first and waits while the others hold too much.
void RunWholeImagePipeline(const RunSettings& settings, int threads, const RunObserver& observer,
                           DocumentWriter& writer, RunProgress& progress,
                           WarningSink& warnings, SourceGrids* grids) {
    struct Token {
        explicit Token(DocumentWriter& writer) : overlays(writer) {}
        std::size_t index = 0;
        bool published = false;
        std::unique_ptr<PreparedEntry> prepared;
        RecordedOverlays overlays;
        std::vector<std::string> warnings;
        std::exception_ptr failure;
    };
    DecodeBudget budget(JpegMemoryLimit());
    const std::size_t n = settings.entries.size();
    std::size_t next = 0;
    bool failed = false;
    std::exception_ptr firstFailure;
    RunOnThreads(threads, [&] {
        tbb::parallel_pipeline(
            static_cast<std::size_t>(threads),
            tbb::make_filter<void, Token*>(
                tbb::filter_mode::serial_in_order,
                [&](tbb::flow_control& control) -> Token* {
                    if (next >= n || failed) {
                        control.stop();
                        return nullptr;
                    }
                    auto token = std::make_unique<Token>(writer);
                    token->index = next++;
                    const RunEntry& entry = settings.entries[token->index];
                    token->published = Publishes(settings, token->index);
                    if (token->published) {
                        try {
                            ThrowIfCancelled(observer.cancel);
                            if (observer.entryStarted) {
                                observer.entryStarted(token->index, entry.name);
                            }
                            token->prepared = std::make_unique<PreparedEntry>(
                                PrepareEntry(settings, entry, 1, observer, grids));
                            token->prepared->request.workDone =
                                progress.forEntry(token->index, token->prepared->request);
                        } catch (...) {
                            token->failure = std::current_exception();
                        }
                    }
                    return token.release();
                }) &
                tbb::make_filter<Token*, Token*>(
                    tbb::filter_mode::parallel,
                    [&](Token* token) -> Token* {
                        if (token->prepared && !token->failure) {
                            try {
                                PreparedEntry& prepared = *token->prepared;
                                token->warnings = std::move(prepared.warnings);
                                prepared.request.warnings = &token->warnings;
                                const DecodeReservation reservation(
                                    budget, EstimateDecodeMemory(prepared.photo.width,
                                                                 prepared.photo.height,
                                                                 prepared.photo.components,
                                                                 prepared.photo.progressive));
                                PublishPhoto(prepared.request, prepared.photo, token->overlays);
                            } catch (...) {
                                token->failure = std::current_exception();
                            }
                            // The compressed photograph is no longer needed.
                            token->prepared.reset();
                        }
                        return token;
                    }) &
                tbb::make_filter<Token*, void>(
                    tbb::filter_mode::serial_in_order, [&](Token* raw) {
                        std::unique_ptr<Token> token(raw);
                        if (failed) {
                            return;
                        }
                        if (token->failure) {
                            std::exception_ptr failure =
                                FailureOfEntry(token->failure, token->index,
                                               settings.entries[token->index].name,
                                               settings.folder);
                            if (SkipsFailure(observer, failure)) {
                                progress.afterEntry(token->index);
                                return;
                            }
                            failed = true;
                            firstFailure = std::move(failure);
                            return;
                        }
                        warnings.entryDone(token->index, settings.entries[token->index].name,
                                           token->warnings);
                        if (token->published) {
                            MarkEntry(settings, token->index, writer);
                            writer.EntryStarted(token->index, settings.entries[token->index].name);
                        }
                        token->overlays.Replay();
                        progress.afterEntry(token->index);
                    }));
    });
    if (firstFailure) {
        std::rethrow_exception(firstFailure);
    }
}

}  // namespace

std::optional<std::string> MergedDocumentStem(const std::string& partStem) {
    const std::size_t at = partStem.rfind(".part-");
    if (at == std::string::npos || at == 0 || at + 6 == partStem.size()) {
        return std::nullopt;
    }
    for (std::size_t i = at + 6; i < partStem.size(); ++i) {
        if (partStem[i] < '0' || partStem[i] > '9') {
            return std::nullopt;
        }
    }
    return partStem.substr(0, at);
}

void PlacePyramidTrees(RunSettings& settings, const std::string& documentPath) {
    if (!settings.pyramid || settings.format != DocumentFormat::Kml) {
        return;
    }
    const std::size_t nameStart = platform::FileNameStart(documentPath);
    const std::string fileName = documentPath.substr(nameStart);
    const std::size_t dot = fileName.find_last_of('.');
    std::string stem = dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
    if (settings.shard) {
        // A shard's trees go where the merged document links them.
        stem = MergedDocumentStem(stem).value_or(stem);
    }
    const std::string trees = stem + "_files";
    settings.pyramidFolder = documentPath.substr(0, nameStart) + trees;
    settings.pyramidHrefPrefix = trees + "/";
}

int MaxJobs() {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::max(256u, std::min(cores, 1u << 20) * 4u));
}

std::vector<RunWarning> RunConversion(const RunSettings& settings, DocumentWriter& writer,
                                      const RunObserver& observer) {
    if (settings.jobs > MaxJobs()) {
        throw ThreadCountError(settings.jobs, MaxJobs());
    }
    RunProgress progress(settings, observer);
    if (settings.shard && settings.shard->index >= settings.shard->count) {
        throw std::invalid_argument("RunConversion: shard index not below the shard count");
    }
    try {
        // A folder that cannot be listed fails the run before anything else,
        // never giving an empty document in place of a good one.
        CheckFolderListable(settings.folder);
        // Made once per run; a chosen grid that cannot be used fails the run
        // before any entry. The classic format without the convert option
        // writes grid units and reads no grid.
        std::unique_ptr<SourceGrids> grids;
        if (settings.format != DocumentFormat::Classic || settings.convertOption) {
            grids = std::make_unique<SourceGrids>(settings.sourceCrs);
            grids->PrepareChosen();
        }
        std::vector<RunWarning> all;
        WarningSink warnings(observer, all);
        writer.BeginDocument(settings.title);
        if (settings.shard) {
            writer.AddMarkLine(PartMarks(settings, DocumentFormatName(settings.format)).Header());
        }
        progress.set(0);
        const int threads = settings.jobs > 0
                                ? settings.jobs
                                : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
        // Tiles, a super-overlay's pyramid and a north-up resampling are
        // made on all threads one photograph at a time.
        if (threads > 1 && !settings.cutOption && !settings.pyramid && !settings.northUp) {
            RunWholeImagePipeline(settings, threads, observer, writer, progress, warnings,
                                  grids.get());
        } else {
            RunEntriesInTurn(settings, threads, observer, writer, progress, warnings, grids.get());
        }
        progress.set(100);
        if (settings.shard) {
            writer.AddMarkLine(PartMarks::End(writer.WrittenDigest()));
        }
        writer.EndDocument();
        return all;
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError();
    } catch (const std::length_error&) {
        throw OutOfMemoryError();
    }
}

const char* DocumentFormatName(DocumentFormat format) {
    switch (format) {
        case DocumentFormat::Classic:
            return "classic";
        case DocumentFormat::Kml:
            return "kml";
        case DocumentFormat::Kmz:
            return "kmz";
    }
    return "classic";
}

std::unique_ptr<DocumentWriter> MakeTextWriter(const RunSettings& settings, TextSink& sink) {
    switch (settings.format) {
        case DocumentFormat::Classic:
            return std::make_unique<ClassicWriter>(sink, settings.hrefPrefix);
        case DocumentFormat::Kml:
            return std::make_unique<KmlWriter>(sink, settings.hrefPrefix, settings.pyramidHrefPrefix);
        case DocumentFormat::Kmz:
            break;
    }
    throw std::logic_error("the kmz format is an archive, not a text");
}

std::string RunConversion(const RunSettings& settings, const RunObserver& observer) {
    return RunConversionWithWarnings(settings, observer).document;
}

RunResult RunConversionWithWarnings(const RunSettings& settings, const RunObserver& observer) {
    StringSink sink;
    const std::unique_ptr<DocumentWriter> writer = MakeTextWriter(settings, sink);
    RunResult result;
    result.warnings = RunConversion(settings, *writer, observer);
    result.document = std::move(sink.text());
    return result;
}

}  // namespace ortholay
