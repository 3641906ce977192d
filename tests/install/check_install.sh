#!/usr/bin/env bash
# The install rules, run against a finished build into a staging folder
# (DESTDIR): which files land where for each way of installing (the
# programs, and the licence and integration note in share/doc), and that the
# installed recorder runs. With STATIC=1 the installed programs must be fully
# static and run under the bare emulator, with no sysroot.
#
#   check_install.sh BUILD_DIR STAGE DEFAULT_PREFIX STATIC [EMULATOR]
#
# Runs inside unshare --user --map-root-user --mount --ipc: the recorder is
# started (without arguments: it only prints its usage and logs line 676,
# into a private /mnt).
set -u
export LC_ALL=C
build=${1:?} stage=${2:?} default_prefix=${3:?} static=${4:?} emulator=${5:-}
read -ra emu <<<"$emulator"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

read -r _ _ uid_count </proc/self/uid_map
[ "$uid_count" != 4294967295 ] || { echo "not inside a user namespace"; exit 1; }

# name | cmake --install options | files expected below the staging folder
# (each run adds to the previous one's tree when its name starts with "+")
docs="share/doc/cv_avi_save/LICENSE share/doc/cv_avi_save/INTEGRATION.md"
d=${default_prefix#/}
rows=$(cat <<ROWS
default prefix|                                            |$d/bin/cv_avi_save $d/bin/cv_avi_repair ${docs//share/$d/share}
firmware component|--prefix /opt/cam --component runtime    |opt/cam/bin/cv_avi_save opt/cam/bin/cv_avi_repair ${docs//share/opt/cam/share}
prefix /usr, stripped|--prefix /usr --strip                 |usr/bin/cv_avi_save usr/bin/cv_avi_repair ${docs//share/usr/share}
+ developer tools|--prefix /usr --strip --component devtools|usr/bin/avi_check usr/bin/cv_avi_save usr/bin/cv_avi_repair usr/bin/media_sim ${docs//share/usr/share}
ROWS
)
while IFS='|' read -r name opts want; do
  read -ra opt <<<"$opts"
  [[ $name == +* ]] || rm -rf "$stage"
  mkdir -p "$stage"
  if ! out=$(DESTDIR=$stage cmake --install "$build" "${opt[@]}" 2>&1); then
    fail "$name: cmake --install ${opts% } failed: $out"; continue
  fi
  got=$(cd "$stage" && find . -mindepth 1 \( -type f -o -type l \) -printf '%P\n' | sort | tr '\n' ' ')
  [ "$got" = "$(tr ' ' '\n' <<<"$want" | sed '/^$/d' | sort | tr '\n' ' ')" ] \
    || fail "$name: installed '$got', expected '$want'"
  for f in $want; do
    mode=755; [[ $f == */share/doc/* ]] && mode=644
    [ "$(stat -c %a "$stage/$f" 2>/dev/null)" = $mode ] || fail "$name: $f is not mode $mode"
  done
  for f in LICENSE INTEGRATION.md; do
    doc=$(find "$stage" -path "*/share/doc/cv_avi_save/$f" | head -1)
    cmp -s "$doc" "$(dirname "$0")/../../$f" || fail "$name: the installed $f differs from the tree's"
  done
  echo "ok: $name: $got"
done <<<"$rows"

# The tree of the last row, with the tools: stripped programs, static ones
# where asked, and programs that run.
for prog in cv_avi_save cv_avi_repair avi_check; do
  kind=$(file -b "$stage/usr/bin/$prog")
  echo "$prog: $kind"
  [[ $kind == *", stripped"* ]] || fail "$prog: not stripped: $kind"
  if [ "$static" = 1 ]; then
    [[ $kind == *"statically linked"* ]] || fail "$prog: not statically linked: $kind"
    readelf -lW "$stage/usr/bin/$prog" | grep -q 'INTERP' && fail "$prog: asks for a dynamic loader"
    readelf -dW "$stage/usr/bin/$prog" | grep -q 'NEEDED' && fail "$prog: needs shared libraries"
  fi
done
mount -t tmpfs install-mnt /mnt || fail "mount /mnt"
# program | exit status without arguments | its usage line
while read -r prog want usage; do
  "${emu[@]}" "$stage/usr/bin/$prog" </dev/null >"$stage/run.out" 2>&1
  status=$?
  [ $status = "$want" ] && grep -q "$usage" "$stage/run.out" \
    || fail "the installed $prog ran with status $status: $(head -c 400 "$stage/run.out")"
done <<'RUNS'
cv_avi_save   1 ^usage: .*cv_avi_save <output_file.avi>
avi_check     2 ^usage: avi_check
cv_avi_repair 2 ^usage: cv_avi_repair
RUNS

[ $failures = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "passed"
