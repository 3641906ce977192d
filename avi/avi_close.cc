// The two ends of an output file: finishing it, or abandoning it.
//
// Finishing appends the index as the idx1 chunk, writes the final header
// image with the real sizes and totals, and cuts the file to its length, which
// drops any part of a failed chunk. Without the index the file is still a valid AVI, marked as
// having none. Abandoning writes nothing: the file keeps its last format
// or interim image and plays as far as its chunks go.
//
// Finishing goes in an order that the storage keeps: the index, forced to
// the storage, then the final header, forced too. A file whose final header
// is on the storage thus has its index and chunks there as well, and a power
// cut at any moment leaves either that or a file that cv_avi_repair
// finishes. When the chunks and the index cannot be forced, the final header
// is not written.
//
// A flush of an unfinished file keeps the same order: the chunks are forced
// to the storage before the header that counts them is written.
//
// The two steps of finishing are callable on their own, so that a file left
// unfinished can be finished later from a record rebuilt from its chunks
// (with its data forced to the storage between the steps).
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "avi_internal.h"

// The index entries are stored in file order already; they go out as they
// are. A failed idx1 leaves write_pos and the file position at the end of
// the media chunks.
int avi_put_index(avi_file *avi) {
    if (avi_put_chunk(avi, "idx1", avi->index, 16 * static_cast<uint32_t>(avi->index_count)) == 0)
        return 0;
    avi_last_error = avi_err_write_index;  // avi_last_errno: the chunk's
    return -1;
}

int avi_write_final_header(avi_file *avi, uint32_t movi_end, bool has_index) {
    avi_final_sizes sizes{avi->write_pos - 8, movi_end, has_index};
    unsigned char buf[AVI_HEADER_SIZE];
    avi_build_header(avi, buf, &sizes);

    if (lseek(avi->fd, 0, SEEK_SET) < 0 ||
        avi_write_fully(avi->fd, buf, sizeof buf) != AVI_HEADER_SIZE ||
        ftruncate(avi->fd, avi->write_pos) != 0) {
        avi_fail(avi_err_close);
        return -1;
    }
    return 0;
}

// fdatasync, made again when a signal cuts it short. 0, or -1 with errno.
static int avi_sync(int fd) {
    int r;
    do r = fdatasync(fd);
    while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : -1;
}

// The file's pages leave the page cache (dirty ones are started on their
// way to the storage first); errno is kept for the caller's report.
static void avi_drop_pages(int fd) {
    const int saved = errno;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    errno = saved;
}

// The sync, then the pages leave the page cache: a finished clip keeps no
// memory of the camera.
int AVI_flush_file(int fd) {
    const int r = avi_sync(fd);
    avi_drop_pages(fd);
    return r;
}

// The chunks first, then the header that counts them: a header on the
// storage never counts a chunk that is not there. The header is not forced
// on its own: it reaches the storage with the next flush or the close (the
// page cache may write it back sooner, which is as safe), so a flush costs
// the one sync. Dropping the clean pages afterwards also starts the header's
// write-back.
int AVI_flush_output_file(avi_file *avi) {
    if (avi_sync(avi->fd) != 0) {
        avi_fail(avi_err_write);
        avi_drop_pages(avi->fd);
        return -1;
    }
    const int r = AVI_update_header(avi);
    avi_drop_pages(avi->fd);
    return r;
}

int AVI_close_output_file(avi_file *avi) {
    uint32_t movi_end = avi->write_pos;
    bool has_index = avi_put_index(avi) == 0;
    int result = has_index ? 0 : -1;
    // The chunks and the index reach the storage before a header names
    // them. Where they may not have, the file keeps the header it has, for
    // cv_avi_repair: a final header would claim what is not there.
    if (AVI_flush_file(avi->fd) != 0) {
        if (has_index) avi_fail(avi_err_write_index);
        AVI_discard_output_file(avi);
        return -1;
    }
    if (avi_write_final_header(avi, movi_end, has_index) != 0) {
        result = -1;
    } else if (AVI_flush_file(avi->fd) != 0) {
        avi_fail(avi_err_close);
        result = -1;
    }
    AVI_discard_output_file(avi);
    return result;
}

void AVI_discard_output_file(avi_file *avi) {
    close(avi->fd);
    free(avi->index);
    free(avi);
}
