#!/usr/bin/env bash
# snapcopy against dd and against the disk's own limits, on a snapshot of an
# ext4 source device filled with random data (the module stand-in of
# standins/vss serves the snapshot device).
#
#   bench/snapcopy.sh [BUILD_DIR]      (default: build; needs root and loop devices)
#
# Base copies: snapcopy -w 1..8 next to `dd bs=1M conv=fsync` of the snapshot
# device, the read limit (the snapshot device to /dev/null, buffered in 1 MiB
# reads and O_DIRECT in 4 MiB reads) and the write limit (zeros to a new
# target file, fsync'ed), and both limits run at the same time (the disk's
# limit for a copy whose source and target share it). Incremental copies of about
# 10 % of the blocks rewritten in scattered runs of 1 to 64 blocks: snapcopy
# -i onto a copy of the base image next to a dd of the same number of bytes
# read sequentially from the snapshot device into the same kind of target;
# the stand-in's change-log walk (it compares two whole copies) is timed on
# its own and taken out of snapcopy's time.
#
# Rules: every run must succeed and its output is checked (cksum of the whole
# image against the snapshot device; cmp of the bytes dd copied); times are
# wall times of durable results (dd conv=fsync; snapcopy syncs before it
# exits); before each run the bench evicts only its own files and devices
# (per-file POSIX_FADV_DONTNEED through dd iflag=nocache, BLKFLSBUF on its
# loop devices), so every side starts cold; the sides run interleaved, in an
# order rotated every round, for BENCH_ROUNDS (>= 5) rounds. Prints
# min/median/max per side, the median ratios, MiB/s and the fraction of the
# slower physical limit reached, and the peak RSS of snapcopy.
#
# Settings: BENCH_SIZE_MIB (2048), BENCH_ROUNDS (5), BENCH_WORKERS
# ("1 2 3 4 5 6 7 8"), BENCH_INCR_WORKERS ("1 2 4 8"; empty: base copies only,
# which needs three device sizes of disk space instead of five), BENCH_DIR
# (/var/tmp: a disk, not a tmpfs). The machine may be shared: the load average is printed
# at the start and the end of every phase.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
size_mib=${BENCH_SIZE_MIB:-2048}
rounds=${BENCH_ROUNDS:-5}
workers=${BENCH_WORKERS:-"1 2 3 4 5 6 7 8"}
incr_workers=${BENCH_INCR_WORKERS-"1 2 4 8"}
for f in "$build/bin/snapctl" "$build/bin/snapcopy" "$build/standins/vss-start" /usr/bin/time; do
    [ -x "$f" ] || { echo "missing $f (build the tree; GNU time for the RSS)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root (loop devices)" >&2; exit 1; }
[ "$rounds" -ge 5 ] || { echo "BENCH_ROUNDS must be at least 5" >&2; exit 1; }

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
die() { echo "FAILED: $*" >&2; exit 1; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# Writes back and drops the cached pages of our own files and loop devices.
evict() {
    local f
    for f in "$@"; do
        if [ -b "$f" ]; then
            blockdev --flushbufs "$f"
        elif [ -e "$f" ]; then
            sync "$f"
            dd if="$f" iflag=nocache count=0 status=none
        fi
    done
}

snapshot_device() {
    vss "$build/bin/snapctl" -S "$src_dev" | sed -n 's/^snapshot name for device .* is //p'
}

# Everything a timed run may read from or write to, so that each starts cold.
cold() { evict "$snap" "$snap_backing" "$src_dev" "$work/source.img" "$work/base.img" "$work/t.img"; }

# time_side NAME PREP CMD CHECK: PREP and CHECK untimed; CMD timed from a cold
# cache; any failure ends the bench. The time goes to $work/times/NAME.
time_side() {
    local name=$1 prep=$2 cmd=$3 check=$4 t0 t1
    eval "$prep" || die "$name: preparation"
    cold
    t0=$(date +%s.%N)
    eval "$cmd" >"$work/out" 2>&1 || { cat "$work/out" >&2; die "$name"; }
    t1=$(date +%s.%N)
    eval "$check" || die "$name: output differs"
    awk -v a="$t0" -v b="$t1" -v x="${EXCLUDE:-0}" 'BEGIN { printf "%.3f\n", b - a - x }' >>"$work/times/$name"
    if [ -n "${EXCLUDE:-}" ]; then echo "$EXCLUDE" >>"$work/times/$name.excluded"; fi
}

# min median max of a side's times.
stats() { sort -n "$work/times/$1" | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f %.3f", v[1], m, v[NR] }'; }
median() { stats "$1" | cut -d' ' -f2; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mibs() { awk -v m="$1" -v t="$2" 'BEGIN { printf "%.0f", (t > 0 ? m / t : 0) }'; }

# Runs the named sides interleaved, the order rotated by one every round.
run_rounds() {
    local -n sides=$1
    local r i n=${#sides[@]}
    for ((r = 0; r < rounds; r++)); do
        for ((i = 0; i < n; i++)); do
            "${sides[$(((i + r) % n))]}"
        done
    done
}

mkdir -p "$work/times"
echo "preparing a ${size_mib} MiB source device in $work (load $(load)) ..."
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
snap=$(snapshot_device)
snap_backing=$(cat "/sys/block/${snap#/dev/}/loop/backing_file")
ref=$(cksum <"$snap")
bytes=$((size_mib << 20))

sc() { vss "$build/bin/snapcopy" "$@"; }
image_ok() { [ "$(cksum <"$work/t.img")" = "$ref" ]; }

# ---- base copies ---------------------------------------------------------------
side_read() { time_side "read limit" "" 'dd if="$snap" of=/dev/null bs=1M status=none' true; }
side_read_direct() { time_side "read limit, direct" "" 'dd if="$snap" of=/dev/null bs=4M iflag=direct status=none' true; }
side_write() {
    time_side "write limit" 'rm -f "$work/t.img"' \
        'dd if=/dev/zero of="$work/t.img" bs=1M count="$size_mib" conv=fsync status=none' \
        '[ "$(stat -c %s "$work/t.img")" = "$bytes" ]'
}
# Source and target may share one disk: its limit for a copy is reading and
# writing at the same time.
both_limits() {
    dd if="$snap" of=/dev/null bs=4M iflag=direct status=none &
    local reader=$!
    dd if=/dev/zero of="$work/t.img" bs=1M count="$size_mib" conv=fsync status=none || { wait $reader; return 1; }
    wait $reader
}
side_both() { time_side "read + write at once" 'rm -f "$work/t.img"' both_limits '[ "$(stat -c %s "$work/t.img")" = "$bytes" ]'; }
side_dd() { time_side "dd bs=1M" 'rm -f "$work/t.img"' 'dd if="$snap" of="$work/t.img" bs=1M conv=fsync status=none' image_ok; }
base_sides=(side_read side_read_direct side_write side_both side_dd)
for w in $workers; do
    eval "side_w$w() { time_side 'snapcopy -w $w' 'rm -f \"\$work/t.img\"' 'sc -p -w $w \"\$src_dev\" \"\$work/t.img\"' image_ok; }"
    base_sides+=("side_w$w")
done
echo "base copies: ${#base_sides[@]} sides x $rounds rounds (load $(load)) ..."
run_rounds base_sides
echo "  done (load $(load))"

rss() { /usr/bin/time -f %M -o "$work/rss" env "${vss_env[@]}" "$build/bin/snapcopy" "$@" >/dev/null && cat "$work/rss"; }
rm -f "$work/t.img"
rss_w1=$(rss -p -w 1 "$src_dev" "$work/t.img")
rm -f "$work/t.img"
rss_w8=$(rss -p -w 8 "$src_dev" "$work/t.img")
image_ok || die "snapcopy -w 8 (RSS run): output differs"
mv "$work/t.img" "$work/base.img"
vss "$build/bin/snapctl" -e "$src_dev" >/dev/null
[ -n "$incr_workers" ] || rm -f "$work/base.img"

# ---- incremental copies ----------------------------------------------------------
incremental_phase() {
    # About 10 % of the blocks rewritten, in runs of 1 to 64 blocks spread over the device.
    blocks=$((size_mib * 256))
    awk -v blocks="$blocks" -v want=$((blocks / 10)) 'BEGIN {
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
    snap=$(snapshot_device)
    snap_backing=$(cat "/sys/block/${snap#/dev/}/loop/backing_file")
    ref=$(cksum <"$snap")
    changed=$(vss "$build/bin/snapctl" -C "$src_dev" | wc -l)
    changed_bytes=$((changed * 4096))

    fresh_target() { cp --sparse=never "$work/base.img" "$work/t.img"; }
    side_dd_same() {
        time_side "dd bs=1M, same bytes" fresh_target \
            'dd if="$snap" of="$work/t.img" bs=1M count="$changed_bytes" iflag=count_bytes conv=notrunc,fsync status=none' \
            'cmp -n "$changed_bytes" "$work/t.img" "$snap"'
    }
    # snapcopy's own debug line tells how long the change-log walk took.
    incr_run() {
        sc --debug -p -i -w "$1" "$src_dev" "$work/t.img" >"$work/incr.out" || { cat "$work/incr.out"; return 1; }
        EXCLUDE=$(sed -n 's/^Change log of .*, read in \([0-9.]*\) s$/\1/p' "$work/incr.out")
        [ -n "$EXCLUDE" ]
    }
    incr_sides=(side_dd_same)
    for w in $incr_workers; do
        eval "side_i$w() { EXCLUDE=; time_side 'snapcopy -i -w $w' fresh_target 'incr_run $w' image_ok; EXCLUDE=; }"
        incr_sides+=("side_i$w")
    done
    echo "incremental copies of $changed blocks: ${#incr_sides[@]} sides x $rounds rounds (load $(load)) ..."
    run_rounds incr_sides
    echo "  done (load $(load))"
    fresh_target
    rss_i8=$(rss -p -i -w 8 "$src_dev" "$work/t.img")
    image_ok || die "snapcopy -i -w 8 (RSS run): output differs"
}
if [ -n "$incr_workers" ]; then incremental_phase; fi

# ---- report ----------------------------------------------------------------------
read_med=$(awk -v a="$(median "read limit")" -v b="$(median "read limit, direct")" 'BEGIN { print (a < b ? a : b) }')
write_med=$(median "write limit")
dd_med=$(median "dd bs=1M")
bound=$(median "read + write at once")
better=$(awk -v a="$dd_med" -v b="$write_med" 'BEGIN { print (a < b ? a : b) }')
row() { printf '%-30s %8s %8s %8s %7s %8s %9s %8s\n' "$@"; }
echo
echo "snapshot device: $size_mib MiB of random data; $rounds interleaved rounds, each side cold; seconds (min / median / max)"
row "base copy" min median max "MiB/s" "x dd" "x better" "of limit"
for name in "read limit" "read limit, direct" "write limit" "read + write at once" "dd bs=1M" $(for w in $workers; do echo "snapcopy_-w_$w"; done); do
    name=${name//_/ }
    read -r mn md mx <<<"$(stats "$name")"
    row "$name" "$mn" "$md" "$mx" "$(mibs "$size_mib" "$md")" "$(ratio "$md" "$dd_med")" "$(ratio "$md" "$better")" \
        "$(ratio "$bound" "$md")"
done
echo "  read limit: the snapshot device to /dev/null with dd bs=1M, or with O_DIRECT in 4 MiB reads; write limit:"
echo "  zeros to a new target file, fsync'ed; read + write at once: both limits run together (the disk's limit"
echo "  for a copy when source and target share it). x better: median over the better of dd and the write"
echo "  limit (goal <= 1.10); of limit: the median of read + write at once over ours (1.00 = at that limit)"
if [ -n "$incr_workers" ]; then
echo
changed_mib=$(awk -v b="$changed_bytes" 'BEGIN { printf "%.1f", b / 1048576 }')
dd_same=$(median "dd bs=1M, same bytes")
echo "incremental: $changed of $blocks blocks changed ($changed_mib MiB, $(ratio $((changed * 100)) "$blocks") %)"
row "incremental copy" min median max "MiB/s" "x dd" "" "walk"
read -r mn md mx <<<"$(stats "dd bs=1M, same bytes")"
row "dd bs=1M, same bytes" "$mn" "$md" "$mx" "$(mibs "$changed_mib" "$md")" "1.00" "" ""
for w in $incr_workers; do
    name="snapcopy -i -w $w"
    read -r mn md mx <<<"$(stats "$name")"
    walk=$(sort -n "$work/times/$name.excluded" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    row "$name" "$mn" "$md" "$mx" "$(mibs "$changed_mib" "$md")" "$(ratio "$md" "$dd_same")" "" "$walk"
done
echo "  snapcopy times exclude the stand-in's change-log walk (walk: its median seconds); goal x dd <= 1.50"
fi
echo
echo "peak RSS: snapcopy -w 1 ${rss_w1} KiB, -w 8 ${rss_w8} KiB${rss_i8:+, -i -w 8 $rss_i8 KiB}"
echo "load average at the end: $(load)"
