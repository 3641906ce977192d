// Finishing AVI files that the recorder's writer left unfinished.
//
// A recording that ends without AVI_close_output_file (power cut, card
// pulled, the process killed) leaves a file that still begins with the
// writer's format image (placeholder RIFF and movi lengths, zero totals) or
// the interim image of its last flush (the lengths and totals of the chunks
// up to it), perhaps torn between two of them (or the final image) sector
// by sector where the cut came during a rewrite, no idx1 chunk, and the
// media chunks written so far, perhaps followed by a chunk cut short and by
// bytes of an earlier file of the same name. After a
// power cut the chunks may also have holes: the page cache writes pages back
// out of order, so blocks in the middle of the file can hold zeros (or
// whatever the card had there).
//
// RepairAviFile rebuilds the writer's record from the fixed layout of that
// image (what no rewrite changes), walks the chunks from offset
// AVI_HEADER_SIZE reading their heads (and, for video,
// the first bytes of the data, for the codec and the key-frame flag), steps
// over damage to the next chunk that fits, and finishes the file in place
// through the writer's own index and header code. A damaged span becomes a
// JUNK chunk where it lies, so no data moves; only what follows the last
// whole chunk is cut. The repair never writes outside its JUNK marks, the
// index's room and the header, and a repair cut short at any write is
// finished by the next run as the first would have finished it. A file
// without damage comes out byte for byte as the file that a close after its
// last whole chunk would have written. A file
// that is not an unfinished file of the writer, a file that another process
// holds locked, and a file whose repair cannot be completed are left as they
// were.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frames.h"

enum repair_outcome {
    repair_done,             // the file was finished
    repair_needed,           // check only: the file would be finished
    repair_already_finished, // the file already carries the final image
    repair_refused,          // not an unfinished file of the writer, or in use; unchanged
    repair_io_error,         // reading or writing failed; unchanged (see below)
};

// A span of damage stepped over: it is (or becomes) a JUNK chunk.
struct damage_span {
    uint64_t offset;  // of the JUNK chunk's head
    uint64_t length;  // head included
};

constexpr int repair_spans_listed = 8;

struct repair_report {
    repair_outcome outcome;
    uint32_t video_frames;   // video chunks in the (finished) file
    uint64_t audio_bytes;    // audio data of all tracks, filler not counted
    uint64_t dropped;        // bytes cut from the end of the file
    uint64_t damaged;        // bytes of damage stepped over, in all spans
    uint32_t damage_count;   // spans of damage
    damage_span spans[repair_spans_listed];  // the first of them, in file order
    bool no_sequence_header; // MPEG-4/H.264: the first frame lacks the stream's sequence header
    bool unlocked;           // the file system has no locks: looked at (and finished) without one
    char reason[200];        // why a file was refused, or what failed
};

// Finishes the file at path, or with check_only only looks at it. Fills
// report and returns its outcome. An I/O error before the room for the
// index is reserved leaves the file byte for byte as it was; one after it
// leaves a file that a later run can still finish.
repair_outcome RepairAviFile(const char *path, bool check_only, repair_report *report);
