#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# How long the README's test command takes on a fresh clone, as CI runs it (CI set), with the
# packages already installed: wall time and processor time of each run, and each run's status.
# Usage: bench/ci-time.sh [RUNS [COMMIT]]
#   RUNS   clones tested at once, each loading the machine for the others (default 1)
#   COMMIT what to clone (default HEAD)
# The logs stay in the folder it names at the end.
set -euo pipefail

runs=${1:-1}
commit=${2:-HEAD}
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
revision=$(git -C "$repo" rev-parse --short "$commit")
work=$(mktemp -d /tmp/tarvel-ci-time-XXXXXX)

for run in $(seq "$runs"); do
    git clone -q "$repo" "$work/clone-$run"
    git -C "$work/clone-$run" checkout -q "$revision"
done
for run in $(seq "$runs"); do
    (
        cd "$work/clone-$run"
        status=0
        CI=true /usr/bin/time -f '%e %U %S' -o "$work/time-$run.txt" scripts/test >"$work/log-$run.txt" 2>&1 ||
            status=$?
        echo "$status" >"$work/status-$run.txt"
    ) &
done
wait

echo "scripts/test on a fresh clone of $revision, $runs at once, $(nproc) processors"
for run in $(seq "$runs"); do
    # time(1) puts "Command exited with non-zero status N" before its figures when the run fails.
    read -r wall user system < <(tail -n 1 "$work/time-$run.txt")
    summary=$(grep -E 'tests passed|tests failed' "$work/log-$run.txt" | tr '\n' ' ' || true)
    awk -v run="$run" -v status="$(cat "$work/status-$run.txt")" -v wall="$wall" -v user="$user" -v sys="$system" \
        -v summary="$summary" 'BEGIN {
            printf "run %s: exit %s, %.1f s wall, %.1f s of processor time; %s\n", run, status, wall, user + sys, summary
        }'
done
echo "logs: $work"
