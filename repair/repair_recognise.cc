// Recognising the writer's header, and a finished file whose index holds.
//
// The header area of a file the writer made holds its fixed layout (the
// header lists and their sizes, the stream headers and formats, the JUNK
// padding, the place of the movi list) under totals and sizes that each
// write of the area changes: the creation, every flush, the close. A power
// cut during one of those writes leaves sectors of two of them; the layout
// is still the writer's, and the walk counts the chunks itself. A final
// image is checked further against the index and the last chunks it names:
// a power cut after a close that did not force them leaves a final header
// over zeros.
#include "repair_internal.h"

#include <cerrno>
#include <cstring>

namespace repair {
namespace {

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

// The stretch before the end of the media chunks whose chunk heads the
// check of a final image reads: more than what a recording writes between
// two flushes of the card (2 MiB and a pass).
constexpr uint64_t tail_checked = 4u << 20;


// The fields of the header that the writer's writes change: the RIFF
// length, the avih flags and frame count, the video length, each audio
// track's length, and the movi list's length. Everything else is the fixed
// layout that the formats alone decide, the same in every image but for the
// INFO list that the final image adds in front of the JUNK padding.
void ClearTotals(unsigned char *image, int audio_tracks)
{
    static constexpr int fields[] = {4, 44, 48, 140, AVI_HEADER_SIZE - 8};
    for (int off : fields)
        memset(image + off, 0, 4);
    for (int k = 0; k < audio_tracks; k++)
        memset(image + 212 + 100 * k + 52, 0, 4);
}

constexpr size_t sector_size = 512;  // what a storage writes whole
static_assert(header_size % sector_size == 0, "the header area is whole sectors");

// Whether the header holds the writer's fixed layout for the formats
// rebuilt from it. A cut during a rewrite of the area can leave each 512-byte
// sector from another write: every sector must be the creation's (or a
// flush's, which lays out the same) or the close's, whatever its totals.
bool FixedLayoutHolds(const avi_file *avi, const unsigned char *header)
{
    unsigned char got[header_size], created[header_size], closed[header_size];
    const avi_final_sizes any{0, header_size, true};
    memcpy(got, header, header_size);
    avi_build_header(avi, created, nullptr);
    avi_build_header(avi, closed, &any);
    ClearTotals(got, avi->audio_track_count);
    ClearTotals(created, avi->audio_track_count);
    ClearTotals(closed, avi->audio_track_count);
    for (size_t s = 0; s < header_size; s += sector_size)
        if (memcmp(got + s, created + s, sector_size) != 0 && memcmp(got + s, closed + s, sector_size) != 0)
            return false;
    return true;
}

}  // namespace

bool BlankArea(const unsigned char *header)
{
    for (uint32_t i = 0; i < header_size; i++)
        if (header[i] != 0)
            return false;
    return true;
}

// The record is rebuilt from the fixed layout (formats, frame rate); a whole
// final image must come back from the writer's own builder byte for byte,
// with the totals it states. Any other header of the writer's layout (the
// creation's, a flush's, or sectors of two writes that a cut tore) is an
// unfinished file whose totals the walk takes from the chunks.
header_image RecogniseHeader(avi_file *avi, const unsigned char *header)
{
    if (!RecoverRecord(avi, header, true))
        return image_foreign;
    const uint32_t riff_length = avi_get_u32(header + 4), flags = avi_get_u32(header + 44);
    if (riff_length != AVI_PLACEHOLDER_SIZE) {
        const avi_final_sizes sizes{riff_length, avi_get_u32(header + 2040) + (header_size - 4),
                                    flags == (AVI_FLAG_INTERLEAVED | AVI_FLAG_HAS_INDEX)};
        if (SameImage(avi, header, &sizes))
            return image_final;
    }
    return FixedLayoutHolds(avi, header) ? image_writer : image_foreign;
}

// Whether the index and the chunks that a final image names are in the
// file (the file's length is its header's already): a power cut after a
// close that did not force the index before the header leaves zeros there.
// The idx1 chunk follows the media chunks and fills the file; its entries
// are this file's chunks in file order (JUNK chunks of a repair may lie
// between them), within the movi list, their video frames and audio
// lengths the header's totals, and the chunk heads of the last stretch
// match their entries. A final image without an index has nothing to
// check. False with errno when a read fails.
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
    uint64_t first_last = entries;  // the first entry of the last stretch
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
        if (offset + tail_checked >= movi_end && first_last == entries)
            first_last = i;
    }
    if (video != uint32_t(avi->video_frames))
        return true;
    for (int t = 0; t < avi->audio_track_count; t++) {
        const uint64_t u = uint64_t(avi_audio_sample_bytes(avi, t));
        if (4 * audio[t] / u != avi_get_u32(header + 212 + 100 * t + 52))
            return true;
    }
    // The entries of the last stretch, a batch at a time, each checked
    // against the head it names.
    unsigned char batch[window_size];
    for (uint64_t i = first_last; i < entries;) {
        const uint64_t n = entries - i < window_size / 16 ? entries - i : window_size / 16;
        if (!ReadFully(w->fd, batch, size_t(16 * n), movi_end + 8 + 16 * i))
            return false;
        for (uint64_t j = 0; j < n; j++) {
            const unsigned char *entry = batch + 16 * j;
            const unsigned char *h = Bytes(w, avi_get_u32(entry + 8), 8);
            if (!h)
                return false;
            if (memcmp(h, entry, 4) != 0 || avi_get_u32(h + 4) != avi_get_u32(entry + 12))
                return true;
        }
        i += n;
    }
    *holds = true;
    return true;
}

}  // namespace repair
