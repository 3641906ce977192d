// The interim header that a recording writes at every flush: the totals and
// list sizes of the chunks so far, no index, in place without moving the
// chunks; and a close after any number of them gives the same file as one
// without.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "avi_test_util.h"

namespace {

// Chunk i: audio when i is odd, else video of 700 + i bytes (odd lengths too).
void WriteChunks(avi_file *avi, int from, int to) {
    bytes data = pattern(1000, 3);
    for (int i = from; i < to; i++) {
        if (i % 2)
            ASSERT_EQ(AVI_write_audio_chunk(avi, data.data(), 321), 0);
        else
            ASSERT_EQ(AVI_write_video_frame(avi, data.data(), 700 + i, i % 10 == 0), 0);
    }
}

TEST(InterimHeader, TotalsAndSizesOfTheChunksSoFarWithoutIndex) {
    scratch_dir dir;
    std::string path = dir.file("clip.avi");
    avi_file *avi = create_recording(path, 1);
    ASSERT_NE(avi, nullptr);
    const bytes format_image = read_file(path);
    WriteChunks(avi, 0, 9);  // 5 video, 4 audio
    const uint32_t flushed_at = avi->write_pos;
    ASSERT_EQ(AVI_update_header(avi), 0);
    EXPECT_EQ(avi->write_pos, flushed_at);
    WriteChunks(avi, 9, 12);  // goes on where it stood

    bytes f = read_file(path);
    EXPECT_EQ(u32_at(f, 4), flushed_at - 8);        // RIFF length: up to the flush
    EXPECT_EQ(u32_at(f, 44), 0x100u);               // interleaved, no index
    EXPECT_EQ(u32_at(f, 48), 5u);                   // total frames
    EXPECT_EQ(u32_at(f, 140), 5u);                  // video length
    EXPECT_EQ(u32_at(f, 212 + 52), 4u * 321);       // audio length (sample size 1)
    EXPECT_EQ(code_at(f, 312), "JUNK");             // no INFO list
    EXPECT_EQ(u32_at(f, 2040), flushed_at - 2044);  // movi length: up to the flush
    // Everything else is the format image.
    for (size_t off : {4, 44, 48, 140, 212 + 52, 2040})
        for (size_t b = 0; b < 4; b++) f[off + b] = format_image[off + b];
    EXPECT_TRUE(bytes(f.begin(), f.begin() + AVI_HEADER_SIZE) == format_image);
    // The chunks after the flush follow the ones before it.
    EXPECT_EQ(code_at(f, flushed_at), "01wb");
    EXPECT_EQ(u32_at(f, flushed_at + 4), 321u);
    EXPECT_EQ(f.size(), avi->write_pos);
    AVI_discard_output_file(avi);
}

// Where the flushes fall: never, after every chunk, at the start only,
// right before the close.
TEST(InterimHeader, CloseAfterFlushesIsTheCloseWithout) {
    struct row {
        const char *name;
        std::vector<int> flush_after;  // chunk counts at which the header is rewritten
    };
    const row rows[] = {
        {"never", {}},
        {"after every chunk", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        {"before the first chunk", {0}},
        {"right before the close", {20}},
    };
    scratch_dir dir;
    bytes reference;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir.file("clip.avi");
        avi_file *avi = create_recording(path, 1);
        ASSERT_NE(avi, nullptr);
        int done = 0;
        for (int at : r.flush_after) {
            WriteChunks(avi, done, at);
            done = at;
            ASSERT_EQ(AVI_update_header(avi), 0);
        }
        WriteChunks(avi, done, 20);
        ASSERT_EQ(AVI_close_output_file(avi), 0);
        bytes f = read_file(path);
        if (reference.empty())
            reference = f;
        EXPECT_TRUE(f == reference) << "the finished file differs from a close without flushes";
    }
}

// A header the storage refuses is the writer's code 4 with the system's errno.
TEST(InterimHeader, RefusedWriteIsWriteError) {
    scratch_dir dir;
    std::string path = dir.file("clip.avi");
    avi_file *avi = create_recording(path, 0);
    ASSERT_NE(avi, nullptr);
    const int writable = avi->fd;
    avi->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(avi->fd, 0);
    EXPECT_EQ(AVI_update_header(avi), -1);
    EXPECT_EQ(avi_last_error, avi_err_write);
    EXPECT_EQ(avi_last_errno, EBADF);
    close(avi->fd);
    avi->fd = writable;
    AVI_discard_output_file(avi);
}

}  // namespace
