#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Makes the locales the language tests choose (C, en_US and zh_CN, in UTF-8) into FOLDER, for
# LOCPATH, so that no test depends on the locales a machine has installed.
# Usage: make_locales.sh FOLDER
set -eu
folder=$1
mkdir -p "$folder"
for locale in C en_US zh_CN; do
    [ -d "$folder/$locale.UTF-8" ] && continue
    # Made beside its place and moved in whole, so that a reader never meets half a locale.
    rm -rf "$folder/.$locale.UTF-8"
    localedef -i "$locale" -f UTF-8 "$folder/.$locale.UTF-8" >/dev/null 2>&1 || {
        echo "localedef -i $locale -f UTF-8 failed (Debian: apt-get install locales)" >&2
        exit 1
    }
    mv "$folder/.$locale.UTF-8" "$folder/$locale.UTF-8"
done
