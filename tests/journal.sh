#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# A job's entry reaches the systemd journal where one listens, and the history's export reads back
# through systemd-journal-remote. The listening journal is this test's own: a datagram socket at
# /run/systemd/journal/socket in a private mount namespace over a tmpfs, so the machine's journal
# (if any) never sees a test job. Needs root for the namespace: skips (77) without it, fails under CI.
# Usage: journal.sh TARVEL-CLI LIBTARVELSIM
set -u
cli=$(realpath "$1")
sim=$(realpath "$2")
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
cannot() {
    echo "cannot run: $*" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
head -c 200 /dev/zero > fw.bin
export XDG_STATE_HOME="$work/state"

# The native entry, sent where a machine's journal listens.
[ "$(id -u)" -eq 0 ] || cannot "a private mount namespace needs root"
unshare -m true 2>/dev/null || cannot "unshare -m is not allowed here"
cat > listen.py <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/run/systemd/journal/socket")
open(sys.argv[1], "w").close()
s.settimeout(60)
sys.stdout.buffer.write(s.recv(1 << 20))
PY
unshare -m sh -c '
    mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/journal || exit 1
    python3 listen.py ready > entry.txt &
    while [ ! -e ready ]; do sleep 0.05; done
    env -u TARVEL_JOURNAL_SOCKET LD_PRELOAD="$2" TARVEL_SIM_DEVICES="4711:2221@serial=SN-B7@port=1-1.4" \
        "$1" update -q --mode firmware fw.bin > /dev/null 2>&1
    wait
' sh "$cli" "$sim" || fail "the update or the listener under unshare failed"
for field in MESSAGE_ID=7988c945f815470e9a2bf0972787cc1a PRIORITY=6 SYSLOG_IDENTIFIER=tarvel-cli \
    TARVEL_SPLICER=001:002 TARVEL_SERIAL=SN-B7 TARVEL_PORT=1-1.4 TARVEL_JOB=update TARVEL_MODE=2 \
    TARVEL_FILE=fw.bin TARVEL_RESULT=done TARVEL_BYTES=200 TARVEL_BLOCKS=4 TARVEL_OF=4 \
    "MESSAGE=firmware update of fw.bin with SN-B7 (001:002): done"; do
    grep -qxF "$field" entry.txt || fail "the journal's entry lacks $field: $(cat entry.txt)"
done

# The export of the history, read back as a service centre would import it.
remote=/lib/systemd/systemd-journal-remote
[ -x "$remote" ] || cannot "$remote is missing (apt-get install systemd-journal-remote)"
LD_PRELOAD="$sim" TARVEL_SIM_FAIL=write:2:50 "$cli" update -q --mode program fw.bin > /dev/null 2>&1
"$cli" history --export-journal > export.txt || fail "history --export-journal failed"
"$remote" --output="$work/bench.journal" - < export.txt > remote.log 2>&1 || fail "import failed: $(cat remote.log)"
found=$(journalctl --file="$work/bench.journal" TARVEL_RESULT=failed -o export 2>/dev/null)
printf '%s\n' "$found" | grep -qxF "TARVEL_MODE=1" || fail "the failed job is not found by field: $found"
printf '%s\n' "$found" | grep -qxF "TARVEL_SERIAL=SN-B7" && fail "a field filter let the other job through"
count=$(journalctl --file="$work/bench.journal" MESSAGE_ID=7988c945f815470e9a2bf0972787cc1a -o json 2>/dev/null | wc -l)
[ "$count" -eq 2 ] || fail "expected both jobs by MESSAGE_ID, found $count"

[ "$failures" -eq 0 ] || exit 1
echo "journal: native entry and export both read back"
