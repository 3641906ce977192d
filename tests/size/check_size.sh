#!/usr/bin/env bash
# The camera's programs stay within their flash budget: each one, stripped
# as the release archive ships it, is at most BUDGET bytes.
#
#   check_size.sh STRIP BUDGET WORK PROGRAM...
set -eu
strip=${1:?usage: check_size.sh STRIP BUDGET WORK PROGRAM...} budget=${2:?} work=${3:?}
shift 3
rm -rf "$work" && mkdir -p "$work"
status=0 total=0
for program in "$@"; do
  name=$(basename "$program")
  "$strip" --strip-all -o "$work/$name" "$program"
  size=$(stat -c %s "$work/$name")
  total=$((total + size))
  if [ "$size" -gt "$budget" ]; then
    echo "FAIL: $name is $size bytes stripped, over its budget of $budget"
    status=1
  else
    echo "$name: $size bytes stripped (budget $budget)"
  fi
done
echo "together: $total bytes"
exit $status
