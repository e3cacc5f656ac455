// A shared library loaded when it is first needed, not when the program
// starts: a library that brings a large tree of dependencies (PROJ: curl,
// TLS, Kerberos, LDAP, TIFF, SQLite) costs its memory only in runs that use
// it. One implementation per platform (shared_library_posix.cpp: dlopen;
// shared_library_windows.cpp: linked into the program).
#pragma once

#include <string>

namespace ortholay {

class SharedLibrary {
public:
    // Loads `name` (a file name such as "libproj.so.25", looked up as the
    // platform looks up libraries). The library stays loaded until the
    // process ends, whatever becomes of this object: what was made with it
    // may outlive it.
    explicit SharedLibrary(const std::string& name);

    bool loaded() const { return handle_ != nullptr; }
    // The platform's reason when it could not be loaded.
    const std::string& error() const { return error_; }

    // The address of the exported symbol `name`, or null.
    void* Symbol(const char* name) const;

private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace ortholay
