#include "cli/interrupt.h"

#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "common/file_io.h"

namespace ortholay {

void EndCleanlyOnInterrupt(const std::atomic<bool>* progressLineOpen) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked everywhere, the signals wait for the one thread that takes
    // them with sigwait: the clean-up then runs as ordinary code, free to
    // wait for the staging lock, not inside a signal handler.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, progressLineOpen] {
        int signal = 0;
        while (sigwait(&signals, &signal) != 0) {
        }
        RemoveStagedFilesForExit();
        if (progressLineOpen != nullptr && progressLineOpen->load()) {
            const char newline = '\n';
            [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, &newline, 1);
        }
        ::_exit(128 + signal);
    }).detach();
}

}  // namespace ortholay
