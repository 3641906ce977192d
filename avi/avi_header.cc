// The header image in the first AVI_HEADER_SIZE bytes of the file.
//
// One builder serves the three images: the format image, written after
// every format operation with placeholder sizes and zero totals; the
// interim image, written over it while the file grows (AVI_update_header),
// with the totals and the RIFF length of the chunks so far but no index and
// the movi list's placeholder length, so that everything it changes lies in
// the first 512 bytes; and the
// final image, written by the close with the real sizes, the totals and an
// INFO list. A JUNK chunk fills the area up to the head of the movi list, so
// the first media chunk always starts at byte AVI_HEADER_SIZE.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "avi_internal.h"

namespace {

constexpr int AVI_FIXED_PART = 212;   // RIFF head, hdrl head, avih, video stream list
constexpr int AVI_AUDIO_LIST = 100;   // one audio stream list
constexpr int AVI_INFO_LIST = 84;     // final image only
constexpr int AVI_MOVI_HEAD = AVI_HEADER_SIZE - 12;  // "LIST", length, "movi"
constexpr uint32_t AVI_VIDEO_SCALE = 1000000;

// The audio tracks whose lengths a flush rewrites within the first 512-byte
// sector, beside the RIFF length, flags and video totals: the recorder's one
// track among them.
constexpr int AVI_SECTOR = 512;
constexpr int AVI_SECTOR_TRACKS = 3;
static_assert(AVI_FIXED_PART + AVI_AUDIO_LIST * (AVI_SECTOR_TRACKS - 1) + 52 + 4 <= AVI_SECTOR,
              "a flush rewrites the audio lengths of the first tracks within sector 0");

struct image {
    unsigned char *p;
    void code(int off, const char *fourcc) const { memcpy(p + off, fourcc, 4); }
    void u32(int off, uint32_t v) const { avi_put_u32(p + off, v); }
    void u16(int off, uint32_t v) const { avi_put_u16(p + off, v); }
};

// Truncates a positive double to 32 bits; the value never leaves 64 bits
// for any frame rate at or above the 0.001 floor.
uint32_t truncate_u32(double v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }

void put_audio_list(const image &h, int b, const avi_audio_track &t, int u) {
    uint32_t byte_rate = uint32_t(t.kbps) * 125;
    uint32_t length = static_cast<uint32_t>(4 * uint64_t(uint32_t(t.audio_bytes)) / uint32_t(u));
    h.code(b, "LIST");
    h.u32(b + 4, AVI_AUDIO_LIST - 8);
    h.code(b + 8, "strl");
    h.code(b + 12, "strh");
    h.u32(b + 16, 56);
    h.code(b + 20, "auds");
    h.u32(b + 40, uint32_t(u) / 4);  // scale
    h.u32(b + 44, byte_rate);        // rate
    h.u32(b + 52, length);
    h.u32(b + 60, 0xFFFFFFFFu);      // quality
    h.u32(b + 64, uint32_t(u) / 4);  // sample size
    h.code(b + 76, "strf");
    h.u32(b + 80, 16);
    h.u16(b + 84, uint32_t(t.format));
    h.u16(b + 86, uint32_t(t.channels));
    h.u32(b + 88, uint32_t(t.rate));
    h.u32(b + 92, byte_rate);
    h.u16(b + 96, uint32_t(u) / 4);  // block alignment
    h.u16(b + 98, uint32_t(t.bits));
}

}  // namespace

int avi_audio_sample_bytes(const avi_file *avi, int track) {
    const avi_audio_track &t = avi->audio[track];
    int u = t.channels * ((t.bits + 7) / 8);
    return u < 4 ? 4 : u;
}

void avi_build_header(const avi_file *avi, unsigned char *buf, const avi_final_sizes *final, bool interim) {
    // Where the JUNK chunk starts; it must leave room for its own head
    // before the movi list. Checked before anything is laid out, so that no
    // field can land beyond the area.
    int streams_end = AVI_FIXED_PART + AVI_AUDIO_LIST * avi->audio_track_count;
    const bool info = final && !interim;
    int n = streams_end + (info ? AVI_INFO_LIST : 0);
    int junk = AVI_MOVI_HEAD - 8 - n;
    if (junk <= 0) {
        fprintf(stderr, "AVI_close_output_file: # of header bytes too small\n");
        exit(1);
    }

    uint32_t us_per_frame = 0, video_rate = 0;
    if (avi->fps >= 0.001) {
        us_per_frame = truncate_u32(1000000.0 / avi->fps + 0.5);
        video_rate = truncate_u32(avi->fps * 1000000.0 + 0.5);
    }
    uint32_t frames = final ? uint32_t(avi->video_frames) : 0;
    uint32_t width = uint32_t(avi->width), height = uint32_t(avi->height);

    memset(buf, 0, AVI_HEADER_SIZE);
    image h{buf};
    h.code(0, "RIFF");
    h.u32(4, final ? final->riff_length : AVI_PLACEHOLDER_SIZE);
    h.code(8, "AVI ");
    h.code(12, "LIST");
    h.u32(16, uint32_t(streams_end - 20));
    h.code(20, "hdrl");

    h.code(24, "avih");
    h.u32(28, 56);
    h.u32(32, us_per_frame);
    uint32_t flags = AVI_FLAG_INTERLEAVED;
    if (!final || final->has_index) flags |= AVI_FLAG_HAS_INDEX;
    h.u32(44, flags);
    h.u32(48, frames);
    h.u32(56, uint32_t(avi->audio_track_count) + 1);
    h.u32(64, width);
    h.u32(68, height);

    h.code(88, "LIST");
    h.u32(92, 116);
    h.code(96, "strl");
    h.code(100, "strh");
    h.u32(104, 56);
    h.code(108, "vids");
    memcpy(buf + 112, avi->codec, 4);
    h.u32(128, AVI_VIDEO_SCALE);
    h.u32(132, video_rate);
    h.u32(140, frames);
    h.u32(148, 0xFFFFFFFFu);
    h.code(164, "strf");
    h.u32(168, 40);
    h.u32(172, 40);
    h.u32(176, width);
    h.u32(180, height);
    h.u16(184, 1);
    h.u16(186, 24);
    memcpy(buf + 188, avi->codec, 4);
    h.u32(192, width * height * 3);

    for (int k = 0; k < avi->audio_track_count; k++)
        put_audio_list(h, AVI_FIXED_PART + AVI_AUDIO_LIST * k, avi->audio[k],
                       avi_audio_sample_bytes(avi, k));

    if (info) {
        int m = streams_end;
        h.code(m, "LIST");
        h.u32(m + 4, AVI_INFO_LIST - 8);
        h.code(m + 8, "INFO");
        h.code(m + 12, "ISFT");
        h.u32(m + 16, 64);  // an empty software name
    }

    h.code(n, "JUNK");
    h.u32(n + 4, uint32_t(junk));
    h.code(AVI_MOVI_HEAD, "LIST");
    // The interim image keeps the placeholder here, as the format image
    // has it: players take the extent of the chunks from the RIFF length,
    // and a flush then changes only the RIFF length, flags and totals, all
    // in the first sector (with up to AVI_SECTOR_TRACKS audio tracks), so a
    // cut during the rewrite cannot leave sectors of two flushes.
    h.u32(AVI_MOVI_HEAD + 4, info ? final->movi_end - (AVI_MOVI_HEAD + 8) : AVI_PLACEHOLDER_SIZE);
    h.code(AVI_MOVI_HEAD + 8, "movi");
}

// The chunk writer appends at the current file position, so the position
// goes back to write_pos however the rewrite ends.
int avi_rewrite_header(avi_file *avi) {
    unsigned char buf[AVI_HEADER_SIZE];
    avi_build_header(avi, buf, nullptr);
    bool ok = lseek(avi->fd, 0, SEEK_SET) >= 0 &&
              avi_write_fully(avi->fd, buf, sizeof buf) == AVI_HEADER_SIZE;
    if (!ok) avi_fail(avi_err_close);
    if (lseek(avi->fd, avi->write_pos, SEEK_SET) < 0) {
        if (ok) avi_fail(avi_err_close);
        ok = false;
    }
    if (!ok) return -1;
    return 0;
}

avi_final_sizes avi_interim_sizes(const avi_file *avi) {
    return avi_final_sizes{avi->write_pos - 8, avi->write_pos, false};
}

// One pwrite at offset 0 (looped only over a short or interrupted write):
// the file position, where the next chunk goes, does not move.
int AVI_update_header(avi_file *avi) {
    unsigned char buf[AVI_HEADER_SIZE];
    const avi_final_sizes sizes = avi_interim_sizes(avi);
    avi_build_header(avi, buf, &sizes, true);
    size_t done = 0;
    while (done < sizeof buf) {
        ssize_t n = pwrite(avi->fd, buf + done, sizeof buf - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            avi_fail(avi_err_write);
            return -1;
        }
        done += size_t(n);
    }
    return 0;
}
