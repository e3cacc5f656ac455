/*
 * StdoutSink keeps written text in a 64 KiB buffer and spills it to a scratch file each time the
 * buffer fills. Only Finish rewinds that file and copies all of it to standard output, so nothing
 * reaches standard output before Finish. A failed write, rewind, read or flush throws
 * StreamWriteError.
 */
#include "cli/document_sinks.h"

#include <cstdio>
#include <vector>

#include "common/platform.h"

namespace ortholay::cli {

namespace {

// 64 KiB serves as both the size at which Write spills the buffer to the scratch file and the
// chunk size Finish copies with.
constexpr std::size_t kBuffer = 1 << 16;

}  // namespace

StdoutSink::StdoutSink() {
    fd_ = OpenScratchFile(platform::TemporaryFolder() + "/ortholay-document");
    buffer_.reserve(kBuffer);
}

StdoutSink::~StdoutSink() {
    platform::Close(fd_);
}

void StdoutSink::Write(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kBuffer) {
        Flush();
    }
}

void StdoutSink::Flush() {
    if (!WriteAll(fd_, buffer_.data(), buffer_.size())) {
        throw StreamWriteError();
    }
    buffer_.clear();
}

void StdoutSink::Finish() {
    // The buffered tail must reach the file before the rewind, or the copy would lack the last
    // partial buffer.
    Flush();
    if (platform::Rewind(fd_) != 0) {
        throw StreamWriteError();
    }
    std::vector<char> chunk(kBuffer);
    while (true) {
        const long n = platform::Read(fd_, chunk.data(), chunk.size());
        if (n < 0) {
            throw StreamWriteError();
        }
        if (n == 0) {
            break;
        }
        if (std::fwrite(chunk.data(), 1, static_cast<std::size_t>(n), stdout) !=
            static_cast<std::size_t>(n)) {
            throw StreamWriteError();
        }
    }
    if (std::fflush(stdout) != 0) {
        throw StreamWriteError();
    }
}

}  // namespace ortholay::cli
