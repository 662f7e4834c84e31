# SPDX-License-Identifier: Apache-2.0
# Sourced by the idle benchmarks: processor_time PID LABEL SECONDS prints, as a table row, the
# processor time process PID takes over SECONDS, from /proc.
processor_time() {
    local pid=$1 label=$2 seconds=$3 hz before after
    hz=$(getconf CLK_TCK)
    ticks() {
        awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || { echo "$label: process $pid ended" >&2; exit 1; }
    }
    before=$(ticks)
    sleep "$seconds"
    after=$(ticks)
    awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" -v label="$label" \
        'BEGIN { printf "| %s, %d s | %.2f s of processor time | %.3f %% of one core |\n", label, s, t / hz, 100 * t / hz / s }'
}
