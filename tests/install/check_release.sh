#!/usr/bin/env bash
# The release archive: made by the build's target "release", it holds
# exactly NAME/ with the stripped static recorder, the README and the
# integration note.
#
#   check_release.sh BUILD_DIR NAME
set -u
export LC_ALL=C
build=${1:?} name=${2:?}
archive=$build/$name.tar.gz
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -f "$archive"
cmake --build "$build" --target release >"$build/release.log" 2>&1 || { cat "$build/release.log"; echo "FAIL: target release"; exit 1; }
[ -f "$archive" ] || { echo "FAIL: no $archive"; exit 1; }

listing=$(tar tzf "$archive" | sort | tr '\n' ' ')
want="$name/INTEGRATION.md $name/README.md $name/cv_avi_save "
[ "$listing" = "$want" ] || fail "archive holds '$listing', expected '$want'"

unpacked=$build/release-check
rm -rf "$unpacked" && mkdir -p "$unpacked" && tar xzf "$archive" -C "$unpacked" || fail "unpacking"
kind=$(file -b "$unpacked/$name/cv_avi_save")
echo "cv_avi_save: $kind"
[[ $kind == *"statically linked"* && $kind == *", stripped"* ]] || fail "not a stripped static program: $kind"
[ "$(stat -c %a "$unpacked/$name/cv_avi_save")" = 755 ] || fail "cv_avi_save is not mode 755"
cmp -s "$unpacked/$name/README.md" "$(dirname "$0")/../../README.md" || fail "README.md differs from the tree's"
rm -rf "$unpacked"

[ $failures = 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "passed: $(tar tvzf "$archive" | awk '{print $3, $6}' | tr '\n' ' ')"
