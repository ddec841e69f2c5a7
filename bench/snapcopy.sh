#!/usr/bin/env bash
# snapcopy against dd in one run: base copies of a 2 GiB snapshot device with
# 1 and 4 workers next to `dd bs=1M` of the same device to the same kind of
# target, and an incremental copy of a change log covering about 10 % of the
# blocks in scattered runs. Prints wall times and ratios.
#
#   bench/snapcopy.sh [BUILD_DIR]      (default: build; needs root and loop devices)
#
# The snapshot module is the stand-in of standins/vss; the work files live in
# ${BENCH_DIR:-/var/tmp} (a disk, not a tmpfs) and are removed at the end.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
size_mib=${BENCH_SIZE_MIB:-2048}
for f in "$build/bin/snapctl" "$build/bin/snapcopy" "$build/standins/vss-start"; do
    [ -x "$f" ] || { echo "missing $f: build the tree first" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root (loop devices)" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/snapcopy-bench.XXXXXX")
src_dev=""
vss_env=()
cleanup() {
    set +e
    if [ -n "$src_dev" ]; then
        vss "$build/bin/snapctl" -x "$src_dev" >/dev/null 2>&1
        vss "$build/bin/snapctl" -d "$src_dev" >/dev/null 2>&1
        losetup -d "$src_dev"
    fi
    "$build/standins/vss-stop" "$work/vss" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

vss() { env "${vss_env[@]}" "$@"; }

# Wall time of a command in seconds, with cold caches and no pending writeback.
timed() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    echo "$t0 $t1" | awk '{ printf "%.3f", $2 - $1 }'
}

# Runs PREP (untimed), then times CMD, and keeps the better time in $NAME, so
# that taking every measurement twice in turns leaves no command the gain of
# running after another (the host's own caches warm up as we go).
measure() {
    local name=$1 prep=$2 cmd=$3 t
    bash -c "$prep"
    t=$(timed bash -c "$cmd")
    if [ -z "${!name:-}" ] || awk -v a="$t" -v b="${!name}" 'BEGIN { exit !(a < b) }'; then
        printf -v "$name" '%s' "$t"
    fi
}

ratio() { echo "$1 $2" | awk '{ printf "%.2f", ($2 > 0 ? $1 / $2 : 0) }'; }

echo "preparing a ${size_mib} MiB source device in $work ..."
dd if=/dev/urandom of="$work/source.img" bs=1M count="$size_mib" status=none
src_dev=$(losetup --find --show "$work/source.img")
# Attaching needs a known file system; mkfs touches only its metadata blocks.
mkfs.ext4 -q -F -E nodiscard "$src_dev"

while IFS= read -r line; do
    line=${line#export }
    key=${line%%=*}
    val=${line#*=}
    val=${val#\'}
    val=${val%\'}
    vss_env+=("$key=$val")
done < <(VSS_STATE_DIR="$work/vss" "$build/standins/vss-start")

vss "$build/bin/snapctl" -a "$src_dev" >/dev/null
vss "$build/bin/snapctl" -s "$src_dev" >/dev/null
snap=$(vss "$build/bin/snapctl" -S "$src_dev" | sed -n 's/^snapshot name for device .* is //p')

export SNAPCTL_BIN="$build/bin" VSS_ENV="${vss_env[*]}" SNAP="$snap" SRC="$src_dev" WORK="$work"
t_dd="" t_w1="" t_w4=""
for round in 1 2; do
    measure t_dd 'rm -f "$WORK/t.img"' 'dd if="$SNAP" of="$WORK/t.img" bs=1M status=none'
    measure t_w1 'rm -f "$WORK/t.img"' 'env $VSS_ENV "$SNAPCTL_BIN/snapcopy" -p -w 1 "$SRC" "$WORK/t.img"'
    measure t_w4 'rm -f "$WORK/t.img"' 'env $VSS_ENV "$SNAPCTL_BIN/snapcopy" -p -w 4 "$SRC" "$WORK/t.img"'
done
rm -f "$work/t.img"
vss "$build/bin/snapcopy" -p -w 4 "$src_dev" "$work/base.img" >/dev/null
cmp "$work/base.img" "$snap" || { echo "base copy differs from the snapshot device" >&2; exit 1; }
vss "$build/bin/snapctl" -e "$src_dev" >/dev/null

# About 10 % of the blocks rewritten, in runs of 1 to 64 blocks spread over the device.
blocks=$((size_mib * 256))
want=$((blocks / 10))
awk -v blocks="$blocks" -v want="$want" 'BEGIN {
    srand(42); done = 0
    while (done < want) {
        len = 1 + int(rand() * 64); start = int(rand() * (blocks - len))
        print start, len; done += len
    }
}' | while read -r start len; do
    dd if=/dev/urandom of="$src_dev" bs=4k seek="$start" count="$len" conv=notrunc status=none
done
sync
vss "$build/bin/snapctl" -s "$src_dev" -I >/dev/null
snap=$(vss "$build/bin/snapctl" -S "$src_dev" | sed -n 's/^snapshot name for device .* is //p')
changed=$(vss "$build/bin/snapctl" -C "$src_dev" | wc -l)

export SNAP="$snap"
# The stand-in compares two whole copies to answer a change-log walk; that part
# of the incremental runs is shown on its own.
t_walk=$(timed vss "$build/bin/snapctl" -C "$src_dev")
t_dd2="" t_i1="" t_i4=""
for round in 1 2; do
    measure t_dd2 'rm -f "$WORK/t.img"' 'dd if="$SNAP" of="$WORK/t.img" bs=1M status=none'
    measure t_i1 'cp "$WORK/base.img" "$WORK/t.img"' 'env $VSS_ENV "$SNAPCTL_BIN/snapcopy" -p -i -w 1 "$SRC" "$WORK/t.img"'
    measure t_i4 'cp "$WORK/base.img" "$WORK/t.img"' 'env $VSS_ENV "$SNAPCTL_BIN/snapcopy" -p -i -w 4 "$SRC" "$WORK/t.img"'
done
rm -f "$work/t.img"
vss "$build/bin/snapcopy" -p -i -w 4 "$src_dev" "$work/base.img" >/dev/null
cmp "$work/base.img" "$snap" || { echo "incremental copy differs from the snapshot device" >&2; exit 1; }

echo
echo "snapshot device: ${size_mib} MiB; change log: $changed blocks of $blocks ($(ratio $((changed * 100)) "$blocks") %)"
printf '%-34s %9s %12s\n' "copy" "seconds" "ratio to dd"
printf '%-34s %9s %12s\n' "dd bs=1M (base)" "$t_dd" "1.00"
printf '%-34s %9s %12s\n' "snapcopy -w 1 (base)" "$t_w1" "$(ratio "$t_w1" "$t_dd")"
printf '%-34s %9s %12s\n' "snapcopy -w 4 (base)" "$t_w4" "$(ratio "$t_w4" "$t_dd")"
printf '%-34s %9s %12s\n' "dd bs=1M (whole second snapshot)" "$t_dd2" "1.00"
printf '%-34s %9s %12s\n' "snapcopy -i -w 1 (10 % changed)" "$t_i1" "$(ratio "$t_i1" "$t_dd2")"
printf '%-34s %9s %12s\n' "snapcopy -i -w 4 (10 % changed)" "$t_i4" "$(ratio "$t_i4" "$t_dd2")"
printf '%-34s %9s %12s\n' "  of which change-log walk" "$t_walk" "$(ratio "$t_walk" "$t_dd2")"
echo
echo "goal: snapcopy -w 4 base copy <= 1.10 x dd: $(awk -v a="$t_w4" -v b="$t_dd" 'BEGIN { print (a <= 1.1 * b) ? "met" : "missed" }')"
