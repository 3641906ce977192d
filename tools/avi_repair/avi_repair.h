// Finishing AVI files that the recorder's writer left unfinished.
//
// A recording that ends without AVI_close_output_file (power cut, card
// pulled, the process killed) leaves a file that still begins with the
// writer's format image: placeholder RIFF and movi lengths, zero totals,
// no idx1 chunk, and the media chunks written so far, perhaps followed by a
// chunk cut short and by bytes of an earlier file of the same name.
//
// RepairAviFile rebuilds the writer's record from that image, walks the
// chunks from offset AVI_HEADER_SIZE reading their heads (and, for video,
// the first bytes of the data, for the key-frame flag), and finishes the file
// in place through the writer's own index and header code. The result is
// byte for byte the file that a close after the last whole chunk would have
// written. A file that is not an unfinished file of the writer is left
// unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

enum repair_outcome {
    repair_done,             // the file was finished
    repair_needed,           // check only: the file would be finished
    repair_already_finished, // the file already carries the final image
    repair_refused,          // not an unfinished file of the writer; unchanged
    repair_io_error,         // reading or writing failed
};

struct repair_report {
    repair_outcome outcome;
    uint32_t video_frames;  // video chunks in the (finished) file
    uint64_t audio_bytes;   // audio data of all tracks, filler not counted
    uint64_t dropped;       // bytes cut from the end of the file
    char reason[200];       // why a file was refused, or what failed
};

// How the index flags of the video chunks are taken from their data.
enum key_rule {
    key_every_frame,    // Motion JPEG, uncompressed: every frame stands alone
    key_h264_idr,       // H.264: the access unit holds an IDR slice
    key_mpeg4_intra,    // MPEG-4 Part 2: the VOP is intra-coded
};

// Finishes the file at path, or with check_only only looks at it. Fills
// report and returns its outcome.
repair_outcome RepairAviFile(const char *path, bool check_only, repair_report *report);

// The rule for a video FourCC as the header stores it (4 bytes, compared
// without regard to case); false for a codec whose key frames cannot be
// told from the data.
bool KeyRuleForCodec(const char codec[4], key_rule *rule);

// Tells key frames from the data of a video chunk, fed in pieces of any size.
// Only the start of most frames is needed: the first slice (H.264) or VOP
// (MPEG-4) decides. Start codes in front of it, such as the prefix and
// sequence header before a stream's first frame, are passed over.
struct key_scanner {
    key_rule rule;
    int zeros;   // zero bytes just seen
    int stage;   // scanning, code byte next, VOP type byte next
    int verdict; // -1 undecided, 0 not a key frame, 1 key frame
};

void KeyScanStart(key_scanner *s, key_rule rule);
// Feeds bytes; returns the verdict so far (-1 while undecided).
int KeyScanFeed(key_scanner *s, const unsigned char *p, size_t n);
