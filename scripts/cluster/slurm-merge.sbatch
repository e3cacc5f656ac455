#!/bin/sh
# The merge after the shard array (scripts/cluster/slurm-submit submits it):
#   slurm-merge.sbatch CLI OUT STEM EXTENSION
# Fails, naming them, when shards are missing; OUT is then left as it was.
#SBATCH --job-name=ortholay-merge
set -eu
exec "$1" merge -o "$2" "$3".part-*."$4"
