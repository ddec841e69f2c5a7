#!/bin/sh
# Usage: check_exports.sh LIBRARY NAME...
# Passes when the library defines exactly the given dynamic symbols.
set -eu
lib=$1
shift
command -v nm >/dev/null 2>&1 || { echo "needs nm"; exit 77; }
got=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWi]$/ { print $3 }' | sed 's/@.*//' | sort -u)
want=$(printf '%s\n' "$@" | sort -u)
if [ "$got" != "$want" ]; then
    echo "exported symbols differ from the interface of $lib:"
    printf '%s\n' "$want" >"${TMPDIR:-/tmp}/want.$$"
    printf '%s\n' "$got" | diff "${TMPDIR:-/tmp}/want.$$" - || true
    rm -f "${TMPDIR:-/tmp}/want.$$"
    exit 1
fi
echo "$lib exports exactly $# names"
