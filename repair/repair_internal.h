// What the repair's steps share: the file's reading window, the walk's
// record and the lists it fills, and each step's entry.
//
// The steps, each in a file of its own:
//   repair_recognise.cc  tells the writer's header from any other, and a
//                        finished file whose index holds;
//   repair_walk.cc       walks the chunks, steps over damage, and fills the
//                        writer's record with the chunks it keeps;
//   repair_judge.cc      judges one chunk whose head fits by its data and by
//                        what follows it;
//   repair_commit.cc     plans every write of the repair, checks the plan
//                        against what the walk allows, and only then writes.
// avi_repair.cc opens the file and runs the steps in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <avi_internal.h>

#include "avi_repair.h"

namespace repair {

constexpr uint32_t header_size = AVI_HEADER_SIZE;
constexpr size_t window_size = 4096;
constexpr size_t scan_size = 65536;
constexpr uint64_t block_size = 4096;  // the page cache's unit of write-back

// A list that grows by doubling, in the C library's heap; Push fails (false)
// when the memory runs out, and nothing else allocates. Plain record: it
// starts zeroed and ListFree gives its memory back.
template <typename T> struct list {
    T *items;
    size_t count;
    size_t room;
};

template <typename T> bool Push(list<T> *l, const T &item)
{
    if (l->count == l->room) {
        const size_t room = l->room ? 2 * l->room : 16;
        void *grown = realloc(static_cast<void *>(l->items), room * sizeof(T));
        if (!grown)
            return false;
        l->items = static_cast<T *>(grown);
        l->room = room;
    }
    l->items[l->count++] = item;
    return true;
}

template <typename T> void ListFree(list<T> *l)
{
    free(static_cast<void *>(l->items));
    *l = list<T>{};
}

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
bool ReadFully(int fd, unsigned char *buf, size_t n, uint64_t off);

// The n bytes at off (n at most window_size, all inside the file), or null
// when the read fails.
const unsigned char *Bytes(file_window *w, uint64_t off, size_t n);

bool AllZero(const unsigned char *p, size_t n);

// The track (from 0) of an audio tag 0Nwb, or -1.
int AudioTrack(const unsigned char *tag, int tracks);

// Whether four bytes are a tag of the writer's media chunks or JUNK.
bool KnownTag(const unsigned char *t);

// Whether n bytes (fewer than 8) can be the start of a chunk head that the
// end of the file cut: the first bytes of a known tag or of "idx1".
bool HeadPrefix(const unsigned char *p, size_t n);

// ---- recognise -------------------------------------------------------------

// What the header area holds.
enum header_image {
    image_final,    // the close's image (or an earlier repair's), whole
    image_writer,   // the writer's fixed layout under the totals of any of its
                    // writes (the creation, a flush), or sectors of two writes
                    // that a cut tore
    image_foreign,  // not the writer's layout: another program's file, or damage
};

bool BlankArea(const unsigned char *header);

// Rebuilds the writer's record from the header (formats, and for a whole
// final image its totals) and tells which image the area holds.
header_image RecogniseHeader(avi_file *avi, const unsigned char *header);

// Whether the index and the chunks that a final image names are in the
// file. False with errno when a read fails.
bool FinalIndexHolds(const avi_file *avi, file_window *w, const unsigned char *header, bool *holds);

// ---- walk --------------------------------------------------------------------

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

// A span of damage as the walk notes it.
struct span {
    uint64_t offset;  // of the JUNK chunk's head
    uint64_t length;  // head included
    bool marked;      // already a JUNK chunk
};

// The walk as it stood where it met a head that did not fit and searched
// on: what to go back to when the chunks from `resume` on turn out to be an
// older file's (see StaleFrom).
struct resume_mark {
    uint64_t cut_at;      // where the media chunks end then
    uint64_t span_start;  // where the span stepped over begins
    uint64_t resume;      // the chunk the walk went on at
    size_t spans;
    span last_span;       // as it was, in case the new span was joined to it
    int32_t index_count, video_frames;
    int32_t audio_bytes[AVI_AUDIO_TRACK_LIMIT];
    bool dropped;               // the chunk before was taken back
    avi_index_entry dropped_entry;
};

struct walk {
    avi_file *avi;
    file_window *w;
    key_rule rule;
    uint64_t search_end;        // no chunk head starts at or after it
    list<span> spans;           // in file order
    list<resume_mark> resumes;  // one per search that found a chunk
    unsigned char *scan;        // the search's buffer, scan_size bytes
};

// Reads the head at pos (and, for video, the start of the data). False
// with errno when a read fails.
bool Examine(walk *k, uint64_t pos, head *h);

// Walks the chunks and fills the record's index and totals; write_pos ends
// after the last whole chunk. False with errno on a failed read, or when
// the index or the list of spans cannot grow (*failed names which).
bool WalkChunks(walk *k, const char **failed);

// Whether the first frame with data of an MPEG-4 or H.264 file carries the
// stream's sequence header. False with errno when a read fails.
bool FirstFrameHasSequenceHeader(walk *k, bool *has);

// ---- judge -------------------------------------------------------------------

// How a chunk whose head fits stands with its data and with what follows it.
enum chunk_verdict {
    chunk_whole,    // kept
    chunk_loose,    // what follows does not fit: kept only while the walk finds chunks after it
    chunk_damaged,  // damage: its data, its end, or its length is wrong
};

// Judges the media chunk at pos. False with errno when a read fails.
bool Judge(walk *k, uint64_t pos, const head &h, chunk_verdict *verdict);

// ---- commit ------------------------------------------------------------------

// Finishes the file from the walk's record: plans the writes, checks each
// against what the walk allows, then makes them in an order that a later
// run can finish from wherever a cut leaves it. Fills the report's outcome
// and reason.
repair_outcome CommitRepair(avi_file *avi, const walk *k, uint64_t file_len, repair_report *report);

// Sets the report's outcome and, with format, its reason (with errno's text
// for repair_io_error).
repair_outcome Finish(repair_report *report, repair_outcome outcome, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace repair
