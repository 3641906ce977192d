// The interim header that a recording writes at every flush: the totals and
// RIFF length of the chunks so far, no index, in place without moving the
// chunks, and nothing changed beyond the first 512-byte sector; and a close
// after any number of them gives the same file as one without.
#include <gtest/gtest.h>

#include <algorithm>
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
    EXPECT_EQ(u32_at(f, 2040), 0xFEFFF003u);        // movi length: the placeholder until the close
    // Everything else is the format image.
    for (size_t off : {4, 44, 48, 140, 212 + 52})
        for (size_t b = 0; b < 4; b++) f[off + b] = format_image[off + b];
    EXPECT_TRUE(bytes(f.begin(), f.begin() + AVI_HEADER_SIZE) == format_image);
    // The chunks after the flush follow the ones before it.
    EXPECT_EQ(code_at(f, flushed_at), "01wb");
    EXPECT_EQ(u32_at(f, flushed_at + 4), 321u);
    EXPECT_EQ(f.size(), avi->write_pos);
    AVI_discard_output_file(avi);
}

// A power cut during the rewrite can leave any sector of it old: with
// everything a flush changes in sector 0, no cut leaves sectors of two
// flushes. The header before and after each flush, byte by byte, for the
// recorder's one audio track and the most tracks that fit (each track
// getting chunks, so that each of its lengths changes).
TEST(InterimHeader, FlushChangesSectorZeroAlone) {
    for (int tracks : {0, 1, 3}) {
        SCOPED_TRACE(testing::Message() << tracks << " audio tracks");
        scratch_dir dir;
        std::string path = dir.file("clip.avi");
        avi_file *avi = create_recording(path, tracks);
        ASSERT_NE(avi, nullptr);
        bytes data = pattern(3000, 5);
        for (int flush = 0; flush < 3; flush++) {
            SCOPED_TRACE(testing::Message() << "flush " << flush);
            for (int i = 0; i < 7; i++) {
                ASSERT_EQ(AVI_write_video_frame(avi, data.data(), 900 + 13 * i + flush, i == 0), 0);
                for (int k = 0; k < tracks; k++) {
                    avi->current_audio = k;
                    ASSERT_EQ(AVI_write_audio_chunk(avi, data.data(), 160 + 40 * k + flush), 0);
                }
            }
            bytes before = read_file(path);
            ASSERT_EQ(AVI_update_header(avi), 0);
            bytes after = read_file(path);
            ASSERT_EQ(after.size(), before.size());
            size_t changed = 0, last = 0;
            for (size_t i = 0; i < AVI_HEADER_SIZE; i++)
                if (before[i] != after[i]) {
                    changed++;
                    last = i;
                }
            EXPECT_GT(changed, 0u) << "the flush changed nothing";
            EXPECT_LT(last, 512u) << "byte " << last << " changed beyond sector 0";
            EXPECT_TRUE(std::equal(before.begin() + AVI_HEADER_SIZE, before.end(), after.begin() + AVI_HEADER_SIZE))
                << "the flush changed a chunk";
        }
        AVI_discard_output_file(avi);
    }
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
