#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Many jobs recording at once while another process holds the history's lock: WRITERS tarvel-cli
# updates to the simulated splicer start together while flock(1) keeps history.lock for 3 s. Every
# job must be in the history, each line whole (goal: WRITERS jobs, WRITERS done, no torn line).
# Usage: bench/history_writers.sh [BUILD_DIR] [WRITERS]   (needs flock from util-linux)
set -euo pipefail

build=$(realpath "${1:-build}")
writers=${2:-200}
cli="$build/cli/tarvel-cli"
sim="$build/sim/libtarvelsim.so"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_STATE_HOME="$work/state"
head -c 1000 /dev/urandom > fw.bin
LD_PRELOAD="$sim" "$cli" update -q fw.bin 2> /dev/null   # makes the folder and its lock file
rm "$XDG_STATE_HOME/tarvel/history.jsonl"
flock "$XDG_STATE_HOME/tarvel/history.lock" sleep 3 &
holder=$!
sleep 0.2
started=$(date +%s.%N)
pids=()
for ((i = 0; i < writers; i++)); do
    LD_PRELOAD="$sim" "$cli" update -q fw.bin 2> "err.$i" &
    pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
wait "$holder"
ended=$(date +%s.%N)
python3 - "$XDG_STATE_HOME/tarvel/history.jsonl" "$writers" "$failed" "$started" "$ended" <<'PY'
import json, sys
path, writers, failed, started, ended = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
torn, jobs = 0, {}
for line in open(path, encoding="utf-8"):
    try:
        record = json.loads(line)
    except ValueError:
        torn += 1
        continue
    if record["result"] != "begun":
        jobs[record["id"]] = record["result"]
done = sum(1 for result in jobs.values() if result == "done")
print(f"| {writers} writers, lock held 3 s | {len(jobs)} jobs recorded, {done} done, {torn} torn lines, "
      f"{failed} exit statuses not 0, {ended - started:.1f} s in all |")
PY
grep -l "waiting for the history" err.* | wc -l | xargs -I{} echo "{} of $writers said they waited for the lock"
