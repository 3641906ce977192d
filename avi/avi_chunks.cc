// Appending media chunks to the movi list and keeping their index.
//
// A chunk is its tag, its length, the data and a zero filler byte when the
// length is odd, all in one writev. The data goes to the file straight from
// the caller's buffer; each chunk also gets an idx1 entry in memory, which
// the close writes out.
// The index lists only chunks that are really in the file: a chunk that
// fails takes its entry back, and the next chunk goes where it would have.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "avi_internal.h"

int avi_put_chunk(avi_file *avi, const char tag[4], const void *data, uint32_t length) {
    unsigned char head[8];
    memcpy(head, tag, 4);
    avi_put_u32(head + 4, length);

    static unsigned char filler = 0;
    struct iovec parts[3] = {{head, sizeof head}, {const_cast<void *>(data), length}, {&filler, length & 1}};
    const uint32_t total = 8 + length + (length & 1);
    if (avi_writev_fully(avi->fd, parts, 3) != ssize_t(total)) {
        // Whatever part of the chunk reached the file lies beyond write_pos;
        // the next chunk overwrites it or the close cuts it off.
        avi_fail(avi_err_write);
        lseek(avi->fd, avi->write_pos, SEEK_SET);
        return -1;
    }
    avi->write_pos += total;
    return 0;
}

// The index grows in steps of AVI_INDEX_STEP entries: one reallocation per
// 4096 chunks rather than one per chunk.
int avi_append_index_entry(avi_file *avi, const char tag[4], uint32_t flags, uint32_t offset,
                           uint32_t size) {
    if (avi->index_count >= avi->index_capacity) {
        size_t entries = size_t(avi->index_capacity) + AVI_INDEX_STEP;
        void *grown = realloc(avi->index, entries * sizeof(avi_index_entry));
        if (!grown) {
            avi_fail(avi_err_no_memory);
            return -1;
        }
        avi->index = static_cast<avi_index_entry *>(grown);
        avi->index_capacity = static_cast<int32_t>(entries);
    }
    unsigned char *e = reinterpret_cast<unsigned char *>(&avi->index[avi->index_count]);
    memcpy(e, tag, 4);
    avi_put_u32(e + 4, flags);
    avi_put_u32(e + 8, offset);
    avi_put_u32(e + 12, size);
    avi->index_count++;
    return 0;
}

// The size check counts this chunk, the idx1 head and the index entries of
// every chunk including this one, so the index still fits at the close.
int avi_write_media(avi_file *avi, const void *data, uint32_t length, int is_audio, int keyframe) {
    if (!avi_chunk_fits(avi->write_pos, length, avi->index_count)) {
        avi_fail(avi_err_size_limit);
        return -1;
    }

    // Audio of track k (from 0) is "0<k+1>wb": 01wb up to 08wb.
    char tag[4] = {'0', '0', 'd', 'b'};
    if (is_audio) {
        tag[1] = static_cast<char>('1' + avi->current_audio);
        tag[2] = 'w';
    }

    uint32_t flags = (!is_audio && keyframe) ? AVI_INDEX_KEYFRAME : 0;
    if (avi_append_index_entry(avi, tag, flags, avi->write_pos, length) != 0) return -1;
    if (avi_put_chunk(avi, tag, data, length) != 0) {
        avi->index_count--;
        return -1;
    }
    return 0;
}

// A negative length is no chunk that could fit the file: refused like one
// that passes the limit, before its bytes are taken as a huge unsigned count.
static bool avi_length_refused(int length) {
    if (length >= 0) return false;
    avi_fail(avi_err_size_limit);
    return true;
}

int AVI_write_video_frame(avi_file *avi, const void *data, int length, int keyframe) {
    if (avi_length_refused(length)) return -1;
    int r = avi_write_media(avi, data, static_cast<uint32_t>(length), 0, keyframe);
    if (r == 0) avi->video_frames++;
    return r;
}

int AVI_write_audio_chunk(avi_file *avi, const void *data, int length) {
    if (avi_length_refused(length)) return -1;
    int r = avi_write_media(avi, data, static_cast<uint32_t>(length), 1, 0);
    if (r == 0) {
        avi_audio_track &t = avi->audio[avi->current_audio];
        t.audio_bytes = static_cast<int32_t>(uint32_t(t.audio_bytes) + uint32_t(length));
    }
    return r;
}
