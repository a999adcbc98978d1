# The real-kernel tier: a small Linux virtual machine under qemu's software emulation, in which
# the setup program installs onto real file systems whose every write is logged, and every
# flush of that log is then replayed as a power cut (tests/vm). Sourced by ./kst.
#   kst_vm_prepare            the kernel, its modules and the initramfs, made once and cached
#   kst_vm_boot OUT CMD DISK...
#                             boots the machine with DISK... as its virtio disks (vda, vdb, ...)
#                             and runs CMD (a script of the host's, with OUT/guest.env sourced
#                             first) in the host's own root, shared read-only; OUT is shared
#                             read-write at /tmp/results, and CMD's status ends in OUT/status
#   cmd_fscheck [--soak] [FS...]
#                             ./kst fscheck: the tier alone (build/ first), every flush point
#                             with --soak
#   test_fscheck              the tier of ./kst test

# Under the user's cache, so that a later run on the same machine reuses the kernel it unpacked.
KST_VM_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/kestrune/vm"
# The modules the guest loads, each after what it needs (read from the modules themselves).
# crc32c_generic comes first: libcrc32c asks the crypto layer for crc32c when it loads, and the
# guest has no modprobe to load it on demand.
KST_VM_MODULES=(crc32c_generic virtio_pci virtio_blk 9p 9pnet_virtio dm_mod dm_log_writes
  dm_snapshot ext4 xfs btrfs fat vfat exfat nls_ascii nls_utf8 nls_cp437)
# Two CPUs at most, a machine of one CPU for each file system at a time: the tier shares the
# machine with the other tiers. 1 GiB holds the guest's tmpfs and the page cache of the small
# file systems under test.
KST_VM_CPUS=2
KST_VM_MEMORY=1024M

# The kernel package the metapackage names today, downloaded (never installed: the host's own
# boot stays as it is) and unpacked once. Only the uncompressed kernel and the modules the guest
# loads are kept: the software emulator boots an uncompressed kernel in half the time, and the
# whole package is hundreds of megabytes.
kst_vm_kernel() {
  local package deb
  kst_vm_kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
      sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1
  }
  package="$(kst_vm_kernel_package)"
  # A machine whose packages were all there never needed the package lists; they may be absent.
  [ -n "$package" ] || { apt-get update -qq && package="$(kst_vm_kernel_package)"; }
  [ -n "$package" ] || { echo "vm: no kernel package named by linux-image-amd64" >&2; return 1; }
  KST_VM_KERNEL_DIR="$KST_VM_CACHE/$package"
  [ -f "$KST_VM_KERNEL_DIR/ready" ] && return 0
  log "vm: unpacking $package into $KST_VM_KERNEL_DIR"
  # A kernel of an older package is not used again.
  rm -rf "$KST_VM_CACHE"/linux-image-* "$KST_VM_CACHE/unpack"
  mkdir -p "$KST_VM_CACHE/unpack" "$KST_VM_KERNEL_DIR/modules"
  (cd "$KST_VM_CACHE/unpack" && apt-get download -q "$package" >/dev/null 2>&1)
  deb="$(ls "$KST_VM_CACHE"/unpack/*.deb)"
  dpkg-deb -x "$deb" "$KST_VM_CACHE/unpack/root"
  local vmlinuz offset
  vmlinuz="$(ls "$KST_VM_CACHE"/unpack/root/boot/vmlinuz-*)"
  # The compressed kernel is an xz stream behind the boot code; xz reads it to its end and
  # complains of what follows, which is not kernel.
  offset="$(LC_ALL=C grep -abo -m 1 $'\xfd7zXZ' "$vmlinuz" | cut -d: -f1)"
  tail -c +"$((offset + 1))" "$vmlinuz" | xz -dc 2>/dev/null > "$KST_VM_KERNEL_DIR/vmlinux" || true
  [ "$(head -c 4 "$KST_VM_KERNEL_DIR/vmlinux" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] ||
    { echo "vm: no kernel image in $vmlinuz" >&2; return 1; }
  # Each module after the modules its .modinfo says it depends on.
  local -A path=() seen=()
  local order=() f n
  while read -r f; do n="$(basename "$f" .ko)"; path[${n//-/_}]="$f"; done \
    < <(find "$KST_VM_CACHE/unpack/root/lib/modules" -name '*.ko')
  kst_vm_add_module() {
    local name="${1//-/_}" dep
    [ -n "${seen[$name]:-}" ] && return 0
    seen[$name]=1
    [ -n "${path[$name]:-}" ] || { echo "vm: no module $name in $package" >&2; return 1; }
    for dep in $(grep -ao 'depends=[^[:cntrl:]]*' "${path[$name]}" | head -n 1 |
      sed 's/^depends=//' | tr , ' '); do
      kst_vm_add_module "$dep"
    done
    order+=("$name")
  }
  for n in "${KST_VM_MODULES[@]}"; do kst_vm_add_module "$n"; done
  for n in "${order[@]}"; do cp "${path[$n]}" "$KST_VM_KERNEL_DIR/modules/$n.ko"; done
  printf '%s\n' "${order[@]}" > "$KST_VM_KERNEL_DIR/modules/order"
  rm -rf "$KST_VM_CACHE/unpack"
  touch "$KST_VM_KERNEL_DIR/ready"
}

# The initramfs: the static busybox, the modules and tests/vm/init, made anew when init changes.
kst_vm_initramfs() {
  local stamp
  stamp="$(cat tests/vm/init /bin/busybox "$KST_VM_KERNEL_DIR/modules/order" | sha256sum | cut -c1-16)"
  KST_VM_INITRAMFS="$KST_VM_KERNEL_DIR/initramfs-$stamp.cpio"
  [ -f "$KST_VM_INITRAMFS" ] && return 0
  rm -f "$KST_VM_KERNEL_DIR"/initramfs-*.cpio
  local tree="$KST_VM_KERNEL_DIR/initramfs"
  rm -rf "$tree"
  mkdir -p "$tree/bin" "$tree/proc" "$tree/sys" "$tree/dev" "$tree/host"
  cp /bin/busybox "$tree/bin/busybox"
  cp -r "$KST_VM_KERNEL_DIR/modules" "$tree/modules"
  cp tests/vm/init "$tree/init"
  chmod 755 "$tree/init"
  (cd "$tree" && find . | busybox cpio -o -H newc 2>/dev/null) > "$KST_VM_INITRAMFS.new"
  mv "$KST_VM_INITRAMFS.new" "$KST_VM_INITRAMFS"
  rm -rf "$tree"
}

kst_vm_prepare() {
  kst_vm_kernel
  kst_vm_initramfs
}

kst_vm_boot() {
  local out="$1" cmd="$2"
  shift 2
  local drives=() disk
  for disk in "$@"; do
    # The guest's own flushes are what the tier looks at; the host's cache of the image files
    # plays no part in them.
    drives+=(-drive "file=$disk,if=virtio,format=raw,cache=unsafe")
  done
  rm -f "$out/status"
  # A machine whose guest hangs (a setup program that never ends) is stopped rather than left to
  # hold the test run: the sample takes minutes; the soak, whose every point adds its time, is
  # given no limit.
  local limit=()
  [ -z "${KST_VM_TIME_LIMIT:-}" ] || limit=(timeout "$KST_VM_TIME_LIMIT")
  # Software emulation only (see docs/reliability.md: the machine's hypervisor runs no stock
  # kernel), no network device, the host's root read-only; multidevs=remap keeps inode numbers
  # of the host's several file systems apart in the share.
  "${limit[@]}" qemu-system-x86_64 -accel tcg -smp 1 -m "$KST_VM_MEMORY" \
    -nodefaults -no-user-config -display none -serial stdio -no-reboot \
    -kernel "$KST_VM_KERNEL_DIR/vmlinux" -initrd "$KST_VM_INITRAMFS" \
    -append "console=ttyS0 quiet panic=-1 kst.run=$cmd" \
    -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
    -virtfs "local,path=$out,mount_tag=results,security_model=none,multidevs=remap" \
    "${drives[@]}" > "$out/console.log" 2>&1 </dev/null || true
  [ -f "$out/status" ] || { echo "vm: the guest ended without a status; console:" >&2
    tail -n 30 "$out/console.log" >&2; return 1; }
  return "$(cat "$out/status")"
}

# The small game of the tier, and launcher 1, published as the setup program's end-to-end
# content is (tests/fixtures/setup-release.sh): game 1, then game 2 with one file changed, one
# added and one gone. served-1 points the channel at game 1, served-2 at game 2. A few hundred
# kilobytes: under emulation every byte costs, and what is looked at is the order of the writes.
kst_vm_content() {
  local build="$1" out="$2"
  local keys="$build/setup-e2e" tool="tests/fixtures/release-tool.sh"
  rm -rf "$out"
  mkdir -p "$out/launcher-1" "$out/game-1/bin" "$out/game-1/data/text" "$out/game-1/data/maps"
  stream() {  # stream NAME BYTES: pseudo-random bytes, distinct per NAME
    openssl enc -aes-128-ctr -K 00112233445566778899aabbccddeeff \
      -iv "$(printf '%s' "$1" | sha256sum | cut -c1-32)" -nosalt </dev/zero 2>/dev/null |
      head -c "$2" || true
  }
  printf '#!/bin/sh\npwd > "$HOME/launcher-started"\n' > "$out/launcher-1/KestruneLauncher.exe"
  chmod 755 "$out/launcher-1/KestruneLauncher.exe"
  stream exe 150000 > "$out/game-1/bin/Kestrune.exe"
  # yes ends by SIGPIPE once head has enough, which pipefail would take for a failure.
  { stream pak-a 60000; yes "kestrune asset row" | head -c 100000 || true; } \
    > "$out/game-1/data/assets.pak"
  { yes "north map tile" | head -c 40000 || true; } > "$out/game-1/data/maps/north.bin"
  stream south 3000 > "$out/game-1/data/maps/south.bin"
  printf 'Kestrune sample\n' > "$out/game-1/data/text/readme.txt"
  cp -a "$out/game-1" "$out/game-2"
  stream edit 5000 | dd of="$out/game-2/data/assets.pak" bs=1 seek=70000 conv=notrunc status=none
  stream new 20000 > "$out/game-2/data/new.bin"
  rm "$out/game-2/data/maps/south.bin"
  local package version
  for package in launcher-1 game-1 game-2; do
    version="${package#*-}"
    "$tool" "$build" publish --key "$keys/key.pem" --package "${package%-*}" --version "$version" \
      --created "2026-01-0${version}T00:00:00Z" --valid-days 3650 --zstd-level 3 \
      $([ "${package%-*}" = launcher ] && echo --launch KestruneLauncher.exe ||
        echo --launch bin/Kestrune.exe) "$out/$package" "$out/served-1" > /dev/null
  done
  "$tool" "$build" point "$out/served-1" game stable 1 --trust "$keys/trust-roots.txt" \
    --allow-older > /dev/null
  cp -a "$out/served-1" "$out/served-2"
  "$tool" "$build" point "$out/served-2" game stable 2 --trust "$keys/trust-roots.txt" > /dev/null
  # The setup program of the end-to-end tests without its debugging sections, as programs ship:
  # it copies itself into every root it installs, and under emulation its 38 MB took most of
  # an install's time.
  strip -o "$out/KST-Setup.exe" "$keys/bin/KST-Setup.exe"
}

# The size of each file system's disk: room for the setup program's free-space headroom of
# 128 MiB besides two releases (and the 300 MiB xfs will not make less than). Sparse files: only
# what is written takes room.
kst_vm_disk_size() {
  case "$1" in xfs) echo 320M ;; *) echo 256M ;; esac
}

# kst_vm_fscheck_one BUILD POINTS FS: one file system in a machine of its own; its line
# "FS: N passed, M failed" goes to WORK/FS/line.
kst_vm_fscheck_one() {
  local build="$1" points="$2" fs="$3"
  local work="$build/vm-fscheck" start=$SECONDS
  local out="$work/$fs" size
  rm -rf "$out"
  mkdir -p "$out"
  size="$(kst_vm_disk_size "$fs")"
  truncate -s "$size" "$out/data.img" "$out/replay.img"
  # The log holds every byte written, mkfs's included, and a sector per write besides.
  truncate -s 2G "$out/log.img"
  truncate -s 512M "$out/room.img"
  cat > "$out/guest.env" <<ENV
export KST_FS=$fs KST_POINTS=$points KST_BUILD=$build KST_SOURCE=$KST_ROOT KST_CONTENT=$work/content
ENV
  local ok=1
  kst_vm_boot "$out" "$KST_ROOT/tests/vm/guest.sh" "$out/data.img" "$out/log.img" \
    "$out/replay.img" "$out/room.img" || ok=0
  # The images are hundreds of megabytes once written; what is kept is what was found.
  rm -f "$out"/*.img
  if [ -f "$out/summary" ]; then
    echo "$(cat "$out/summary") (of $(cat "$out/total") flush points, $((SECONDS - start)) s)"
  else
    echo "$fs: 0 passed, 1 failed (the run ended early, $((SECONDS - start)) s)"
    grep -a 'fscheck\[' "$out/console.log" | tail -n 5 || true
  fi > "$out/line"
  grep FAILED "$out/points.log" 2>/dev/null | head -n 20 >> "$out/line" || true
  [ "$ok" = 1 ]
}

# kst_vm_fscheck BUILD POINTS FS...: each file system in a machine of its own, as many machines
# at once as KST_VM_CPUS allows (one CPU each: under emulation one CPU each gets further than
# two CPUs shared by one machine, whose guest mostly waits on one process); the line of each,
# then the tier's time.
kst_vm_fscheck() {
  local build="$1" points="$2"
  shift 2
  local work="$build/vm-fscheck" fs failed=0 start=$SECONDS
  kst_vm_prepare
  log "vm: the releases of the tier"
  kst_vm_content "$build" "$work/content"
  local pids=()
  for fs in "$@"; do
    while [ "$(jobs -rp | wc -l)" -ge "$KST_VM_CPUS" ]; do wait -n || true; done
    log "vm: $fs"
    kst_vm_fscheck_one "$build" "$points" "$fs" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  for fs in "$@"; do cat "$work/$fs/line"; done
  log "vm: the file-system tier took $((SECONDS - start)) s"
  [ "$failed" -eq 0 ]
}

# The flush points `./kst test` checks of each step per file system (spread evenly over the
# step), besides the last of the run; `./kst fscheck --soak` checks every one.
KST_VM_SAMPLE="${KST_VM_SAMPLE:-1}"
KST_VM_FILE_SYSTEMS=(ext4 xfs btrfs vfat exfat)

# A machine of the sample checks a few points in two or three minutes on a loaded machine.
KST_VM_SAMPLE_TIME_LIMIT=1200

test_fscheck() {
  KST_VM_TIME_LIMIT="$KST_VM_SAMPLE_TIME_LIMIT" \
    kst_vm_fscheck "$KST_ROOT/build" "$KST_VM_SAMPLE" "${KST_VM_FILE_SYSTEMS[@]}"
}

cmd_fscheck() {
  local points="$KST_VM_SAMPLE"
  if [ "${1:-}" = --soak ]; then
    points=all
    shift
  fi
  cmd_build
  local limit=""
  [ "$points" = all ] || limit="$KST_VM_SAMPLE_TIME_LIMIT"
  KST_VM_TIME_LIMIT="$limit" kst_vm_fscheck "$KST_ROOT/build" "$points" \
    "${@:-${KST_VM_FILE_SYSTEMS[@]}}"
}
