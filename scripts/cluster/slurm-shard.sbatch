#!/bin/sh
# One task of the shard array (scripts/cluster/slurm-submit submits it):
#   slurm-shard.sbatch CLI N STEM EXTENSION FOLDER [ortholay-cli option or NAME ...]
# Task K publishes shard K/N as STEM.part-K.EXTENSION, on the CPUs Slurm
# gave it.
#SBATCH --job-name=ortholay-shard
set -eu
cli=$1
n=$2
stem=$3
extension=$4
shift 4
exec "$cli" -q --jobs "${SLURM_CPUS_PER_TASK:-1}" --shard "auto/$n" \
    -o "$stem.part-$SLURM_ARRAY_TASK_ID.$extension" "$@"
