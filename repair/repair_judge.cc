// Judging a chunk whose head fits: by its data (a hole in a frame's coded
// part, a frame that does not end as the codec's do, a zeroed tail) and by
// what follows it (a head, the file's end, or damage that begins there).
#include "repair_internal.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace repair {
namespace {

constexpr size_t zero_window = 32;     // an aligned run of zeros that tells a hole


// Whether the 32 bytes at p are all zero, a word at a time.
bool ZeroWindow(const unsigned char *p)
{
    uint64_t w[4];
    memcpy(w, p, sizeof w);
    return (w[0] | w[1] | w[2] | w[3]) == 0;
}

// Reads the data of a compressed video frame, [from, to): where its coded
// part ends (the data without its trailing zero bytes), and whether that
// part holds a hole: 32 zero bytes at a 32-byte aligned place of the file,
// so that every run of 63 zeros or more is found. A page that never reached
// the card reads as zeros, and so does the end of an older file in a stale
// block; coded video never holds such a run (H.264 and MPEG-4 forbid it by
// their start-code rules, a JPEG scan has no code for it), but a frame may
// end in zeros of padding. False with errno when a read fails.
bool ScanData(walk *k, uint64_t from, uint64_t to, bool *hole, uint64_t *coded_end)
{
    uint64_t first_zeros = to;  // the first all-zero window
    *coded_end = from;
    unsigned char *buf = k->scan;
    for (uint64_t at = from; at < to;) {
        uint64_t end = (at / zero_window) * zero_window + scan_size;
        if (end > to)
            end = to;
        size_t n = size_t(end - at);
        if (!ReadFully(k->w->fd, buf, n, at))
            return false;
        size_t last = n;
        while (last > 0 && buf[last - 1] == 0)
            last--;
        if (last > 0)
            *coded_end = at + last;
        for (uint64_t b = (at + zero_window - 1) / zero_window * zero_window;
             first_zeros == to && b + zero_window <= end; b += zero_window)
            if (ZeroWindow(buf + (b - at)))
                first_zeros = b;
        at = end;
    }
    *hole = first_zeros + zero_window <= *coded_end;
    return true;
}

// Zero bytes at the end of a G.711 audio chunk that may be a zeroed tail.
constexpr size_t g711_zero_tail = 4;

// Judges the data of the media chunk at pos: a compressed frame with a
// hole in its coded part, or whose coded part does not end as the codec's
// frames do, is damaged. Zeros at the end of a frame's data (or of a G.711
// audio chunk's, whose silence is not zero) may be a zeroed tail; Judge
// decides by what follows. False with errno when a read fails.
bool JudgeData(walk *k, uint64_t pos, const head &h, bool *damaged, bool *zero_tail)
{
    file_window *w = k->w;
    const uint64_t data = pos + 8, data_end = data + h.size;
    *damaged = false;
    *zero_tail = false;
    if (h.video && h.size > 0 && k->rule != key_every_frame) {
        bool hole;
        uint64_t coded_end;
        if (!ScanData(k, data, data_end, &hole, &coded_end))
            return false;
        *damaged = hole;
        if (hole)
            return true;
        const size_t tail = coded_end - data < 2 ? size_t(coded_end - data) : 2;
        const unsigned char *p = tail ? Bytes(w, coded_end - tail, tail) : nullptr;
        if (tail && !p)
            return false;
        *damaged = !FrameEndFits(k->rule, p, tail);
        if (*damaged)
            return true;
        *zero_tail = coded_end < data_end && k->rule != key_jpeg;
    }
    // G.711 audio is silent at 0xFF (mu-law) or 0xD5 (A-law): a run of
    // zeros at a chunk's end is a zeroed tail when it runs on past it.
    if (h.track >= 0 && (k->avi->audio[h.track].format == 6 || k->avi->audio[h.track].format == 7) &&
        h.size >= g711_zero_tail) {
        const unsigned char *p = Bytes(w, data_end - g711_zero_tail, g711_zero_tail);
        if (!p)
            return false;
        *zero_tail = AllZero(p, g711_zero_tail);
    }
    return true;
}

// What follows the chunk: a head of this file's tags (next_head; the frame
// in it may still be another recording's, but the length landed on a
// chunk), the end of the file or the first bytes of a head there
// (next_fits), or neither. False with errno when a read fails.
bool WhatFollows(walk *k, const head &h, bool *next_head, bool *next_fits)
{
    file_window *w = k->w;
    *next_head = *next_fits = false;
    if (h.next >= w->file_len) {
        *next_fits = true;
    } else if (w->file_len - h.next < 8) {
        const size_t n = size_t(w->file_len - h.next);
        const unsigned char *p = Bytes(w, h.next, n);
        if (!p)
            return false;
        *next_head = !AllZero(p, n) && HeadPrefix(p, n);
        *next_fits = *next_head || AllZero(p, n);
    } else {
        head after;
        if (!Examine(k, h.next, &after))
            return false;
        *next_head = *next_fits = after.known;
    }
    return true;
}

// A chunk followed by bytes that are no head: damage that begins right at
// the chunk's end, or inside the head that follows it (the first bytes of a
// head, then a block boundary, or zeros to the block's end: a zeroed block,
// or a tail whose page was written back while the file ended there) leaves
// the chunk whole, unless the zeros begin at the block's start inside the
// chunk, whose end then lies in them too (damaged). Anything else: the
// length does not land on a chunk (loose). False with errno when a read
// fails.
bool DamageAfter(walk *k, uint64_t pos, const head &h, chunk_verdict *verdict)
{
    file_window *w = k->w;
    const uint64_t data = pos + 8, data_end = data + h.size;
    const uint64_t block_start = h.next / block_size * block_size, block_end = block_start + block_size;
    const size_t n = size_t((block_end < w->file_len ? block_end : w->file_len) - h.next);
    const unsigned char *p = Bytes(w, h.next, n);
    if (!p)
        return false;
    *verdict = chunk_loose;
    size_t z = n;  // the bytes before the zeros that run to the block's end
    while (z > 0 && p[z - 1] == 0)
        z--;
    if (n < 8 && HeadPrefix(p, n)) {
        *verdict = chunk_whole;
        return true;
    }
    if (z >= 8 || (z > 0 && !HeadPrefix(p, z)))
        return true;
    if (z > 0) {
        *verdict = chunk_whole;
        return true;
    }
    if (block_start > data && data_end > block_start) {
        const unsigned char *q = Bytes(w, block_start, size_t(data_end - block_start));
        if (!q)
            return false;
        if (AllZero(q, size_t(data_end - block_start))) {
            *verdict = chunk_damaged;
            return true;
        }
    }
    *verdict = chunk_whole;
    return true;
}

}  // namespace

// Judges the media chunk at pos by its data (JudgeData), its end and what
// follows it. Its end: an odd chunk's filler byte is the writer's zero; one
// that is not means the length is wrong (the filler is a byte of data or of
// the next head), and the chunk is damaged: the repair never writes a
// filler over a byte of the file. What follows: the next head fits, or the
// file ends there or inside the next head; else damage may begin right
// there (a block boundary, or zeros to the block's end: a page that never
// reached the card; DamageAfter), or the length does not land on a chunk
// (loose). Zeros at the end of a frame's data that run on past it (into the
// next head or to the file's end) are a zeroed tail, not padding. False
// with errno when a read fails.
bool Judge(walk *k, uint64_t pos, const head &h, chunk_verdict *verdict)
{
    file_window *w = k->w;
    const uint64_t data_end = pos + 8 + h.size;
    *verdict = chunk_damaged;
    bool damaged, zero_tail;
    if (!JudgeData(k, pos, h, &damaged, &zero_tail))
        return false;
    if (damaged)
        return true;
    bool filler_stray = false;
    if ((h.size & 1) && data_end < w->file_len) {
        const unsigned char *f = Bytes(w, data_end, 1);
        if (!f)
            return false;
        filler_stray = *f != 0;
    }
    bool next_head, next_fits;
    if (!WhatFollows(k, h, &next_head, &next_fits))
        return false;
    if (filler_stray)
        return true;
    // A chunk of no bytes, or one whose data ends in a zeroed tail, stands
    // only before a head or the file's end: a head cut by the end of what
    // was written, its length zeros, reads as an empty chunk.
    if (zero_tail || (h.size == 0 && h.next < w->file_len)) {
        *verdict = next_head ? chunk_whole : chunk_damaged;
        return true;
    }
    if (next_fits || h.next % block_size == 0) {
        *verdict = chunk_whole;
        return true;
    }
    return DamageAfter(k, pos, h, verdict);
}

}  // namespace repair
