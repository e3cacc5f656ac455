// `ortholay-cli merge -o OUT PART...`: the parts of a sharded run put
// together into the document that one unsharded run writes.
#pragma once

namespace ortholay::cli {

// argv[0] is "merge". Returns the exit status: 0, 1 when a part is
// missing, duplicated, foreign, unreadable or damaged, or OUT cannot be
// written (OUT is then neither created nor changed), 2 for a usage error.
int RunMergeCommand(int argc, char** argv);

}  // namespace ortholay::cli
