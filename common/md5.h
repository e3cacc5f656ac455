// MD5 (RFC 1321), for the one place Ortholay needs it: the file names of the
// desktop's thumbnail cache, which are the MD5 of a photograph's URI. Not for
// anything that must resist an adversary.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ortholay {

std::array<std::uint8_t, 16> Md5(const std::string& bytes);

// The digest as 32 lower-case hexadecimal digits, as md5sum prints it.
std::string Md5Hex(const std::string& bytes);

}  // namespace ortholay
