#!/usr/bin/env bash
# Makes a copy of a static ARM program in which the system calls numbered
# N... are made as call 1022 or 1020, which no kernel has: the kernel
# (qemu-arm) answers ENOSYS, as an older kernel answers a call that came
# after it, and the program's or the C library's fallback runs. The calls
# are found where the C library loads their number into r7 (the EABI's call
# register) from a literal word, or moves it there as an immediate shortly
# before the svc (a small number such as fallocate's 352): the literal
# becomes 1022, the move "mov r7, #1020". A number that the program never
# loads is passed over, but one must be there.
#
#   enosys_patch.sh OBJDUMP IN OUT N...
set -eu
objdump=${1:?usage: enosys_patch.sh OBJDUMP IN OUT N...} in=${2:?} out=${3:?}
shift 3
dis=$(mktemp)
trap 'rm -f "$dis"' EXIT
"$objdump" -d "$in" >"$dis"
cp "$in" "$out.tmp"
# File offset of a virtual address: from the loadable segment that holds it.
offset_of() {
  local type off va fsz rest
  while read -r type off va _ fsz rest; do
    [ "$type" = LOAD ] || continue
    if [ $((16#$1)) -ge $((va)) ] && [ $((16#$1)) -lt $((va + fsz)) ]; then
      echo $((16#$1 - va + off))
      return
    fi
  done < <("${objdump%objdump}readelf" -lW "$in")
}
patched=()
for n in "$@"; do
  word=$(printf '%08x' "$n")
  # Literal words holding n that an "ldr r7, [pc, #...]" loads.
  mapfile -t addrs < <(awk -v w="$word" '
    $2 == w && $3 == ".word" { lit[$1] = 1 }
    $3 == "ldr" && $4 == "r7," { for (i = 5; i <= NF; i++) if ($i == "@") used[$(i + 1) ":"] = 1 }
    END { for (a in lit) if (a in used) print substr(a, 1, length(a) - 1) }' "$dis")
  # "mov r7, #n" followed by "svc 0" within the next four instructions,
  # none of them a branch or another write to r7 (musl sets the arguments'
  # registers between the two).
  mapfile -t moves < <(awk -v n="#$n" '
    prev != "" && $3 == "svc" { print prev; prev = ""; next }
    prev != "" && (++gap > 4 || $4 == "r7," || $3 ~ /^(b|bl|bx|blx|pop|ldm)/) { prev = "" }
    $3 == "mov" && $4 == "r7," && $5 == n { prev = substr($1, 1, length($1) - 1); gap = 0 }' "$dis")
  [ ${#addrs[@]} -gt 0 ] || [ ${#moves[@]} -gt 0 ] || continue
  patched+=("$n")
  for a in "${addrs[@]}" "${moves[@]}"; do
    off=$(offset_of "$a")
    [ -n "$off" ] || { echo "enosys_patch: address $a of $in in no segment" >&2; rm -f "$out.tmp"; exit 1; }
  done
  for a in "${addrs[@]}"; do
    printf '\xfe\x03\x00\x00' | dd of="$out.tmp" bs=1 seek="$(offset_of "$a")" conv=notrunc status=none
  done
  for a in "${moves[@]}"; do
    # e3a07fff: mov r7, #1020 (0xff rotated right by 30)
    printf '\xff\x7f\xa0\xe3' | dd of="$out.tmp" bs=1 seek="$(offset_of "$a")" conv=notrunc status=none
  done
done
[ ${#patched[@]} -gt 0 ] || { echo "enosys_patch: none of the calls $* is loaded into r7 in $in" >&2; rm -f "$out.tmp"; exit 1; }
echo "enosys_patch: $out: calls ${patched[*]} made as calls no kernel has"
chmod +x "$out.tmp"
mv "$out.tmp" "$out"
