#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The package's postinst asks udev to apply the rule to a plugged-in splicer only when it is being
# configured on a machine that runs udev, and never fails the install. A fake udevadm records
# its arguments; TARVEL_UDEV_RUN_DIR stands in for /run/udev.
# Usage: postinst.sh POSTINST
set -u
postinst=$1
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

[ -x "$postinst" ] || fail "$postinst is not executable"
[ "$(head -n 1 "$postinst")" = "#!/bin/sh" ] || fail "$postinst does not start with #!/bin/sh"
grep -qx 'set -e' "$postinst" || fail "$postinst has no 'set -e'"
sh -n "$postinst" || fail "$postinst is not valid sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/fake" "$work/failing" "$work/none" "$work/run-udev"
for kind in fake failing; do
    status=0
    [ "$kind" = failing ] && status=1
    cat > "$work/$kind/udevadm" <<SCRIPT
#!/bin/sh
echo "\$*" >> "$work/calls"
exit $status
SCRIPT
    chmod +x "$work/$kind/udevadm"
done

reload="control --reload-rules"
trigger="trigger --subsystem-match=usb --attr-match=idVendor=4711 --attr-match=idProduct=2221"
# argument | udevadm on PATH: fake, failing or none | udev running | expected calls, ";" between
cases="configure|fake|yes|$reload;$trigger
configure|failing|yes|$reload;$trigger
configure|fake|no|
configure|none|yes|
abort-upgrade|fake|yes|
triggered|fake|yes|"

echo "$cases" | while IFS='|' read -r argument udevadm running expected; do
    : > "$work/calls"
    run_dir="$work/run-udev"
    [ "$running" = yes ] || run_dir="$work/absent"
    # /bin stays on PATH for the script's shell; the fake comes first, and "none" has no udevadm.
    path="$work/$udevadm:/nonexistent"
    [ "$udevadm" = none ] && path="$work/none"
    output=$(env -i PATH="$path" TARVEL_UDEV_RUN_DIR="$run_dir" /bin/sh "$postinst" "$argument" 2>&1)
    status=$?
    calls=$(paste -sd ';' "$work/calls")
    what="postinst $argument, udevadm $udevadm, udev running: $running"
    [ "$status" -eq 0 ] || fail "$what: exit status $status ($output)"
    [ "$calls" = "$expected" ] || fail "$what: udevadm got [$calls], expected [$expected]"
    [ $failures -eq 0 ] || exit 1
done || failures=$((failures + 1))

[ "$failures" -eq 0 ] || exit 1
echo "postinst: $(echo "$cases" | wc -l) cases checked"
