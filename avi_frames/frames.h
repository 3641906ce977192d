// What the data of a video chunk tells about the frame in it: whether it is
// a frame of the file's codec at all, whether it is a key frame, and whether
// the stream's sequence header travels with it. Shared by the repair and by
// anything else that reads the recorder's frames.
#pragma once

#include <cstddef>
#include <cstdint>

// The prefix that the recorder puts in front of the first frame of an
// MPEG-4 or H.264 recording, before the stream's sequence header: a visual
// object sequence start code with profile-and-level 1, a visual object start
// code and 09 (no identifier, no signal type). The same for both codecs, so
// the start code after it tells them apart.
inline constexpr unsigned char mpeg4_vos_prefix[10] = {0x00, 0x00, 0x01, 0xB0, 0x01,
                                                       0x00, 0x00, 0x01, 0xB5, 0x09};

// How the frames of a video FourCC are told from their data.
enum key_rule {
    key_every_frame,    // uncompressed: every frame stands alone, any bytes
    key_jpeg,           // Motion JPEG: every frame stands alone, opens with SOI
    key_h264_idr,       // H.264: the access unit holds an IDR slice
    key_mpeg4_intra,    // MPEG-4 Part 2: the VOP is intra-coded
};

// The rule for a video FourCC as the header stores it (4 bytes, compared
// without regard to case); false for a codec whose frames cannot be told
// from the data.
bool KeyRuleForCodec(const char codec[4], key_rule *rule);

// Bytes of a frame's start that FrameStartFits looks at, at most.
constexpr size_t frame_start_bytes = 512;

// Whether a frame begins as the codec's frames do; p holds its first
// min(size, frame_start_bytes) bytes, n of them (n below frame_start_bytes:
// the whole frame). Motion JPEG: SOI and the next marker (FF D8 FF). H.264:
// a start code (00 00 01 or 00 00 00 01) at the start, and every NAL unit
// header in those bytes one that H.264 allows (forbidden bit clear, a type
// that may open or fill an access unit, nal_ref_idc as the type requires).
// MPEG-4: a start code at the start, and the start codes in order of the
// stream's layers (VOS, VO, video object, VOL, GOV, user data anywhere) up
// to a VOP within those bytes. The recorder's first-frame prefix may come
// first. Zeros do not fit, nor the frames of another of these codecs.
bool FrameStartFits(key_rule rule, const unsigned char *p, size_t n);

// Whether the coded part of a frame (its data without trailing zero bytes)
// ends as the codec's frames end; p holds its last n bytes (n at least 2
// where the frame has them). Motion JPEG: EOI (FF D9). H.264 and MPEG-4
// end in any non-zero byte, so any end fits.
bool FrameEndFits(key_rule rule, const unsigned char *p, size_t n);

// Tells key frames from the data of a video chunk, fed in pieces of any size.
// Only the start of most frames is needed: the first slice (H.264) or VOP
// (MPEG-4) decides. Start codes in front of it, such as the prefix and
// sequence header before a stream's first frame, are passed over, and a
// sequence header among them is noted.
struct key_scanner {
    key_rule rule;
    int zeros;            // zero bytes just seen
    int stage;            // scanning, code byte next, VOP type byte next
    int verdict;          // -1 undecided, 0 not a key frame, 1 key frame
    bool sequence_header; // an H.264 SPS or an MPEG-4 VOS or VOL came first
};

void KeyScanStart(key_scanner *s, key_rule rule);
// Feeds bytes; returns the verdict so far (-1 while undecided).
int KeyScanFeed(key_scanner *s, const unsigned char *p, size_t n);
