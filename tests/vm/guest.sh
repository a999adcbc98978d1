#!/usr/bin/env bash
# Inside the virtual machine (scripts/vm.sh boots it): one file system, KST_FS, made on a disk
# whose every write, flush and FUA dm-log-writes records while the real setup program installs,
# updates, repairs and uninstalls a small game; then the log is replayed to flush points, and at
# each the disk is what a power cut right after that flush leaves. There the file system's own
# check must pass and the next run of the setup program must leave a whole release (or, during
# the uninstall, nothing of the installation), never accepting an older one.
#   /dev/vda  the disk the file system lives on     /dev/vdb  the log of its writes
#   /dev/vdc  the disk the log is replayed onto     /dev/vdd  room for the changes of a check
# From guest.env: KST_FS, KST_POINTS (how many flush points of each step to check, or "all"),
# KST_BUILD, KST_SOURCE, KST_CONTENT (the releases and the setup program scripts/vm.sh
# prepared). Writes points.log (a line per point checked) and summary ("FS: N passed, M
# failed") to /tmp/results.
set -uo pipefail
results=/tmp/results
fs="$KST_FS"
setup="$KST_CONTENT/KST-Setup.exe"
replay="$KST_BUILD/bin/kst-log-replay"
data=/dev/vda log=/dev/vdb copy=/dev/vdc room=/dev/vdd
mnt=/tmp/fs root=/tmp/fs/Kestrune
export HOME=/tmp/home
mkdir -p "$mnt" "$HOME"
sectors="$(blockdev --getsz "$data")"
: > "$results/points.log"

say() { echo "fscheck[$fs] $SECONDS s: $*" >&2; }
die() { say "$*"; exit 1; }

# The file system's own commands. FAT keeps no journal: a power cut may leave lost clusters or
# a half-written entry, which its check repairs as the system's own check would at the next
# start; what is asked of the setup program there is the same as elsewhere.
case "$fs" in
  ext4)
    make() { mkfs.ext4 -q -F -N 4096 -E nodiscard,lazy_itable_init=0 "$1"; }
    check() { e2fsck -fn "$1"; } ;;
  xfs)
    make() { mkfs.xfs -q -f -K "$1"; }
    check() { xfs_repair -n "$1"; } ;;
  btrfs)
    make() { mkfs.btrfs -q -f -K "$1"; }
    check() { btrfs check --readonly "$1"; } ;;
  vfat)
    make() { mkfs.vfat "$1" >/dev/null; }
    check() { fsck.vfat -a -w -v "$1" >"$results/fsck.log" 2>&1; [ $? -le 1 ]; } ;;
  exfat)
    make() { mkfs.exfat "$1" >/dev/null; }
    check() { fsck.exfat -y "$1" >"$results/fsck.log" 2>&1; [ $? -le 1 ]; } ;;
  *) die "no such file system: $fs" ;;
esac
# Where hard links are, every installed file is a link to its object; elsewhere a copy.
linked=1
case "$fs" in vfat|exfat) linked=0 ;; esac

# The content server on the setup program's own port, inside the machine's own loopback.
# /tmp/served leads to the release the channel points at; the step moves it.
cp -a "$KST_CONTENT/served-1" "$KST_CONTENT/served-2" /tmp/
serve() { ln -sfn "/tmp/served-$1" /tmp/served; }
serve 1
port="$(sed -e 's|.*:||' -e 's|/.*||' "$KST_BUILD/setup-e2e/content-url.txt")"
KST_CONTENT_PORT="$port" "$KST_SOURCE/tests/fixtures/content-server.sh" start /tmp/server \
  /tmp/served "$KST_BUILD/test-pki/localhost.pem" "$KST_BUILD/test-pki/localhost.key" ||
  die "no content server"

run_setup() {
  local start=$SECONDS code
  "$setup" --quiet --root "$root" </dev/null >>"$results/setup.log" 2>&1
  code=$?
  echo "setup: $code in $((SECONDS - start)) s" >>"$results/setup.log"
  return $code
}
# The uninstaller is the copy in the root: it removes the installation it sits in.
run_uninstall() { "$root/KST-Uninstall.exe" --quiet </dev/null >>"$results/setup.log" 2>&1; }

# verify PACKAGE VERSION: the installed tree holds exactly the release's files, byte for byte,
# each a read-only link to its object where links are (a copy is the player's own file), and
# every object is read-only. Prints what differs.
tree_list() { (cd "$1" && find . -type f -exec sha256sum {} + | sort -k 2); }
verify() {
  local dir="$root/packages/$1/$2" want="$KST_CONTENT/$1-$2" f mode
  [ -d "$dir" ] || { echo "no $1 $2"; return 1; }
  diff <(tree_list "$want") <(tree_list "$dir") >/dev/null || { echo "$1 $2 differs"; return 1; }
  while [ "$linked" = 1 ] && read -r f; do
    mode="$(stat -c '%a %h' "$f")"
    [ $((8#${mode% *} & 8#222)) -eq 0 ] || { echo "writable: ${f#"$root"/} ($mode)"; return 1; }
    [ "${mode#* }" -ge 2 ] || { echo "not linked: ${f#"$root"/}"; return 1; }
  done < <(find "$dir" -type f)
  # The objects are read-only too, where the tree holds copies of them as well.
  f="$(find "$root/objects" -type f -perm /222 | head -n 1)"
  [ -z "$f" ] || { echo "writable object: ${f#"$root"/}"; return 1; }
}
# Nothing of an installation left in the root: what the uninstaller owns is gone.
nothing_left() {
  local owned
  for owned in objects packages state KestruneLauncher.exe KST-Uninstall.exe .kst-install.json; do
    [ ! -e "$root/$owned" ] || { echo "left after the uninstall: $owned"; return 1; }
  done
}
# Nothing outside the root: the file system holds the root alone (and what mkfs made, and the
# clusters FAT's check found lost and kept as FSCKnnnn.REC files).
nothing_outside() {
  local entry
  for entry in $(ls -A "$mnt"); do
    case "$entry" in Kestrune|lost+found) ;; FSCK[0-9][0-9][0-9][0-9].REC) ;;
      *) echo "outside the root: $entry"; return 1 ;; esac
  done
}

mark() { dmsetup message kst-log 0 mark "$1"; }

# The steps, each a run of the setup program as a player would make it; their outcome before
# any power cut is checked as well.
record() {
  dmsetup create kst-log --table "0 $sectors log-writes $data $log" && dmsetup mknodes ||
    die "no log-writes target"
  make /dev/mapper/kst-log || die "mkfs failed"
  mark mkfs
  mount /dev/mapper/kst-log "$mnt" || die "the new file system does not mount"
  local why
  serve 1
  run_setup || die "the first install ended with $?"
  why="$(verify launcher 1 && verify game 1)" || die "after the first install: $why"
  mark install
  serve 2
  run_setup || die "the update ended with $?"
  why="$(verify game 2)" || die "after the update: $why"
  mark update
  # A file of the installed tree lost: the same release again repairs it.
  rm -f "$root/packages/game/2/data/text/readme.txt"
  run_setup || die "the repair ended with $?"
  why="$(verify game 2)" || die "after the repair: $why"
  mark repair
  run_uninstall || die "the uninstall ended with $?"
  why="$(nothing_left)" || die "$why"
  mark uninstall
  umount "$mnt"
  dmsetup remove kst-log || die "the log did not close"
  blockdev --flushbufs "$log"
}

# The check at one point; prints why it failed.
check_point() {
  local step="$1" code why
  mount "$snap" "$mnt" 2>&1 || { echo "does not mount"; return 1; }
  umount "$mnt"
  why="$(check "$snap" 2>&1)" ||
    { echo "fsck: $(echo "$why" | tail -n 3 | tr '\n' ' ')"; return 1; }
  mount "$snap" "$mnt" || { echo "does not mount after fsck"; return 1; }
  case "$step" in
    install|update|repair)
      local version=2
      [ "$step" = install ] && version=1
      if [ "$step" = repair ]; then
        # Version 2 was accepted before this step began. An older pointer leaves a sound
        # installation of it alone, and refuses to replace one that is not.
        serve 1
        run_setup
        code=$?
        serve 2
        [ ! -e "$root/packages/game/1" ] || { echo "the older release came back ($code)"; return 1; }
        case "$code" in
          0) verify game 2 || return 1 ;;
          229) ;;
          *) echo "the older release after the update: $code; the root holds $(ls -A "$root" | tr '\n' ' ')"
            return 1 ;;
        esac
      fi
      serve "$version"
      run_setup
      code=$?
      [ "$code" = 0 ] ||
        { echo "the setup program ended with $code; the root holds $(ls -A "$root" | tr '\n' ' ')"; return 1; }
      verify launcher 1 && verify game "$version" || return 1 ;;
    uninstall)
      if [ -e "$root/.kst-install.json" ]; then
        # The uninstaller removes itself before the marker: where it went first, the player
        # starts it again from a copy of the setup program, which is the same program.
        [ -e "$root/KST-Uninstall.exe" ] || cp "$setup" "$root/KST-Uninstall.exe"
        run_uninstall
        code=$?
        [ "$code" = 0 ] || { echo "the uninstaller ended with $code"; return 1; }
      fi
      nothing_left || return 1 ;;
  esac
  nothing_outside || return 1
  umount "$mnt"
}

# A volume too full for the release (2 MiB left: room for the root and its marker, not for the
# game): the setup program says so (I227).
full_volume() {
  mount "$data" "$mnt" || die "the recorded file system does not mount"
  local free
  free="$(df --output=avail -B1M "$mnt" | tail -n 1)"
  dd if=/dev/zero of="$mnt/filler" bs=1M count=$((free - 2)) status=none 2>/dev/null
  local code
  serve 1
  run_setup
  code=$?
  [ "$code" = 227 ] || die "on a full volume the setup program ended with $code, not 227"
  rm -f "$mnt/filler"
  umount "$mnt"
  say "a full volume: 227"
}

say "recording"
record
case "$fs" in vfat|exfat) full_volume ;; esac
# The flush and FUA points after mkfs, each with the step it fell in.
points=()
steps=()
step=""
while read -r index kind name; do
  if [ "$kind" = mark ]; then
    # The flushes after the uninstall's mark are the unmount's: still what the uninstall left.
    case "$name" in mkfs) step=install ;; install) step=update ;; update) step=repair ;;
      repair) step=uninstall ;; uninstall) ;; *) step="" ;; esac
  elif [ -n "$step" ]; then
    points+=("$index")
    steps+=("$step")
  fi
done < <("$replay" points "$log")
mkfs_end="$("$replay" points "$log" | awk '$3 == "mkfs" { print $1; exit }')"
total=${#points[@]}
# A sample: KST_POINTS points of each step, spread evenly over it (the middle one for one),
# and the last point of the run, after which the uninstall has nothing left to flush.
chosen=()
if [ "$KST_POINTS" = all ]; then
  chosen=($(seq 0 $((total - 1))))
else
  for step in install update repair uninstall; do
    of_step=()
    for k in "${!steps[@]}"; do [ "${steps[$k]}" = "$step" ] && of_step+=("$k"); done
    n=${#of_step[@]}
    [ "$n" -gt 0 ] || continue
    picked=""
    for j in $(seq 1 "$KST_POINTS"); do
      k="${of_step[$(((2 * j - 1) * n / (2 * KST_POINTS)))]}"
      # Fewer points than asked for: each once.
      case " $picked " in *" $k "*) ;; *) picked+=" $k"; chosen+=("$k") ;; esac
    done
  done
  case " ${chosen[*]} " in *" $((total - 1)) "*) ;; *) chosen+=($((total - 1))) ;; esac
fi
say "$total flush points after mkfs; checking ${#chosen[@]}"
"$replay" replay "$log" "$copy" 0 "$mkfs_end" || die "replay to mkfs failed"
done_to="$mkfs_end"
snap=/dev/mapper/kst-snap
passed=0 failed=0
for k in "${chosen[@]}"; do
  index="${points[$k]}"
  "$replay" replay "$log" "$copy" "$((done_to + 1))" "$index" || die "replay to $index failed"
  done_to="$index"
  # The replayed disk stays as the log left it; each check writes to a snapshot of it.
  dmsetup create kst-snap --table "0 $sectors snapshot $copy $room N 8" && dmsetup mknodes ||
    die "no snapshot"
  say "point $index (${steps[$k]})"
  why="$(check_point "${steps[$k]}")"
  if [ $? -eq 0 ]; then
    passed=$((passed + 1))
    echo "$index ${steps[$k]} passed" >> "$results/points.log"
  else
    failed=$((failed + 1))
    echo "$index ${steps[$k]} FAILED: $why" >> "$results/points.log"
    say "point $index (${steps[$k]}) failed: $why"
  fi
  umount "$mnt" 2>/dev/null
  dmsetup remove kst-snap || die "the snapshot stays"
done
echo "$fs: $passed passed, $failed failed" | tee "$results/summary"
echo "$total" > "$results/total"
[ "$failed" -eq 0 ]
