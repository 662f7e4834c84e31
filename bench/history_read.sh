#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# What reading a full history costs: history.jsonl and history.jsonl.1 of 10 MiB each (about
# 50,000 jobs, each a begun line and a last line, as the rotation leaves them), then
# `tarvel-cli history -n 5` and `history -n 5 --json`, in time (hyperfine) and in peak memory
# (/usr/bin/time). Goals: at most 0.15 s and 30 MB. Then, where the benchmarks were built, the
# history window on the same files: its opening (goal: 0.5 s) and what a new job costs its thread
# (goal: 50 ms).
# Usage: bench/history_read.sh [BUILD_DIR]   (needs hyperfine and GNU time)
set -euo pipefail

build=$(realpath "${1:-build}")
cli="$build/cli/tarvel-cli"
command -v hyperfine >/dev/null || { echo "history_read.sh: hyperfine is not installed" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "history_read.sh: GNU time (/usr/bin/time) is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME="$work/state"
mkdir -p -m 700 "$XDG_STATE_HOME/tarvel"
# Lines as Tarvel writes them, each job with an id of its own.
python3 - "$XDG_STATE_HOME/tarvel" <<'PY'
import sys, os
folder = sys.argv[1]
def job(n, result, blocks, seconds):
    return ('{"time": "2026-12-16T07:10:09Z", "program": "tarvel-cli", "version": "1.0.0.1", "id": "%032x", '
            '"splicer": "001:002", "serial": "SN-B7", "port": "1-1.3", "job": "update", "mode": 2, '
            '"file": "fw-%d.bin", "bytes": 1048576, "sha256": "%064x", "result": "%s", "blocks": %d, "of": 16384, '
            '"retries": 0, "seconds": %s}\n') % (n, n, n, result, blocks, seconds)
n = 0
for name in ("history.jsonl.1", "history.jsonl"):
    with open(os.path.join(folder, name), "w") as out:
        size = 0
        while True:
            text = job(n, "begun", 0, "0.000") + job(n, "done", 16384, "14.250")
            if size + len(text) > 10 * 1024 * 1024:
                break
            out.write(text)
            size += len(text)
            n += 1
print(f"{n} jobs in two files of 10 MiB")
PY
hyperfine -N --warmup 3 --runs 30 "$cli history -n 5" "$cli history -n 5 --json"
for arguments in "history -n 5" "history -n 5 --json"; do
    /usr/bin/time -f "$arguments: %M KiB at most, %e s" "$cli" $arguments > /dev/null
done
if [ -x "$build/bench/history_window" ]; then
    /usr/bin/time -f "history window: %M KiB at most" "$build/bench/history_window"
fi
