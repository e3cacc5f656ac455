#include "common/error.h"

namespace {

// The text between two quotes. Built by appending: GCC 12 warns falsely
// (-Wrestrict) about the inlined copies of "'" + text + "'".
std::string Quoted(const std::string& text, const char* rest) {
    std::string message;
    message.reserve(text.size() + 40);
    message.append("'").append(text).append("'").append(rest);
    return message;
}

}  // namespace

namespace ortholay {

InvalidIntegerError::InvalidIntegerError(const std::string& text)
    : Error(Quoted(text, " is not a valid integer value")) {}

InvalidFloatError::InvalidFloatError(const std::string& text)
    : Error(Quoted(text, " is not a valid floating point value")) {}

ListIndexError::ListIndexError(int index)
    : Error("List index out of bounds (" + std::to_string(index) + ")") {}

FileOpenError::FileOpenError(const std::string& path) : Error("Cannot open file " + path) {}

FileCreateError::FileCreateError(const std::string& path) : Error("Cannot create file " + path) {}

StreamWriteError::StreamWriteError() : Error("Stream write error") {}

JpegError::JpegError(int code) : Error("JPEG error #" + std::to_string(code)), code_(code) {}

DivisionByZeroError::DivisionByZeroError() : Error("Division by zero") {}

OutOfMemoryError::OutOfMemoryError() : Error("Out of memory") {}

StreamExpansionError::StreamExpansionError()
    : OutOfMemoryError("Out of memory while expanding memory stream") {}

OutOfResourcesError::OutOfResourcesError() : Error("Out of system resources") {}

PartDocumentError::PartDocumentError(const std::string& name)
    : Error("Not a complete part document: " + name) {}

ForeignPartError::ForeignPartError(const std::string& name)
    : Error("Part " + name + " belongs to another run") {}

ForeignPartError::ForeignPartError(const std::string& name, std::size_t count,
                                   std::size_t expected)
    : Error("Part " + name + " is one of " + std::to_string(count) + " shards, not " +
            std::to_string(expected)) {}

DuplicatePartError::DuplicatePartError(const std::string& first, const std::string& second,
                                       std::size_t index, std::size_t count)
    : Error("Parts " + first + " and " + second + " are both shard " + std::to_string(index) +
            "/" + std::to_string(count)) {}

namespace {

std::string MissingPartMessage(const std::vector<std::string>& shards) {
    std::string message = shards.size() == 1 ? "Missing part for shard " : "Missing parts for shards ";
    for (std::size_t i = 0; i < shards.size(); ++i) {
        message.append(i == 0 ? "" : ", ").append(shards[i]);
    }
    return message;
}

}  // namespace

MissingPartError::MissingPartError(const std::vector<std::string>& shards)
    : Error(MissingPartMessage(shards)) {}

SilentAbort::SilentAbort() : Error("Operation aborted") {}

std::string MessageForDisplay(const std::string& message) {
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') {
        return message + ".";
    }
    return message;
}

}  // namespace ortholay
