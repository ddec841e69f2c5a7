#!/bin/sh
# The dynamic symbol table of libd4k.native holds exactly the documented exports.
set -eu
lib="$KX_BUILD_DIR/lib/libd4k.native.so.0"
list="$KX_SOURCE_DIR/storage_bridge/exports.list"
command -v nm >/dev/null 2>&1 || { echo "nm is missing" >&2; exit 77; }
[ "$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')" = "libd4k.native.so.0" ] ||
    { echo "wrong soname" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm -D --defined-only "$lib" | awk '{print $NF}' | sort > "$tmp/have"
grep '^[A-Za-z]' "$list" | sort > "$tmp/want"
if ! diff -u "$tmp/want" "$tmp/have"; then
    echo "exported symbols differ from exports.list" >&2
    exit 1
fi
# The dynamic loader is linked; nothing of the client library is.
readelf -d "$lib" | grep -q 'NEEDED.*libdpsvlink' && { echo "links the client library" >&2; exit 1; }
echo ok
