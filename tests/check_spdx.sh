#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# scripts/check-spdx names exactly the tracked files of the kinds with comments that lack the
# licence line, in a repository made here.
# Usage: check_spdx.sh SOURCE-DIR
set -u
source_dir=$1
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
git init -q .
mkdir -p scripts src res
cp "$source_dir/scripts/check-spdx" scripts/
line='SPDX-License-Identifier: Apache-2.0'
# path | content: "with" carries the line, "without" not
files="src/with.cpp|// $line
src/without.cpp|int x;
src/without.h|#pragma once
CMakeLists.txt|# $line
src/part.cmake|set(x 1)
tool|#!/bin/sh
res/a.rules|SUBSYSTEM==\"usb\"
res/a.desktop|[Desktop Entry]
res/a.svg|<svg/>
res/a.ui|<?xml version=\"1.0\"?>
res/picture.png|PNG
notes.txt|plain text
docs.md|# Title"
expected="CMakeLists.txt
res/a.desktop
res/a.rules
res/a.svg
res/a.ui
src/part.cmake
src/without.cpp
src/without.h
tool"
echo "$files" | while IFS='|' read -r path content; do
    printf '%s\n' "$content" >"$path"
done
# The checker itself and CMakeLists.txt carry the line; take CMakeLists.txt's away for the case.
printf 'project(x)\n' >CMakeLists.txt
git add -A
listed=$(scripts/check-spdx)
status=$?
[ "$status" -eq 1 ] || fail "exit status $status with files missing the line"
[ "$listed" = "$expected" ] || fail "listed [$listed], expected [$expected]"

for path in $expected; do
    { echo "# $line"; cat "$path"; } >"$path.new" && mv "$path.new" "$path"
done
listed=$(scripts/check-spdx)
status=$?
[ "$status" -eq 0 ] || fail "exit status $status with every line in place"
[ -z "$listed" ] || fail "listed [$listed] with every line in place"

# An untracked file is not the repository's.
printf 'int y;\n' >src/untracked.cpp
[ -z "$(scripts/check-spdx)" ] || fail "an untracked file was listed"

[ "$failures" -eq 0 ] || exit 1
echo "check-spdx: checked"
