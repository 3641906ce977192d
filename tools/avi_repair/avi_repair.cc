// Finishing a file that the writer left unfinished (see avi_repair.h).
//
// The steps, each of which leaves a file that a later run can still finish:
//   1. recognise the writer's format image: rebuild the writer's record from
//      the header and let the writer's own builder reproduce all 2048 bytes;
//   2. walk the chunks from AVI_HEADER_SIZE on until the first head that
//      does not fit (a tag that is not 00db or 0Nwb of a declared track, a
//      length beyond the end of the file or past the writer's length limit),
//      collecting the index entries in the rebuilt record;
//   3. cut the file after the last whole chunk, append the idx1 chunk, force
//      it to the storage, and only then write the final image: a cut during
//      the repair leaves the format image, which a second run recognises,
//      and an idx1 chunk after the media chunks is where the walk stops.
// A file whose header is the writer's final image is already finished.
#include "avi_repair.h"

#include <avi_internal.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The n bytes at off (n at most window_size, all inside the file), or null
// when the read fails.
const unsigned char *Bytes(file_window *w, uint64_t off, size_t n)
{
    if (off >= w->start && off + n <= w->start + w->len)
        return w->bytes + (off - w->start);
    size_t want = window_size;
    if (w->file_len - off < want)
        want = size_t(w->file_len - off);
    size_t done = 0;
    while (done < want) {
        ssize_t r = pread(w->fd, w->bytes + done, want - done, off_t(off + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;  // the file shrank under us
            w->len = 0;
            return nullptr;
        }
        done += size_t(r);
    }
    w->start = off;
    w->len = done;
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

// Walks the chunks and fills the record's index and totals; write_pos ends
// after the last whole chunk. A missing or stray filler byte of a whole
// chunk is rewritten as the zero the writer puts there (unless only
// checking). False with errno on a failed read or write, or when the index
// cannot grow.
bool WalkChunks(avi_file *avi, file_window *w, key_rule rule, bool check_only, const char **failed)
{
    uint64_t pos = header_size;
    *failed = "read";
    for (;;) {
        if (pos > w->file_len || w->file_len - pos < 8)
            break;  // the end, or a head cut by it (past it after a cut filler)
        const unsigned char *head = Bytes(w, pos, 8);
        if (!head)
            return false;
        unsigned char tag[4];
        memcpy(tag, head, 4);
        uint32_t size = avi_get_u32(head + 4);
        bool video = memcmp(tag, "00db", 4) == 0;
        int track = AudioTrack(tag, avi->audio_track_count);
        if (!video && track < 0)
            break;
        if (size > w->file_len - pos - 8)
            break;  // cut by the end of the file
        // The writer's own size check: it never wrote a chunk past this.
        if (!avi_chunk_fits(pos, size, avi->index_count))
            break;

        uint32_t flags = 0;
        if (video) {
            key_scanner scan;
            KeyScanStart(&scan, rule);
            for (uint64_t at = pos + 8, end = pos + 8 + size; scan.verdict < 0 && at < end;) {
                size_t n = end - at < window_size ? size_t(end - at) : window_size;
                const unsigned char *p = Bytes(w, at, n);
                if (!p)
                    return false;
                KeyScanFeed(&scan, p, n);
                at += n;
            }
            flags = scan.verdict == 1 ? AVI_INDEX_KEYFRAME : 0;
        }

        if (size & 1) {
            uint64_t filler_at = pos + 8 + size;
            bool stray = false;
            if (filler_at < w->file_len) {
                const unsigned char *f = Bytes(w, filler_at, 1);
                if (!f)
                    return false;
                stray = *f != 0;
            }
            // A filler beyond the end comes with the cut to write_pos.
            static const unsigned char zero = 0;
            if (stray && !check_only && pwrite(w->fd, &zero, 1, off_t(filler_at)) != 1) {
                *failed = "write";
                return false;
            }
        }

        if (avi_append_index_entry(avi, reinterpret_cast<const char *>(tag), flags, uint32_t(pos), size) != 0) {
            errno = ENOMEM;
            *failed = "index";
            return false;
        }
        if (video) {
            avi->video_frames++;
        } else {
            avi_audio_track &t = avi->audio[track];
            t.audio_bytes = int32_t(uint32_t(t.audio_bytes) + size);
        }
        pos += 8 + uint64_t(size) + (size & 1);
    }
    avi->write_pos = uint32_t(pos);
    return true;
}

void Totals(const avi_file *avi, repair_report *report)
{
    report->video_frames = uint32_t(avi->video_frames);
    report->audio_bytes = 0;
    for (int k = 0; k < avi->audio_track_count; k++)
        report->audio_bytes += uint32_t(avi->audio[k].audio_bytes);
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
    if (w->file_len < header_size)
        return Finish(report, repair_refused, "%llu bytes, shorter than the %u-byte header area",
                      static_cast<unsigned long long>(w->file_len), header_size);
    unsigned char header[header_size];
    const unsigned char *h = Bytes(w, 0, header_size);
    if (!h)
        return Finish(report, repair_io_error, "read");
    memcpy(header, h, header_size);

    const bool riff = memcmp(header, "RIFF", 4) == 0 && memcmp(header + 8, "AVI ", 4) == 0;
    const bool placeholder = avi_get_u32(header + 4) == AVI_PLACEHOLDER_SIZE;
    if (BlankArea(header))
        return Finish(report, repair_refused, "blank header area: the recording ended before its formats were set");
    if (!riff)
        return Finish(report, repair_refused, "not an AVI file");
    if (!placeholder) {
        const uint32_t flags = avi_get_u32(header + 44);
        avi_final_sizes sizes{avi_get_u32(header + 4), avi_get_u32(header + 2040) + (header_size - 4),
                              flags == (AVI_FLAG_INTERLEAVED | AVI_FLAG_HAS_INDEX)};
        if (!RecoverRecord(avi, header, true) || !SameImage(avi, header, &sizes))
            return Finish(report, repair_refused, "an AVI file this recorder's writer did not write");
        if (uint64_t(sizes.riff_length) + 8 != uint64_t(st.st_size))
            return Finish(report, repair_refused, "finished, but %llu bytes long where its header says %llu",
                          static_cast<unsigned long long>(st.st_size),
                          static_cast<unsigned long long>(sizes.riff_length) + 8);
        Totals(avi, report);
        return Finish(report, repair_already_finished, nullptr);
    }
    if (!RecoverRecord(avi, header, false) || !SameImage(avi, header, nullptr))
        return Finish(report, repair_refused, "an AVI file this recorder's writer did not write");
    key_rule rule;
    if (!KeyRuleForCodec(avi->codec, &rule))
        return Finish(report, repair_refused, "video codec \"%.4s\": its key frames cannot be told", avi->codec);

    const char *failed;
    if (!WalkChunks(avi, w, rule, check_only, &failed))
        return Finish(report, repair_io_error, "%s", failed);
    Totals(avi, report);
    report->dropped = w->file_len > avi->write_pos ? w->file_len - avi->write_pos : 0;
    if (check_only)
        return Finish(report, repair_needed, nullptr);
    if (write_errno != 0) {
        errno = write_errno;
        return Finish(report, repair_io_error, "open for writing");
    }

    // Cut after the last whole chunk (which also supplies a filler byte
    // that the end had cut off), then the index, then the header.
    const uint32_t movi_end = avi->write_pos;
    if (ftruncate(avi->fd, movi_end) != 0)
        return Finish(report, repair_io_error, "truncate");
    if (lseek(avi->fd, movi_end, SEEK_SET) < 0 || avi_put_index(avi) != 0)
        return Finish(report, repair_io_error, "write the index");
    if (fdatasync(avi->fd) != 0)
        return Finish(report, repair_io_error, "sync the index");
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
