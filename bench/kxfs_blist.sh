#!/usr/bin/env bash
# kxfs_blist against its peers, every side checked and timed the same way.
#
#   bench/kxfs_blist.sh [BUILD_DIR] [ROUNDS]     (default: build, 5 rounds; needs root)
#
# 1. Used-block copy (-s) of an XFS and a Btrfs file system holding about
#    2 GiB of files, from a loop device to a new image file, against
#    partclone -b (both) and xfs_copy (XFS). Each timed run starts from the
#    same cache state (the source's loop device flushed with BLKFLSBUF, its
#    image file and the previous targets dropped with POSIX_FADV_DONTNEED)
#    and ends durable (the target fsync'ed inside the timing). Every run's
#    exit status is checked, and the digest of the used regions of its target
#    (the blocks kxfs_blist -b marks used) must equal the source's.
# 2. The physical limits measured on the same files: a direct read of the
#    source device to /dev/null and a durable write of as many zeros into a
#    new file; our rate as a fraction of the lower one.
# 3. Bitmap only: kxfs_blist -b against partclone -D (domain log) on 1 TiB
#    sparse ext4 and XFS images, the used byte ranges of both compared.
# 4. An empty 1 TiB ext4 copied with -s: what the copy allocates against the
#    used blocks that hold data, and kxfs_blist's peak RSS on 1 TiB XFS.
#
# Rounds interleave the sides (ours, then each peer, in turn); min, median
# and max of the wall times are printed, and the ratio of the medians. Other
# load on the machine shows in the spread: read the medians.
# Work files live in ${BENCH_DIR:-/var/tmp}; only they are evicted, and they
# are removed at the end. The page cache of the machine is never dropped.
set -euo pipefail

# Mounts are made in a private mount namespace: a namespace that another
# process makes while one of ours is mounted would keep that file system
# mounted (and its last writes unwritten) after our unmount.
if [ -z "${KXFS_BENCH_PRIVATE_NS:-}" ] && [ "$(id -u)" = 0 ]; then
    exec env KXFS_BENCH_PRIVATE_NS=1 unshare -m --propagation private bash "$0" "$@"
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-${KX_BUILD_DIR:-$repo/build}}" && pwd)
rounds=${2:-5}
data_mib=${BENCH_DATA_MIB:-2048}
blist=$build/bin/kxfs_blist
[ -x "$blist" ] || { echo "no $blist: build first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root (loop devices, mounts)" >&2; exit 77; }
[ "$rounds" -ge 5 ] || { echo "at least 5 rounds" >&2; exit 1; }
for t in mkfs.ext4 mkfs.xfs mkfs.btrfs partclone.xfs partclone.btrfs partclone.extfs xfs_copy losetup \
         blockdev python3 cmp dd; do
    command -v "$t" >/dev/null || { echo "needs $t" >&2; exit 77; }
done

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/kxfs-bench.XXXXXX")
loops=()
cleanup() {
    set +e
    mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
    for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

forget_loop() { # DEV: no longer ours to detach
    local keep=() l
    for l in "${loops[@]}"; do [ "$l" = "$1" ] || keep+=("$l"); done
    loops=("${keep[@]}")
}

# Drops the cached pages of our own files and loop devices only.
evict() { # FILE_OR_DEVICE...
    local f
    for f in "$@"; do
        [ -e "$f" ] || continue
        if [ -b "$f" ]; then
            blockdev --flushbufs "$f"
        else
            dd if="$f" iflag=nocache count=0 status=none
        fi
    done
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# stats T...: "min median max"
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f %.3f", v[1], m, v[NR] }'; }
median() { stats "$@" | awk '{ print $2 }'; }

# Runs CMD... with the target OUT fsync'ed inside the timing; prints seconds.
# A failing command ends the benchmark with its output.
durable_run() { # LOG OUT CMD...
    local log=$1 out=$2 t0 t1
    shift 2
    t0=$(now)
    if ! "$@" >"$log" 2>&1; then
        echo "FAILED: $*" >&2
        tail -n 20 "$log" >&2
        exit 1
    fi
    sync "$out"
    t1=$(now)
    elapsed "$t0" "$t1"
}

# SHA-256 of the used regions of FILE: the blocks that BITMAP (kxfs_blist -b
# of the source) marks used. Free space may hold stale bytes that no copy
# carries, so whole files are not compared.
used_digest() { # FILE BITMAP BLOCK_SIZE
    python3 - "$@" <<'EOF'
import hashlib, os, sys
path, bitmap, bs = sys.argv[1], open(sys.argv[2], 'rb').read(), int(sys.argv[3])
h, fd, n, i = hashlib.sha256(), os.open(path, os.O_RDONLY), len(bitmap) * 8, 0
while i < n:
    if i % 8 == 0 and bitmap[i // 8] == 0:
        i += 8
        continue
    if not (bitmap[i // 8] >> (i % 8)) & 1:
        i += 1
        continue
    j = i
    while j < n and (bitmap[j // 8] >> (j % 8)) & 1:
        j += 1
    pos, end = i * bs, j * bs
    while pos < end:
        chunk = os.pread(fd, min(end - pos, 4 << 20), pos)
        if not chunk:
            sys.exit('short file')
        h.update(chunk)
        pos += len(chunk)
    h.update(b'|')
    i = j
print(h.hexdigest())
EOF
}

# Other work on the machine may detach a loop device it believes its own and
# reuse the number: a source that no longer maps our image ends the run.
still_ours() {
    [ "$(losetup -n -O BACK-FILE "$dev" 2>/dev/null | sed 's/ *$//')" = "$img" ] ||
        { echo "FAILED: $dev no longer maps $img (detached by another process)" >&2; exit 1; }
}

same_as() { # COPY WHO   (against $want_digest)
    local got
    still_ours
    got=$(used_digest "$1" "$work/source.bitmap" "$bsize")
    if [ "$got" != "$want_digest" ]; then
        echo "FAILED: the used blocks in the copy of $2 differ from the source's" >&2
        "$blist" -b "$dev" | cmp - "$work/source.bitmap" >&2 || echo "  (the source's bitmap has changed)" >&2
        python3 - "$1" "$img" "$work/source.bitmap" "$bsize" >&2 <<'EOF'
import os, sys
a, b = os.open(sys.argv[1], os.O_RDONLY), os.open(sys.argv[2], os.O_RDONLY)
bm, bs, shown = open(sys.argv[3], 'rb').read(), int(sys.argv[4]), 0
for i in range(len(bm) * 8):
    if (bm[i // 8] >> (i % 8)) & 1 and os.pread(a, bs, i * bs) != os.pread(b, bs, i * bs):
        print('  block', i, 'differs; zero in the copy:', os.pread(a, bs, i * bs) == bytes(bs))
        shown += 1
        if shown == 5:
            break
EOF
        exit 1
    fi
}

# A file system of SIZE on a loop device, filled with about $data_mib MiB:
# a few large files and many small ones. Sets $dev.
make_source() { # TYPE IMAGE SIZE MKFS_ARGS...
    local type=$1 size=$3
    img=$2
    shift 3
    truncate -s "$size" "$img"
    "mkfs.$type" -q -f "$@" "$img" >/dev/null 2>&1 || "mkfs.$type" -q -F "$@" "$img" >/dev/null
    dev=$(losetup -f --show "$img")
    loops+=("$dev")
    mkdir -p "$work/mnt"
    mount -t "$type" "$dev" "$work/mnt"
    local big=$((data_mib * 3 / 4 / 32)) i
    mkdir "$work/mnt/big" "$work/mnt/small"
    for i in $(seq 1 32); do head -c "${big}M" /dev/urandom >"$work/mnt/big/f$i"; done
    # About a quarter of the data in files of 128-383 KiB.
    for i in $(seq 1 "$data_mib"); do head -c $((131072 + i % 256 * 1024)) /dev/urandom >"$work/mnt/small/s$i"; done
    umount "$work/mnt"
    img=$(realpath "$img")
    # The timed runs see the source read-only, from the state that each
    # round's eviction leaves.
    losetup -d "$dev"
    forget_loop "$dev"
    sync "$img"
    evict "$img"
    dev=$(losetup -r -f --show "$img")
    loops+=("$dev")
    evict "$dev"
}

printf 'kxfs_blist benchmark: %s rounds, %s MiB of files per source, %s cores, load %s\n' \
    "$rounds" "$data_mib" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"

# ---- 1 and 2: copies ------------------------------------------------------------------
copy_table() { # NAME TYPE IMAGE SIDES...   (side names: ours, partclone, xfs_copy)
    local name=$1 type=$2 img=$3
    shift 3
    local sides=("$@") size used_bytes s r out t
    size=$(stat -c %s "$img")
    bsize=$("$blist" -i "$dev" | awk '/^block size/ { print $3 }')
    used_bytes=$(( $("$blist" -i "$dev" | awk '/^total blocks occupied/ { print $4 }') * bsize ))
    "$blist" -b "$dev" >"$work/source.bitmap"
    want_digest=$(used_digest "$img" "$work/source.bitmap" "$bsize")
    declare -A times
    for r in $(seq 1 "$rounds"); do
        for s in "${sides[@]}"; do
            out="$work/out.$s.img"
            rm -f "$work"/out.*.img
            evict "$dev" "$img"
            case $s in
            ours) t=$(durable_run "$work/$s.log" "$out" "$blist" -s "$out" "$dev") ;;
            partclone)
                # partclone -b wants a target of the source's size.
                truncate -s "$size" "$out"
                t=$(durable_run "$work/$s.log" "$out" "partclone.$type" -b -s "$dev" -O "$out" -f 1 -L "$work/partclone.log") ;;
            xfs_copy) t=$(durable_run "$work/$s.log" "$out" xfs_copy -d "$dev" "$out") ;;
            esac
            times[$s]="${times[$s]:-} $t"
            same_as "$out" "$s"
        done
    done
    rm -f "$work"/out.*.img
    [ "$(used_digest "$img" "$work/source.bitmap" "$bsize")" = "$want_digest" ] ||
        { echo "FAILED: the source changed during the runs" >&2; exit 1; }

    # Limits: a direct read of the source device; a durable write of the used bytes' worth of zeros.
    local rd=() wr=() mib=$((used_bytes / 1048576)) t0 t1
    for r in $(seq 1 "$rounds"); do
        evict "$dev" "$img"
        t0=$(now); dd if="$dev" of=/dev/null bs=4M iflag=direct status=none; t1=$(now)
        rd+=("$(elapsed "$t0" "$t1")")
        t0=$(now); dd if=/dev/zero of="$work/zeros" bs=4M count=$(( (mib + 3) / 4 )) conv=fsync status=none; t1=$(now)
        wr+=("$(elapsed "$t0" "$t1")")
        rm -f "$work/zeros"
    done
    local size_mib=$((size / 1048576))
    local rd_rate wr_rate ours_med
    rd_rate=$(awk -v m="$size_mib" -v t="$(median "${rd[@]}")" 'BEGIN { printf "%.0f", m / t }')
    wr_rate=$(awk -v m="$mib" -v t="$(median "${wr[@]}")" 'BEGIN { printf "%.0f", m / t }')
    ours_med=$(median ${times[ours]})

    echo
    printf '%s: %s MiB file system, %s MiB used, copied to a new file (seconds, durable)\n' "$name" "$size_mib" "$mib"
    printf '  %-22s %8s %8s %8s %8s   %s\n' side min median max "MiB/s" "ours / side (medians)"
    local mn md mx ratio
    for s in "${sides[@]}"; do
        read -r mn md mx <<<"$(stats ${times[$s]})"
        ratio=$(awk -v o="$ours_med" -v p="$md" 'BEGIN { printf "%.2f", o / p }')
        printf '  %-22s %8s %8s %8s %8.0f   %s\n' "$(label "$s" "$type")" "$mn" "$md" "$mx" \
            "$(awk -v m="$mib" -v t="$md" 'BEGIN { print m / t }')" "$ratio"
    done
    printf '  limits: read of the source %s MiB/s (dd iflag=direct, %s MiB), write of zeros %s MiB/s (dd conv=fsync, %s MiB)\n' \
        "$rd_rate" "$size_mib" "$wr_rate" "$mib"
    awk -v m="$mib" -v t="$ours_med" -v r="$rd_rate" -v w="$wr_rate" \
        'BEGIN { lim = r < w ? r : w; printf "  ours: %.0f MiB/s = %.0f%% of the lower limit\n", m / t, 100 * m / t / lim }'
}
label() { case $1 in ours) echo "kxfs_blist -s" ;; partclone) echo "partclone.$2 -b" ;; *) echo "$1 -d" ;; esac; }

make_source xfs "$work/xfs.img" 4G
copy_table "XFS" xfs "$work/xfs.img" ours partclone xfs_copy
make_source btrfs "$work/btrfs.img" 4G -m single -d single
copy_table "Btrfs" btrfs "$work/btrfs.img" ours partclone
for l in "${loops[@]}"; do losetup -d "$l"; done
loops=()
rm -f "$work/xfs.img" "$work/btrfs.img"

# ---- 3: bitmaps of 1 TiB images ---------------------------------------------------------
# partclone's domain log lists used byte ranges ("pos size +"); ours is the bitmap.
ranges_of_bitmap() { # BITMAP BLOCK_SIZE
    python3 - "$1" "$2" <<'EOF'
import sys
data, bs = open(sys.argv[1], 'rb').read(), int(sys.argv[2])
out, start, n = [], None, len(data) * 8
for i, byte in enumerate(data):
    if byte in (0, 255) and (start is None) == (byte == 0):
        continue
    for b in range(8):
        used = (byte >> b) & 1
        k = i * 8 + b
        if used and start is None: start = k
        elif not used and start is not None: out.append((start, k)); start = None
if start is not None: out.append((start, n))
for a, b in out: print(a * bs, (b - a) * bs)
EOF
}
ranges_of_domain() { # LOG
    python3 - "$1" <<'EOF'
import sys
rs = []
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) == 3 and f[2] == '+' and not line.startswith('#'):
        a, n = int(f[0], 0), int(f[1], 0)
        if rs and rs[-1][0] + rs[-1][1] == a: rs[-1][1] += n
        else: rs.append([a, n])
for a, n in rs: print(a, n)
EOF
}

echo
echo "bitmap only, 1 TiB sparse images with 16 x 64 small files (seconds, cold)"
printf '  %-22s %8s %8s %8s   %-36s %s\n' side min median max "ratio (median)" "used ranges"
for type in ext4 xfs; do
    img="$work/$type.1t.img"
    truncate -s 1T "$img"
    if [ $type = ext4 ]; then mkfs.ext4 -q -F -b 4096 "$img"; pc=partclone.extfs; else mkfs.xfs -q -f -d agcount=256 "$img"; pc=partclone.xfs; fi
    dev=$(losetup -f --show "$img")
    loops+=("$dev")
    mount -t $type "$dev" "$work/mnt"
    for d in $(seq 1 16); do
        mkdir "$work/mnt/d$d"
        for f in $(seq 1 64); do head -c $((f * 8192)) /dev/urandom >"$work/mnt/d$d/f$f"; done
    done
    umount "$work/mnt"
    ours=() theirs=()
    for r in $(seq 1 "$rounds"); do
        evict "$dev" "$img"
        t0=$(now); "$blist" -b "$dev" >"$work/bitmap" || { echo "FAILED: kxfs_blist -b" >&2; exit 1; }; t1=$(now)
        ours+=("$(elapsed "$t0" "$t1")")
        evict "$dev" "$img"
        t0=$(now)
        "$pc" -D -s "$dev" -O "$work/domain.log" -f 1 -L "$work/partclone.log" >"$work/pc.out" 2>&1 ||
            { echo "FAILED: $pc -D" >&2; tail "$work/pc.out" >&2; exit 1; }
        t1=$(now)
        theirs+=("$(elapsed "$t0" "$t1")")
    done
    bs=$("$blist" -i "$dev" | awk '/^block size/ { print $3 }')
    ranges_of_bitmap "$work/bitmap" "$bs" >"$work/ours.ranges"
    ranges_of_domain "$work/domain.log" >"$work/theirs.ranges"
    if cmp -s "$work/ours.ranges" "$work/theirs.ranges"; then agree="equal ($(wc -l <"$work/ours.ranges") ranges)"
    else agree="DIFFER: ours $(awk '{ s += $2 } END { print s / 1048576 }' "$work/ours.ranges") MiB in $(wc -l <"$work/ours.ranges") ranges, partclone $(awk '{ s += $2 } END { print s / 1048576 }' "$work/theirs.ranges") MiB in $(wc -l <"$work/theirs.ranges")"; fi
    read -r a b c <<<"$(stats "${ours[@]}")"
    printf '  %-22s %8s %8s %8s   %-36s %s\n' "kxfs_blist -b ($type)" "$a" "$b" "$c" "-" "$agree"
    read -r a b2 c <<<"$(stats "${theirs[@]}")"
    printf '  %-22s %8s %8s %8s   %-36s\n' "$pc -D" "$a" "$b2" "$c" \
        "$(awk -v o="$b" -v p="$b2" 'BEGIN { printf "ours = %.3fx partclone (%.0fx faster)", o / p, p / o }')"

    # 4: the copy of the (nearly) empty 1 TiB file system, and memory.
    evict "$dev" "$img"
    t0=$(now)
    /usr/bin/time -f '%M' -o "$work/rss" "$blist" -s "$work/copy.img" "$dev" || { echo "FAILED: kxfs_blist -s" >&2; exit 1; }
    sync "$work/copy.img"
    t1=$(now)
    used=$("$blist" -i "$dev" | awk '/^total blocks occupied/ { print $4 }')
    printf '  -s of the 1 TiB %s: %s s, peak RSS %s MiB; copy allocates %s MiB, the source image %s MiB, used blocks %s MiB\n' \
        "$type" "$(elapsed "$t0" "$t1")" "$(awk '{ printf "%.1f", $1 / 1024 }' "$work/rss")" \
        "$(du -m "$work/copy.img" | cut -f1)" "$(du -m "$img" | cut -f1)" "$((used * bs / 1048576))"
    rm -f "$work/copy.img"
    losetup -d "$dev"
    loops=()
    rm -f "$img"
done
