// Committing the repair: every write is planned first and checked against
// what the walk allows; only then is anything written.
//
// The writes, in the order in which they reach the storage: the room for the
// index (a failure, such as a full card, leaves the file as it was; the room
// may also supply a filler byte that the end had cut off); a JUNK head over
// each span of damage that is not one yet, forced to the storage (the next
// run steps over them as this one did); the index after the last whole
// chunk, the cut of what follows it, forced too (the next run stops at it,
// its own); the final header last, forced. A run cut at any of them leaves
// a file from which the next run reaches the same end.
//
// What a write may touch: a mark only the first 8 bytes of a span the walk
// stepped over, between the header area and the end of the media chunks;
// the room and the index only [end of the media chunks, new end of file);
// the header only the header area. A plan that breaks this is a fault of
// this program: it stops before the first byte is written.
#include "repair_internal.h"

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace repair {
namespace {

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

enum write_kind {
    write_room,    // the room for the index
    write_mark,    // a JUNK head over a span of damage
    write_index,   // the idx1 chunk, and the cut of what follows it
    write_header,  // the final image
};

struct planned_write {
    write_kind kind;
    uint64_t offset;
    uint64_t length;
    uint32_t mark_size;  // write_mark: the JUNK chunk's length field
};

// What the walk allows the repair to touch.
struct write_bounds {
    uint64_t movi_end;   // the end of the media chunks kept
    uint64_t final_len;  // the finished file's length
    const list<span> *spans;
};

// Whether a planned write stays where it may.
bool Allowed(const planned_write &p, const write_bounds &b)
{
    switch (p.kind) {
    case write_header:
        return p.offset == 0 && p.length == header_size;
    case write_room:
    case write_index:
        return p.offset == b.movi_end && p.offset >= header_size && b.final_len >= p.offset &&
               p.length == b.final_len - p.offset;
    case write_mark:
        if (p.length != 8 || p.offset < header_size)
            return false;
        for (size_t i = 0; i < b.spans->count; i++) {
            const span &s = b.spans->items[i];
            if (!s.marked && s.offset == p.offset && s.length >= 8 && s.offset + s.length <= b.movi_end &&
                uint64_t(p.mark_size) + 8 == s.length)
                return true;
        }
        return false;
    }
    return false;
}

// Every write of the plan, in order; false when the list cannot grow.
bool Plan(const walk *k, const write_bounds &b, list<planned_write> *plan)
{
    if (!Push(plan, planned_write{write_room, b.movi_end, b.final_len - b.movi_end, 0}))
        return false;
    for (size_t i = 0; i < k->spans.count; i++) {
        const span &s = k->spans.items[i];
        if (!s.marked && !Push(plan, planned_write{write_mark, s.offset, 8, uint32_t(s.length - 8)}))
            return false;
    }
    return Push(plan, planned_write{write_index, b.movi_end, b.final_len - b.movi_end, 0}) &&
           Push(plan, planned_write{write_header, 0, header_size, 0});
}

// Makes one planned write (and the sync that its step needs). *marked says
// whether marks were written, for the sync before the index.
repair_outcome Make(avi_file *avi, const planned_write &p, const write_bounds &b, uint64_t file_len, bool *marked,
                    repair_report *report)
{
    const uint64_t movi_end = b.movi_end, final_len = b.final_len;
    switch (p.kind) {
    case write_room:
        if (int e = ReserveRoom(avi->fd, file_len, movi_end, final_len)) {
            errno = e;
            return Finish(report, repair_io_error, "reserve %llu bytes for the index",
                          static_cast<unsigned long long>(p.length));
        }
        break;
    case write_mark: {
        unsigned char junk[8] = {'J', 'U', 'N', 'K'};
        avi_put_u32(junk + 4, p.mark_size);
        if (!WriteAt(avi->fd, junk, 8, p.offset, header_size, movi_end))
            return Finish(report, repair_io_error, "mark the damage at %llu",
                          static_cast<unsigned long long>(p.offset));
        *marked = true;
        break;
    }
    case write_index:
        if (*marked && fdatasync(avi->fd) != 0)
            return Finish(report, repair_io_error, "sync the damage marks");
        CheckWrite(movi_end, p.length, movi_end, final_len);
        if (lseek(avi->fd, off_t(movi_end), SEEK_SET) < 0 || avi_put_index(avi) != 0)
            return Finish(report, repair_io_error, "write the index");
        if (ftruncate(avi->fd, off_t(final_len)) != 0)
            return Finish(report, repair_io_error, "truncate");
        if (fdatasync(avi->fd) != 0)
            return Finish(report, repair_io_error, "sync the index");
        break;
    case write_header:
        CheckWrite(0, header_size, 0, 0);
        if (avi_write_final_header(avi, uint32_t(movi_end), true) != 0)
            return Finish(report, repair_io_error, "write the header");
        if (fdatasync(avi->fd) != 0)
            return Finish(report, repair_io_error, "sync the header");
        break;
    }
    return repair_done;
}

}  // namespace

repair_outcome CommitRepair(avi_file *avi, const walk *k, uint64_t file_len, repair_report *report)
{
    const uint32_t movi_end = avi->write_pos;
    const write_bounds bounds{movi_end, uint64_t(movi_end) + 8 + 16 * uint64_t(avi->index_count), &k->spans};
    list<planned_write> plan{};
    if (!Plan(k, bounds, &plan)) {
        ListFree(&plan);
        errno = ENOMEM;
        return Finish(report, repair_io_error, "memory");
    }
    for (size_t i = 0; i < plan.count; i++) {
        const planned_write &p = plan.items[i];
        if (!Allowed(p, bounds)) {
            CheckWrite(p.offset, p.length, p.kind == write_mark ? header_size : bounds.movi_end,
                       p.kind == write_mark ? bounds.movi_end : bounds.final_len);
            fprintf(stderr, "cv_avi_repair: a planned write of %llu bytes at %llu outside what the walk allows\n",
                    static_cast<unsigned long long>(p.length), static_cast<unsigned long long>(p.offset));
            abort();
        }
    }
    bool marked = false;
    repair_outcome outcome = repair_done;
    for (size_t i = 0; i < plan.count && outcome == repair_done; i++)
        outcome = Make(avi, plan.items[i], bounds, file_len, &marked, report);
    ListFree(&plan);
    if (outcome != repair_done)
        return outcome;
    return Finish(report, repair_done, nullptr);
}

}  // namespace repair
