// Internals of the AVI writer, shared by its source files and by the tests.
//
// Every number the writer puts into the file is little-endian and stored
// byte by byte, so the host's byte order and word size never matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

#include "avi.h"

// Placeholder for the RIFF and movi lengths of an unfinished file.
constexpr uint32_t AVI_PLACEHOLDER_SIZE = 0xFEFFF003u;
static_assert(AVI_PLACEHOLDER_SIZE == AVI_LENGTH_LIMIT - AVI_HEADER_SIZE + 4,
              "placeholder is the length limit less the header area plus the movi code");

// avih flags
constexpr uint32_t AVI_FLAG_HAS_INDEX = 0x10;
constexpr uint32_t AVI_FLAG_INTERLEAVED = 0x100;
// idx1 entry flag of a key frame
constexpr uint32_t AVI_INDEX_KEYFRAME = 0x10;

static_assert(sizeof(off_t) == 8, "the writer needs 64-bit file offsets");
static_assert(AVI_INDEX_STEP * sizeof(avi_index_entry) == 65536, "index grows by 64 KiB");

inline void avi_put_u32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline void avi_put_u16(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline uint32_t avi_get_u32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t avi_get_u16(const unsigned char *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

// What the close passes to the header builder; null for the format image.
struct avi_final_sizes {
    uint32_t riff_length;  // write_pos after the idx1 chunk, less 8
    uint32_t movi_end;     // write_pos before the idx1 chunk
    bool has_index;        // whether the idx1 chunk was written
};

// The sizes of the interim image: the chunks so far, no idx1.
avi_final_sizes avi_interim_sizes(const avi_file *avi);

// Sets avi_last_error to code and avi_last_errno to errno (codes 2 to 6,
// which follow a failed system call; 0 for the others).
void avi_fail(int code);

// Writes count bytes, looping over short writes. Returns count, or the
// negative result of the write that failed.
ssize_t avi_write_fully(int fd, const void *buf, size_t count);

// The same for the parts of iov, written in order with writev (as few calls
// as the system allows); returns their total length. Changes iov.
ssize_t avi_writev_fully(int fd, struct iovec *iov, int parts);

// The writer's size check: a chunk of length bytes whose head lies at `at`,
// with index_count chunks before it, fits when the file, its idx1 chunk
// included, stays within AVI_LENGTH_LIMIT (its filler byte not counted).
// In 64 bits: in 32 bits a huge length would wrap round and pass.
inline bool avi_chunk_fits(uint64_t at, uint32_t length, int32_t index_count) {
    return at + 8 + length + 8 + 16 * (uint64_t(index_count) + 1) <= AVI_LENGTH_LIMIT;
}

// Appends one chunk (head, data, filler) at write_pos. 0, or -1 with code 4
// and the file position back at write_pos.
int avi_put_chunk(avi_file *avi, const char tag[4], const void *data, uint32_t length);

// Appends one entry to the in-memory index, growing it by AVI_INDEX_STEP.
// 0, or -1 with code 8 and the index unchanged.
int avi_append_index_entry(avi_file *avi, const char tag[4], uint32_t flags, uint32_t offset,
                           uint32_t size);

// One media chunk with its index entry, after the size check.
int avi_write_media(avi_file *avi, const void *data, uint32_t length, int is_audio, int keyframe);

// Bytes per sample of all channels of a track, at least 4.
int avi_audio_sample_bytes(const avi_file *avi, int track);

// Fills all AVI_HEADER_SIZE bytes of buf: the format image when final is
// null, else the final image; with interim (and the sizes of
// avi_interim_sizes) the interim image of AVI_update_header, which is the
// final image without its INFO list and with the movi list's placeholder
// length.
void avi_build_header(const avi_file *avi, unsigned char *buf, const avi_final_sizes *final,
                      bool interim = false);

// Writes the format image over the header area and returns the file
// position to write_pos. 0, or -1 with code 6.
int avi_rewrite_header(avi_file *avi);

// The two steps of AVI_close_output_file. avi_put_index appends the idx1
// chunk at write_pos: 0, or -1 with code 5. avi_write_final_header writes the
// final image (the media chunks end at movi_end) and truncates the file to
// write_pos: 0, or -1 with code 6.
int avi_put_index(avi_file *avi);
int avi_write_final_header(avi_file *avi, uint32_t movi_end, bool has_index);
