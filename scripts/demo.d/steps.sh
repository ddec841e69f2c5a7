# Steps of the end-to-end demo; sourced by scripts/demo.sh, which provides
# step, run, runo, say, figure, timed, loop_attach, do_mount, start_bg, stop_bg,
# $W, $fs (ext4, xfs or btrfs) and $fs_size_mib.

# ---- what differs between file system families --------------------------------
fs_min_size() { # FAMILY -> smallest volume in MiB its mkfs accepts with room for the stores
  case $1 in ext4) echo 32 ;; xfs) echo 300 ;; btrfs) echo 160 ;; esac
}
fs_mkfs() { # DEVICE
  case $fs in
    ext4) run mkfs.ext4 -q -F -b 4096 -L demo-source "$1" ;;
    xfs) run mkfs.xfs -q -f -L demo-source "$1" ;;
    btrfs) run mkfs.btrfs -q -f -L demo-source "$1" ;;
  esac
}
fs_checker() {
  case $fs in ext4) echo "e2fsck" ;; xfs) echo "xfs_repair -n (log replayed)" ;; btrfs) echo "btrfs check" ;; esac
}
fs_check() { # IMAGE|DEVICE: the family's own checker, changing nothing
  case $fs in
    ext4) run e2fsck -fn "$1" ;;
    xfs) xfs_check_replayed "$1" ;;
    btrfs) run btrfs check --readonly "$1" ;;
  esac
}
# XFS keeps a frozen file system's last changes in its log, which a mount
# replays; xfs_repair reads what is in place and takes the pending log for
# damage. So it checks a scratch copy after a mount has replayed the log.
xfs_check_replayed() { # IMAGE|DEVICE
  local scratch="${scratch_dir:-$W}/xfs-check.img" dev
  run dd if="$1" of="$scratch" bs=1M conv=sparse status=none
  loop_attach dev "$scratch"
  do_mount -o "$(fs_mount_opts)" "$dev" "$W/xfs-replay"
  do_umount "$W/xfs-replay"
  loop_detach "$dev"
  run xfs_repair -n -f "$scratch"
  rm -f "$scratch"
}
# Copies carry the source's identity while the source stays mounted: XFS
# refuses a second mount of one UUID unless told to ignore it.
fs_mount_opts() { # [rw|ro|ro-device]; a read-only device cannot have its log replayed
  local o=${1:-rw}
  case $fs/$o in
    xfs/ro-device) echo ro,nouuid,norecovery ;;
    xfs/*) echo "$o,nouuid" ;;
    */ro-device) echo ro ;;
    *) echo "$o" ;;
  esac
}

sums() { # DIR -> sorted "checksum  path" lines of every regular file below DIR
  (cd "$1" && find . -path ./.blksnap -prune -o -path ./lost+found -prune -o -type f -print0 |
    sort -z | xargs -0 -r sha256sum)
}

# Checks every file below DIR against the checksum list WANT; sets $files_equal.
check_sums() { # DIR WANT NAME
  sums "$1" >"$W/sums.$3"
  if ! cmp -s "$2" "$W/sums.$3"; then
    echo "files under $1 differ from $2:" >>"$log"
    diff "$2" "$W/sums.$3" >>"$log" 2>&1 || true
    return 1
  fi
  files_equal=$(wc -l <"$W/sums.$3")
}

# Writes files of mixed sizes under DIR/NAME: random data and a line of text.
# One process for all (in an emulated VM each process costs).
fill() { # DIR NAME COUNT
  python3 - "$1/$2" "$3" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
os.makedirs(d, exist_ok=True)
for i in range(n):
    with open(f"{d}/file{i}.bin", "wb") as f:
        f.write(os.urandom((i % 7 + 1) * 37 * 1024))
    with open(f"{d}/note{i}.txt", "w") as f:
        f.write(f"sample text {i} of {os.path.basename(d)}\n")
PY
}

# A writer that keeps changing the source while copies run.
writer_start() {
  python3 -c '
import os, sys, time
i = 0
while True:
    try:
        with open(f"{sys.argv[1]}/churn{i % 16}.bin", "wb") as f:
            f.write(os.urandom(65536))
    except OSError:
        pass
    i += 1
    time.sleep(0.05)
' "$1/busy" &
  writer_pid=$!
  pids+=("$writer_pid")
}
writer_stop() { stop_bg "$writer_pid" || true; sync; }

snapctl() { runo env "${vss_env[@]}" "$bin/snapctl" "$@"; }
snapcopy() { runo env "${vss_env[@]}" "$bin/snapcopy" "$@"; }

# ---- 1 ----------------------------------------------------------------------
step_source() {
  src_img="$W/source.img"
  truncate -s "${fs_size_mib}M" "$src_img"
  loop_attach src_dev "$src_img"
  fs_mkfs "$src_dev"
  blockdev --getss "$src_dev" >"$W/source.sector"
  src_mnt="$W/source"
  do_mount "$src_dev" "$src_mnt"
  fill "$src_mnt" docs 24
  fill "$src_mnt" photos 12
  mkdir -p "$src_mnt/busy"
  sync
  local files bytes
  files=$(find "$src_mnt" -type f | wc -l)
  bytes=$(du -s -B1 --apparent-size "$src_mnt" | cut -f1)
  say "$fs on $src_dev (${fs_size_mib} MiB), $files files, mounted at $src_mnt"
  figure "$fs, $files files, $(mib "$bytes") of data"
}

# ---- 2 ----------------------------------------------------------------------
step_tracking() {
  local out
  export VSS_STATE_DIR="$W/vss" VSS_SOCKET="$W/vss/vss.sock"
  mkdir -p "$VSS_STATE_DIR"
  out=$("$standins/vss-start")
  eval "$out"
  vss_env=(VSS_SOCKET="$VSS_SOCKET" VSS_STATE_DIR="$VSS_STATE_DIR" LD_PRELOAD="$LD_PRELOAD")
  pids+=("$VSS_PID")
  snapctl --attach-to-device "$src_dev" >/dev/null
  snapctl --create-chlog-store "$src_dev" >/dev/null
  snapctl --map-chlog-store "$src_dev" >/dev/null
  snapctl --create-data-store "$src_dev" --store-size 20% >/dev/null
  snapctl --map-data-store "$src_dev" >/dev/null
  snapctl --map-metadata-store "$src_dev" >/dev/null
  local stores bytes
  stores=$(cd "$src_mnt/.blksnap" && ls | tr '\n' ' ')
  bytes=$(du -s -B1 --apparent-size "$src_mnt/.blksnap" | cut -f1)
  say "module stand-in up; stores in $src_mnt/.blksnap: $stores"
  snapctl --show-device-info "$src_dev" | sed 's/^/    /'
  figure "stores ${stores% }: $(mib "$bytes")"
}

# Starts a snapshot with the writer paused, so the file checksums taken just
# before are exactly the snapshot's content; the writer resumes at once.
snapshot_start() { # CHECKSUM_FILE [-I]
  writer_stop
  sums "$src_mnt" >"$1"
  snapctl --start-snapshot "$src_dev" ${2:-} >"$W/snapshot.out"
  snap_name=$(sed -n 's/^snapshot device is: //p' "$W/snapshot.out" | tail -n 1)
  writer_start "$src_mnt"
}

# ---- 3 ----------------------------------------------------------------------
step_base() {
  writer_start "$src_mnt"
  sleep 0.3
  snapshot_start "$W/sums.base"
  say "snapshot started while files change: ${snap_name:-?}"
  local t bytes
  timed t snapcopy -w 4 "$src_dev" "$W/base.img"   # its progress shows on the terminal
  snapctl --complete-snapshot "$src_dev" >/dev/null
  cp --sparse=always "$W/base.img" "$W/base.orig.img"
  bytes=$(stat -c %s "$W/base.img")
  say "base image: $(mib "$bytes") ($(du -h "$W/base.img" | cut -f1) allocated), snapshot completed"
  figure "$(mib "$bytes") in $(secs "$t") ($(rate "$bytes" "$t"))"
}

# ---- 4 ----------------------------------------------------------------------
step_incremental() {
  sleep 0.5
  fill "$src_mnt" docs-v2 8
  rm -f "$src_mnt"/photos/file1*.bin
  printf 'changed after the base backup\n' >>"$src_mnt/docs/note0.txt"
  sync
  snapshot_start "$W/sums.incr" -I
  snapctl --changelog "$src_dev" -E >"$W/changelog.txt"
  local blocks t
  blocks=$(awk '{n += $2} END {print n + 0}' "$W/changelog.txt")
  say "change log: $(wc -l <"$W/changelog.txt") extents, $blocks blocks of 4 KiB"
  timed t snapcopy -p -i -w 4 "$src_dev" "$W/base.img" >/dev/null
  snapctl --complete-snapshot "$src_dev" >/dev/null
  writer_stop
  # The source moves on: a copy that showed it instead of the backup would fail the file checks.
  printf 'written after the second snapshot\n' >"$src_mnt/docs/after.txt"
  sync
  say "incremental applied onto the base image; snapshot completed"
  fs_check "$W/base.img"
  say "$(fs_checker) of the updated image passes"
  figure "$blocks blocks = $(mib $((blocks * 4096))) in $(secs "$t")"
}

# ---- 5 ----------------------------------------------------------------------
step_usedblocks() {
  local dev t used bsize total
  loop_attach dev -r "$W/base.img"
  # kxfs_blist takes the file system type from libblkid's cache, which trusts
  # an entry for minutes: a loop device used before with another file system
  # would be taken for that one. The demo's private cache starts empty here.
  rm -f /run/blkid/blkid.tab*
  runo "$bin/kxfs_blist" -i "$dev" >"$W/blist.info"
  sed 's/^/    /' "$W/blist.info"
  rm -f "$W/used.img"
  timed t runo "$bin/kxfs_blist" -s "$W/used.img" "$dev" >/dev/null
  loop_detach "$dev"
  total=$(stat -c %s "$W/base.img")
  truncate -s "$total" "$W/used.img"
  fs_check "$W/used.img"
  used=$(sed -n 's/^total blocks occupied: //p' "$W/blist.info")
  bsize=$(sed -n 's/^block size: //p' "$W/blist.info")
  say "used-block copy: $(mib "$(du -B1 "$W/used.img" | cut -f1)") allocated, of a $(mib "$total") image; $(fs_checker) passes"
  used_bytes=$((used * bsize))
  used=$(mib "$used_bytes")
  figure "${used% MiB} of $(mib "$total") in $(secs "$t")"
}

# ---- 6 ----------------------------------------------------------------------
step_appliance() {
  run python3 "$here/demo.d/appliance.py" "$lib" "$standins" "$W/appliance" \
    "$W/base.orig.img" "$W/base.img" "$W/changelog.txt"
  sed -n 's/^demo: //p' "$log" | tail -n 6 | sed 's/^/    /'
  figure "$(sed -n 's/^figure: //p' "$log" | tail -n 1)"
}

# ---- 7 ----------------------------------------------------------------------
# A Btrfs copy mounts beside its mounted source only where the kernel gives
# clones a temporary fsid; elsewhere the source, backed up by now, goes first.
btrfs_source_aside() {
  [ "$fs" = btrfs ] && [ ! -e /sys/fs/btrfs/features/temp_fsid ] && [ -n "${src_mnt:-}" ] || return 0
  snapctl --detach-from-device "$src_dev" >/dev/null
  do_umount "$src_mnt"
  run btrfs device scan --forget "$src_dev"
  src_mnt=""
  say "this kernel mounts no Btrfs copy beside its source: source detached and unmounted"
}

step_restore() {
  local img_bytes disk part t
  btrfs_source_aside
  img_bytes=$(stat -c %s "$W/used.img")
  truncate -s $(( img_bytes + 4 * 1024 * 1024 )) "$W/target.img"
  loop_attach disk "$W/target.img"
  run python3 "$here/demo.d/kxpart.py" "$lib" "$disk" gpt "$img_bytes:83"
  part="${disk}p1"
  [ -b "$part" ] || { echo "no partition device $part" >>"$log"; return 1; }
  say "GPT on $disk:"
  sgdisk -p "$disk" 2>/dev/null | sed -n '/^Number/,$p' | sed 's/^/      /'
  run sgdisk -v "$disk"
  timed t run dd if="$W/used.img" of="$part" bs=4M conv=sparse,fsync status=none
  fs_check "$part"
  do_mount -o "$(fs_mount_opts ro)" "$part" "$W/restored"
  check_sums "$W/restored" "$W/sums.incr" restored
  do_umount "$W/restored"
  loop_detach "$disk"
  say "restored into ${part}: $(fs_checker) passes, $files_equal files equal the source at the second snapshot"
  figure "$(mib "$used_bytes") used into ${part#/dev/} in $(secs "$t"), $files_equal files equal"
}

# ---- 8 ----------------------------------------------------------------------
# The recovery point: the core server stand-in serves the backup image, kxvdisk
# exports it on an NBD device and kxvdctl mounts it; the device is read in
# full, checked and its files compared. On the NBD stand-in, or with
# --real-kernel on the kernel's own driver inside the test VM.

# A private /dev with copies of the real one's nodes (and of NODE...), so
# that the demo's /dev/log and devices stay its own.
private_dev() { # [NODE...]
  local stage="$W/dev.new" n nodes=()
  for n in null zero full random urandom tty fuse loop-control fd stdin stdout stderr "$@"; do
    [ -e "/dev/$n" ] && nodes+=("/dev/$n")
  done
  for n in /dev/loop[0-9]*; do [ -b "$n" ] && nodes+=("$n"); done
  mkdir -p "$stage"
  mount -t tmpfs -o mode=0755 kxdemo-dev "$stage"
  mounts+=("$stage")
  cp -a "${nodes[@]}" "$stage/"
  mkdir -m 1777 "$stage/shm"
  [ -e "$stage/fd" ] || ln -s /proc/self/fd "$stage/fd"
  for n in 0:stdin 1:stdout 2:stderr; do [ -e "$stage/${n#*:}" ] || ln -s "fd/${n%:*}" "$stage/${n#*:}"; done
  mount --move "$stage" /dev
  mounts[${#mounts[@]}-1]=/dev
  # The service logs only to syslog: catch it in the demo's own /dev/log.
  start_bg syslog python3 "$here/demo.d/syslog-catcher.py" /dev/log "$W/syslog"
  syslog_pid=$last_pid
  wait_file /dev/log 5
}
private_dev_end() {
  stop_bg "$syslog_pid" TERM || true
  do_umount /dev
}

wait_file() { # PATH SECONDS
  local i
  for ((i = 0; i < $2 * 10; i++)); do [ -e "$1" ] && return 0; sleep 0.1; done
  echo "timed out waiting for $1" >>"$log"
  return 1
}

kxvdctl() { # COMMAND -> log lines (kxvdctl logs to standard error)
  echo "+ kxvdctl -c $1" >>"$log"
  "$bin/kxvdctl" -f "$W/kxvdctl.conf" -s demo -c "$1" 2>&1 | tee -a "$log"
}

rp_mnt="/recovery/demo-rp1"
rp_core_start() { # sets $port and writes both programs' settings
  local pass sector
  # The header's block size becomes the NBD device's sector size; a file
  # system laid out in smaller sectors (XFS on 512) would not mount on it.
  sector=$(cat "$W/source.sector")
  pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  (umask 077; printf '%s' "$pass" >"$W/core.pass")
  rm -f "$W/core.port"
  start_bg core "$standins/kxcore-standin" --image "$W/base.img" --port 0 --port-file "$W/core.port" \
    --password-file "$W/core.pass" --login demo --domain DEMO --log "$W/core.events" --block-size "$sector"
  wait_file "$W/core.port" 10
  port=$(cat "$W/core.port")
  say "core server stand-in serves the backup image on 127.0.0.1:$port (block size $sector: the source volume's sector size)"
  sockets=${sockets_dir:-$W/sockets}
  rm -rf "$sockets"
  cat >"$W/kxvdisk.conf" <<CONF
daemon_mode = 0;
verbose_mode = 0;
sockets_path = "$sockets";
sockets_connect_timeout = 10;
nbd_wait_timeout = 10;
ignore_writes_to_readonly_mount = false;
allow_copy_environment = true;
demo = { settings = { }; };
CONF
  (umask 077; cat >"$W/kxvdctl.conf" <<CONF
sockets_path = "$sockets";
demo = {
  settings = { };
  commands = {
    mount = {
      core_host = "127.0.0.1"; core_port = $port; epoch = 2L; start_epoch = 1L; flags = 0;
      image_file = "base.img"; mount_point = "$rp_mnt"; provider = "";
      domain = "DEMO"; login = "demo"; password = "$pass";
    };
    umount = { mount_point = "$rp_mnt"; };
    list = { };
    tevoheader = { mount_point = "$rp_mnt"; };
    volumeinfo = { mount_point = "$rp_mnt"; };
  };
};
CONF
  )
}

rp_mount() { # [ENV...]: starts kxvdisk with ENV, mounts; sets $ndev and $size
  local out
  start_bg kxvdisk env "$@" "$bin/kxvdisk" -f "$W/kxvdisk.conf" -s demo
  kxvdisk_pid=$last_pid
  wait_file "$sockets/=kxvdisk=dispatcher=extern" 15
  out=$(kxvdctl mount)
  ndev=$(sed -n 's/.*>>> device name=//p' <<<"$out" | tail -n 1)
  [ -n "$ndev" ] || { echo "mount failed" >>"$log"; return 1; }
  say "kxvdctl mount: recovery point $rp_mnt on $ndev"
  kxvdctl list | sed -n 's/.*>>> /    list: /p'
  size=$(kxvdctl tevoheader | sed -n 's/.*>>> tevo header result=//p' | tail -n 1)
  say "tevo header result=$size ($(mib "${size:-0}"))"
  [ "$size" = "$(stat -c %s "$W/base.img")" ] || { echo "device size $size is not the image's" >>"$log"; return 1; }
  kxvdctl volumeinfo >/dev/null
}

nbd_equals_image() { # DEVICE IMAGE: whole-MiB reads keep the NBD requests large
  echo "+ dd if=$1 bs=1M | cmp - $2" >>"$log"
  dd if="$1" bs=1M status=none | cmp - "$2" >>"$log" 2>&1
}

# Every byte through NBD, the checker, every file's digest. DATA is what reads
# the device's bytes (the stand-in's file, or the device), BLOCKDEV what mounts.
rp_check() { # DATA BLOCKDEV; sets $rp_secs
  timed rp_secs nbd_equals_image "$1" "$W/base.img"
  say "$ndev read through NBD: $(mib "$size") equal to the backup image in $(secs "$rp_secs") ($(rate "$size" "$rp_secs"))"
  fs_check "$2"
  # The device is read-only (flags 0): a log the mount would replay stays unreplayed.
  do_mount -o "$(fs_mount_opts ro-device)" "$2" "$W/rp"
  check_sums "$W/rp" "$W/sums.incr" rp
  say "read from its file system: $(head -c 60 "$W/rp/docs/note0.txt" | head -n 1)..."
  say "$(fs_checker) passes on $ndev; $files_equal files equal the source at the second snapshot"
  do_umount "$W/rp"
}

rp_umount() {
  kxvdctl umount | sed -n 's/.*>>> /    /p'
}
rp_stop() {
  stop_bg "$kxvdisk_pid" TERM
  say "kxvdisk stopped with status 0"
  figure "${ndev#/dev/} $(mib "$size") read in $(secs "$rp_secs") ($(rate "$size" "$rp_secs")), $files_equal files equal"
}

# On the NBD stand-in: its devices are files in a FUSE folder.
step_recovery_point() {
  local loopdev nbd_pid
  rp_core_start
  private_dev
  do_mount -t tmpfs kxdemo-sys /sys/block
  mkdir -p "$W/nbdfs"
  start_bg nbd "$standins/kxnbd-standin" --devices 2 --control "$W/nbd.ctl" --mount "$W/nbdfs"
  nbd_pid=$last_pid
  mounts+=("$W/nbdfs")
  wait_file "$W/nbd.ctl" 10
  wait_file /dev/nbd1 10
  rp_mount LD_PRELOAD="$standins/libkxnbd_preload.so" KX_NBD_STANDIN="$W/nbd.ctl"
  loop_attach loopdev -r "$W/nbdfs/${ndev#/dev/}"
  rp_check "$W/nbdfs/${ndev#/dev/}" "$loopdev"
  loop_detach "$loopdev"
  rp_umount
  rp_stop
  stop_bg "$nbd_pid" TERM || true
  do_umount /sys/block
  private_dev_end
}

# On the kernel's NBD driver, where the demo runs inside the test VM.
step_recovery_point_kernel() {
  local sys i nodes=() n
  [ -e /sys/module/nbd ] || run modprobe nbd nbds_max=4
  say "kernel $(uname -r), NBD driver loaded; $(ls -d /sys/block/nbd* | wc -l) devices"
  rp_core_start
  for n in /dev/nbd[0-9]*; do nodes+=("${n#/dev/}"); done
  private_dev "${nodes[@]}"
  rp_mount
  sys=/sys/block/${ndev#/dev/}
  [ "$(cat "$sys/ro")" = 1 ] || { echo "$ndev is not read-only" >>"$log"; return 1; }
  say "$ndev: $(( $(cat "$sys/size") * 512 )) bytes, read-only, served by pid $(cat "$sys/pid")"
  rp_check "$ndev" "$ndev"
  rp_umount
  # The driver lets go of the device: its service call returns, size 0, no pid.
  for ((i = 0; i < 100; i++)); do
    [ ! -e "$sys/pid" ] && [ "$(cat "$sys/size")" = 0 ] && break
    sleep 0.1
  done
  [ ! -e "$sys/pid" ] && [ "$(cat "$sys/size")" = 0 ] ||
    { echo "$ndev still connected after umount" >>"$log"; return 1; }
  say "$ndev disconnected: size 0, no service pid"
  rp_stop
  private_dev_end
}

# Boots the test VM for step 8 alone; the work directory is shared with it.
step_recovery_point_vm() {
  local rc=0
  rm -f "$W/rp.figure"
  echo "+ $vm_runner --share $W -- demo.sh --vm-step $W" >>"$log"
  "$vm_runner" --share "$W" --cwd "$W" -- "$here/demo.sh" --vm-step "$W" --fs "$fs" --build "$build" \
    2>&1 | sed -u 's/^vm: /    vm: /' || rc=$?
  [ $rc = 0 ] && [ -s "$W/rp.figure" ] || { echo "the VM's step ended with status $rc" >>"$log"; return 1; }
  figure "$(cat "$W/rp.figure") (VM)"
}

run_steps() {
  step "source volume" "source volume: $fs on a loop device, filled" step_source
  step "change tracking" "change tracking: attach and map the stores" step_tracking
  step "base backup" "base backup: snapshot while files change, snapcopy with 4 workers" step_base
  step "incremental backup" "incremental backup: second snapshot, snapcopy -i onto the base" step_incremental
  step "used-block copy" "used-block copy with kxfs_blist" step_usedblocks
  if [ -f "$here/demo.d/appliance.py" ]; then
    step "storage appliance" "backup kept on the storage appliance through libd4k.native" step_appliance
  fi
  step "GPT restore" "restore: GPT through libkxpart, image into the partition, files checked" step_restore
  if [ $real_kernel = 0 ]; then
    step "recovery point" "recovery point mounted through kxvdisk and NBD" step_recovery_point
  elif [ $in_vm = 1 ]; then
    step "recovery point" "recovery point mounted through kxvdisk on the kernel's NBD driver" \
      step_recovery_point_kernel
  else
    step "recovery point" "recovery point mounted through kxvdisk on the kernel's NBD driver, in a VM" \
      step_recovery_point_vm
  fi
}
