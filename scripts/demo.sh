#!/usr/bin/env bash
# Records a 10-second demo clip, H.264 video with G.711 mu-law audio, from the
# media server simulator, and leaves it in ./demo-out/clip.avi.
#
# Sets up what is missing (scripts/setup.sh), builds the host preset's
# recorder and simulator, then runs both inside private user, mount and IPC
# namespaces: the recorder sees a camera of its own (a tmpfs at /mnt with the
# card /mnt/mmc and the log directory /mnt/nand, a tmpfs at /tmp, its own
# queue key 0x12345), and its reboot request, should it ever make one, fails
# there. The output directory is bound into that camera at /mnt/mmc/rec.
#
#   scripts/demo.sh [OUTPUT_DIR]      (default ./demo-out; run as root)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$PWD/demo-out}" && cd "${1:-$PWD/demo-out}" && pwd)

"$repo/scripts/setup.sh" test
echo "demo: building the host preset (cv_avi_save, media_sim, avi_check)"
(cd "$repo" && cmake --preset host >/dev/null && cmake --build --preset host --target cv_avi_save media_sim avi_check >/dev/null)
rec=$repo/build/host/recorder/cv_avi_save
sim=$repo/build/host/tools/media_sim/media_sim
avi_check=$repo/build/host/tools/avi_check/avi_check

# The recording: 10 s of stream 3 (H.264) with G.711 mu-law audio on the card.
#   path interval msg_id frame_rate Is_audio Is_chkcard stream_id bitRate key_interval file_limit_mb
rec_args="/mnt/mmc/rec/clip.avi 10 2 30 1 1 3 64000 0 1024"

rm -f "$out/clip.avi" "$out/clip.txt" "$out/cvlog.txt" "$out/recorder.out"
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Inside the namespaces: the camera's file systems, the simulator, the run.
cat >"$work/camera.sh" <<'EOF'
set -u
# The camera's /mnt and /tmp hide the host's: keep the host's reachable under
# a private /dev/shm, for a tree or an output directory that lies below them.
keep=/dev/shm/demo-host
mount -t tmpfs -o size=1m demo-keep /dev/shm && mkdir -p $keep/tmp $keep/mnt
mount --rbind /tmp $keep/tmp && mount --rbind /mnt $keep/mnt
moved() { sed -E "s#^/(tmp|mnt)(/|$)#$keep/\\1\\2#" <<<"$1"; }
out=$(moved "$1") work=$(moved "$2") rec=$(moved "$3") sim=$(moved "$4") media=$(moved "$5") rec_args=$6
mount -t tmpfs -o size=64m demo-mnt /mnt && mkdir -p /mnt/mmc/rec /mnt/nand
mount --bind "$out" /mnt/mmc/rec
mount -t tmpfs -o size=64m demo-tmp /tmp
"$sim" --media-dir "$media" --frame-mem "$work/frame.mem" --ready-file "$work/sim.ready" --stream1 h264 --audio ulaw >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/sim.ready" ] && break; sleep 0.05; done
[ -s "$work/sim.ready" ] || { cat "$work/sim.out"; echo "demo: media_sim did not start"; exit 1; }
sleep 1.2   # the server has run for a while: a group of frames is in its rings
echo "demo: recording 10 s of stream 3 (H.264) with G.711 mu-law audio: cv_avi_save $rec_args"
CMEM_DEVICE=$work/frame.mem "$rec" $rec_args >"$work/rec.out" 2>&1
status=$?
kill -INT $sim_pid; wait $sim_pid
cp "$work/rec.out" "$out/recorder.out"
[ -f /tmp/clip.txt ] && cp /tmp/clip.txt "$out/clip.txt"
[ -f /mnt/nand/cvlog.txt ] && cp /mnt/nand/cvlog.txt "$out/cvlog.txt"
exit $status
EOF
set +e
unshare --user --map-root-user --mount --ipc -- bash "$work/camera.sh" "$out" "$work" "$rec" "$sim" "$repo/tests/media" "$rec_args"
status=$?
set -e

echo
echo "==== demo summary"
echo "command:      cv_avi_save $rec_args   (the card /mnt/mmc/rec is $out)"
echo "audio:        G.711 mu-law (Is_audio 1, WAVE format tag 7), 8000 Hz mono, 64 kbit/s"
echo "exit status:  $status$( [ $status = 0 ] && echo ' (normal end)')"
if [ -f "$out/clip.avi" ]; then
  echo "file:         $out/clip.avi, $(stat -c %s "$out/clip.avi") bytes"
  [ -f "$out/clip.txt" ] && echo "length file:  $(cat "$out/clip.txt") s"
  echo "streams (ffprobe):"
  ffprobe -v error -count_packets \
    -show_entries stream=index,codec_type,codec_name,width,height,r_frame_rate,sample_rate,nb_read_packets \
    -of compact=p=0:nk=0 "$out/clip.avi" | sed "s/^/  /; s/nb_read_packets=/frames=/; s/|r_frame_rate=0\/0//"
  echo "duration:     $(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$out/clip.avi") s"
  # The file's structure, then GStreamer and MediaInfo (Is_audio 1: mu-law).
  if summary=$("$avi_check" "$out/clip.avi") \
     && players=$("$repo/tests/e2e/player_check.sh" "$out/clip.avi" "$summary" 1); then
    echo "checks:       avi_check $summary"
    sed 's/^/              /' <<<"$players"
  else
    echo "checks FAILED: ${summary:-} ${players:-}"
    [ $status = 0 ] && status=1
  fi
  echo "recorder output: $out/recorder.out; play it with: ffplay $out/clip.avi"
else
  echo "no clip was written; the recorder said:"
  cat "$out/recorder.out" 2>/dev/null
fi
exit $status
