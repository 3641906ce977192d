#!/usr/bin/env bash
# The release archive: made by the build's target "release", it holds
# exactly NAME/ with the stripped static programs for the camera
# (cv_avi_save, cv_avi_repair), a README of the archive's own that names
# exactly what the archive holds, the integration note and the licence. Each
# program is checked for what the archive's name promises: 32-bit ARM,
# CPU_ARCH as readelf -A names it (v5TE), no floating-point registers for
# arguments and, with FLOAT "soft", no floating-point instructions at all;
# and it must start under each EMULATOR (the first one the oldest core).
#
#   check_release.sh BUILD_DIR NAME CPU_ARCH FLOAT [EMULATOR...]
#
# CPU_ARCH and FLOAT empty: a build for another processor, only the members
# and the static linking are checked. Runs inside unshare --user
# --map-root-user --mount --ipc: cv_avi_save, started without arguments,
# prints its usage and logs into a private /mnt.
set -u
export LC_ALL=C
build=${1:?} name=${2:?} cpu_arch=${3?} float=${4?}
shift 4
emulators=("$@")
[ ${#emulators[@]} -gt 0 ] || emulators=("")
archive=$build/$name.tar.gz
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

read -r _ _ uid_count </proc/self/uid_map
[ "$uid_count" != 4294967295 ] || { echo "not inside a user namespace"; exit 1; }

rm -f "$archive"
cmake --build "$build" --target release >"$build/release.log" 2>&1 || { cat "$build/release.log"; echo "FAIL: target release"; exit 1; }
[ -f "$archive" ] || { echo "FAIL: no $archive"; exit 1; }

programs="cv_avi_repair cv_avi_save"
listing=$(tar tzf "$archive" | sort | tr '\n' ' ')
want="$name/INTEGRATION.md $name/LICENSE $name/README.md $name/cv_avi_repair $name/cv_avi_save "
[ "$listing" = "$want" ] || fail "archive holds '$listing', expected '$want'"

unpacked=$build/release-check
rm -rf "$unpacked" && mkdir -p "$unpacked" && tar xzf "$archive" -C "$unpacked" || fail "unpacking"
dir=$unpacked/$name
for prog in $programs; do
  f=$dir/$prog
  kind=$(file -b "$f")
  echo "$prog: $kind, $(stat -c %s "$f") bytes"
  [[ $kind == *"statically linked"* && $kind == *", stripped"* ]] || fail "$prog: not a stripped static program: $kind"
  [ "$(stat -c %a "$f")" = 755 ] || fail "$prog: not mode 755"
  [ -n "$cpu_arch" ] || continue
  attrs=$(readelf -A "$f")
  machine=$(readelf -h "$f" | sed -n 's/^ *Machine: *//p')
  class=$(readelf -h "$f" | sed -n 's/^ *Class: *//p')
  echo "$prog: $class, machine $machine; $(grep -E 'Tag_CPU_arch:|Tag_FP_arch|Tag_ABI_VFP_args' <<<"$attrs" | sed 's/^ *//' | tr '\n' ' ')"
  [ "$machine $class" = "ARM ELF32" ] || fail "$prog: machine '$machine', class '$class', expected ARM, ELF32"
  grep -qx "  Tag_CPU_arch: $cpu_arch" <<<"$attrs" || fail "$prog: not built for $cpu_arch: $(grep Tag_CPU_arch: <<<"$attrs")"
  if [ "$float" != hard ]; then
    grep -q 'Tag_ABI_VFP_args: VFP registers' <<<"$attrs" && fail "$prog: passes arguments in floating-point registers"
  fi
  if [ "$float" = soft ]; then
    grep -q 'Tag_FP_arch' <<<"$attrs" && fail "$prog: uses floating-point instructions: $(grep Tag_FP_arch <<<"$attrs")"
  fi
done
cmp -s "$dir/INTEGRATION.md" "$(dirname "$0")/../../INTEGRATION.md" || fail "INTEGRATION.md differs from the tree's"
cmp -s "$dir/LICENSE" "$(dirname "$0")/../../LICENSE" || fail "LICENSE differs from the tree's"
# The archive's README names each member and nothing of the source tree.
for member in cv_avi_save cv_avi_repair INTEGRATION.md LICENSE; do
  grep -q "^- \`$member\`" "$dir/README.md" || fail "the archive's README does not name $member"
done
grep -nE 'scripts/|tests/|cmake |build/' "$dir/README.md" && fail "the archive's README names what the archive lacks"

# Each program starts on each core: with no arguments it prints its usage.
mount -t tmpfs release-mnt /mnt || fail "mount /mnt"
for emulator in "${emulators[@]}"; do
  read -ra emu <<<"$emulator"
  # program | exit status without arguments | its usage line
  while read -r prog want usage; do
    "${emu[@]}" "$dir/$prog" </dev/null >"$unpacked/run.out" 2>&1
    status=$?
    if [ $status = "$want" ] && grep -q "$usage" "$unpacked/run.out"; then
      echo "ok: ${emulator:-native} $prog"
    else
      fail "${emulator:-native} $prog: status $status: $(head -c 400 "$unpacked/run.out")"
    fi
  done <<'RUNS'
cv_avi_save   1 ^usage: .*cv_avi_save <output_file.avi>
cv_avi_repair 2 ^usage: cv_avi_repair
RUNS
done
rm -rf "$unpacked"

[ $failures = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "passed: $(tar tvzf "$archive" | awk '{print $3, $6}' | tr '\n' ' ')"
