#!/usr/bin/env bash
# Sequential reads of a recovery point through kxvdisk, side by side with the
# limit of the path and with a reference NBD stack, at 4 KiB, 128 KiB and 1 MiB
# requests. The core connection always carries one request at a time.
#
# Host mode (default), in a private mount namespace with the NBD driver
# stand-in (it only configures the device; the data does not pass through it):
#   core direct  the core stand-in read over one TCP connection (NTLM, mount,
#                header, then data requests one by one): the limit of a
#                translator that keeps the core protocol request/response
#   kxvdisk      NBD read requests on the translator worker's driver socket, as
#                the kernel driver sends them -> worker -> loopback TCP -> core
#                stand-in; 4 in flight (as readahead keeps them) and 1 in
#                flight (as direct reads do)
#   nbdcopy      nbdkit's file plugin serving the same image, read by nbdcopy
#                with one connection and one request in flight
# Real-driver mode (--vm), inside the test VM (testing/vm) on the kernel's NBD
# driver:
#   core direct  as above, inside the VM
#   kxvdisk      dd iflag=direct of the /dev/nbdN that kxvdisk serves
#   nbd-client   dd iflag=direct of another /dev/nbdN that nbd-client connected
#                to nbdkit's file plugin serving the same image
#
# Every round runs every side once, in turns (the order rotates). The image
# lives in memory (tmpfs, in the VM the guest's), so every side reads it from
# the same cache state and nothing else can evict it. Every side must exit 0.
# Our readers compare every byte they time with the image; nbdcopy and dd
# write to null while timed, and their bytes are compared with the image in
# one untimed pass per request size. Prints min/median/max MiB/s per side and
# the median of the rounds' ratios.
#
# Usage: bench/kxvdisk.sh [--vm] [--rounds N] [--mib N] [--sizes "BYTES..."] [--syscalls] [BUILD_DIR]
#   --rounds N   rounds per request size (default 5)
#   --mib N      MiB read per run at 128 KiB and 1 MiB (default 1024, 256 with
#                --vm); 4 KiB runs read a sixteenth of it
#   --sizes      request sizes in bytes (default "4096 131072 1048576")
#   --syscalls   host mode: also count the worker's system calls per request
#                (strace -c, in a separate untimed run)
# Needs root; host mode needs /dev/fuse, nbdkit and nbdcopy; --vm needs what
# testing/vm/run needs, nbdkit and nbd-client.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")

# ---- helpers shared by both modes --------------------------------------------------
pids=()
cleanup_pids() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
wait_for() {
    local _
    for _ in $(seq 300); do eval "$1" && return 0; sleep 0.1; done
    echo "timed out: $1" >&2
    exit 1
}
human() { if [ "$1" -ge 1048576 ]; then echo "$(($1 >> 20)) MiB"; else echo "$(($1 >> 10)) KiB"; fi; }

# run_side NAME REQ BYTES: one timed run of side NAME (a function side_NAME REQ
# BYTES); appends its MiB/s to $work/res.REQ.NAME. A failing side ends the bench.
run_side() {
    local name=$1 req=$2 bytes=$3 t0 t1
    [ "$name" = nbdcopy ] && bytes=$nbdkit_size # it copies all that nbdkit serves
    t0=$EPOCHREALTIME
    if ! "side_$name" "$req" "$bytes" > "$work/side.out" 2> "$work/side.err"; then
        echo "side $name failed at $(human "$req") requests:" >&2
        cat "$work/side.err" >&2
        exit 1
    fi
    t1=$EPOCHREALTIME
    awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { printf "%.1f\n", b / 1048576 / (z - a) }' \
        >> "$work/res.$req.$name"
}

# rounds REQ BYTES SIDE...: ROUNDS interleaved rounds of the sides.
rounds() {
    local req=$1 bytes=$2
    shift 2
    local sides=("$@") n=$# r i
    for r in $(seq 0 $((n_rounds - 1))); do
        for i in $(seq 0 $((n - 1))); do
            run_side "${sides[$(((r + i) % n))]}" "$req" "$bytes"
        done
        printf '  %s round %d:' "$(human "$req")" $((r + 1)) >&2
        for i in "${sides[@]}"; do printf ' %s %s' "$i" "$(tail -n1 "$work/res.$req.$i")" >&2; done
        echo >&2
    done
}

stats() { sort -g "$1" | awk '{ a[NR] = $1 } END { m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
                                 printf "%9.1f %9.1f %9.1f", a[1], m, a[NR] }'; }
# Median of the rounds' ratios A/B.
ratio() { paste "$1" "$2" | awk '{ print $1 / $2 }' | sort -g |
          awk '{ a[NR] = $1 } END { printf "%.2f", NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# report TITLE REF REF_LABEL REQ...: the table of the sides core, kxvdisk
# (and kxvdisk1 where it ran) and REF, with the ratios of the kxvdisk sides.
report() {
    local title=$1 ref=$2 ref_label=$3 req kx
    shift 3
    echo
    echo "$title"
    printf '  %-8s %-44s %9s %9s %9s\n' request side min median max
    for req in "$@"; do
        printf '  %-8s %-44s %s\n' "$(human "$req")" "core stand-in direct (limit)" "$(stats "$work/res.$req.core")"
        printf '  %-8s %-44s %s\n' "" "${kx_label[kxvdisk]}" "$(stats "$work/res.$req.kxvdisk")"
        [ -e "$work/res.$req.kxvdisk1" ] &&
            printf '  %-8s %-44s %s\n' "" "${kx_label[kxvdisk1]}" "$(stats "$work/res.$req.kxvdisk1")"
        printf '  %-8s %-44s %s\n' "" "$ref_label" "$(stats "$work/res.$req.$ref")"
        for kx in kxvdisk kxvdisk1; do
            [ -e "$work/res.$req.$kx" ] || continue
            printf '  %-8s %-44s %9s\n' "" "${kx_short[$kx]} / core direct (median ratio)" \
                "$(ratio "$work/res.$req.$kx" "$work/res.$req.core")"
            printf '  %-8s %-44s %9s\n' "" "${kx_short[$kx]} / $ref (median ratio)" \
                "$(ratio "$work/res.$req.$kx" "$work/res.$req.$ref")"
        done
    done
    echo "  MiB/s, $n_rounds interleaved rounds; goals: ${kx_short[kxvdisk]} >= 0.85 of core direct at 128 KiB"
    echo "  and 1 MiB, and >= 1.00 of $ref at 128 KiB"
}
declare -A kx_label kx_short

start_core() {
    export KXCORE_STANDIN_PASSWORD=bench-pw KXVD_BENCH_PASSWORD=bench-pw
    "$build/standins/kxcore-standin" --image "$image" --port 0 --port-file "$work/port" \
        --password-env KXCORE_STANDIN_PASSWORD --login bench --domain BENCH > /dev/null &
    pids+=($!)
    wait_for '[ -s "$work/port" ]'
    port=$(cat "$work/port")
}

# Starts kxvdisk (PRELOAD: the NBD stand-in's interposer, or empty) and mounts
# the image; sets $device.
start_kxvdisk() {
    local preload=$1
    sockets=$work/sockets
    printf '%s\n' "sockets_path = \"$sockets\";" "sockets_connect_timeout = 10;" \
        "nbd_wait_timeout = 5;" "default: { settings: { }; };" > "$work/kxvdisk.conf"
    if [ -n "$preload" ]; then
        LD_PRELOAD=$preload KX_NBD_STANDIN=$work/nbd.ctl "$build/bin/kxvdisk" -f "$work/kxvdisk.conf" &
    else
        "$build/bin/kxvdisk" -f "$work/kxvdisk.conf" &
    fi
    kxvdisk_pid=$!
    pids+=($kxvdisk_pid)
    wait_for '[ -S "$sockets/=kxvdisk=dispatcher=extern" ]'
    printf '%s\n' "sockets_path = \"$sockets\";" \
        "bench: { settings: { }; commands: {" \
        "  mount: { core_host = \"127.0.0.1\"; core_port = $port; epoch = 1L; start_epoch = 1L; flags = 0;" \
        "           image_file = \"image\"; mount_point = \"/bench\"; provider = \"ntlm\";" \
        "           domain = \"BENCH\"; login = \"bench\"; password = \"bench-pw\"; };" \
        "  umount: { mount_point = \"/bench\"; };" \
        "}; };" > "$work/kxvdctl.conf"
    chmod 600 "$work/kxvdctl.conf"
    device=$("$build/bin/kxvdctl" -f "$work/kxvdctl.conf" -s bench -c mount 2>&1 | sed -n 's/.*>>> device name=//p')
    [ -n "$device" ] || { echo "kxvdisk: mount failed" >&2; exit 1; }
}

stop_kxvdisk() {
    "$build/bin/kxvdctl" -f "$work/kxvdctl.conf" -s bench -c umount > /dev/null 2>&1 || true
    kill -TERM "$kxvdisk_pid"
    wait "$kxvdisk_pid" || true
}

# start_nbdkit FILE SOCKET: nbdkit's file plugin serving FILE.
start_nbdkit() {
    nbdkit --foreground --readonly --unix "$2" file file="$1" &
    pids+=($!)
    wait_for "[ -S '$2' ]"
}

side_core() { "$build/bench/kxvdisk-bench-read" core "$port" image "$2" "$1" "$image"; }

# ---- host mode -----------------------------------------------------------------------
# As the kernel driver reads a device: readahead keeps several requests in
# flight (the worker still serves them one by one, and the core sees one
# request at a time); and one at a time, as direct reads do.
nbd_read() { # REQ BYTES IN_FLIGHT
    "$build/bench/kxvdisk-bench-read" nbd "$sockets/=kxvdisk=translator=driver=${device#/dev/}" "$2" "$1" "$3" "$image"
}
host_sides() {
    side_kxvdisk() { nbd_read "$1" "$2" 4; }
    side_kxvdisk1() { nbd_read "$1" "$2" 1; }
    side_nbdcopy() {
        nbdcopy --connections=1 --requests=1 --request-size="$1" --no-extents "nbd+unix:///?socket=$nbdkit_sock" null:
    }
}

# The worker's system calls per request, for N requests of REQ bytes.
count_syscalls() {
    local req=$1 n=$2 worker="" p st
    for p in $(ps -o pid= --ppid "$kxvdisk_pid"); do
        [ "$(tr '\0' ' ' < "/proc/$p/cmdline" | sed 's/ *$//')" = "kxvdisk-translator-${device#/dev/}" ] && worker=$p
    done
    [ -n "$worker" ] || { echo "no worker process for $device" >&2; exit 1; }
    strace -c -q -o "$work/strace.$req" -p "$worker" &
    st=$!
    wait_for "grep -q '^TracerPid:[[:space:]]*[1-9]' /proc/$worker/status"
    side_kxvdisk1 "$req" $((req * n)) > /dev/null
    kill -INT "$st"
    wait "$st" || true
    awk -v n="$n" -v r="$(human "$req")" '
        $NF == "total" { total = $4 }
        $1 ~ /^[0-9.]+$/ && $NF != "total" { c[$NF] = $4 }
        END { printf "  %-8s %5.2f per request:", r, total / n
              for (s in c) if (c[s] / n >= 0.01) printf " %s %.2f", s, c[s] / n
              printf "\n" }' "$work/strace.$req"
}

host_inner() {
    host_sides
    local fuse_dev
    fuse_dev=$(stat -c '%t %T' /dev/fuse)
    mount -t tmpfs kxbench /dev
    mknod -m 666 /dev/null c 1 3
    mknod -m 666 /dev/zero c 1 5
    mknod -m 666 /dev/urandom c 1 9
    mknod -m 666 /dev/fuse c $((16#${fuse_dev% *})) $((16#${fuse_dev#* }))
    mkdir -m 1777 /dev/shm
    mount -t tmpfs kxbench /sys/block
    trap cleanup_pids EXIT
    # The image lives in memory (tmpfs): both servers read it from there, and
    # nothing else on the machine can evict it between or during runs.
    mkdir "$work/mem"
    mount -t tmpfs -o size=$(((mib + (mib >> 4) + 64) << 20)) kxbench "$work/mem"
    mv "$image" "$work/mem/image"
    image=$work/mem/image
    # nbdcopy copies all that nbdkit serves: at 4 KiB, the first part of the image.
    head -c $((mib << 16)) "$image" > "$work/mem/image.head"

    mkdir "$work/nbdfs"
    "$build/standins/kxnbd-standin" --devices 1 --control "$work/nbd.ctl" --mount "$work/nbdfs" &
    pids+=($!)
    wait_for '[ -S "$work/nbd.ctl" ]'
    start_core
    start_kxvdisk "$build/standins/libkxnbd_preload.so"
    start_nbdkit "$image" "$work/nbdkit.sock"
    start_nbdkit "$work/mem/image.head" "$work/nbdkit.head.sock"

    local req bytes file
    for req in $sizes; do
        bytes=$((req == 4096 ? mib << 16 : mib << 20))
        file=$([ "$req" = 4096 ] && echo "$work/mem/image.head" || echo "$image")
        nbdkit_sock=$([ "$req" = 4096 ] && echo "$work/nbdkit.head.sock" || echo "$work/nbdkit.sock")
        nbdkit_size=$(stat -c %s "$file")
        # nbdcopy's bytes, untimed, once.
        nbdcopy --connections=1 --requests=1 --request-size="$req" --no-extents "nbd+unix:///?socket=$nbdkit_sock" - |
            cmp - "$file" || { echo "nbdcopy: bytes differ from the image" >&2; exit 1; }
        rounds "$req" "$bytes" core kxvdisk kxvdisk1 nbdcopy
    done
    kx_label=([kxvdisk]="kxvdisk, 4 NBD requests in flight" [kxvdisk1]="kxvdisk, 1 NBD request in flight")
    kx_short=([kxvdisk]="kxvdisk (4)" [kxvdisk1]="kxvdisk (1)")
    report "kxvdisk read path (host, on the worker's NBD socket), $(human $((mib << 20))) per run (4 KiB: $(human $((mib << 16))))" \
        nbdcopy "nbdcopy <- nbdkit file (1 conn, 1 req)" $sizes
    if [ "$syscalls" = 1 ]; then
        echo
        echo "translator worker system calls per NBD request (strace -c, 2000 requests, one in flight)"
        for req in $sizes; do count_syscalls "$req" 2000; done
    fi
    stop_kxvdisk
}

# ---- real-driver mode (inside the test VM) -----------------------------------------
dd_direct() { # DEVICE REQ BYTES
    local count=$(($3 / $2))
    dd if="$1" of=/dev/null bs="$2" count="$count" iflag=direct 2> "$work/dd.err"
    grep -q "^$count+0 records in" "$work/dd.err" || { cat "$work/dd.err" >&2; return 1; }
}
vm_sides() {
    side_kxvdisk() { dd_direct "$device" "$1" "$2"; }
    side_nbdclient() { dd_direct "$nbd_client_dev" "$1" "$2"; }
}

vm_inner() {
    vm_sides
    [ -e /sys/module/nbd ] || modprobe nbd
    wait_for '[ -b /dev/nbd1 ]'
    # Sockets, logs and the image live in the guest's own memory (the shared
    # folder takes no sockets): both servers read the image from there.
    work=$(mktemp -d /tmp/kxvdisk-bench.XXXXXX)
    cp "$image" "$work/image"
    image=$work/image
    trap 'nbd-client -d "${nbd_client_dev:-/dev/null}" > /dev/null 2>&1 || true; cleanup_pids' EXIT

    start_core
    start_kxvdisk ""
    nbdkit_sock=$work/nbdkit.sock
    start_nbdkit "$image" "$nbdkit_sock"
    local d
    for d in /dev/nbd{0..15}; do
        [ "$d" != "$device" ] && [ ! -e "/sys/block/${d#/dev/}/pid" ] && { nbd_client_dev=$d; break; }
    done
    nbd-client -unix "$nbdkit_sock" "$nbd_client_dev" -b 4096 > /dev/null
    wait_for '[ -e "/sys/block/${nbd_client_dev#/dev/}/pid" ]'

    local req bytes dev
    for req in $sizes; do
        bytes=$((req == 4096 ? mib << 16 : mib << 20))
        for dev in "$device" "$nbd_client_dev"; do
            dd if="$dev" bs="$req" count=$((bytes / req)) iflag=direct status=none | cmp -n "$bytes" - "$image" ||
                { echo "$dev: bytes differ from the image" >&2; exit 1; }
        done
        rounds "$req" "$bytes" core kxvdisk nbdclient
    done
    kx_label=([kxvdisk]="kxvdisk /dev/nbdN (dd direct)")
    kx_short=([kxvdisk]="kxvdisk")
    report "kxvdisk on the kernel's NBD driver (test VM, $(uname -r)), dd iflag=direct, $(human $((mib << 20))) per run (4 KiB: $(human $((mib << 16))))" \
        nbdclient "nbd-client <- nbdkit file (dd direct)" $sizes
    nbd-client -d "$nbd_client_dev" > /dev/null 2>&1 || true
    stop_kxvdisk
}

# ---- entry ---------------------------------------------------------------------------
if [ "${1:-}" = --inner ] || [ "${1:-}" = --in-vm ]; then
    where=$1 build=$2 work=$3 image=$4 mib=$5 n_rounds=$6 syscalls=$7 sizes=$8
    if [ "$where" = --inner ]; then host_inner; else vm_inner; fi
    exit
fi

vm=0 n_rounds=5 mib="" syscalls=0 build="" sizes="4096 131072 1048576"
while [ $# -gt 0 ]; do
    case $1 in
        --vm) vm=1 ;;
        --rounds) n_rounds=$2; shift ;;
        --mib) mib=$2; shift ;;
        --syscalls) syscalls=1 ;;
        --sizes) sizes=$2; shift ;;
        -*) echo "usage: bench/kxvdisk.sh [--vm] [--rounds N] [--mib N] [--sizes \"BYTES...\"] [--syscalls] [BUILD_DIR]" >&2; exit 2 ;;
        *) build=$1 ;;
    esac
    shift
done
build=$(realpath "${build:-${KX_BUILD_DIR:-$repo/build}}")
mib=${mib:-$([ "$vm" = 1 ] && echo 256 || echo 1024)}
[ "$n_rounds" -ge 5 ] || echo "note: fewer than 5 rounds; not a benchmark result" >&2
for f in bin/kxvdisk bin/kxvdctl standins/kxnbd-standin standins/libkxnbd_preload.so \
         standins/kxcore-standin bench/kxvdisk-bench-read; do
    [ -e "$build/$f" ] || { echo "no $build/$f: build first" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 77; }
for t in nbdkit $([ "$vm" = 1 ] && echo nbd-client || echo nbdcopy) $([ "$syscalls" = 1 ] && echo strace); do
    command -v "$t" > /dev/null || { echo "needs $t (apt-get install nbdkit libnbd-bin nbd-client strace)" >&2; exit 77; }
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kxvdisk-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "making a $(human $((mib << 20))) recovery point..." >&2
head -c $((mib << 20)) /dev/urandom > "$work/image"
if [ "$vm" = 1 ]; then
    shares=(--share "$repo" --share "$work")
    case $build/ in "$repo"/*) ;; *) shares+=(--share "$build") ;; esac
    "$repo/testing/vm/run" "${shares[@]}" --cwd "$repo" -- \
        bash "$here/kxvdisk.sh" --in-vm "$build" "$work" "$work/image" "$mib" "$n_rounds" 0 "$sizes"
else
    [ -c /dev/fuse ] || { echo "needs /dev/fuse" >&2; exit 77; }
    unshare -m --propagation private bash "$0" --inner "$build" "$work" "$work/image" "$mib" "$n_rounds" "$syscalls" "$sizes" \
        < /dev/null
fi
