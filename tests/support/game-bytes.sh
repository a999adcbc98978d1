# shellcheck shell=bash
# The byte generators of the generated games (tests/fixtures/sample-game.sh, the demo's, and
# bench/bench-game.sh, the install benchmark's), sourced by both. The same calls in the same
# order always give the same bytes: the benchmark keeps its tree by a stamp of these scripts.
#
# Process start-up dominates on a busy machine, so every file part is one `head` reading from
# one of three endless streams opened once: the bytes of a file depend on the order of the
# calls, which is fixed. GNU head -c reads exactly the bytes it writes, even from a pipe. The
# generators end by SIGPIPE when head has enough: callers run without pipefail.

# open_byte_streams KEY SEED TEXT_PROGRAM PATTERN_LINE: descriptor 3 an AES-CTR stream under the
# 128-bit hex KEY with SEED as its counter block (incompressible), 4 the lines the awk
# TEXT_PROGRAM prints (given -v seed=SEED), 5 PATTERN_LINE repeated.
open_byte_streams() {
  exec 3< <(openssl enc -aes-128-ctr -K "$1" -iv "$(printf '%032x' "$2")" -nosalt \
    </dev/zero 2>/dev/null)
  exec 4< <(awk -v seed="$2" "$3" 2>/dev/null)
  exec 5< <(yes "$4" 2>/dev/null)
}
stream() { head -c "$1" <&3; }  # incompressible
text() { head -c "$1" <&4; }    # lines from the text program
pattern() { head -c "$1" <&5; } # a short record repeated, like tile or index tables

# A small linear congruential generator: sizes depend only on the sequence of calls. The caller
# sets $lcg, its seed.
next_number() { # next_number MODULUS: sets $number to the next value in [0, MODULUS)
  lcg=$(((lcg * 1103515245 + 12345) % 2147483648))
  number=$(((lcg / 65536) % $1))
}

# overwrite FILE OFFSET BYTES [KIND]: new bytes of KIND (stream, text or pattern; stream when
# not given) in place, the size unchanged.
overwrite() {
  "${4:-stream}" "$3" | dd of="$1" bs=64K oflag=seek_bytes seek="$2" conv=notrunc status=none
}

# settings_and_flag DIR: the two small files every generated game ends with, a settings file and
# an empty one.
settings_and_flag() {
  printf 'volume=7\nlanguage=en\n' >"$1/config/settings.cfg"
  : >"$1/data/empty.flag"
}

# next_version V1 V2: V2 made afresh as a copy of V1, for an update to change.
next_version() {
  rm -rf "$2"
  cp -a "$1" "$2"
}

# numbered_files KIND COUNT MODULUS BASE STEP PATH_FORMAT: files 01..COUNT, named by PATH_FORMAT
# (a printf format taking the two-digit number); each takes the next number in [0, MODULUS) and
# holds BASE + number * STEP bytes of KIND (stream, text, pattern or a function of the caller's).
numbered_files() {
  local kind="$1" count="$2" modulus="$3" base="$4" step="$5" format="$6" i path
  for i in $(seq -f %02g 1 "$count"); do
    next_number "$modulus"
    # shellcheck disable=SC2059 # the format is the caller's file name pattern
    printf -v path "$format" "$i"
    "$kind" $((base + number * step)) >"$path"
  done
}
