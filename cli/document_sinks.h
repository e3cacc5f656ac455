// Where ortholay-cli writes a text document as it is made: a file put in
// place when complete, or standard output. Neither holds the document, so
// memory does not grow with the number of overlays.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file_io.h"
#include "output/document_writer.h"

namespace ortholay::cli {

// -o FILE: a staged file, put in place by Commit once the document is
// complete; without Commit FILE stays as it was.
class ReplacementSink final : public TextSink {
public:
    explicit ReplacementSink(const std::string& path) : file_(path) {}
    void Write(std::string_view text) override { file_.Write(text.data(), text.size()); }
    void Commit() { file_.Commit(); }

private:
    StreamedReplacement file_;
};

// Standard output. A failed run writes nothing there (a reader of the pipe
// never gets half a document), so the text goes to a nameless scratch file
// in TMPDIR (or /tmp) as it comes, copied to standard output once complete.
class StdoutSink final : public TextSink {
public:
    StdoutSink();
    ~StdoutSink() override;
    StdoutSink(const StdoutSink&) = delete;
    StdoutSink& operator=(const StdoutSink&) = delete;

    void Write(std::string_view text) override;
    // Copies the document to standard output. Throws StreamWriteError.
    void Finish();

private:
    void Flush();

    int fd_ = -1;
    std::string buffer_;
};

}  // namespace ortholay::cli
