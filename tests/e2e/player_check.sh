#!/usr/bin/env bash
# A finished recording as two more players see it: GStreamer decodes it to a
# fake sink and counts the video frames, MediaInfo reports the container, the
# codecs, the frame count and the duration. Both must agree with the file's
# own structure, as avi_check summarised it.
#
#   player_check.sh FILE AVI_CHECK_SUMMARY IS_AUDIO [DECODE]
#
# IS_AUDIO is the recorder's audio mode (0 none, 1 mu-law, 2 A-law, 3 16-bit
# with WAVE tag 255). DECODE (default all) says what must decode: all, video
# (the audio is not any player's to decode), or no (synthetic frames: the
# video is demultiplexed and counted, not decoded).
#
# Where the players cannot follow the file:
# - WAVE tag 255: both take the tag for raw AAC (MediaInfo says "AAC",
#   GStreamer hands the samples to an AAC parser, which finds no frames). The
#   audio is left out of the decode; MediaInfo must still report the tag.
# - A file without frames has an empty movi list, which GStreamer's AVI
#   demultiplexer refuses to play: GStreamer must still recognise it as AVI.
# Prints one line per player; a mismatch is a line starting with "FAIL" and
# exit status 1.
set -u
export LC_ALL=C
file=${1:?usage: player_check.sh FILE AVI_CHECK_SUMMARY IS_AUDIO [DECODE]}
summary=${2:?} is_audio=${3:?} decode=${4:-all}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

frames= rate= fourcc= tracks= empty=0
for kv in $summary; do
  case $kv in
    video_frames=*) frames=${kv#*=};; rate=*) rate=${kv#*=};; empty_frames=*) empty=${kv#*=};;
    codec=*) fourcc=${kv#*=};; audio_tracks=*) tracks=${kv#*=};;
  esac
done
[ -n "$frames" ] && [ -n "$rate" ] && [ -n "$fourcc" ] && [ -n "$tracks" ] \
  || { echo "FAIL: not an avi_check summary: $summary"; exit 1; }

# ---- GStreamer ---------------------------------------------------------------
# fakesink with -v reports each buffer it receives as a "chain" message.
gst_count() {  # gst_count PIPELINE...: video buffers at the sink named vsink
  local out
  out=$(timeout 120 gst-launch-1.0 -v "$@" 2>&1)
  local rc=$?
  if [ $rc != 0 ] || grep -qE '^(ERROR|WARNING):' <<<"$out"; then
    fail "gstreamer ($rc): $(grep -E '^(ERROR|WARNING):' <<<"$out" | head -n 3 | tr '\n' ' ')"
  fi
  grep -c 'GstFakeSink:vsink: last-message = chain' <<<"$out"
}
src=(filesrc "location=$file")
vsink=(fakesink name=vsink silent=false sync=false)
if [ "$frames" = 0 ]; then
  kind=$(timeout 60 gst-typefind-1.0 "$file" 2>&1)
  [[ $kind == *video/x-msvideo* ]] || fail "gstreamer does not take the file for AVI: $kind"
  echo "gstreamer: AVI without frames (nothing to decode)"
else
  if [ "$decode" = no ]; then
    n=$(gst_count "${src[@]}" ! avidemux name=d d.video_0 ! queue ! "${vsink[@]}")
    what=demultiplexed
  elif [ "$decode" = video ] || [ "$tracks" = 0 ]; then
    n=$(gst_count "${src[@]}" ! avidemux name=d d.video_0 ! queue ! decodebin ! video/x-raw ! "${vsink[@]}")
    what=decoded
  else
    n=$(gst_count "${src[@]}" ! decodebin name=d d. ! queue ! video/x-raw ! "${vsink[@]}" \
          d. ! queue ! audio/x-raw ! fakesink sync=false)
    what="decoded with the audio"
  fi
  # An empty chunk is a dropped frame: it keeps its place in time but
  # carries no picture to decode.
  [ "$n" = $((frames - empty)) ] || fail "gstreamer: $n video frames $what, the file holds $frames ($empty of them empty)"
  echo "gstreamer: $n video frames $what$([ "$empty" = 0 ] || echo " (and $empty empty)")"
fi

# ---- MediaInfo ------------------------------------------------------------------
info() { timeout 60 mediainfo --Inform="$1" "$file" 2>&1; }
container=$(info 'General;%Format%')
IFS='|' read -r v_format v_id v_frames v_duration <<<"$(info 'Video;%Format%|%CodecID%|%FrameCount%|%Duration%')"
case $fourcc in
  h264) want_format=AVC;; FMP4) want_format="MPEG-4 Visual";; MJPG) want_format=JPEG;; *) want_format=?;;
esac
[ "$container" = AVI ] || fail "mediainfo: container '$container', expected AVI"
[ "$v_format" = "$want_format" ] && [ "$v_id" = "$fourcc" ] \
  || fail "mediainfo: video '$v_format' ($v_id), expected '$want_format' ($fourcc)"
[ "${v_frames:-0}" = "$frames" ] || fail "mediainfo: ${v_frames:-0} video frames, expected $frames"
# Duration in milliseconds: frames / (rate / 1000000), to the millisecond.
want_ms=$(awk -v n="$frames" -v r="$rate" 'BEGIN{ if (n == 0 || r == 0) print ""; else printf "%.0f", n * 1e9 / r }')
if [ -n "$want_ms" ]; then
  awk -v a="${v_duration:-0}" -v b="$want_ms" 'BEGIN{ d = a - b; exit !(d >= -1 && d <= 1) }' \
    || fail "mediainfo: video duration ${v_duration:-?} ms, expected $want_ms"
fi
line="mediainfo: $container, $v_format ($v_id), ${v_frames:-0} frames, ${v_duration:-0} ms"
if [ "$tracks" != 0 ]; then
  IFS='|' read -r a_format a_id a_rate a_channels <<<"$(info 'Audio;%Format%|%CodecID%|%SamplingRate%|%Channels%')"
  case $is_audio in 1) want_id=7;; 2) want_id=6;; 3) want_id=FF;; *) want_id=;; esac
  [ -z "$want_id" ] || [ "$a_id" = "$want_id" ] || fail "mediainfo: audio tag '$a_id', expected $want_id"
  [ "$a_rate" = 8000 ] && [ "$a_channels" = 1 ] || fail "mediainfo: audio $a_rate Hz, $a_channels channels, expected 8000 Hz mono"
  # Named by its codec: MediaInfo calls both G.711 laws "ADPCM".
  case $a_id in 7) a_codec="G.711 mu-law";; 6) a_codec="G.711 A-law";; FF) a_codec="16-bit PCM";; *) a_codec=$a_format;; esac
  line="$line; audio $a_codec (tag $a_id, MediaInfo: $a_format), $a_rate Hz, $a_channels channel"
fi
echo "$line"
[ $failures = 0 ]
