#include "common/shared_library.h"

#include <dlfcn.h>

namespace ortholay {

SharedLibrary::SharedLibrary(const std::string& name) {
    // RTLD_NOW: a missing symbol fails here, not in the middle of a run.
    // Never closed (see the header).
    handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error_ = why != nullptr ? why : "cannot be loaded";
    }
}

void* SharedLibrary::Symbol(const char* name) const {
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace ortholay
