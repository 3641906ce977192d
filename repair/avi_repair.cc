// Finishing a file that the writer left unfinished (see avi_repair.h): the
// file is opened and locked here, and the steps run in order, each in a file
// of its own (repair_internal.h names them).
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

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "repair_internal.h"

namespace repair {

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

}  // namespace repair

namespace {

using namespace repair;

void Totals(const avi_file *avi, repair_report *report)
{
    report->video_frames = uint32_t(avi->video_frames);
    report->audio_bytes = 0;
    for (int k = 0; k < avi->audio_track_count; k++)
        report->audio_bytes += uint32_t(avi->audio[k].audio_bytes);
}

repair_outcome WalkAndCommit(avi_file *avi, walk *k, bool check_only, int write_errno, repair_report *report);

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
    walk k{avi, w, key_every_frame, w->file_len < AVI_LENGTH_LIMIT ? w->file_len : AVI_LENGTH_LIMIT, {}, {}, nullptr};
    if (!KeyRuleForCodec(avi->codec, &k.rule))
        return Finish(report, repair_refused, "video codec \"%.4s\": its frames cannot be told", avi->codec);
    k.scan = static_cast<unsigned char *>(malloc(scan_size));
    if (!k.scan) {
        errno = ENOMEM;
        return Finish(report, repair_io_error, "memory");
    }
    const repair_outcome outcome = WalkAndCommit(avi, &k, check_only, write_errno, report);
    free(k.scan);
    ListFree(&k.spans);
    ListFree(&k.resumes);
    return outcome;
}

// Walks the chunks, reports them and (unless only checking) commits the repair.
repair_outcome WalkAndCommit(avi_file *avi, walk *k, bool check_only, int write_errno, repair_report *report)
{
    const file_window *w = k->w;
    const char *failed;
    if (!WalkChunks(k, &failed))
        return Finish(report, repair_io_error, "%s", failed);
    Totals(avi, report);
    report->dropped = w->file_len > avi->write_pos ? w->file_len - avi->write_pos : 0;
    report->damage_count = uint32_t(k->spans.count);
    for (size_t i = 0; i < k->spans.count; i++) {
        report->damaged += k->spans.items[i].length;
        if (i < size_t(repair_spans_listed))
            report->spans[i] = damage_span{k->spans.items[i].offset, k->spans.items[i].length};
    }
    bool has_header;
    if (!FirstFrameHasSequenceHeader(k, &has_header))
        return Finish(report, repair_io_error, "read");
    report->no_sequence_header = !has_header;
    if (check_only)
        return Finish(report, repair_needed, nullptr);
    if (write_errno != 0) {
        errno = write_errno;
        return Finish(report, repair_io_error, "open for writing");
    }
    return CommitRepair(avi, k, w->file_len, report);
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
