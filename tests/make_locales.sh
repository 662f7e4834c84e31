#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Makes the locales the language tests choose (C, en_US and zh_CN in UTF-8, zh_CN in GB18030 and
# en_US in ISO-8859-1) into FOLDER, for LOCPATH, so that no test depends on the locales a machine
# has installed.
# Usage: make_locales.sh FOLDER
set -eu
folder=$1
mkdir -p "$folder"
for made in C.UTF-8 en_US.UTF-8 zh_CN.UTF-8 zh_CN.GB18030 en_US.ISO-8859-1; do
    [ -d "$folder/$made" ] && continue
    # Made beside its place and moved in whole, so that a reader never meets half a locale.
    rm -rf "$folder/.$made"
    localedef -i "${made%.*}" -f "${made#*.}" "$folder/.$made" >/dev/null 2>&1 || {
        echo "localedef -i ${made%.*} -f ${made#*.} failed (Debian: apt-get install locales)" >&2
        exit 1
    }
    mv "$folder/.$made" "$folder/$made"
done
