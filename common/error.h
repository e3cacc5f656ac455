// The one error class of Ortholay and its kinds. Every failure a user can
// meet is one of these, carrying the exact text that is shown to the user.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

namespace ortholay {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// "'%s' is not a valid integer value"
class InvalidIntegerError : public Error {
public:
    explicit InvalidIntegerError(const std::string& text);
};

// "'%s' is not a valid floating point value"
class InvalidFloatError : public Error {
public:
    explicit InvalidFloatError(const std::string& text);
};

// "List index out of bounds (%d)"
class ListIndexError : public Error {
public:
    explicit ListIndexError(int index);
};

// "Cannot open file %s"
class FileOpenError : public Error {
public:
    explicit FileOpenError(const std::string& path);
};

// "Cannot create file %s"
class FileCreateError : public Error {
public:
    explicit FileCreateError(const std::string& path);
};

// "Stream write error"
class StreamWriteError : public Error {
public:
    StreamWriteError();
};

// "JPEG error #%d", numbered as the classic libjpeg message table does.
class JpegError : public Error {
public:
    explicit JpegError(int code);
    int code() const { return code_; }

private:
    int code_;
};

// "Division by zero"
class DivisionByZeroError : public Error {
public:
    DivisionByZeroError();
};

// "Out of memory"
class OutOfMemoryError : public Error {
public:
    OutOfMemoryError();

protected:
    explicit OutOfMemoryError(const std::string& message) : Error(message) {}
};

// "Out of memory while expanding memory stream": the encoded bytes of a tile
// outgrew the memory they are collected in.
class StreamExpansionError : public OutOfMemoryError {
public:
    StreamExpansionError();
};

// "Out of system resources"
class OutOfResourcesError : public Error {
public:
    OutOfResourcesError();
};

// "Unknown coordinate system '%s'": PROJ can make no coordinate system of
// the text naming a source grid.
class UnknownCrsError : public Error {
public:
    explicit UnknownCrsError(const std::string& text);
};

// "Cannot read the coordinate system of %s: %s", with PROJ's reason.
class PrjReadError : public Error {
public:
    PrjReadError(const std::string& path, const std::string& reason);
};

// "The coordinate system of %s is not %s, the one chosen"
class PrjMismatchError : public Error {
public:
    PrjMismatchError(const std::string& path, const std::string& chosen);
};

// "No accurate transformation from %s to WGS84: %s". PROJ knows none but a
// "ballpark" one, which ignores the datum shift (hundreds of metres).
class NoAccurateTransformError : public Error {
public:
    NoAccurateTransformError(const std::string& grid, const std::string& why);
};

// "Cannot convert the point (%s, %s) of %s to WGS84"
class PointTransformError : public Error {
public:
    PointTransformError(long double x, long double y, const std::string& grid);
};

// A run stopped on request. Never shown to the user.
class SilentAbort : public Error {
public:
    SilentAbort();
};

// Throws SilentAbort once `cancel` (if any) has been set from another thread.
inline void ThrowIfCancelled(const std::atomic<bool>* cancel) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
        throw SilentAbort();
    }
}

// The message as the user is shown it: a period is appended when the text
// is not empty and its last byte sorts above '.' (a multi-byte character
// always does, its last byte being >= 0x80).
std::string MessageForDisplay(const std::string& message);

}  // namespace ortholay
