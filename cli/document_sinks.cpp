#include "cli/document_sinks.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ortholay::cli {

namespace {

constexpr std::size_t kBuffer = 1 << 16;

}  // namespace

StdoutSink::StdoutSink() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    fd_ = OpenScratchFile(folder + "/ortholay-document");
    buffer_.reserve(kBuffer);
}

StdoutSink::~StdoutSink() {
    ::close(fd_);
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
    Flush();
    if (::lseek(fd_, 0, SEEK_SET) != 0) {
        throw StreamWriteError();
    }
    std::vector<char> chunk(kBuffer);
    while (true) {
        const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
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
