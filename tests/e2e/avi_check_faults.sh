#!/usr/bin/env bash
# avi_check against planted faults: a file written by the AVI writer passes
# (finished, and unfinished with --unfinished); each row below changes a few
# bytes of a copy and avi_check must refuse it with status 1 and a message
# naming the fault.
#
#   avi_check_faults.sh FIXTURE_CMD AVI_CHECK_CMD WORKDIR
set -u
read -ra fixture <<<"$1"
read -ra check <<<"$2"
work=$3
rm -rf "$work" && mkdir -p "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

good=$work/good.avi
"${fixture[@]}" "$good" 25 || { echo "fixture failed"; exit 1; }
"${fixture[@]}" --unfinished "$work/unfinished.avi" 25 || { echo "fixture failed"; exit 1; }
len=$(stat -c %s "$good")
idx=$((len - 50 * 16))        # first idx1 entry: 25 audio and 25 video chunks
# Chunks: audio 320 bytes at 2048, first video (1001 bytes, key) at 2376.

out=$("${check[@]}" "$good") || fail "good file refused: $out"
[[ $out == "ok: video_frames=25 audio_chunks=25 key_frames=3 audio_tracks=1 codec=h264 width=320 height=240 rate=30000000 "* ]] \
  || fail "summary: $out"
out=$("${check[@]}" --unfinished "$work/unfinished.avi") || fail "unfinished file refused with --unfinished: $out"
"${check[@]}" "$work/unfinished.avi" >/dev/null 2>&1 && fail "unfinished file passed as finished"
"${check[@]}" --unfinished "$good" >/dev/null 2>&1 && fail "finished file passed as unfinished"

# le32 VALUE: four little-endian bytes as printf escapes.
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
# name | offset | bytes (printf escapes) | words expected in the message
while IFS='|' read -r name offset bytes words; do
  [ -z "$name" ] && continue
  f=$work/$name.avi
  cp "$good" "$f"
  printf "$bytes" | dd of="$f" bs=1 seek=$((offset)) conv=notrunc status=none
  if msg=$("${check[@]}" "$f" 2>&1); then
    fail "$name: accepted: $msg"
  elif [[ $msg != *"$words"* ]]; then
    fail "$name: message '$msg' lacks '$words'"
  fi
done <<EOF
riff_length|4|$(le32 $((len - 7)))|RIFF length
riff_tag|0|RIFX|expected "RIFF"
hdrl_length|16|$(le32 300)|hdrl list length
total_frames|48|$(le32 24)|avih total frames
avih_flags|44|$(le32 0x100)|avih flags
stream_count|56|$(le32 3)|hdrl list length
video_length|140|$(le32 26)|video stream length
video_rate_mismatch|132|$(le32 25000000)|microseconds per frame
bitmap_width|176|$(le32 321)|bitmap width
audio_length|264|$(le32 7999)|audio stream length
audio_scale|252|$(le32 2)|audio scale
info_missing|312|JUNK|expected "LIST"
junk_length|400|$(le32 1000)|JUNK length
junk_data|1000|\\x01|JUNK data
movi_length|2040|$(le32 100)|
movi_tag|2044|MOVI|expected "movi"
chunk_tag|2048|02wb|audio track 2
chunk_tag_bad|2048|00xx|neither 00db nor 0Nwb
chunk_length|2052|$(le32 321)|
odd_filler|3385|\\x07|filler byte
idx1_tag|$((idx - 8))|IDX1|idx1
idx1_length|$((idx - 4))|$(le32 784)|idx1 length
idx1_entry_tag|$idx|00db|idx1 entry 0 has tag
idx1_relative_offset|$((idx + 8))|$(le32 4)|absolute offsets
idx1_size|$((idx + 12))|$(le32 319)|idx1 entry 0: size
idx1_audio_key|$((idx + 4))|$(le32 0x10)|flags
idx1_video_flags|$((idx + 20))|$(le32 0x11)|flags
EOF

# A file that goes on after its idx1 chunk, or ends inside it.
cp "$good" "$work/tail.avi" && printf 'xx' >>"$work/tail.avi"
"${check[@]}" "$work/tail.avi" >/dev/null 2>&1 && fail "trailing bytes accepted"
head -c $((len - 4)) "$good" >"$work/short.avi"
"${check[@]}" "$work/short.avi" >/dev/null 2>&1 && fail "file cut inside idx1 accepted"
# An unfinished file cut inside its last chunk (the process was killed while
# writing it): the cut chunk is not counted and is reported.
head -c $(($(stat -c %s "$work/unfinished.avi") - 3)) "$work/unfinished.avi" >"$work/cut.avi"
out=$("${check[@]}" --unfinished "$work/cut.avi" 2>&1)
[[ $out == *"video_frames=24 "*" cut_tail=1055" ]] || fail "unfinished file cut inside a chunk: $out"
out=$("${check[@]}" --unfinished "$work/unfinished.avi" 2>&1)
[[ $out == *"video_frames=25 audio_chunks=25 "* && $out != *cut_tail* ]] || fail "unfinished file: $out"

# The interim image of a flush after the last chunk: the unfinished file
# with the RIFF length to its end, flags 0x100 and the good file's totals.
# The writer leaves the movi length at the placeholder; an earlier writer
# set it to the same extent as the RIFF length; any other value is a fault.
ulen=$(stat -c %s "$work/unfinished.avi")
cp "$work/unfinished.avi" "$work/interim.avi"
printf "$(le32 $((ulen - 8)))" | dd of="$work/interim.avi" bs=1 seek=4 conv=notrunc status=none
printf "$(le32 0x100)" | dd of="$work/interim.avi" bs=1 seek=44 conv=notrunc status=none
for at in 48 140 264; do
  dd if="$good" of="$work/interim.avi" bs=1 skip=$at seek=$at count=4 conv=notrunc status=none
done
# name | movi length | expected: ok, or words of the message
while IFS='|' read -r name movi words; do
  [ -z "$name" ] && continue
  f=$work/interim_$name.avi
  cp "$work/interim.avi" "$f"
  printf "$(le32 $((movi)))" | dd of="$f" bs=1 seek=2040 conv=notrunc status=none
  out=$("${check[@]}" --unfinished "$f" 2>&1)
  if [ "$words" = ok ]; then
    [[ $out == "ok: video_frames=25 audio_chunks=25 "*" interim_frames=25"* ]] || fail "interim image, $name: $out"
  elif [[ $out == ok:* ]]; then
    fail "interim image, $name: accepted: $out"
  elif [[ $out != *"$words"* ]]; then
    fail "interim image, $name: message '$out' lacks '$words'"
  fi
done <<EOF
placeholder|0xFEFFF003|ok
riff_extent|$((ulen - 2044))|ok
short|$((ulen - 2044 - 4))|movi length
zero|0|movi length
EOF

# Finished without its index (the storage refused the idx1 chunk): the good
# file less its idx1, flags 0x100, RIFF length to the end of the movi list.
movi_end=$((idx - 8))
head -c $movi_end "$good" >"$work/no_index.avi"
printf "$(le32 0x100)" | dd of="$work/no_index.avi" bs=1 seek=44 conv=notrunc status=none
printf "$(le32 $((movi_end - 8)))" | dd of="$work/no_index.avi" bs=1 seek=4 conv=notrunc status=none
out=$("${check[@]}" --no-index "$work/no_index.avi" 2>&1)
[[ $out == *"video_frames=25 audio_chunks=25 "*" no_index" ]] || fail "file without index refused with --no-index: $out"
"${check[@]}" "$work/no_index.avi" >/dev/null 2>&1 && fail "file without index passed as finished"
"${check[@]}" --no-index "$good" >/dev/null 2>&1 && fail "file with index passed as --no-index"
cp "$work/no_index.avi" "$work/no_index_long.avi" && printf 'xx' >>"$work/no_index_long.avi"
"${check[@]}" --no-index "$work/no_index_long.avi" >/dev/null 2>&1 && fail "file without index that goes on accepted"

[ $failures = 0 ] && echo "avi_check: all planted faults found" || exit 1
