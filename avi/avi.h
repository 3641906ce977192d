// AVI 1.0 writer: one video stream, up to eight audio tracks, media chunks
// in one movi list and an idx1 index at the end.
//
// The file begins with a fixed header area of AVI_HEADER_SIZE bytes, so that
// chunks can be appended from the first moment and the header rewritten in
// place at any time without moving them. A file that is never closed still
// begins with a complete (format) header image and plays.
//
// All operations return 0 (or a handle) on success and -1 (or null) on
// failure, leaving the failure's code in avi_last_error.
//
// The file is created empty (an older file of the name is cut to nothing)
// and holds an exclusive flock from creation to close or discard; a file
// that someone else has locked is not created over.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int AVI_HEADER_SIZE = 2048;
constexpr uint32_t AVI_LENGTH_LIMIT = 4278188031u;  // 0xFEFFF7FF
constexpr int AVI_AUDIO_TRACK_LIMIT = 8;
constexpr int AVI_INDEX_STEP = 4096;

// Codes left in avi_last_error; AVI_error_text gives their texts.
enum avi_error_code {
    avi_ok = 0,
    avi_err_size_limit = 1,
    avi_err_open = 2,
    avi_err_read = 3,
    avi_err_write = 4,
    avi_err_write_index = 5,
    avi_err_close = 6,
    avi_err_not_permitted = 7,
    avi_err_no_memory = 8,
    avi_err_not_avi = 9,
    avi_err_no_header_list = 10,
    avi_err_no_movi_list = 11,
    avi_err_no_video = 12,
    avi_err_needs_index = 13,
    avi_err_fallback = 14,
};

struct avi_audio_track {
    int32_t format;       // WAVE format tag
    int32_t channels;
    int32_t rate;         // samples per second
    int32_t bits;         // bits per sample
    int32_t kbps;         // bit rate in kilobits per second
    int32_t audio_bytes;  // audio data written to this track, filler not counted
};

// One idx1 entry, kept in memory exactly as it goes into the file:
// little-endian words whatever the host.
struct avi_index_entry {
    char tag[4];
    uint32_t flags;   // 0x10: key frame
    uint32_t offset;  // absolute file position of the chunk head
    uint32_t size;    // data length, filler not counted
};
static_assert(sizeof(avi_index_entry) == 16, "idx1 entries are 16 bytes");

struct avi_file {
    int fd;
    int32_t width;
    int32_t height;
    double fps;
    char codec[8];  // FourCC and a zero byte; four zero bytes for RGB
    int32_t video_frames;
    avi_audio_track audio[AVI_AUDIO_TRACK_LIMIT];
    uint32_t write_pos;  // where the next chunk goes; the file's length so far
    int32_t index_count;
    int32_t index_capacity;
    avi_index_entry *index;
    int32_t audio_track_count;
    int32_t current_audio;
};

extern int avi_last_error;
// errno of the system call behind the last code 2 to 6 (0 after the other
// codes): kept here because later calls of the close may change errno.
extern int avi_last_errno;

avi_file *AVI_create_output_file(const char *path);
int AVI_set_video_stream(avi_file *avi, int width, int height, double fps, const char *codec);
int AVI_set_audio_stream(avi_file *avi, int channels, int rate, int bits, int format, int kbps);
int AVI_write_video_frame(avi_file *avi, const void *data, int length, int keyframe);
int AVI_write_audio_chunk(avi_file *avi, const void *data, int length);
// Rewrites the header area in place with the totals so far (frames, each
// track's length) and the RIFF length of the chunks written so far, still
// marked as having no index, the movi list's length left at the
// placeholder until the close: a file cut after this opens in players with
// its length up to here. What it changes lies in the first 512 bytes (with
// up to three audio tracks). The file position stays at write_pos. 0, or -1
// with code 4.
int AVI_update_header(avi_file *avi);
// fdatasync of fd (made again when a signal cuts it short), then its pages
// leave the page cache. 0, or -1 with errno of fdatasync.
int AVI_flush_file(int fd);
// The flush of a recording in crash order: the chunks so far are forced to
// the storage, then the header is rewritten with their totals
// (AVI_update_header); that header reaches the storage with the next flush
// or the close. 0, or -1 with errno and code 4 when the storage failed
// either.
int AVI_flush_output_file(avi_file *avi);
// Finishes the file: the idx1 index, forced to the storage, then the final
// header, forced too. 0; or -1 with code 5 (no index: the file is finished
// without one, or, when the storage failed to take the chunks and the index,
// left with the header it had) or 6 (the final header failed). The record
// is released in every case.
int AVI_close_output_file(avi_file *avi);
void AVI_discard_output_file(avi_file *avi);
const char *AVI_error_text(void);
void AVI_report_error(const char *prefix);
