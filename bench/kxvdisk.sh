#!/usr/bin/env bash
# Sequential reads of a 1 GiB recovery point in 128 KiB requests, side by side:
#   whole path  - NBD requests on the device's socket, as the driver sends them
#                 (4 in flight, as readahead keeps them) -> translator worker ->
#                 loopback TCP -> core stand-in
#   limit       - the same bytes straight from the core stand-in over one TCP
#                 connection (NTLM, mount, header, then data requests)
# Prints both rates and their ratio (goal: at least 0.7), and for reference the
# rate of a reader of the device file, which adds the stand-in's FUSE view
# (a cost the kernel driver does not have).
# Usage: bench/kxvdisk.sh [BUILD_DIR] [RUNS]   (default build, 3 runs; best rate counts)
# Needs root (private mount namespace, tmpfs over /dev and /sys/block, FUSE).
set -euo pipefail

# The measuring part; the script runs it itself inside a private mount
# namespace, where /dev and /sys/block are shadowed (the host's stay untouched).
inner() {
    local build=$1 work=$2 size=$3 req=$4 runs=$5
    local fuse_dev
    fuse_dev=$(stat -c '%t %T' /dev/fuse)
    mount -t tmpfs kxbench /dev
    mknod -m 666 /dev/null c 1 3
    mknod -m 666 /dev/zero c 1 5
    mknod -m 666 /dev/urandom c 1 9
    mknod -m 666 /dev/fuse c $((16#${fuse_dev% *})) $((16#${fuse_dev#* }))
    mkdir -m 1777 /dev/shm
    mount -t tmpfs kxbench /sys/block

    pids=()
    trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT
    wait_for() { for _ in $(seq 100); do eval "$1" && return 0; sleep 0.1; done; echo "timed out: $1" >&2; exit 1; }

    mkdir "$work/nbdfs"
    "$build/standins/kxnbd-standin" --devices 1 --control "$work/nbd.ctl" --mount "$work/nbdfs" &
    pids+=($!)
    wait_for '[ -S "$work/nbd.ctl" ]'

    export KXCORE_STANDIN_PASSWORD=bench-pw KXVD_BENCH_PASSWORD=bench-pw
    "$build/standins/kxcore-standin" --image "$work/image" --port 0 --port-file "$work/port" \
        --password-env KXCORE_STANDIN_PASSWORD --login bench --domain BENCH > /dev/null &
    pids+=($!)
    wait_for '[ -s "$work/port" ]'
    local port
    port=$(cat "$work/port")

    printf '%s\n' "sockets_path = \"$work/sockets\";" "sockets_connect_timeout = 10;" \
        "nbd_wait_timeout = 5;" "default: { settings: { }; };" > "$work/kxvdisk.conf"
    LD_PRELOAD="$build/standins/libkxnbd_preload.so" KX_NBD_STANDIN="$work/nbd.ctl" \
        "$build/bin/kxvdisk" -f "$work/kxvdisk.conf" &
    local kxvdisk=$!
    pids+=($kxvdisk)
    wait_for '[ -S "$work/sockets/=kxvdisk=dispatcher=extern" ]'

    printf '%s\n' "sockets_path = \"$work/sockets\";" \
        "bench: { settings: { }; commands: {" \
        "  mount: { core_host = \"127.0.0.1\"; core_port = $port; epoch = 1L; start_epoch = 1L; flags = 0;" \
        "           image_file = \"image\"; mount_point = \"/bench\"; provider = \"ntlm\";" \
        "           domain = \"BENCH\"; login = \"bench\"; password = \"bench-pw\"; };" \
        "  umount: { mount_point = \"/bench\"; };" \
        "}; };" > "$work/kxvdctl.conf"
    chmod 600 "$work/kxvdctl.conf"
    local dev
    dev=$("$build/bin/kxvdctl" -f "$work/kxvdctl.conf" -s bench -c mount 2>&1 | sed -n 's/.*>>> device name=//p')
    [ -n "$dev" ] || { echo "mount failed" >&2; exit 1; }
    local file="$work/nbdfs/${dev#/dev/}"

    cat "$work/image" > /dev/null   # both sides read from the page cache
    local best_path=0 best_core=0 best_file=0 c p f
    max() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a) ? b : a }'; }
    for r in $(seq "$runs"); do
        c=$("$build/bench/kxvdisk-bench-read" core "$port" image "$size" "$req" | awk '{print $3}')
        p=$("$build/standins/kxnbd-ctl" "$work/nbd.ctl" read "${dev#/dev/}" "$size" "$req" 4 | awk '{print $3}')
        f=$("$build/bench/kxvdisk-bench-read" file "$file" "$size" "$req" | awk '{print $3}')
        echo "run $r: core direct ${c} MiB/s, whole path ${p} MiB/s, device file ${f} MiB/s" >&2
        best_core=$(max "$best_core" "$c")
        best_path=$(max "$best_path" "$p")
        best_file=$(max "$best_file" "$f")
    done
    "$build/bin/kxvdctl" -f "$work/kxvdctl.conf" -s bench -c umount 2>/dev/null || true
    kill -TERM "$kxvdisk"
    wait "$kxvdisk" || true

    printf 'kxvdisk sequential read, 1 GiB in %d KiB requests (best of %d)\n' $((req >> 10)) "$runs"
    printf '  core stand-in over one TCP connection: %10.1f MiB/s\n' "$best_core"
    printf '  whole path, NBD socket to core:        %10.1f MiB/s\n' "$best_path"
    awk -v p="$best_path" -v c="$best_core" 'BEGIN { printf "  ratio (goal >= 0.70):                  %10.2f\n", p / c }'
    printf '  (device file through the FUSE view:    %10.1f MiB/s)\n' "$best_file"
}

if [ "${1:-}" = --inner ]; then
    shift
    inner "$@"
    exit
fi

build=$(realpath "${1:-${KX_BUILD_DIR:-build}}")
runs=${2:-3}
size=$((1 << 30))
req=$((128 << 10))
for f in bin/kxvdisk bin/kxvdctl standins/kxnbd-standin standins/kxnbd-ctl standins/libkxnbd_preload.so \
         standins/kxcore-standin bench/kxvdisk-bench-read; do
    [ -e "$build/$f" ] || { echo "no $build/$f: build first" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 77; }
[ -c /dev/fuse ] || { echo "needs /dev/fuse" >&2; exit 77; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kxvdisk-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "making a 1 GiB recovery point..." >&2
head -c "$size" /dev/urandom > "$work/image"
unshare -m --propagation private bash "$0" --inner "$build" "$work" "$size" "$req" "$runs" < /dev/null
