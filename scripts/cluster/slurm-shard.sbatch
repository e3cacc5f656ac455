#!/bin/sh
# One task of the shard array (scripts/cluster/slurm-submit submits it):
#   slurm-shard.sbatch CLI N PARTS FOLDER [ortholay-cli option or NAME ...]
# Task K publishes shard K/N as PARTS/part-K.kml, on the CPUs Slurm gave it.
#SBATCH --job-name=ortholay-shard
set -eu
cli=$1
n=$2
parts=$3
shift 3
exec "$cli" -q --jobs "${SLURM_CPUS_PER_TASK:-1}" --shard "auto/$n" \
    -o "$parts/part-$SLURM_ARRAY_TASK_ID.kml" "$@"
