// On Windows Ortholay is one static .exe that needs no DLL of its own, so
// the libraries a POSIX build loads when first needed (PROJ) are linked into
// the program instead: "loading" one finds it already there, and its symbols
// are looked up among the functions that were linked (the list of
// georef/proj_functions.h).
#include "common/shared_library.h"

#include <geodesic.h>
#include <proj.h>

#include <cstring>

#include "georef/proj_functions.h"

namespace ortholay {
namespace {

struct LinkedSymbol {
    const char* name;
    void* address;
};

const LinkedSymbol kLinked[] = {
#define ORTHOLAY_LINKED_SYMBOL(name) {#name, reinterpret_cast<void*>(&::name)},
    ORTHOLAY_PROJ_FUNCTIONS(ORTHOLAY_LINKED_SYMBOL)
#undef ORTHOLAY_LINKED_SYMBOL
};

// Any non-null handle: there is nothing to open.
char gLinkedProgram;

}  // namespace

SharedLibrary::SharedLibrary(const std::string&) : handle_(&gLinkedProgram) {}

void* SharedLibrary::Symbol(const char* name) const {
    for (const LinkedSymbol& symbol : kLinked) {
        if (std::strcmp(symbol.name, name) == 0) {
            return symbol.address;
        }
    }
    return nullptr;
}

}  // namespace ortholay
