#!/usr/bin/env bash
# The census of the system calls that the camera's programs make: the calls
# of end-to-end runs under qemu-arm's -strace (recorder.strace, repair*.strace
# in their work directories) against the table of the kernel version that
# brought each call to ARM (arm_syscalls.txt). Every call must be in the
# table, none may be newer than its program's floor unless the table names
# the C library's fallback, no clock newer than the floor may be asked for,
# and README.md and INTEGRATION.md must state the floors.
#
#   syscall_census.sh TABLE DOCS_DIR WORK_DIR CASE...
set -u
export LC_ALL=C
table=${1:?usage: syscall_census.sh TABLE DOCS_DIR WORK_DIR CASE...}
docs=${2:?} work=${3:?}
shift 3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

declare -A floor=() since=() fallback=() number=() clock=()
while read -r kind a b rest; do
  case $kind in
    floor) floor[$a]=$b;;
    call) since[$a]=$b; [[ $rest == fallback* ]] && fallback[$a]=${rest#fallback };;
    number) number[$a]=$b;;
    clock) clock[$a]=$b;;
  esac
done < <(grep -vE '^[[:space:]]*(#|$)' "$table")

newer() { [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]; }

# The calls in a set of qemu -strace logs, one name per line: "<pid> name("
# wherever it stands (a blocked call's line may carry the next one), and
# "Unknown syscall N" by the table's name for N.
calls_in() {
  cat "$@" | grep -oE '(^|[^0-9])[0-9]+ [a-z_][a-z_0-9]*\(|Unknown syscall [0-9]+' \
    | sed -E 's/^Unknown syscall /#/; s/^[^#0-9]*[0-9]+ //; s/\($//' | sort -u \
    | while read -r c; do
        # 1022, 1020: the calls that the e2e_enosys_ rows' builds make instead.
        if [ "$c" = '#1022' ] || [ "$c" = '#1020' ]; then continue; fi
        if [[ $c == \#* ]]; then echo "${number[${c#\#}]:-unknown-${c#\#}}"; else echo "$c"; fi
      done | sort -u
}

for program in cv_avi_save cv_avi_repair; do
  case $program in cv_avi_save) pattern=recorder.strace;; *) pattern='repair*.strace';; esac
  files=()
  for c in "$@"; do
    for f in "$work/$c"/$pattern; do [ -s "$f" ] && files+=("$f"); done
  done
  [ ${#files[@]} -gt 0 ] || { fail "$program: no qemu -strace log in the cases ($*)"; continue; }
  [ -n "${floor[$program]:-}" ] || { fail "$program: no floor in $table"; continue; }
  highest=2.6.16 list=()
  while read -r c; do
    v=${since[$c]:-}
    if [ -z "$v" ]; then fail "$program calls $c, which $table does not list"; continue; fi
    if newer "$v" "${floor[$program]}"; then
      if [ -n "${fallback[$c]:-}" ]; then list+=("$c($v, fallback)"); continue; fi
      fail "$program calls $c, which came with Linux $v, after its floor ${floor[$program]}, and has no fallback"
    fi
    newer "$v" "$highest" && highest=$v
    list+=("$c")
  done < <(calls_in "${files[@]}")
  for k in "${!clock[@]}"; do
    grep -qh "($k," "${files[@]}" \
      && fail "$program asks for $k, which came with Linux ${clock[$k]}: $(grep -h -m1 "($k," "${files[@]}")"
  done
  echo "$program: ${#list[@]} calls over ${#files[@]} runs, the newest without fallback from Linux $highest (floor ${floor[$program]}): ${list[*]}"
  newer "$highest" "${floor[$program]}" || [ "$highest" = "${floor[$program]}" ] \
    || echo "note: $program's floor ${floor[$program]} is above the newest call it needs ($highest)"
done

# The rows whose programs get ENOSYS for the calls the C library falls back
# from: the calls went out as the unknown call 1022, the fallbacks followed,
# and the log's dates are not 1970.
for c in "$@"; do
  [[ $c == enosys_* ]] || continue
  [ -s "$work/$c/recorder.strace" ] || { fail "$c: no $work/$c/recorder.strace"; continue; }
  for f in "$work/$c"/recorder.strace "$work/$c"/repair.strace; do
    [ -e "$f" ] || continue  # a row without repair
    grep -q 'Unknown syscall 1022' "$f" || fail "$c: no call answered ENOSYS in $f"
    grep -qE '[0-9]+ (fstatat64|fstat64|stat64)\(' "$f" || fail "$c: no fstatat64 after statx's ENOSYS in $f"
  done
  # The repair's fallocate (352, moved into r7 as an immediate) went out as
  # 1020, and the room for the index was written instead.
  if compgen -G "$work/$c/repair*.strace" >/dev/null; then
    grep -q 'Unknown syscall 1020' "$work/$c"/repair*.strace || fail "$c: the repair's fallocate did not answer ENOSYS"
  fi
  grep -qE '[0-9]+ clock_gettime\(' "$work/$c/recorder.strace" \
    || fail "$c: no clock_gettime after clock_gettime64's ENOSYS"
  grep -q '^\[Corvantis\] 1970-' "$work/$c/stdout" && fail "$c: the log dates its lines 1970"
  echo "$c: ENOSYS for statx, clock_gettime64, clock_nanosleep_time64 (and the repair's fallocate), and the fallbacks ran: $(grep -c 'Unknown syscall 1022' "$work/$c/recorder.strace") calls in the recording"
done

for doc in README.md INTEGRATION.md; do
  for program in "${!floor[@]}"; do
    grep -q "Linux ${floor[$program]}" "$docs/$doc" \
      || fail "$doc does not state the floor Linux ${floor[$program]} of $program"
  done
done
[ $failures = 0 ]
