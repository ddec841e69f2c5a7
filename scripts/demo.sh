#!/usr/bin/env bash
# End-to-end demo: a backup and a restore, driven the way the managed agent
# drives the programs and libraries, on loop devices with the stand-ins for the
# platform parts this machine lacks. Runs in a private mount namespace and
# removes every loop device, mount, process and file it made.
#
#   scripts/demo.sh [--fs ext4|xfs|btrfs|all] [--size MIB] [--real-kernel]
#                   [--workdir DIR] [--keep] [--build DIR]
#
# --fs picks the source volume's file system (default ext4); "all" runs the
# whole backup and restore once for each. A file system that needs a larger
# volume than --size gets its minimum (XFS 300 MiB, Btrfs 160 MiB).
# --real-kernel mounts the recovery point (step 8) on the kernel's own NBD
# driver inside the test VM (testing/vm), booted for that step.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
size_mib=256
workdir=""
keep=0
build="$root/build"
families=ext4
real_kernel=0
vm_step=""
args=("$@")

usage() { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case $1 in
    --fs)
      case ${2:-} in
        ext4|xfs|btrfs) families=$2 ;;
        all) families="ext4 xfs btrfs" ;;
        *) echo "demo: --fs takes ext4, xfs, btrfs or all" >&2; exit 2 ;;
      esac
      shift 2 ;;
    --size) size_mib=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --real-kernel) real_kernel=1; shift ;;
    --vm-step) vm_step=$2; shift 2 ;; # inside the VM: step 8 in the work directory given
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
case $size_mib in ''|*[!0-9]*) echo "demo: --size takes a number of MiB" >&2; exit 2 ;; esac

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root (loop devices, mounts, a private mount namespace)" >&2
  exit 77
fi

# Everything below runs in its own mount namespace: mounts vanish with it.
if [ -z "${KXDEMO_IN_NS:-}" ]; then
  export KXDEMO_IN_NS=1
  exec unshare --mount --propagation private -- "$0" "${args[@]}"
fi

export PATH="/usr/sbin:/sbin:$PATH"
bin="$build/bin" lib="$build/lib" standins="$build/standins"
for p in snapctl snapcopy kxfs_blist kxvdisk kxvdctl; do
  [ -x "$bin/$p" ] || { echo "demo: $bin/$p is missing: build first (scripts/build)" >&2; exit 1; }
done
for fs in $families; do
  for tool in $(case $fs in ext4) echo mkfs.ext4 e2fsck ;; xfs) echo mkfs.xfs xfs_repair ;;
                btrfs) echo mkfs.btrfs btrfs ;; esac); do
    command -v "$tool" >/dev/null || { echo "demo: $tool is missing (scripts/install-deps)" >&2; exit 1; }
  done
done

in_vm=0
grep -qw 'kx.testvm=1' /proc/cmdline 2>/dev/null && in_vm=1
vm_runner="$root/testing/vm/run"
if [ -n "$vm_step" ]; then
  [ $in_vm = 1 ] || { echo "demo: --vm-step runs only inside the test VM" >&2; exit 2; }
  workdir=$vm_step keep=1
elif [ $real_kernel = 1 ] && [ $in_vm = 0 ] && [ ! -x "$vm_runner" ]; then
  echo "demo: --real-kernel needs the test VM runner ($vm_runner)" >&2; exit 1
elif [ -z "$workdir" ]; then
  workdir=$(mktemp -d /tmp/kxdemo.XXXXXX)
else
  mkdir -p "$workdir"
  workdir=$(cd "$workdir" && pwd)
fi
W=$workdir
log="$W/demo.log"

# ---- cleanup: everything we start is registered here ------------------------
pids=()
mounts=()
loops=()
release_all() { # stops, unmounts and detaches everything registered, newest first
  set +e
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  [ ${#pids[@]} = 0 ] || sleep 0.2
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill -9 "${pids[i]}" 2>/dev/null; wait "${pids[i]}" 2>/dev/null; done
  for ((i=${#mounts[@]}-1; i>=0; i--)); do umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null; done
  for ((i=${#loops[@]}-1; i>=0; i--)); do loop_release "${loops[i]}"; done
  pids=() mounts=() loops=()
  set -e
}
cleanup() {
  release_all
  if [ $keep = 0 ]; then rm -rf --one-file-system "$workdir"
  elif [ -z "$vm_step" ]; then echo "work directory kept: $workdir"; fi
}
trap 'exit 130' INT TERM

loop_attach() { # VAR [-r] FILE : attaches a loop device, sets VAR to its path
  local -n loop_out=$1
  local loop_try loop_dev
  # A private /dev lacks the nodes of loop devices made after its copy; and
  # another process may take the free device first, then the next is tried.
  for ((loop_try = 0; loop_try < 20; loop_try++)); do
    loop_dev=$(losetup --find)
    [ -b "$loop_dev" ] || mknod -m 0660 "$loop_dev" b 7 "${loop_dev#/dev/loop}"
    if losetup "${@:2:$#-2}" "$loop_dev" "${@: -1}" 2>>"$log"; then
      loop_out=$loop_dev
      loops+=("$loop_dev")
      return 0
    fi
  done
  return 1
}
loop_release() {
  # Partitions added with BLKPG outlive the loop device; drop them first.
  partx -d "$1" 2>/dev/null
  # Btrfs remembers every device it scanned; forget ours before they go.
  [ "${fs:-}" != btrfs ] || btrfs device scan --forget "$1" >/dev/null 2>&1
  losetup -d "$1" 2>/dev/null
}
loop_detach() {
  loop_release "$1" || true
  local i; for i in "${!loops[@]}"; do [ "${loops[i]}" = "$1" ] && unset 'loops[i]'; done
  loops=("${loops[@]}")
}
do_mount() { mkdir -p "${@: -1}"; mount "$@"; mounts+=("${@: -1}"); }
do_umount() {
  umount "$1"
  local i; for i in "${!mounts[@]}"; do [ "${mounts[i]}" = "$1" ] && unset 'mounts[i]'; done
  mounts=("${mounts[@]}")
}
start_bg() { # LOGNAME CMD... ; sets $last_pid
  "${@:2}" >>"$W/$1.log" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
}
stop_bg() { # PID [signal]
  kill -"${2:-TERM}" "$1" 2>/dev/null || true
  local rc=0; wait "$1" 2>/dev/null || rc=$?
  local i; for i in "${!pids[@]}"; do [ "${pids[i]}" = "$1" ] && unset 'pids[i]'; done
  pids=("${pids[@]}")
  return $rc
}
say() { printf '    %s\n' "$*"; }
run() { echo "+ $*" >>"$log"; "$@" >>"$log" 2>&1; }
runo() { echo "+ $*" >>"$log"; "$@" 2>>"$log"; }

# ---- figures -----------------------------------------------------------------
# Shell arithmetic only: in an emulated VM every process started costs.
since() { # T0 (microseconds, ${EPOCHREALTIME/./}) -> seconds since, two decimals
  local d=$(( ${EPOCHREALTIME/./} - $1 ))
  printf '%d.%02d' $((d / 1000000)) $((d % 1000000 / 10000))
}
timed() { # VAR CMD... : runs CMD, sets VAR to its seconds
  local -n timed_out=$1
  local t0=${EPOCHREALTIME/./}
  "${@:2}"
  timed_out=$(since "$t0")
}
mib() { # BYTES: one decimal below 10 MiB
  local tenths=$(( ($1 * 10 + 524288) / 1048576 ))
  if [ $tenths -lt 100 ] && [ $((tenths % 10)) -ne 0 ]; then
    printf '%d.%d MiB' $((tenths / 10)) $((tenths % 10))
  else
    printf '%d MiB' $(( ($1 + 524288) / 1048576 ))
  fi
}
centis() { echo $((10#${1/./})); } # SECONDS with two decimals -> hundredths
rate() { # BYTES SECONDS
  local cs; cs=$(centis "$2")
  [ "$cs" -gt 0 ] || cs=1
  printf '%d MiB/s' $(( ($1 * 100 / cs + 524288) / 1048576 ))
}
secs() { # SECONDS: two decimals below one second
  if [ "$(centis "$1")" -lt 100 ]; then printf '%s s' "$1"; else printf '%.1f s' "$1"; fi
}
figure() { cur_fig=$*; } # the step's sizes and rates, shown in the summary

# ---- steps -------------------------------------------------------------------
# A step runs in this shell (its variables and registered resources persist);
# set -e ends the run at the first failing command, and the exit trap reports it.
results=()
cur_step="" cur_label="" cur_t0="" cur_fig="" nstep=0
step() { # LABEL TITLE FUNCTION
  cur_label=$1 cur_step=$2 cur_t0=${EPOCHREALTIME/./} cur_fig=""
  nstep=$((nstep + 1))
  printf '[%d] %s\n' "$nstep" "$2"
  "$3"
  results+=("passed|$(since "$cur_t0")|$1|$cur_fig")
  cur_step=""
}
section() { results+=("section|||$*"); } # a heading in the summary
summary() {
  local r st t label fig
  for r in "${results[@]}"; do
    IFS='|' read -r st t label fig <<<"$r"
    if [ "$st" = section ]; then
      printf '\nSummary: %s\n' "$fig"
    else
      printf '  %-7s %6.1fs  %-19s %s\n' "$st" "$t" "$label" "$fig"
    fi
  done
}
on_exit() {
  local rc=$?
  if [ -n "$cur_step" ]; then
    results+=("FAILED|$(since "$cur_t0")|$cur_label|")
    echo "    step failed (status $rc); last lines of $log:" >&2
    tail -n 25 "$log" | sed 's/^/      /' >&2
    summary
  fi
  cleanup
  exit $rc
}
trap on_exit EXIT

# libblkid's probe cache goes private, so the demo's devices never enter the host's.
mkdir -p /run/blkid
mount -t tmpfs -o mode=0755 kxdemo-blkid /run/blkid

source "$here/demo.d/steps.sh"
if [ -n "$vm_step" ]; then
  # One step inside the VM, for the demo outside it: its figure goes back in a file.
  fs=$families
  # The VM's own memory, not the shared folder, for scratch copies and for
  # the service's sockets (a shared folder carries no socket).
  scratch_dir=/tmp sockets_dir=/tmp/kxdemo-sockets
  step_recovery_point_kernel
  printf '%s\n' "$cur_fig" >"$W/rp.figure"
  exit 0
fi
echo "data flow: source volume -> snapshot -> image (base, incremental, used blocks) -> appliance -> GPT restore -> NBD mount"
for fs in $families; do
  fs_size_mib=$(fs_min_size "$fs")
  [ "$size_mib" -ge "$fs_size_mib" ] && fs_size_mib=$size_mib
  if [ "$families" = "$fs" ]; then W=$workdir; else W=$workdir/$fs; fi
  mkdir -p "$W"
  log="$W/demo.log"
  : >"$log"
  nstep=0
  [ "$families" = "$fs" ] || printf '\n== %s\n' "$fs"
  [ "$fs_size_mib" = "$size_mib" ] || say "$fs needs at least $fs_size_mib MiB: the volume gets $fs_size_mib MiB"
  section "$fs, $fs_size_mib MiB volume"
  run_steps
  release_all
done
summary
echo "demo: every step passed (${families// /, })"
