#!/usr/bin/env bash
# Makes the sample media that the media server simulator serves: short QVGA
# clips of ffmpeg's test pattern and a test tone, as raw elementary streams
# that the simulator splits into frames itself (no container, no ffmpeg at
# run time).
#
#   mjpeg.mjpeg   Motion JPEG, 320x240, 30 fps, 2 s: concatenated JPEG images
#   mpeg4.m4v     MPEG-4 Part 2 simple profile, 320x240, 30 fps, 2 s, one key
#                 frame at the start (the simulator starts every group of
#                 pictures again at it); visual object sequence and VOL first
#   h264.h264     H.264 constrained baseline in Annex B, 320x240, 30 fps, 2 s,
#                 one IDR at the start; SPS and PPS first; no SEI
#   *_vga.*       the same three video streams at 640x480 (MJPEG 1 s), the
#                 second picture size of the simulator's --size-change
#   ulaw.raw      G.711 mu-law, 8000 Hz mono, 2 s (a 440 Hz tone)
#   alaw.raw      G.711 A-law, 8000 Hz mono, 2 s
#   pcm16.raw     16-bit signed little-endian PCM, 8000 Hz mono, 2 s
#
# Run it from anywhere; it writes next to itself. The outputs are committed,
# so that nothing else needs ffmpeg.
set -euo pipefail
cd "$(dirname "$0")"

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
video="testsrc=size=320x240:rate=30"
tone="sine=frequency=440:sample_rate=8000"
exact=(-flags +bitexact -fflags +bitexact)

ff -f lavfi -i "$video" -t 2 -pix_fmt yuvj420p -c:v mjpeg -q:v 24 "${exact[@]}" -f mjpeg mjpeg.mjpeg
ff -f lavfi -i "$video" -t 2 -pix_fmt yuv420p -c:v mpeg4 -g 300 -bf 0 -b:v 250k "${exact[@]}" -f m4v mpeg4.m4v
ff -f lavfi -i "$video" -t 2 -pix_fmt yuv420p -c:v libx264 -profile:v baseline -preset veryfast \
   -g 300 -bf 0 -b:v 250k -x264-params scenecut=0 -bsf:v filter_units=remove_types=6 "${exact[@]}" -f h264 h264.h264
vga="testsrc=size=640x480:rate=30"
ff -f lavfi -i "$vga" -t 1 -pix_fmt yuvj420p -c:v mjpeg -q:v 24 "${exact[@]}" -f mjpeg mjpeg_vga.mjpeg
ff -f lavfi -i "$vga" -t 2 -pix_fmt yuv420p -c:v mpeg4 -g 300 -bf 0 -b:v 250k "${exact[@]}" -f m4v mpeg4_vga.m4v
ff -f lavfi -i "$vga" -t 2 -pix_fmt yuv420p -c:v libx264 -profile:v baseline -preset veryfast \
   -g 300 -bf 0 -b:v 250k -x264-params scenecut=0 -bsf:v filter_units=remove_types=6 "${exact[@]}" -f h264 h264_vga.h264
ff -f lavfi -i "$tone" -t 2 -c:a pcm_mulaw "${exact[@]}" -f mulaw ulaw.raw
ff -f lavfi -i "$tone" -t 2 -c:a pcm_alaw "${exact[@]}" -f alaw alaw.raw
ff -f lavfi -i "$tone" -t 2 -c:a pcm_s16le "${exact[@]}" -f s16le pcm16.raw
ls -l mjpeg.mjpeg mpeg4.m4v h264.h264 mjpeg_vga.mjpeg mpeg4_vga.m4v h264_vga.h264 ulaw.raw alaw.raw pcm16.raw
