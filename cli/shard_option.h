// The --shard option of ortholay-cli: "K/N", or "auto/N" with K taken from
// the environment of the engine that started this process.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "run/conversion_run.h"

namespace ortholay::cli {

// A --shard text that cannot be used: a usage error (exit status 2).
class ShardOptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads an environment variable: its value, or nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// "K/N" with 0 <= K < N, both decimal. "auto/N" takes K from
// SLURM_ARRAY_TASK_ID (a Slurm job array, submitted with --array=0-(N-1))
// or else from JOB_COMPLETION_INDEX (a Kubernetes Indexed Job of N
// completions). Throws ShardOptionError naming what is wrong.
RunShard ParseShardOption(const std::string& text, const EnvironmentLookup& environment);

}  // namespace ortholay::cli
