#include "cli/interrupt.h"

#include "common/file_io.h"
#include "common/platform.h"

namespace ortholay {

void EndCleanlyOnInterrupt(const std::atomic<bool>* progressLineOpen) {
    // The clean-up runs on a thread of its own as ordinary code, free to
    // wait for the staging lock, not inside a signal handler.
    platform::OnInterrupt([progressLineOpen](int status) {
        RemoveStagedFilesForExit();
        if (progressLineOpen != nullptr && progressLineOpen->load()) {
            const char newline = '\n';
            [[maybe_unused]] const long n = platform::Write(platform::kStandardError, &newline, 1);
        }
        platform::EndProcess(status);
    });
}

}  // namespace ortholay
