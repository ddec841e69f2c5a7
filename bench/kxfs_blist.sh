#!/usr/bin/env bash
# Used-block scan of 1 TiB sparse ext4 and XFS images: kxfs_blist -b against
# partclone's domain-log mode (-D), which maps used blocks without copying.
# Usage: bench/kxfs_blist.sh [BUILD_DIR] [RUNS]   (default build, 3 runs; best time counts)
# As root the images are mounted on a loop device and given some files first.
set -euo pipefail
build=${1:-${KX_BUILD_DIR:-build}}
runs=${2:-3}
blist=$build/bin/kxfs_blist
[ -x "$blist" ] || { echo "no $blist: build first" >&2; exit 1; }
for t in mkfs.ext4 mkfs.xfs partclone.extfs partclone.xfs; do
    command -v "$t" >/dev/null || { echo "needs $t" >&2; exit 77; }
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kxfs-bench.XXXXXX")
loop=""
cleanup() {
    mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
    [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

populate() { # IMAGE FSTYPE
    [ "$(id -u)" = 0 ] || return 0
    mkdir -p "$work/mnt"
    loop=$(losetup -f --show "$1")
    mount -t "$2" "$loop" "$work/mnt"
    for d in $(seq 1 16); do
        mkdir "$work/mnt/d$d"
        for f in $(seq 1 64); do head -c $((f * 8192)) /dev/urandom >"$work/mnt/d$d/f$f"; done
    done
    umount "$work/mnt"
    losetup -d "$loop"
    loop=""
}

# best_time CMD...: the shortest wall time of $runs runs, in seconds.
best_time() {
    local best="" t0 t1 t
    for _ in $(seq 1 "$runs"); do
        t0=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        t1=$(date +%s.%N)
        t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
        if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
    done
    printf '%.3f' "$best"
}

row() { # LABEL IMAGE PARTCLONE
    local ours theirs
    ours=$(best_time "$blist" -b "$2")
    theirs=$(best_time "$3" -D -q -s "$2" -o "$work/domain.log")
    printf '%-34s %12s %14s %9.1fx\n' "$1" "$ours" "$theirs" "$(awk -v a="$theirs" -v b="$ours" 'BEGIN { printf "%.3f", a / b }')"
}

truncate -s 1T "$work/ext4.img"
mkfs.ext4 -q -F -b 4096 "$work/ext4.img"
populate "$work/ext4.img" ext4
truncate -s 1T "$work/xfs.img"
mkfs.xfs -q -f -d agcount=256 "$work/xfs.img"
populate "$work/xfs.img" xfs

groups=$(dumpe2fs -h "$work/ext4.img" 2>/dev/null | awk -F: '/^Block count/{b=$2}/^Blocks per group/{g=$2}END{printf "%d", (b+g-1)/g}')
printf 'best of %s runs, seconds; ratio = partclone / kxfs_blist (above 1: kxfs_blist faster)\n' "$runs"
printf '%-34s %12s %14s %10s\n' "image" "kxfs_blist -b" "partclone -D" "ratio"
row "ext4 1 TiB, $groups groups" "$work/ext4.img" partclone.extfs
row "xfs 1 TiB, 256 AGs" "$work/xfs.img" partclone.xfs
