// A shared library loaded when it is first needed, not when the program
// starts: a library that brings a large tree of dependencies (PROJ: curl,
// TLS, Kerberos, LDAP, TIFF, SQLite) costs its memory only in runs that use
// it. One implementation per platform (shared_library_posix.cpp: dlopen).
#pragma once

#include <string>

namespace ortholay {

class SharedLibrary {
public:
    // Loads `name` (a file name such as "libproj.so.25", looked up as the
    // platform looks up libraries). Returns null when it cannot be loaded;
    // `why` gets the platform's reason.
    static SharedLibrary* Load(const std::string& name, std::string& why);

    // The address of the exported symbol `name`, or null.
    void* Symbol(const char* name) const;

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* handle_;  // kept loaded for the rest of the process
};

}  // namespace ortholay
