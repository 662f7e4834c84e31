#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package as `cpack -G DEB` does and holds it to what Debian asks: the files a
# user and a packager expect, no lintian error or warning, valid AppStream metadata, and one
# version everywhere. Where lintian or appstreamcli is missing it skips, except in CI.
# Usage: package.sh BUILD-DIR TARVEL-CLI
set -u
build_dir=$1
cli=$2
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

for tool in lintian appstreamcli dpkg-parsechangelog; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is missing (scripts/install-deps installs it)" >&2
        [ -n "${CI:-}" ] && exit 1
        exit 77
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Its own output folder, so that a package test never meets another's half-built package.
(cd "$build_dir" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G DEB" >&2
    exit 1
}
deb=$(ls "$work"/out/*.deb)
echo "package: $deb"

contents=$(dpkg-deb -c "$deb")
for path in usr/bin/Tarvel usr/bin/tarvel-cli usr/lib/udev/rules.d/60-tarvel.rules \
    usr/share/applications/org.tarvel.Tarvel.desktop usr/share/metainfo/org.tarvel.Tarvel.metainfo.xml \
    usr/share/bash-completion/completions/tarvel-cli usr/share/doc/tarvel/copyright \
    usr/share/doc/tarvel/changelog.gz usr/share/doc/tarvel/README.md.gz usr/share/man/man1/Tarvel.1.gz usr/share/man/man1/tarvel-cli.1.gz \
    usr/share/locale/en/LC_MESSAGES/tarvel.mo usr/share/locale/zh_CN/LC_MESSAGES/tarvel.mo; do
    printf '%s\n' "$contents" | grep -q " \./$path\$" || fail "the package lacks /$path"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | grep -q '^-rwxr-xr-x .* \./postinst$' ||
    fail "the package has no postinst of mode 0755"

# Lintian warns that it runs as root (CI does); that notice is dropped, no tag is.
lintian --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1
lintian_status=$?
grep -vx 'running with root privileges is not recommended!' "$work/lintian.txt" >"$work/tags.txt"
echo "lintian ($lintian_status):"
cat "$work/tags.txt"
[ "$lintian_status" -eq 0 ] || fail "lintian exited with $lintian_status"
! grep -q '^[EW]: ' "$work/tags.txt" || fail "lintian reports errors or warnings"

depends=$(dpkg-deb -f "$deb" Depends)
printf '%s\n' "$depends" | grep -q 'fonts-wqy-microhei | fonts-noto-cjk' ||
    fail "the package does not depend on a CJK font: $depends"
printf '%s\n' "$depends" | grep -q 'libusb' || fail "the package's library dependencies are missing: $depends"
printf '%s\n' "$depends" | grep -q 'libsystemd0' ||
    fail "the package does not depend on libsystemd0, which the sleep lock loads: $depends"
printf '%s\n' "$depends" | grep -q 'qt6-wayland' || fail "the package does not depend on Qt's Wayland platform: $depends"
recommends=$(dpkg-deb -f "$deb" Recommends)
printf '%s\n' "$recommends" | grep -q 'qt6-translations-l10n' ||
    fail "the package does not recommend Qt's translations: $recommends"

dpkg-deb -x "$deb" "$work/root"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/org.tarvel.Tarvel.metainfo.xml" >"$work/appstream.txt" 2>&1
appstream_status=$?
echo "appstreamcli validate ($appstream_status):"
cat "$work/appstream.txt"
[ "$appstream_status" -eq 0 ] || fail "appstreamcli validate exited with $appstream_status"
! grep -q '^[EW]: ' "$work/appstream.txt" || fail "appstreamcli reports errors or warnings"

# One version: the package's, the program's, the changelog's newest and the newest release.
version=$(dpkg-deb -f "$deb" Version)
gzip -dc "$work/root/usr/share/doc/tarvel/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
release_version=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' \
    "$work/root/usr/share/metainfo/org.tarvel.Tarvel.metainfo.xml" | head -n 1)
program_version=$("$cli" --version | sed -n 's/^tarvel-cli //p')
[ -n "$version" ] || fail "the package has no version"
for other in "$changelog_version" "$release_version" "$program_version"; do
    [ "$other" = "$version" ] || fail "versions differ: package $version, changelog $changelog_version," \
        "metainfo $release_version, tarvel-cli $program_version"
done
for page in Tarvel tarvel-cli; do
    file "$work/root/usr/share/man/man1/$page.1.gz" | grep -q 'max compression' ||
        fail "$page.1.gz is not compressed with gzip -9"
done

[ "$failures" -eq 0 ] || exit 1
echo "package $version: contents, lintian, AppStream and versions checked"
