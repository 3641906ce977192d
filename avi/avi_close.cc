// The two ends of an output file: finishing it, or abandoning it.
//
// Finishing appends the index as the idx1 chunk, writes the final header
// image with the real sizes and totals, and cuts the file to its length, which
// drops any part of a failed chunk. Without the index the file is still a valid AVI, marked as
// having none. Abandoning writes nothing: the file keeps its last format
// image and plays as far as its chunks go.
//
// The two steps of finishing are callable on their own, so that a file left
// unfinished can be finished later from a record rebuilt from its chunks
// (with its data forced to the storage between the steps).
#include <cstdlib>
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

int AVI_close_output_file(avi_file *avi) {
    uint32_t movi_end = avi->write_pos;
    bool has_index = avi_put_index(avi) == 0;
    int result = has_index ? 0 : -1;
    if (avi_write_final_header(avi, movi_end, has_index) != 0) result = -1;
    AVI_discard_output_file(avi);
    return result;
}

void AVI_discard_output_file(avi_file *avi) {
    close(avi->fd);
    free(avi->index);
    free(avi);
}
