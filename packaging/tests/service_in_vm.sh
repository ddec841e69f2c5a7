#!/bin/sh
# kxvdisk.service as systemd runs it, on the real NBD driver of the test VM:
# the packages installed with dpkg, the unit's ExecStartPre (loads nbd) and
# ExecStart (the configuration of the example), a recovery point of the core
# server stand-in mounted with kxvdctl and read back through /dev/nbdN, then
# the stop as KillMode=mixed does it: SIGTERM to the main process alone. The
# service must unmount, release the device and every worker, remove its
# sockets and exit 0, well within the unit's TimeoutStopSec.
#
#   service_in_vm.sh PACKAGES_DIR SOURCE_DIR BUILD_DIR
#
# Runs in the VM only (through testing/vm/in-vm); 77 when the packages have
# not been built (the test packaging.debs builds them).
set -eu
pkgdir=$1 source=$2 build=$3
ver=$(head -n1 "$source/VERSION")
runtime=$pkgdir/veltrix-agent_${ver}_amd64.deb
if [ ! -f "$runtime" ]; then
    echo "SKIP: $runtime is missing (built by the test packaging.debs)"
    exit 77
fi

work=$(mktemp -d /tmp/kxservice.XXXXXX)
core_pid= main_pid=
cleanup() {
    [ -z "$main_pid" ] || kill -KILL "$main_pid" 2>/dev/null || true
    [ -z "$core_pid" ] || kill -TERM "$core_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The guest's root is a throw-away overlay: the package goes into it.
dpkg -i --no-triggers "$runtime" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
unit=/lib/systemd/system/kxvdisk.service
pre=$(sed -n 's/^ExecStartPre=//p' "$unit")
start=$(sed -n 's/^ExecStart=//p' "$unit")
stop_timeout=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)min$/\1/p' "$unit")
[ "$(sed -n 's/^KillMode=//p' "$unit")" = mixed ] || fail "KillMode is not mixed"
[ -n "$stop_timeout" ] || fail "no TimeoutStopSec in minutes in $unit"
stop_timeout=$((stop_timeout * 60))

# ExecStartPre: the NBD driver, whose nodes the service needs at start.
$pre || fail "$pre"
[ -b /dev/nbd0 ] || fail "no /dev/nbd0 after $pre"

# The configuration the unit names, from the example.
install -m 600 /usr/share/doc/veltrix-agent/examples/kxvdisk.conf /usr/local/etc/kxvdisk.conf

# A recovery point: an ext4 image served by the core server stand-in.
image=$work/image
truncate -s 8M "$image"
mkfs.ext4 -q -F "$image"
KXCORE_STANDIN_PASSWORD=secret "$build/standins/kxcore-standin" --image "$image" --port 0 \
    --port-file "$work/port" --log "$work/core.log" --password-env KXCORE_STANDIN_PASSWORD \
    </dev/null >"$work/core.out" 2>&1 &
core_pid=$!
i=0
while [ ! -s "$work/port" ]; do
    i=$((i + 1)); [ $i -le 200 ] || fail "the core stand-in did not start: $(cat "$work/core.out")"
    sleep 0.05
done
port=$(cat "$work/port")

# ExecStart, with its sockets directory and workers.
$start </dev/null >"$work/kxvdisk.out" 2>&1 &
main_pid=$!
sockets=/tmp/kxvdisk
i=0
while [ ! -S "$sockets/=kxvdisk=dispatcher=extern" ]; do
    kill -0 "$main_pid" 2>/dev/null || fail "kxvdisk ended at start: $(cat "$work/kxvdisk.out")"
    i=$((i + 1)); [ $i -le 1200 ] || fail "kxvdisk did not open its socket"
    sleep 0.05
done

# Mount with the example's commands, pointed at the stand-in.
sed -e "s/core_host = \"[^\"]*\"/core_host = \"127.0.0.1\"/" -e "s/core_port = [0-9]*/core_port = $port/" \
    -e "s/password = \"[^\"]*\"/password = \"secret\"/" \
    /usr/share/doc/veltrix-agent/examples/kxvdctl.conf >"$work/kxvdctl.conf"
kxvdctl -f "$work/kxvdctl.conf" -s rp1 -c mount >"$work/mount.log" 2>&1 || true
device=$(sed -n 's/.*>>> device name=\(\/dev\/nbd[0-9]*\).*/\1/p' "$work/mount.log" | head -n1)
[ -n "$device" ] || fail "no device from the mount: $(cat "$work/mount.log")"
cmp "$image" "$device" || fail "$device does not read as the recovery point"
name=${device#/dev/}
[ -e "/sys/block/$name/pid" ] || fail "$device is not running"
workers=$(ps -o pid= --ppid "$main_pid" | wc -l)
[ "$workers" -gt 0 ] || fail "no worker processes"

# The stop as the unit does it: the main process alone gets SIGTERM.
t0=$(date +%s)
kill -TERM "$main_pid"
status=0
wait "$main_pid" || status=$?
main_pid=
took=$(( $(date +%s) - t0 ))
echo "kxvdisk stopped in ${took} s (TimeoutStopSec ${stop_timeout} s), status $status, $workers workers"
[ "$status" -eq 0 ] || fail "kxvdisk exited $status: $(cat "$work/kxvdisk.out")"
[ "$took" -lt "$stop_timeout" ] || fail "the stop took longer than TimeoutStopSec"
[ ! -e "/sys/block/$name/pid" ] || fail "$device still runs after the stop"
[ ! -S "$sockets/=kxvdisk=dispatcher=extern" ] || fail "the service socket remains"
left=$(ps -eo comm= | grep -c '^kxvdisk' || true)
[ "$left" -eq 0 ] || fail "$left kxvdisk processes remain: $(ps -eo pid,comm | grep kxvdisk)"
grep -q 'umount' "$work/core.log" || fail "the core stand-in saw no unmount: $(cat "$work/core.log")"
echo "PASS: kxvdisk.service's commands, a mount on $device, the ordered stop"
