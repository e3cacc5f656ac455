#include "cli/shard_option.h"

#include <cstdint>
#include <optional>

#include "common/decimal_number.h"

namespace ortholay::cli {

namespace {

// Decimal digits only, at most nine of them: shard numbers stay far below
// any overflow.
std::optional<std::size_t> ParseNumber(const std::string& text) {
    return ParseDecimalDigits(text, 9);
}

}  // namespace

RunShard ParseShardOption(const std::string& text, const EnvironmentLookup& environment) {
    const std::string usage = "--shard " + text + ": expected K/N or auto/N with 0 <= K < N";
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
        throw ShardOptionError(usage);
    }
    const std::string left = text.substr(0, slash);
    const auto count = ParseNumber(text.substr(slash + 1));
    if (!count || *count == 0) {
        throw ShardOptionError(usage);
    }
    RunShard shard;
    shard.count = *count;
    if (left != "auto") {
        const auto index = ParseNumber(left);
        if (!index || *index >= *count) {
            throw ShardOptionError(usage);
        }
        shard.index = *index;
        return shard;
    }
    // The task's own number, never less a base: a failed task resubmitted
    // alone (sbatch --array=K) must still be shard K.
    const char* variable = "SLURM_ARRAY_TASK_ID";
    const char* value = environment(variable);
    if (value == nullptr) {
        variable = "JOB_COMPLETION_INDEX";
        value = environment(variable);
    }
    if (value == nullptr) {
        throw ShardOptionError("--shard " + text +
                               ": neither SLURM_ARRAY_TASK_ID nor JOB_COMPLETION_INDEX is set");
    }
    const auto index = ParseNumber(value);
    if (!index) {
        throw ShardOptionError("--shard " + text + ": " + variable + " is not a shard number: '" +
                               value + "'");
    }
    if (*index >= *count) {
        throw ShardOptionError("--shard " + text + ": " + variable + " is " + value +
                               ", not below " + std::to_string(*count));
    }
    shard.index = *index;
    return shard;
}

}  // namespace ortholay::cli
