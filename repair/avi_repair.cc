// Finishing a file that the writer left unfinished (see avi_repair.h).
//
// The steps, each of which leaves a file that a later run can still finish:
//   1. lock the file (a recording holds its lock until its close; a file
//      system without locks is used without), then recognise the writer's
//      format or interim image: rebuild the writer's record from the header
//      and let the writer's own builder reproduce all 2048 bytes;
//   2. walk the chunks from AVI_HEADER_SIZE on, collecting the index entries
//      in the rebuilt record. A chunk is kept when its head, its data and
//      the head after it (or the file's end) agree. A head that does not fit
//      (a tag that is not 00db or 0Nwb of a declared track, a length beyond
//      the end of the file or past the writer's length limit, a video chunk
//      that does not open as the codec's frames do) and a chunk whose data
//      or end is wrong (a hole in a frame's coded data, a frame that does
//      not end as the codec's do, a zeroed tail, a filler that is not zero)
//      are damage: the walk searches on for the next plausible head and
//      notes the span it steps over. Where nothing fits any more, the media
//      chunks end. An idx1 chunk is the index of a repair of this file that
//      was cut short when it lists the chunks walked and nothing of the
//      recording follows it; else it is an older file's: stepped over where
//      the recording goes on behind it, the end of the media chunks (and of
//      the old chunks it lists) where it does not;
//   3. reserve the room for the idx1 chunk; only then mark each damaged span
//      as a JUNK chunk and force the marks to the storage, write the idx1
//      chunk after the last whole chunk and cut what follows it, force that
//      too, and only then write the final image: a run cut at any write
//      leaves the format image, the marks of the spans it stepped over, and
//      perhaps its own index, from which the next run reaches the same file.
//      Every write lands in a span's head, the index's room or the header.
// A file whose header is the writer's final image is already finished when
// the index and the last chunks that it names are in the file; a header of
// the recording's last flush (the interim image) is finished like the
// format image.
#include "avi_repair.h"

#include <avi_internal.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t header_size = AVI_HEADER_SIZE;
constexpr size_t window_size = 4096;

// Reads the file through one small window: a chunk head and the start of
// its data come with one read, and so do the heads of short chunks that
// follow each other.
struct file_window {
    int fd;
    uint64_t file_len;
    uint64_t start;
    size_t len;
    unsigned char bytes[window_size];
};

// Reads exactly n bytes at off, repeating short and interrupted reads.
// False with errno when a read fails (EIO when the file ends first: it
// shrank under us).
bool ReadFully(int fd, unsigned char *buf, size_t n, uint64_t off)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, buf + done, n - done, off_t(off + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            return false;
        }
        done += size_t(r);
    }
    return true;
}

// The n bytes at off (n at most window_size, all inside the file), or null
// when the read fails.
const unsigned char *Bytes(file_window *w, uint64_t off, size_t n)
{
    if (off >= w->start && off + n <= w->start + w->len)
        return w->bytes + (off - w->start);
    size_t want = window_size;
    if (w->file_len - off < want)
        want = size_t(w->file_len - off);
    if (!ReadFully(w->fd, w->bytes, want, off)) {
        w->len = 0;
        return nullptr;
    }
    w->start = off;
    w->len = want;
    return w->bytes;
}

repair_outcome Finish(repair_report *report, repair_outcome outcome, const char *format, ...)
{
    report->outcome = outcome;
    if (format) {
        va_list args;
        va_start(args, format);
        vsnprintf(report->reason, sizeof report->reason, format, args);
        va_end(args);
        if (outcome == repair_io_error) {
            size_t used = strlen(report->reason);
            snprintf(report->reason + used, sizeof report->reason - used, ": %s", strerror(errno));
        }
    }
    return outcome;
}

bool SameImage(const avi_file *avi, const unsigned char *header, const avi_final_sizes *final)
{
    unsigned char built[header_size];
    avi_build_header(avi, built, final);
    return memcmp(built, header, header_size) == 0;
}

// The frame rate that gives the stored microseconds per frame and rate.
// The builder rounds both from fps; the rate alone pins fps down to within
// half a millionth, and in that span the builder's own results are searched
// for the stored pair. False when no fps gives both.
bool RecoverFps(avi_file *avi, const unsigned char *header)
{
    const uint32_t us = avi_get_u32(header + 32), rate = avi_get_u32(header + 132);
    double lo = (double(rate) - 0.5) / 1e6, hi = (double(rate) + 0.5) / 1e6;
    avi->fps = double(rate) / 1e6;
    for (int round = 0; round < 100; round++) {
        unsigned char built[header_size];
        avi_build_header(avi, built, nullptr);
        uint32_t got_us = avi_get_u32(built + 32), got_rate = avi_get_u32(built + 132);
        if (got_us == us && got_rate == rate)
            return true;
        // Both move with fps: the rate up, the microseconds per frame down.
        bool higher = got_rate != rate ? got_rate < rate : got_us > us;
        if (higher)
            lo = avi->fps;
        else
            hi = avi->fps;
        double mid = lo + (hi - lo) / 2;
        if (mid == avi->fps || mid <= 0)
            return false;
        avi->fps = mid;
    }
    return false;
}

// The writer's record as far as the header tells it: formats and tracks;
// with final, also the totals of a final image.
bool RecoverRecord(avi_file *avi, const unsigned char *header, bool final)
{
    uint32_t streams = avi_get_u32(header + 56);
    if (streams < 1 || streams > uint32_t(AVI_AUDIO_TRACK_LIMIT) + 1)
        return false;
    avi->width = int32_t(avi_get_u32(header + 64));
    avi->height = int32_t(avi_get_u32(header + 68));
    memcpy(avi->codec, header + 112, 4);
    avi->codec[4] = 0;
    avi->audio_track_count = int32_t(streams - 1);
    avi->current_audio = streams > 1 ? int32_t(streams - 2) : 0;
    for (int k = 0; k < avi->audio_track_count; k++) {
        const unsigned char *b = header + 212 + 100 * k;
        avi_audio_track &t = avi->audio[k];
        t.format = int32_t(avi_get_u16(b + 84));
        t.channels = int32_t(avi_get_u16(b + 86));
        t.rate = int32_t(avi_get_u32(b + 88));
        t.bits = int32_t(avi_get_u16(b + 98));
        t.kbps = int32_t(avi_get_u32(b + 92) / 125);
        if (final) {
            // length = 4 * audio_bytes / u, rounded down; the smallest
            // audio_bytes that gives it (u is at least 4).
            uint64_t u = uint64_t(avi_audio_sample_bytes(avi, k));
            t.audio_bytes = int32_t((uint64_t(avi_get_u32(b + 52)) * u + 3) / 4);
        }
    }
    if (final)
        avi->video_frames = int32_t(avi_get_u32(header + 48));
    return RecoverFps(avi, header);
}

bool BlankArea(const unsigned char *header)
{
    for (uint32_t i = 0; i < header_size; i++)
        if (header[i] != 0)
            return false;
    return true;
}

// The track (from 0) of an audio tag 0Nwb, or -1.
int AudioTrack(const unsigned char *tag, int tracks)
{
    if (tag[0] != '0' || tag[2] != 'w' || tag[3] != 'b')
        return -1;
    int k = tag[1] - '1';
    return k >= 0 && k < tracks ? k : -1;
}

// What a chunk head at some position is.
enum head_kind {
    head_media,  // a media chunk of this file that fits
    head_junk,   // a JUNK chunk: damage that an earlier run already marked
    head_index,  // an idx1 chunk: the end of the media chunks, or an older file's
    head_cut,    // a known tag whose chunk runs past the end of the file
    head_bad,    // anything else: damage
};

struct head {
    head_kind kind;
    bool known;    // a tag of this file's chunks, JUNK or idx1, whatever follows it
    bool video;
    int track;     // audio track, or -1
    uint32_t size;
    uint64_t next; // the position after the chunk and its filler
};

// The walk as it stood where it met a head that did not fit and searched
// on: what to go back to when the chunks from `resume` on turn out to be an
// older file's (see StaleFrom).
struct resume_mark {
    uint64_t cut_at;      // where the media chunks end then
    uint64_t span_start;  // where the span stepped over begins
    uint64_t resume;      // the chunk the walk went on at
    size_t spans;
    damage_span last_span;  // as it was, in case the new span was joined to it
    int32_t index_count, video_frames;
    int32_t audio_bytes[AVI_AUDIO_TRACK_LIMIT];
    bool dropped;               // the chunk before was taken back
    avi_index_entry dropped_entry;
};

struct walk {
    avi_file *avi;
    file_window *w;
    key_rule rule;
    uint64_t search_end;                 // no chunk head starts at or after it
    std::vector<damage_span> spans;      // in file order
    std::vector<bool> span_marked;       // already a JUNK chunk
    std::vector<unsigned char> scan;     // the search's buffer
    std::vector<resume_mark> resumes;    // one per search that found a chunk
};

bool KnownTag(const unsigned char *t)
{
    if (memcmp(t, "JUNK", 4) == 0)
        return true;
    return t[0] == '0' && t[1] >= '0' && t[1] <= '8' && t[3] == 'b' && (t[2] == 'd' || t[2] == 'w');
}

// Whether n bytes (fewer than 8) can be the start of a chunk head that the
// end of the file cut: the first bytes of a known tag or of "idx1".
bool HeadPrefix(const unsigned char *p, size_t n)
{
    unsigned char t[4] = {'0', '0', 'd', 'b'};
    for (const char *name : {"00db", "01wb", "02wb", "03wb", "04wb", "05wb", "06wb", "07wb", "08wb", "JUNK", "idx1"}) {
        memcpy(t, name, 4);
        if (memcmp(p, t, n < 4 ? n : 4) == 0)
            return true;
    }
    return false;
}

bool AllZero(const unsigned char *p, size_t n)
{
    return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

// Reads the head at pos (and, for video, the start of the data). False
// with errno when a read fails.
bool Examine(walk *k, uint64_t pos, head *h)
{
    file_window *w = k->w;
    h->kind = head_bad;
    h->known = false;
    h->video = false;
    h->track = -1;
    h->size = 0;
    h->next = pos;
    if (pos > w->file_len || w->file_len - pos < 8)
        return true;
    const unsigned char *p = Bytes(w, pos, 8);
    if (!p)
        return false;
    unsigned char tag[4];
    memcpy(tag, p, 4);
    h->size = avi_get_u32(p + 4);
    h->next = pos + 8 + uint64_t(h->size) + (h->size & 1);
    h->video = memcmp(tag, "00db", 4) == 0;
    h->track = AudioTrack(tag, k->avi->audio_track_count);
    const bool junk = memcmp(tag, "JUNK", 4) == 0;
    if (memcmp(tag, "idx1", 4) == 0) {
        h->kind = head_index;
        h->known = true;
        return true;
    }
    if (!h->video && h->track < 0 && !junk)
        return true;
    h->known = true;
    if (h->size > w->file_len - pos - 8 || !avi_chunk_fits(pos, h->size, k->avi->index_count)) {
        h->kind = head_cut;
        return true;
    }
    if (h->video && h->size > 0) {
        size_t n = h->size < frame_start_bytes ? h->size : frame_start_bytes;
        const unsigned char *d = Bytes(w, pos + 8, n);
        if (!d)
            return false;
        if (!FrameStartFits(k->rule, d, n))
            return true;  // not a frame of this recording
    }
    h->kind = junk ? head_junk : head_media;
    return true;
}

// Whether a chunk may resume the walk after damage: its head fits, and so
// does the head after it (or the file ends there, or inside that chunk). A
// video frame that opens as the codec's frames do needs no second head, so
// that a frame between two holes is kept too.
bool Plausible(walk *k, uint64_t pos, bool *ok)
{
    head h, after;
    *ok = false;
    if (!Examine(k, pos, &h))
        return false;
    if (h.kind != head_media && h.kind != head_junk)
        return true;
    if ((h.video && h.size > 0 && k->rule != key_every_frame) || h.next + 8 > k->w->file_len) {
        *ok = true;
        return true;
    }
    if (!Examine(k, h.next, &after))
        return false;
    *ok = after.kind != head_bad;
    return true;
}

constexpr size_t scan_size = 65536;

// The first plausible chunk head at an even position from `from` on, or
// file_len when there is none. The search ends where no chunk of an AVI 1.0
// file can start, and passes over the holes of a sparse file. False with
// errno when a read fails.
bool Search(walk *k, uint64_t from, uint64_t *found)
{
    file_window *w = k->w;
    k->scan.resize(scan_size);
    unsigned char *buf = k->scan.data();
    uint64_t at = from + (from & 1);
    *found = w->file_len;
    while (at < k->search_end && k->search_end - at >= 8) {
        // A hole of the file reads as zeros, where no head lies.
        off_t data = lseek(w->fd, off_t(at), SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            return true;
        if (data > off_t(at))
            at = (uint64_t(data) + 1) & ~uint64_t(1);
        if (at >= k->search_end || k->search_end - at < 8)
            break;
        size_t n = k->search_end - at < scan_size ? size_t(k->search_end - at) : scan_size;
        if (!ReadFully(w->fd, buf, n, at))
            return false;
        for (size_t i = 0; i + 8 <= n; i += 2) {
            if (!KnownTag(buf + i))
                continue;
            bool ok;
            if (!Plausible(k, at + i, &ok))
                return false;
            if (ok) {
                *found = at + i;
                return true;
            }
        }
        at += ((n - 8) & ~size_t(1)) + 2;
    }
    return true;
}

constexpr uint64_t block_size = 4096;  // the page cache's unit of write-back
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
    k->scan.resize(scan_size);
    unsigned char *buf = k->scan.data();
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

// How a chunk whose head fits stands with its data and with what follows it.
enum chunk_verdict {
    chunk_whole,    // kept
    chunk_loose,    // what follows does not fit: kept only while the walk finds chunks after it
    chunk_damaged,  // damage: its data, its end, or its length is wrong
};

// Judges the media chunk at pos. Its data: a compressed frame with a hole
// in its coded part, or whose coded part does not end as the codec's frames
// do, is damaged. Its end: an odd chunk's filler byte is the writer's zero;
// one that is not means the length is wrong (the filler is a byte of data
// or of the next head), and the chunk is damaged: the repair never writes
// a filler over a byte of the file. What follows: the next head fits, or the
// file ends there or inside the next head; else damage may begin right
// there (a block boundary, or zeros to the block's end: a page that never
// reached the card), or the length does not land on a chunk (loose). Zeros
// at the end of a frame's data that run on past it (into the next head or
// to the file's end) are a zeroed tail, not padding. False with errno when
// a read fails.
bool Judge(walk *k, uint64_t pos, const head &h, chunk_verdict *verdict)
{
    file_window *w = k->w;
    const uint64_t data = pos + 8, data_end = data + h.size;
    bool zero_tail = false;
    *verdict = chunk_damaged;
    if (h.video && h.size > 0 && k->rule != key_every_frame) {
        bool hole;
        uint64_t coded_end;
        if (!ScanData(k, data, data_end, &hole, &coded_end))
            return false;
        if (hole)
            return true;
        const size_t tail = coded_end - data < 2 ? size_t(coded_end - data) : 2;
        const unsigned char *p = tail ? Bytes(w, coded_end - tail, tail) : nullptr;
        if (tail && !p)
            return false;
        if (!FrameEndFits(k->rule, p, tail))
            return true;
        zero_tail = coded_end < data_end && k->rule != key_jpeg;
    }
    // G.711 audio is silent at 0xFF (mu-law) or 0xD5 (A-law): a run of
    // zeros at a chunk's end is a zeroed tail when it runs on past it.
    if (h.track >= 0 && (k->avi->audio[h.track].format == 6 || k->avi->audio[h.track].format == 7) &&
        h.size >= g711_zero_tail) {
        const unsigned char *p = Bytes(w, data_end - g711_zero_tail, g711_zero_tail);
        if (!p)
            return false;
        zero_tail = AllZero(p, g711_zero_tail);
    }
    bool filler_stray = false;
    if ((h.size & 1) && data_end < w->file_len) {
        const unsigned char *f = Bytes(w, data_end, 1);
        if (!f)
            return false;
        filler_stray = *f != 0;
    }

    // What follows: a head (next_head), the end of the file, or neither.
    bool next_head = false, next_fits = false;
    if (h.next >= w->file_len) {
        next_fits = true;
    } else if (w->file_len - h.next < 8) {
        const size_t n = size_t(w->file_len - h.next);
        const unsigned char *p = Bytes(w, h.next, n);
        if (!p)
            return false;
        next_head = !AllZero(p, n) && HeadPrefix(p, n);
        next_fits = next_head || AllZero(p, n);
    } else {
        // A head of this file's tags: the frame in it may still be
        // another recording's, but the length landed on a chunk.
        head after;
        if (!Examine(k, h.next, &after))
            return false;
        next_head = next_fits = after.known;
    }

    if (filler_stray) {
        *verdict = chunk_damaged;
        return true;
    }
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
    // Damage that begins right at the chunk's end, or inside the head that
    // follows it (the first bytes of a head, then a block boundary, or
    // zeros to the block's end: a zeroed block, or a tail whose page was
    // written back while the file ended there), unless the zeros begin at
    // the block's start inside the chunk, whose end then lies in them too.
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

// Takes back the last index entry (the chunk at its offset turned out to
// be damaged).
void DropLastEntry(avi_file *avi)
{
    const avi_index_entry &e = avi->index[--avi->index_count];
    const uint32_t size = avi_get_u32(reinterpret_cast<const unsigned char *>(&e.size));
    int track = AudioTrack(reinterpret_cast<const unsigned char *>(e.tag), avi->audio_track_count);
    if (track < 0)
        avi->video_frames--;
    else
        avi->audio[track].audio_bytes = int32_t(uint32_t(avi->audio[track].audio_bytes) - size);
}

// Notes a damaged span, joined to the one before when they meet and
// neither is a JUNK chunk already.
void AddSpan(walk *k, uint64_t offset, uint64_t length)
{
    if (!k->spans.empty() && !k->span_marked.back() &&
        k->spans.back().offset + k->spans.back().length == offset) {
        k->spans.back().length += length;
        return;
    }
    k->spans.push_back({offset, length});
    k->span_marked.push_back(false);
}

// Notes the walk's state before it steps over damage at `at`.
resume_mark Mark(const walk *k, uint64_t at)
{
    resume_mark m{};
    const avi_file *avi = k->avi;
    m.cut_at = at;
    m.span_start = at;
    m.spans = k->spans.size();
    if (m.spans)
        m.last_span = k->spans.back();
    m.index_count = avi->index_count;
    m.video_frames = avi->video_frames;
    for (int t = 0; t < AVI_AUDIO_TRACK_LIMIT; t++)
        m.audio_bytes[t] = avi->audio[t].audio_bytes;
    if (avi->index_count > 0)
        m.dropped_entry = avi->index[avi->index_count - 1];
    return m;
}

// Goes back to the state of a mark: the chunks after it are not kept.
void Rollback(walk *k, const resume_mark &m)
{
    avi_file *avi = k->avi;
    k->spans.resize(m.spans);
    k->span_marked.resize(m.spans);
    if (m.spans)
        k->spans.back() = m.last_span;
    avi->index_count = m.index_count;
    if (m.dropped)
        avi->index[m.index_count - 1] = m.dropped_entry;
    avi->video_frames = m.video_frames;
    for (int t = 0; t < AVI_AUDIO_TRACK_LIMIT; t++)
        avi->audio[t].audio_bytes = m.audio_bytes[t];
}

// The number of entries an idx1 chunk at `at` holds in the file.
uint64_t IndexEntries(const walk *k, const unsigned char *head, uint64_t at)
{
    const uint64_t count = avi_get_u32(head + 4) / 16, room = (k->w->file_len - at - 8) / 16;
    return count < room ? count : room;
}

// Whether the entries of the idx1 chunk at `at`, where the walk's media
// chunks end, are the walk's own, in order, as a repair of this file that
// was cut short wrote them; an entry of zeros is one that had not reached
// the card. False with errno when a read fails.
bool OwnIndex(walk *k, uint64_t at, bool *own)
{
    const avi_file *avi = k->avi;
    *own = false;
    const unsigned char *p = Bytes(k->w, at, 8);
    if (!p)
        return false;
    const uint64_t count = IndexEntries(k, p, at);
    if (count > uint64_t(avi->index_count))
        return true;
    for (uint64_t i = 0; i < count; i++) {
        const unsigned char *e = Bytes(k->w, at + 8 + 16 * i, 16);
        if (!e)
            return false;
        if (!AllZero(e, 16) && memcmp(e, &avi->index[i], 16) != 0)
            return true;
    }
    *own = true;
    return true;
}

// Where the entries of the idx1 chunk at `at` end: all that its head
// declares when it is this file's own, else the entries that look like
// index entries (a known tag, a chunk before the index). False with errno
// when a read fails.
bool IndexEnd(walk *k, uint64_t at, bool own, uint64_t *end)
{
    const unsigned char *p = Bytes(k->w, at, 8);
    if (!p)
        return false;
    const uint64_t count = IndexEntries(k, p, at);
    uint64_t i = own ? count : 0;
    for (; i < count; i++) {
        const unsigned char *e = Bytes(k->w, at + 8 + 16 * i, 16);
        if (!e)
            return false;
        const uint32_t offset = avi_get_u32(e + 8);
        if (!KnownTag(e) || offset < header_size || offset >= at || (offset & 1))
            break;
    }
    *end = at + 8 + 16 * i;
    return true;
}

// An idx1 chunk at `at` that is not this file's own is the index of an
// older, longer file of the same name, over whose bytes this recording was
// written. When the walk came to it from its last resume and the old index
// lists that chunk, the chunks from there on are that file's, not this
// recording's: *stale is that resume's mark, else resumes.size(). (Chunks
// of an earlier resume are followed by damage and by chunks of this
// recording: nothing ties them to the old file, and they stay.) False with
// errno when a read fails.
bool StaleFrom(walk *k, uint64_t at, size_t *stale)
{
    file_window *w = k->w;
    *stale = k->resumes.size();
    if (k->resumes.empty())
        return true;
    const unsigned char *p = Bytes(w, at, 8);
    if (!p)
        return false;
    const uint64_t count = IndexEntries(k, p, at);
    const uint64_t last = k->resumes.back().resume;
    for (uint64_t i = 0; i < count; i++) {
        const unsigned char *e = Bytes(w, at + 8 + 16 * i, 16);
        if (!e)
            return false;
        if (avi_get_u32(e + 8) == last) {
            *stale = k->resumes.size() - 1;
            break;
        }
    }
    return true;
}

// Feeds the data of a video frame (size bytes at start) to a key scanner
// until it has decided. False with errno when a read fails.
bool ScanFrame(walk *k, uint64_t start, uint32_t size, key_scanner *scan)
{
    KeyScanStart(scan, k->rule);
    for (uint64_t at = start, end = start + size; scan->verdict < 0 && at < end;) {
        size_t n = end - at < window_size ? size_t(end - at) : window_size;
        const unsigned char *p = Bytes(k->w, at, n);
        if (!p)
            return false;
        KeyScanFeed(scan, p, n);
        at += n;
    }
    return true;
}

// Indexes the media chunk at pos. False with errno (ENOMEM when the index
// cannot grow) when that fails.
bool AddChunk(walk *k, uint64_t pos, const head &h, const char **failed)
{
    avi_file *avi = k->avi;
    uint32_t flags = 0;
    if (h.video && h.size > 0) {
        key_scanner scan;
        if (!ScanFrame(k, pos + 8, h.size, &scan))
            return false;
        flags = scan.verdict == 1 ? AVI_INDEX_KEYFRAME : 0;
    }
    unsigned char tag[4];
    memcpy(tag, h.video ? "00db" : "00wb", 4);
    if (!h.video)
        tag[1] = char('1' + h.track);
    if (avi_append_index_entry(avi, reinterpret_cast<const char *>(tag), flags, uint32_t(pos), h.size) != 0) {
        errno = ENOMEM;
        *failed = "index";
        return false;
    }
    if (h.video) {
        avi->video_frames++;
    } else {
        avi_audio_track &t = avi->audio[h.track];
        t.audio_bytes = int32_t(uint32_t(t.audio_bytes) + h.size);
    }
    return true;
}

// Walks the chunks and fills the record's index and totals; write_pos ends
// after the last whole chunk. Damage is stepped over: where a head does not
// fit or a chunk is damaged, the walk goes on at the next plausible head,
// searched from just after the head of the chunk before (whose length may
// be what is wrong), and notes the span between as damage. A chunk whose
// end does not agree with what follows (loose) is taken back when the walk
// goes on after it. False with errno on a failed read, or when the index
// cannot grow.
bool WalkChunks(walk *k, const char **failed)
{
    avi_file *avi = k->avi;
    file_window *w = k->w;
    uint64_t pos = header_size;
    bool have_prev = false;  // the chunk before pos is a media chunk
    bool prev_loose = false;
    uint64_t prev = 0;
    *failed = "read";
    for (;;) {
        if (pos >= w->file_len)
            break;  // the end (past it after a cut filler)
        head h;
        if (!Examine(k, pos, &h))
            return false;
        if (h.kind == head_bad && w->file_len - pos < 8) {
            const size_t n = size_t(w->file_len - pos);
            const unsigned char *p = Bytes(w, pos, n);
            if (!p)
                return false;
            if (AllZero(p, n) || HeadPrefix(p, n))
                break;  // a head cut by the end, or zeros after the last chunk
        }
        if (h.kind == head_index) {
            // The index of a repair of this file that was cut short lists
            // the chunks walked, and nothing of the recording follows it.
            // An older file's index (over whose bytes this recording was
            // written) lists other chunks, or the recording goes on behind
            // it: a stale block in the middle.
            bool own;
            size_t stale;
            uint64_t index_end, resume;
            if (!OwnIndex(k, pos, &own) || !StaleFrom(k, pos, &stale) || !IndexEnd(k, pos, own, &index_end) ||
                !Search(k, index_end, &resume))
                return false;
            if (resume >= w->file_len) {
                if (!own && stale < k->resumes.size()) {
                    // An older file's index after the recording's end: the
                    // chunks it lists are that file's.
                    Rollback(k, k->resumes[stale]);
                    pos = k->resumes[stale].cut_at;
                }
                break;
            }
            // A stale block in the middle of this recording: the old index
            // and the old chunks it lists are damage to step over.
            uint64_t start = pos;
            if (!own && stale < k->resumes.size()) {
                const resume_mark m = k->resumes[stale];
                Rollback(k, m);
                if (m.dropped)
                    DropLastEntry(avi);
                start = m.span_start;
                k->resumes.resize(stale);
            }
            resume_mark m = Mark(k, start);
            m.resume = resume;
            AddSpan(k, start, resume - start);
            k->resumes.push_back(m);
            have_prev = false;
            pos = resume;
            continue;
        }
        if (h.kind == head_junk) {
            k->spans.push_back({pos, h.next - pos});
            k->span_marked.push_back(true);
            have_prev = false;
            pos = h.next;
            continue;
        }
        chunk_verdict verdict = chunk_damaged;
        if (h.kind == head_media && !Judge(k, pos, h, &verdict))
            return false;
        if (verdict != chunk_damaged) {
            if (!AddChunk(k, pos, h, failed))
                return false;
            have_prev = true;
            prev_loose = verdict == chunk_loose;
            prev = pos;
            pos = h.next;
            continue;
        }

        // A head that does not fit, or a damaged chunk (whose head still
        // fits: the search starts after it).
        const bool damaged_chunk = h.kind == head_media;
        uint64_t resume;
        if (!Search(k, damaged_chunk || !have_prev ? pos + 8 : prev + 8, &resume))
            return false;
        if (resume >= w->file_len) {
            // Nothing fits after it: the tail, cut, and with it a loose
            // chunk before it: a length that does not land on a chunk or
            // the file's end is damage (a chunk spliced to a block of other
            // bytes, a length that is wrong).
            if (have_prev && prev_loose) {
                DropLastEntry(avi);
                pos = prev;
            }
            break;
        }
        resume_mark m = Mark(k, pos);
        m.resume = resume;
        uint64_t start = pos;
        if (have_prev && (resume < pos + 8 || prev_loose)) {
            // The chunk before was not whole after all.
            m.dropped = true;
            DropLastEntry(avi);
            start = prev;
        }
        m.span_start = start;
        AddSpan(k, start, resume - start);
        k->resumes.push_back(m);
        have_prev = false;
        pos = resume;
    }
    avi->write_pos = uint32_t(pos);
    return true;
}

// Whether the first frame with data of an MPEG-4 or H.264 file carries the
// stream's sequence header (players need it before any frame). True for
// other codecs and for a file without frames.
bool FirstFrameHasSequenceHeader(walk *k, bool *has)
{
    *has = true;
    if (k->rule != key_h264_idr && k->rule != key_mpeg4_intra)
        return true;
    for (int32_t i = 0; i < k->avi->index_count; i++) {
        const avi_index_entry &e = k->avi->index[i];
        const uint32_t size = avi_get_u32(reinterpret_cast<const unsigned char *>(&e.size));
        if (memcmp(e.tag, "00db", 4) != 0 || size == 0)
            continue;
        const uint64_t start = avi_get_u32(reinterpret_cast<const unsigned char *>(&e.offset)) + 8;
        key_scanner scan;
        if (!ScanFrame(k, start, size, &scan))
            return false;
        *has = scan.sequence_header;
        return true;
    }
    return true;
}

void Totals(const avi_file *avi, repair_report *report)
{
    report->video_frames = uint32_t(avi->video_frames);
    report->audio_bytes = 0;
    for (int k = 0; k < avi->audio_track_count; k++)
        report->audio_bytes += uint32_t(avi->audio[k].audio_bytes);
}

// The images that the writer puts into the header area.
enum header_image {
    image_format,   // placeholder sizes, zero totals: written at creation
    image_interim,  // the totals and sizes of the chunks at the recording's last flush, no index
    image_final,    // written by the close (or by an earlier repair)
    image_foreign,  // none of the writer's: another program's file
};

// Which of the writer's images the header area holds: the record is
// rebuilt from it (formats, and for the interim and final images the
// totals) and the writer's own builder must give back all 2048 bytes.
header_image RecogniseHeader(avi_file *avi, const unsigned char *header)
{
    const uint32_t riff_length = avi_get_u32(header + 4);
    if (riff_length == AVI_PLACEHOLDER_SIZE)
        return RecoverRecord(avi, header, false) && SameImage(avi, header, nullptr) ? image_format : image_foreign;
    if (!RecoverRecord(avi, header, true))
        return image_foreign;
    const uint32_t flags = avi_get_u32(header + 44);
    const avi_final_sizes sizes{riff_length, avi_get_u32(header + 2040) + (header_size - 4),
                                flags == (AVI_FLAG_INTERLEAVED | AVI_FLAG_HAS_INDEX)};
    if (SameImage(avi, header, &sizes))
        return image_final;
    avi->write_pos = riff_length + 8;
    const avi_final_sizes interim = avi_interim_sizes(avi);
    unsigned char built[header_size];
    avi_build_header(avi, built, &interim, true);
    return memcmp(built, header, header_size) == 0 ? image_interim : image_foreign;
}

// The stretch before the end of the media chunks whose chunk heads the
// check of a final image reads: more than what a recording writes between
// two flushes of the card (2 MiB and a pass).
constexpr uint64_t tail_checked = 4u << 20;

// Whether the index and the chunks that a final image names are in the
// file (the file's length is its header's already): a power cut after a
// close that did not force the index before the header leaves zeros there.
// The idx1 chunk follows the media chunks and fills the file; its entries
// are this file's chunks in file order (JUNK chunks of a repair may lie
// between them), within the movi list, their video frames and audio
// lengths the header's totals, and the chunk heads of the last stretch
// match their entries. A
// final image without an index has nothing to check. False with errno when
// a read fails.
bool FinalIndexHolds(const avi_file *avi, file_window *w, const unsigned char *header, bool *holds)
{
    *holds = false;
    if (!(avi_get_u32(header + 44) & AVI_FLAG_HAS_INDEX)) {
        *holds = true;
        return true;
    }
    const uint64_t movi_end = uint64_t(avi_get_u32(header + 2040)) + (header_size - 4);
    if (movi_end < header_size || movi_end + 8 > w->file_len)
        return true;
    const unsigned char *p = Bytes(w, movi_end, 8);
    if (!p)
        return false;
    const uint64_t entries = avi_get_u32(p + 4) / 16;
    if (memcmp(p, "idx1", 4) != 0 || avi_get_u32(p + 4) % 16 != 0 || movi_end + 8 + 16 * entries != w->file_len)
        return true;
    uint64_t end = header_size;  // of the chunk before
    uint32_t video = 0;
    uint64_t audio[AVI_AUDIO_TRACK_LIMIT] = {};
    std::vector<avi_index_entry> last;  // the entries of the last stretch
    for (uint64_t i = 0; i < entries; i++) {
        const unsigned char *e = Bytes(w, movi_end + 8 + 16 * i, 16);
        if (!e)
            return false;
        const bool is_video = memcmp(e, "00db", 4) == 0;
        const int track = AudioTrack(e, avi->audio_track_count);
        const uint32_t offset = avi_get_u32(e + 8), size = avi_get_u32(e + 12);
        if ((!is_video && track < 0) || offset < end || uint64_t(offset) + 8 + size > movi_end)
            return true;
        end = uint64_t(offset) + 8 + size + (size & 1);
        if (is_video)
            video++;
        else
            audio[track] += size;
        if (offset + tail_checked >= movi_end) {
            avi_index_entry copy;
            memcpy(&copy, e, sizeof copy);
            last.push_back(copy);
        }
    }
    if (video != uint32_t(avi->video_frames))
        return true;
    for (int t = 0; t < avi->audio_track_count; t++) {
        const uint64_t u = uint64_t(avi_audio_sample_bytes(avi, t));
        if (4 * audio[t] / u != avi_get_u32(header + 212 + 100 * t + 52))
            return true;
    }
    for (const avi_index_entry &e : last) {
        const unsigned char *entry = reinterpret_cast<const unsigned char *>(&e);
        const unsigned char *h = Bytes(w, avi_get_u32(entry + 8), 8);
        if (!h)
            return false;
        if (memcmp(h, entry, 4) != 0 || avi_get_u32(h + 4) != avi_get_u32(entry + 12))
            return true;
    }
    *holds = true;
    return true;
}

// Every write of the repair lands in the header area or in the chunk area
// [lo, hi) that the walk allotted to it; anything else is a fault of this
// program, and it stops before the byte is written.
void CheckWrite(uint64_t off, uint64_t n, uint64_t lo, uint64_t hi)
{
    if ((off == 0 && n == header_size) || (off >= lo && off <= hi && n <= hi - off && off >= header_size))
        return;
    fprintf(stderr, "cv_avi_repair: a write of %llu bytes at %llu outside [%llu, %llu)\n",
            static_cast<unsigned long long>(n), static_cast<unsigned long long>(off),
            static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
    abort();
}

// Makes the room [movi_end, final_len) for the index. Without fallocate
// (ENOSYS, EOPNOTSUPP) the part beyond the file's end is written with
// zeros, as posix_fallocate's own fallback does. On failure the file gets
// its old length back, so it is as it was; returns the error, or 0.
int ReserveRoom(int fd, uint64_t file_len, uint64_t movi_end, uint64_t final_len)
{
    int e = posix_fallocate(fd, off_t(movi_end), off_t(final_len - movi_end));
    if ((e == ENOSYS || e == EOPNOTSUPP) && final_len > file_len) {
        static const unsigned char zeros[4096] = {};
        e = 0;
        for (uint64_t at = file_len; at < final_len && e == 0;) {
            const size_t n = final_len - at < sizeof zeros ? size_t(final_len - at) : sizeof zeros;
            CheckWrite(at, n, movi_end - 1, final_len);
            ssize_t r = pwrite(fd, zeros, n, off_t(at));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                e = r < 0 ? errno : ENOSPC;
            else
                at += uint64_t(r);
        }
    } else if (e == ENOSYS || e == EOPNOTSUPP) {
        e = 0;  // the room is inside the file already
    }
    if (e != 0) {
        // Some file systems extend the file before they run out of room.
        struct stat now;
        if (fstat(fd, &now) == 0 && uint64_t(now.st_size) != file_len && ftruncate(fd, off_t(file_len)) != 0) {
            // Nothing more can be done; the status says what failed first.
        }
    }
    return e;
}

// Writes n bytes at off, inside [lo, hi).
bool WriteAt(int fd, const void *buf, size_t n, uint64_t off, uint64_t lo, uint64_t hi)
{
    CheckWrite(off, n, lo, hi);
    return pwrite(fd, buf, n, off_t(off)) == ssize_t(n);
}

// Tells which image the header area holds and, for the format image, walks
// the chunks and (unless only checking) finishes the file.
repair_outcome RepairOpen(avi_file *avi, file_window *w, bool check_only, int write_errno, repair_report *report)
{
    struct stat st;
    if (fstat(avi->fd, &st) != 0)
        return Finish(report, repair_io_error, "stat");
    w->fd = avi->fd;
    w->file_len = uint64_t(st.st_size);
    if (!S_ISREG(st.st_mode))
        return Finish(report, repair_refused, "not a regular file");
    // A recording holds its file locked from creation to close; a check
    // shares the lock with other checks, a repair has it alone. Where the
    // file system has no locks (a share mounted without them), the
    // recorder writes unlocked too, and so does the repair.
    if (flock(avi->fd, (check_only ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return Finish(report, repair_refused, "in use: another process (a recording?) holds it locked");
        if (errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL)
            return Finish(report, repair_io_error, "lock");
        report->unlocked = true;
    }
    if (w->file_len < header_size)
        return Finish(report, repair_refused, "%llu bytes, shorter than the %u-byte header area",
                      static_cast<unsigned long long>(w->file_len), header_size);
    unsigned char header[header_size];
    const unsigned char *h = Bytes(w, 0, header_size);
    if (!h)
        return Finish(report, repair_io_error, "read");
    memcpy(header, h, header_size);

    if (BlankArea(header))
        return Finish(report, repair_refused, "blank header area: the recording ended before its formats were set");
    if (memcmp(header, "RIFF", 4) != 0 || memcmp(header + 8, "AVI ", 4) != 0)
        return Finish(report, repair_refused, "not an AVI file");
    const header_image image = RecogniseHeader(avi, header);
    if (image == image_foreign)
        return Finish(report, repair_refused, "an AVI file this recorder's writer did not write");
    if (image == image_final) {
        const uint64_t riff_end = uint64_t(avi_get_u32(header + 4)) + 8;
        if (riff_end != w->file_len)
            return Finish(report, repair_refused, "finished, but %llu bytes long where its header says %llu",
                          static_cast<unsigned long long>(w->file_len), static_cast<unsigned long long>(riff_end));
        bool holds;
        if (!FinalIndexHolds(avi, w, header, &holds))
            return Finish(report, repair_io_error, "read");
        if (holds) {
            Totals(avi, report);
            return Finish(report, repair_already_finished, nullptr);
        }
        // A final header over an index or chunks that the storage lost
        // (a power cut before they were written back): finished anew from
        // the chunks that are there.
    }
    // The walk counts the chunks itself: whatever totals the header holds
    // (an interim or final image) are not taken over.
    avi->video_frames = 0;
    for (int t = 0; t < avi->audio_track_count; t++)
        avi->audio[t].audio_bytes = 0;
    avi->write_pos = header_size;
    walk k{avi, w, key_every_frame, w->file_len < AVI_LENGTH_LIMIT ? w->file_len : AVI_LENGTH_LIMIT, {}, {}, {}, {}};
    if (!KeyRuleForCodec(avi->codec, &k.rule))
        return Finish(report, repair_refused, "video codec \"%.4s\": its frames cannot be told", avi->codec);

    const char *failed;
    if (!WalkChunks(&k, &failed))
        return Finish(report, repair_io_error, "%s", failed);
    Totals(avi, report);
    report->dropped = w->file_len > avi->write_pos ? w->file_len - avi->write_pos : 0;
    report->damage_count = uint32_t(k.spans.size());
    for (size_t i = 0; i < k.spans.size(); i++) {
        report->damaged += k.spans[i].length;
        if (i < size_t(repair_spans_listed))
            report->spans[i] = k.spans[i];
    }
    bool has_header;
    if (!FirstFrameHasSequenceHeader(&k, &has_header))
        return Finish(report, repair_io_error, "read");
    report->no_sequence_header = !has_header;
    if (check_only)
        return Finish(report, repair_needed, nullptr);
    if (write_errno != 0) {
        errno = write_errno;
        return Finish(report, repair_io_error, "open for writing");
    }

    const uint32_t movi_end = avi->write_pos;
    // The room for the index first: until it is there, nothing is written,
    // and a failure (a full card) leaves the file as it was. The room may
    // also supply a filler byte that the end had cut off.
    const uint64_t final_len = uint64_t(movi_end) + 8 + 16 * uint64_t(avi->index_count);
    if (int e = ReserveRoom(avi->fd, w->file_len, movi_end, final_len)) {
        errno = e;
        return Finish(report, repair_io_error, "reserve %llu bytes for the index",
                      static_cast<unsigned long long>(final_len - movi_end));
    }
    // Then each write reaches the card before the next begins, so that a
    // run cut anywhere leaves a file the next run finishes as this one
    // would: the damage becomes JUNK chunks (the next run steps over them
    // as this one did); then the index follows the media chunks (the next
    // run stops at it, its own); the header last.
    bool marked = false;
    for (size_t i = 0; i < k.spans.size(); i++) {
        if (k.span_marked[i])
            continue;
        unsigned char junk[8] = {'J', 'U', 'N', 'K'};
        avi_put_u32(junk + 4, uint32_t(k.spans[i].length - 8));
        if (!WriteAt(avi->fd, junk, 8, k.spans[i].offset, header_size, movi_end))
            return Finish(report, repair_io_error, "mark the damage at %llu",
                          static_cast<unsigned long long>(k.spans[i].offset));
        marked = true;
    }
    if (marked && fdatasync(avi->fd) != 0)
        return Finish(report, repair_io_error, "sync the damage marks");
    CheckWrite(movi_end, final_len - movi_end, movi_end, final_len);
    if (lseek(avi->fd, movi_end, SEEK_SET) < 0 || avi_put_index(avi) != 0)
        return Finish(report, repair_io_error, "write the index");
    if (ftruncate(avi->fd, off_t(final_len)) != 0)
        return Finish(report, repair_io_error, "truncate");
    if (fdatasync(avi->fd) != 0)
        return Finish(report, repair_io_error, "sync the index");
    CheckWrite(0, header_size, 0, 0);
    if (avi_write_final_header(avi, movi_end, true) != 0)
        return Finish(report, repair_io_error, "write the header");
    if (fdatasync(avi->fd) != 0)
        return Finish(report, repair_io_error, "sync the header");
    return Finish(report, repair_done, nullptr);
}

}  // namespace

repair_outcome RepairAviFile(const char *path, bool check_only, repair_report *report)
{
    memset(report, 0, sizeof *report);
    // Directories, devices and pipes are refused before they are opened:
    // opening some of them has effects of its own, or waits.
    struct stat st;
    if (stat(path, &st) != 0)
        return Finish(report, repair_io_error, "open");
    if (S_ISDIR(st.st_mode))
        return Finish(report, repair_refused, "a directory, not a file");
    if (!S_ISREG(st.st_mode))
        return Finish(report, repair_refused, "not a regular file");
    // A file that cannot be written (read-only medium or mode) is still
    // looked at, so that it is refused or reported like any other.
    int write_errno = 0;
    int fd = -1;
    if (!check_only) {
        fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
            write_errno = errno;
    }
    if (fd < 0 && (check_only || write_errno != 0))
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return Finish(report, repair_io_error, "open");
    // The writer's record, as AVI_create_output_file makes it; its close
    // path releases it with the descriptor.
    avi_file *avi = static_cast<avi_file *>(calloc(1, sizeof(avi_file)));
    if (!avi) {
        close(fd);
        errno = ENOMEM;
        return Finish(report, repair_io_error, "memory");
    }
    avi->fd = fd;
    avi->write_pos = header_size;
    file_window w{};
    repair_outcome outcome = RepairOpen(avi, &w, check_only, write_errno, report);
    AVI_discard_output_file(avi);
    return outcome;
}
