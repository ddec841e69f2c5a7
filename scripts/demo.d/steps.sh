# Steps of the end-to-end demo; sourced by scripts/demo.sh, which provides
# step, run, runo, say, loop_attach, do_mount, start_bg, stop_bg and $W.

sums() { # DIR -> sorted "checksum  path" lines of every regular file below DIR
  (cd "$1" && find . -path ./.blksnap -prune -o -path ./lost+found -prune -o -type f -print0 |
    sort -z | xargs -0 -r sha256sum)
}

# Writes files of mixed sizes under DIR/NAME (deterministic content).
fill() { # DIR NAME COUNT
  local d="$1/$2" i
  mkdir -p "$d"
  for ((i = 0; i < $3; i++)); do
    head -c $(( (i % 7 + 1) * 37 * 1024 )) /dev/urandom >"$d/file$i.bin"
    printf 'sample text %d of %s\n' "$i" "$2" >"$d/note$i.txt"
  done
}

# A writer that keeps changing the source while copies run.
writer_start() {
  local mnt=$1
  (
    i=0
    while :; do
      head -c 65536 /dev/urandom >"$mnt/busy/churn$((i % 16)).bin" 2>/dev/null || true
      i=$((i + 1))
      sleep 0.05
    done
  ) &
  writer_pid=$!
  pids+=("$writer_pid")
}
writer_stop() { stop_bg "$writer_pid" || true; sync; }

snapctl() { runo env "${vss_env[@]}" "$bin/snapctl" "$@"; }
snapcopy() { runo env "${vss_env[@]}" "$bin/snapcopy" "$@"; }

# ---- 1 ----------------------------------------------------------------------
step_source() {
  src_img="$W/source.img"
  truncate -s "${size_mib}M" "$src_img"
  loop_attach src_dev "$src_img"
  run mkfs.ext4 -q -F -b 4096 -L demo-source "$src_dev"
  src_mnt="$W/source"
  do_mount "$src_dev" "$src_mnt"
  fill "$src_mnt" docs 24
  fill "$src_mnt" photos 12
  mkdir -p "$src_mnt/busy"
  sync
  say "ext4 on $src_dev (${size_mib} MiB), $(find "$src_mnt" -type f | wc -l) files, mounted at $src_mnt"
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
  say "module stand-in up; stores in $src_mnt/.blksnap: $(cd "$src_mnt/.blksnap" && ls | tr '\n' ' ')"
  snapctl --show-device-info "$src_dev" | sed 's/^/    /'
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
  snapcopy -w 4 "$src_dev" "$W/base.img"   # its progress line shows on the terminal
  snapctl --complete-snapshot "$src_dev" >/dev/null
  cp --sparse=always "$W/base.img" "$W/base.orig.img"
  say "base image: $(du -h --apparent-size "$W/base.img" | cut -f1) ($(du -h "$W/base.img" | cut -f1) allocated), snapshot completed"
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
  local blocks
  blocks=$(awk '{n += $2} END {print n + 0}' "$W/changelog.txt")
  say "change log: $(wc -l <"$W/changelog.txt") extents, $blocks blocks of 4 KiB"
  snapcopy -p -i -w 4 "$src_dev" "$W/base.img" >/dev/null
  snapctl --complete-snapshot "$src_dev" >/dev/null
  writer_stop
  changed_blocks=$blocks
  say "incremental applied onto the base image; snapshot completed"
  run e2fsck -fn "$W/base.img"
  say "fsck of the updated image passes"
}

# ---- 5 ----------------------------------------------------------------------
step_usedblocks() {
  local dev
  loop_attach dev -r "$W/base.img"
  runo "$bin/kxfs_blist" -i "$dev" | sed 's/^/    /'
  rm -f "$W/used.img"
  runo "$bin/kxfs_blist" -s "$W/used.img" "$dev" >/dev/null
  loop_detach "$dev"
  truncate -s "$(stat -c %s "$W/base.img")" "$W/used.img"
  run e2fsck -fn "$W/used.img"
  say "used-block copy: $(du -h "$W/used.img" | cut -f1) allocated of $(du -h "$W/base.img" | cut -f1); fsck passes"
}

# ---- 6 ----------------------------------------------------------------------
step_appliance() {
  run python3 "$here/demo.d/appliance.py" "$lib" "$standins" "$W/appliance" \
    "$W/base.orig.img" "$W/base.img" "$W/changelog.txt"
  sed -n 's/^demo: //p' "$log" | tail -n 6 | sed 's/^/    /'
}

# ---- 7 ----------------------------------------------------------------------
step_restore() {
  local img_bytes disk part
  img_bytes=$(stat -c %s "$W/used.img")
  truncate -s $(( img_bytes + 4 * 1024 * 1024 )) "$W/target.img"
  loop_attach disk "$W/target.img"
  run python3 "$here/demo.d/kxpart.py" "$lib" "$disk" gpt "$img_bytes:83"
  part="${disk}p1"
  [ -b "$part" ] || { echo "no partition device $part" >>"$log"; return 1; }
  say "GPT on $disk: $(sgdisk -p "$disk" 2>/dev/null | tail -n 1 | tr -s ' ')"
  run sgdisk -v "$disk"
  run dd if="$W/used.img" of="$part" bs=4M conv=sparse,fsync status=none
  run e2fsck -fn "$part"
  do_mount -o ro "$part" "$W/restored"
  sums "$W/restored" >"$W/sums.restored"
  do_umount "$W/restored"
  loop_detach "$disk"
  cmp "$W/sums.incr" "$W/sums.restored" >>"$log" 2>&1
  say "restored into ${part}: fsck passes, $(wc -l <"$W/sums.restored") files equal the source at the second snapshot"
}

# ---- 8 ----------------------------------------------------------------------
# Copies the nodes NAMES of the real /dev into the private one mounted next.
private_dev() {
  local nodes=() n
  for n in null zero full random urandom tty fuse loop-control $(cd /dev && ls -d loop[0-9]* 2>/dev/null); do
    [ -e "/dev/$n" ] && nodes+=("$n $(stat -L -c '%F %t %T %a' "/dev/$n")")
  done
  do_mount -t tmpfs -o mode=0755 kxdemo-dev /dev
  local line name kind maj min perm
  for line in "${nodes[@]}"; do
    read -r name kind maj min perm <<<"${line/ special file/}"
    case $kind in block) kind=b ;; character) kind=c ;; *) continue ;; esac
    mknod -m "$perm" "/dev/$name" "$kind" $((16#$maj)) $((16#$min))
  done
  mkdir -p /dev/shm && chmod 1777 /dev/shm
  ln -s /proc/self/fd /dev/fd; ln -s fd/0 /dev/stdin; ln -s fd/1 /dev/stdout; ln -s fd/2 /dev/stderr
  # The service logs only to syslog: catch it in the demo's own /dev/log.
  start_bg syslog python3 "$here/demo.d/syslog-catcher.py" /dev/log "$W/syslog"
  syslog_pid=$last_pid
  wait_file /dev/log 5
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

step_recovery_point() {
  local pass port rp_mnt="/recovery/demo-rp1" out ndev file loopdev
  pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  (umask 077; printf '%s' "$pass" >"$W/core.pass")
  start_bg core "$standins/kxcore-standin" --image "$W/base.img" --port 0 --port-file "$W/core.port" \
    --password-file "$W/core.pass" --login demo --domain DEMO --log "$W/core.events"
  wait_file "$W/core.port" 10
  port=$(cat "$W/core.port")
  say "core server stand-in serves the backup image on 127.0.0.1:$port"

  private_dev
  do_mount -t tmpfs kxdemo-sys /sys/block
  mkdir -p "$W/nbdfs"
  start_bg nbd "$standins/kxnbd-standin" --devices 2 --control "$W/nbd.ctl" --mount "$W/nbdfs"
  nbd_pid=$last_pid
  mounts+=("$W/nbdfs")
  wait_file "$W/nbd.ctl" 10
  wait_file /dev/nbd1 10

  cat >"$W/kxvdisk.conf" <<CONF
daemon_mode = 0;
verbose_mode = 0;
sockets_path = "$W/sockets";
sockets_connect_timeout = 10;
nbd_wait_timeout = 10;
ignore_writes_to_readonly_mount = false;
allow_copy_environment = true;
demo = { settings = { }; };
CONF
  (umask 077; cat >"$W/kxvdctl.conf" <<CONF
sockets_path = "$W/sockets";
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
  start_bg kxvdisk env LD_PRELOAD="$standins/libkxnbd_preload.so" KX_NBD_STANDIN="$W/nbd.ctl" \
    "$bin/kxvdisk" -f "$W/kxvdisk.conf" -s demo
  kxvdisk_pid=$last_pid
  wait_file "$W/sockets/=kxvdisk=dispatcher=extern" 15

  out=$(kxvdctl mount)
  ndev=$(sed -n 's/.*>>> device name=//p' <<<"$out" | tail -n 1)
  [ -n "$ndev" ] || { echo "mount failed" >>"$log"; return 1; }
  say "kxvdctl mount: recovery point $rp_mnt on $ndev"
  kxvdctl list | sed -n 's/.*>>> /    list: /p'
  kxvdctl tevoheader | sed -n 's/.*>>> /    /p'
  kxvdctl volumeinfo >/dev/null

  file="$W/nbdfs/$(basename "$ndev")"
  cmp -n $((4 * 1024 * 1024)) "$file" "$W/base.img" >>"$log" 2>&1
  loop_attach loopdev -r "$file"
  do_mount -o ro "$loopdev" "$W/rp"
  (cd "$W/rp" && sha256sum docs/note0.txt) | cmp - <(grep ' ./docs/note0.txt$' "$W/sums.incr" | sed 's| \./| |') >>"$log" 2>&1
  say "read from the NBD device: $(head -c 60 "$W/rp/docs/note0.txt" | head -n 1)... matches the backup"
  do_umount "$W/rp"
  loop_detach "$loopdev"

  kxvdctl umount | sed -n 's/.*>>> /    /p'
  stop_bg "$kxvdisk_pid" TERM
  say "kxvdisk stopped with status 0"
  stop_bg "$nbd_pid" TERM || true
  stop_bg "$syslog_pid" TERM || true
  do_umount /sys/block
  do_umount /dev
}

run_steps() {
  step "source volume: ext4 on a loop device, filled" step_source
  step "change tracking: attach and map the stores" step_tracking
  step "base backup: snapshot while files change, snapcopy with 4 workers" step_base
  step "incremental backup: second snapshot, snapcopy -i onto the base" step_incremental
  step "used-block copy with kxfs_blist" step_usedblocks
  if [ -f "$here/demo.d/appliance.py" ]; then
    step "backup kept on the storage appliance through libd4k.native" step_appliance
  fi
  step "restore: GPT through libkxpart, image into the partition, files checked" step_restore
  step "recovery point mounted through kxvdisk and NBD" step_recovery_point
}
