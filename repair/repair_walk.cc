// Walking the chunks from the end of the header area: each head is read,
// each chunk whose head fits is judged, and damage is stepped over to the
// next plausible head, its span noted for the commit to mark. The walk
// fills the writer's record (index and totals) with the chunks it keeps.
#include "repair_internal.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace repair {
namespace {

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

// The first plausible chunk head at an even position from `from` on, or
// file_len when there is none. The search ends where no chunk of an AVI 1.0
// file can start, and passes over the holes of a sparse file. False with
// errno when a read fails.
bool Search(walk *k, uint64_t from, uint64_t *found)
{
    file_window *w = k->w;
    unsigned char *buf = k->scan;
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
// neither is a JUNK chunk already. False (ENOMEM) when the list cannot grow.
bool AddSpan(walk *k, uint64_t offset, uint64_t length, bool marked = false)
{
    span *last = k->spans.count ? &k->spans.items[k->spans.count - 1] : nullptr;
    if (!marked && last && !last->marked && last->offset + last->length == offset) {
        last->length += length;
        return true;
    }
    if (Push(&k->spans, span{offset, length, marked}))
        return true;
    errno = ENOMEM;
    return false;
}

// Notes the walk's state before it steps over damage at `at`.
resume_mark Mark(const walk *k, uint64_t at)
{
    resume_mark m{};
    const avi_file *avi = k->avi;
    m.cut_at = at;
    m.span_start = at;
    m.spans = k->spans.count;
    if (m.spans)
        m.last_span = k->spans.items[m.spans - 1];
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
    k->spans.count = m.spans;
    if (m.spans)
        k->spans.items[m.spans - 1] = m.last_span;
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
    *stale = k->resumes.count;
    if (k->resumes.count == 0)
        return true;
    const unsigned char *p = Bytes(w, at, 8);
    if (!p)
        return false;
    const uint64_t count = IndexEntries(k, p, at);
    const uint64_t last = k->resumes.items[k->resumes.count - 1].resume;
    for (uint64_t i = 0; i < count; i++) {
        const unsigned char *e = Bytes(w, at + 8 + 16 * i, 16);
        if (!e)
            return false;
        if (avi_get_u32(e + 8) == last) {
            *stale = k->resumes.count - 1;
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

// The walk's lists could not grow.
bool NoRoom(const char **failed)
{
    errno = ENOMEM;
    *failed = "memory";
    return false;
}

}  // namespace

// The track (from 0) of an audio tag 0Nwb, or -1.
int AudioTrack(const unsigned char *tag, int tracks)
{
    if (tag[0] != '0' || tag[2] != 'w' || tag[3] != 'b')
        return -1;
    int k = tag[1] - '1';
    return k >= 0 && k < tracks ? k : -1;
}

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
    static constexpr char names[][5] = {"00db", "01wb", "02wb", "03wb", "04wb", "05wb",
                                        "06wb", "07wb", "08wb", "JUNK", "idx1"};
    for (const char *name : names)
        if (memcmp(p, name, n < 4 ? n : 4) == 0)
            return true;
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

namespace {

// Where the walk stands: the next position, and the media chunk before it.
struct walk_state {
    uint64_t pos;
    bool have_prev;   // the chunk before pos is a media chunk
    bool prev_loose;  // and what follows it did not fit
    uint64_t prev;
};

// What a step of the walk leads to.
enum step_result { step_on, step_end, step_failed };

// The bytes from m.span_start to m.resume are damage: noted as a span, with
// the mark that lets a later find take the step back, and the walk goes on
// at m.resume.
step_result StepOver(walk *k, walk_state *s, const resume_mark &m, const char **failed)
{
    if (!AddSpan(k, m.span_start, m.resume - m.span_start) || !Push(&k->resumes, m)) {
        NoRoom(failed);
        return step_failed;
    }
    s->have_prev = false;
    s->pos = m.resume;
    return step_on;
}

// An idx1 chunk at s->pos. The index of a repair of this file that was cut
// short lists the chunks walked, and nothing of the recording follows it.
// An older file's index (over whose bytes this recording was written)
// lists other chunks, or the recording goes on behind it: a stale block in
// the middle.
step_result AtIndex(walk *k, walk_state *s, const char **failed)
{
    bool own;
    size_t stale;
    uint64_t index_end, resume;
    const uint64_t pos = s->pos;
    if (!OwnIndex(k, pos, &own) || !StaleFrom(k, pos, &stale) || !IndexEnd(k, pos, own, &index_end) ||
        !Search(k, index_end, &resume))
        return step_failed;
    if (resume >= k->w->file_len) {
        if (!own && stale < k->resumes.count) {
            // An older file's index after the recording's end: the
            // chunks it lists are that file's.
            Rollback(k, k->resumes.items[stale]);
            s->pos = k->resumes.items[stale].cut_at;
        }
        return step_end;
    }
    // A stale block in the middle of this recording: the old index and the
    // old chunks it lists are damage to step over.
    uint64_t start = pos;
    if (!own && stale < k->resumes.count) {
        const resume_mark m = k->resumes.items[stale];
        Rollback(k, m);
        if (m.dropped)
            DropLastEntry(k->avi);
        start = m.span_start;
        k->resumes.count = stale;
    }
    resume_mark m = Mark(k, start);
    m.resume = resume;
    return StepOver(k, s, m, failed);
}

// A head at s->pos that does not fit, or a damaged chunk (whose head still
// fits: the search starts after it). The walk goes on at the next
// plausible head, searched from just after the head of the chunk before
// (whose length may be what is wrong), and notes the span between as
// damage; a loose chunk before it is taken back.
step_result AfterDamage(walk *k, walk_state *s, const head &h, const char **failed)
{
    const bool damaged_chunk = h.kind == head_media;
    const uint64_t pos = s->pos;
    uint64_t resume;
    if (!Search(k, damaged_chunk || !s->have_prev ? pos + 8 : s->prev + 8, &resume))
        return step_failed;
    if (resume >= k->w->file_len) {
        // Nothing fits after it: the tail, cut, and with it a loose chunk
        // before it: a length that does not land on a chunk or the file's
        // end is damage (a chunk spliced to a block of other bytes, a
        // length that is wrong).
        if (s->have_prev && s->prev_loose) {
            DropLastEntry(k->avi);
            s->pos = s->prev;
        }
        return step_end;
    }
    resume_mark m = Mark(k, pos);
    m.resume = resume;
    uint64_t start = pos;
    if (s->have_prev && (resume < pos + 8 || s->prev_loose)) {
        // The chunk before was not whole after all.
        m.dropped = true;
        DropLastEntry(k->avi);
        start = s->prev;
    }
    m.span_start = start;
    return StepOver(k, s, m, failed);
}

// Whether the bytes at pos, fewer than a head, end the chunks: a head cut
// by the end, or zeros after the last chunk. False with errno when the
// read fails (*ends then unset).
bool ShortTailEnds(walk *k, uint64_t pos, bool *ends)
{
    const size_t n = size_t(k->w->file_len - pos);
    const unsigned char *p = Bytes(k->w, pos, n);
    if (!p)
        return false;
    *ends = AllZero(p, n) || HeadPrefix(p, n);
    return true;
}

}  // namespace

// Walks the chunks and fills the record's index and totals; write_pos ends
// after the last whole chunk. Damage is stepped over (AfterDamage); an idx1
// chunk ends the chunks or is stepped over (AtIndex); a chunk whose end does
// not agree with what follows (loose) is taken back when the walk goes on
// after it. False with errno on a failed read, or when the index or the
// lists cannot grow.
bool WalkChunks(walk *k, const char **failed)
{
    walk_state s{header_size, false, false, 0};
    *failed = "read";
    step_result r = step_on;
    while (r == step_on && s.pos < k->w->file_len) {  // past the end after a cut filler
        head h;
        if (!Examine(k, s.pos, &h))
            return false;
        bool ends = false;
        if (h.kind == head_bad && k->w->file_len - s.pos < 8 && !ShortTailEnds(k, s.pos, &ends))
            return false;
        if (ends)
            break;
        if (h.kind == head_index) {
            r = AtIndex(k, &s, failed);
            continue;
        }
        if (h.kind == head_junk) {
            if (!AddSpan(k, s.pos, h.next - s.pos, true))
                return NoRoom(failed);
            s.have_prev = false;
            s.pos = h.next;
            continue;
        }
        chunk_verdict verdict = chunk_damaged;
        if (h.kind == head_media && !Judge(k, s.pos, h, &verdict))
            return false;
        if (verdict == chunk_damaged) {
            r = AfterDamage(k, &s, h, failed);
            continue;
        }
        if (!AddChunk(k, s.pos, h, failed))
            return false;
        s.have_prev = true;
        s.prev_loose = verdict == chunk_loose;
        s.prev = s.pos;
        s.pos = h.next;
    }
    if (r == step_failed)
        return false;
    k->avi->write_pos = uint32_t(s.pos);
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

}  // namespace repair
