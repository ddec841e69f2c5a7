#!/usr/bin/env bash
# End-to-end demo: a backup and a restore, driven the way the managed agent
# drives the programs and libraries, on loop devices with the stand-ins for the
# platform parts this machine lacks. Runs in a private mount namespace and
# removes every loop device, mount, process and file it made.
#
#   scripts/demo.sh [--size MIB] [--workdir DIR] [--keep] [--build DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
size_mib=256
workdir=""
keep=0
build="$root/build"

usage() { sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case $1 in
    --size) size_mib=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root (loop devices, mounts, a private mount namespace)" >&2
  exit 77
fi

# Everything below runs in its own mount namespace: mounts vanish with it.
if [ -z "${KXDEMO_IN_NS:-}" ]; then
  export KXDEMO_IN_NS=1
  exec unshare --mount --propagation private -- "$0" --size "$size_mib" --build "$build" \
    ${workdir:+--workdir "$workdir"} $([ $keep = 1 ] && echo --keep)
fi

export PATH="/usr/sbin:/sbin:$PATH"
bin="$build/bin" lib="$build/lib" standins="$build/standins"
for p in snapctl snapcopy kxfs_blist kxvdisk kxvdctl; do
  [ -x "$bin/$p" ] || { echo "demo: $bin/$p is missing: build first (scripts/build)" >&2; exit 1; }
done

if [ -z "$workdir" ]; then
  workdir=$(mktemp -d /tmp/kxdemo.XXXXXX)
else
  mkdir -p "$workdir"
  workdir=$(cd "$workdir" && pwd)
fi
W=$workdir
log="$W/demo.log"
: >"$log"

# ---- cleanup: everything we start is registered here ------------------------
pids=()
mounts=()
loops=()
cleanup() {
  set +e
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  sleep 0.2
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill -9 "${pids[i]}" 2>/dev/null; wait "${pids[i]}" 2>/dev/null; done
  for ((i=${#mounts[@]}-1; i>=0; i--)); do umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null; done
  for ((i=${#loops[@]}-1; i>=0; i--)); do partx -d "${loops[i]}" 2>/dev/null; losetup -d "${loops[i]}" 2>/dev/null; done
  if [ $keep = 0 ]; then rm -rf --one-file-system "$W"; else echo "work directory kept: $W"; fi
}
trap 'exit 130' INT TERM

loop_attach() { # VAR FILE|OPTIONS... : attaches a loop device, sets VAR to its path
  local -n out=$1
  out=$(losetup --find --show "${@:2}")
  loops+=("$out")
}
loop_detach() {
  # Partitions added with BLKPG outlive the loop device; drop them first.
  partx -d "$1" 2>/dev/null || true
  losetup -d "$1"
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

# ---- steps -------------------------------------------------------------------
# A step runs in this shell (its variables and registered resources persist);
# set -e ends the run at the first failing command, and the exit trap reports it.
results=()
cur_step="" cur_t0=""
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN{printf "%.1f", b-a}'; }
step() { # NAME FUNCTION
  cur_step=$1 cur_t0=$(now)
  printf '[%d] %s\n' $(( ${#results[@]} + 1 )) "$1"
  "$2"
  results+=("passed|$(elapsed "$cur_t0")|$1")
  cur_step=""
}
summary() {
  echo
  echo "Summary"
  local r st secs name
  for r in "${results[@]}"; do
    IFS='|' read -r st secs name <<<"$r"
    printf '  %-7s %7ss  %s\n' "$st" "$secs" "$name"
  done
}
on_exit() {
  local rc=$?
  if [ -n "$cur_step" ]; then
    results+=("FAILED|$(elapsed "$cur_t0")|$cur_step")
    echo "    step failed (status $rc); last lines of $log:" >&2
    tail -n 25 "$log" | sed 's/^/      /' >&2
    summary
  fi
  cleanup
  exit $rc
}
trap on_exit EXIT

source "$here/demo.d/steps.sh"
run_steps
summary
echo "demo: every step passed"
