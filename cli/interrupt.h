// Ending ortholay-cli on Ctrl-C (SIGINT) or SIGTERM without leaving files
// behind.
#pragma once

#include <atomic>

namespace ortholay {

// Call first in main, before any other thread starts: SIGINT and SIGTERM
// are blocked in this thread and every thread started after it, and one
// thread waits for them. When one comes, every named staged file is removed
// (a photograph's tiles being put in place are finished first, so no tile
// set is left mixed), the progress line is ended when `progressLineOpen` is
// set, and the process ends with status 128 + the signal's number (130 for
// SIGINT, 143 for SIGTERM). Nameless staged files vanish with the process.
void EndCleanlyOnInterrupt(const std::atomic<bool>* progressLineOpen);

}  // namespace ortholay
