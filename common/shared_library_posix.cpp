#include "common/shared_library.h"

#include <dlfcn.h>

namespace ortholay {

SharedLibrary* SharedLibrary::Load(const std::string& name, std::string& why) {
    // RTLD_NOW: a missing symbol fails here, not in the middle of a run.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = ::dlerror();
        why = error != nullptr ? error : "cannot be loaded";
        return nullptr;
    }
    // Never unloaded: its objects may live until the process ends.
    return new SharedLibrary(handle);
}

void* SharedLibrary::Symbol(const char* name) const {
    return ::dlsym(handle_, name);
}

}  // namespace ortholay
