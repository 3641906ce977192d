// Media chunks and their index: where each chunk lands, its tag, length and
// filler, the index entry it gets, the index growth, and the size limit at
// its exact boundary.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <thread>

#include "avi_test_util.h"

namespace {

class Chunks : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("chunks.avi");
        avi = create_recording(path, 1);
        ASSERT_NE(avi, nullptr);
    }
    void TearDown() override {
        if (avi) AVI_discard_output_file(avi);
    }
    scratch_dir dir;
    std::string path;
    avi_file *avi = nullptr;
};

struct write_case {
    bool audio;
    int length;
    int keyframe;
    entry_view entry;  // the index entry, which also gives the chunk's offset
};

// The first video frame of a file, an audio chunk after it, a frame that is
// no key frame, a key frame without filler and a zero-length chunk of each
// kind: each follows the one before without a gap, at an even offset.
const write_case write_cases[] = {
    {false, 1001, 1, {"00db", 0x10, 2048, 1001}},
    {true, 320, 0, {"01wb", 0, 3058, 320}},
    {false, 777, 0, {"00db", 0, 3386, 777}},
    {false, 0, 1, {"00db", 0x10, 4172, 0}},
    {true, 0, 0, {"01wb", 0, 4180, 0}},
    {true, 161, 1, {"01wb", 0, 4188, 161}},
    {false, 2, 5, {"00db", 0x10, 4358, 2}},
};

TEST_F(Chunks, ChunksFollowEachOtherWithIndexEntries) {
    std::vector<bytes> data;
    int video = 0;
    uint32_t audio_bytes = 0;
    for (size_t i = 0; i < std::size(write_cases); i++) {
        const write_case &c = write_cases[i];
        data.push_back(pattern(c.length, unsigned(i) + 1));
        int r = c.audio ? AVI_write_audio_chunk(avi, data.back().data(), c.length)
                        : AVI_write_video_frame(avi, data.back().data(), c.length, c.keyframe);
        ASSERT_EQ(r, 0) << "chunk " << i;
        video += !c.audio;
        audio_bytes += c.audio ? c.length : 0;
        EXPECT_EQ(avi->write_pos, c.entry.offset + 8 + c.length + (c.length & 1)) << "chunk " << i;
        EXPECT_EQ(avi->index_count, int(i) + 1);
        EXPECT_EQ(index_entry(avi, int(i)), c.entry) << "chunk " << i;
    }
    EXPECT_EQ(avi->write_pos, 4368u);
    EXPECT_EQ(avi->video_frames, video);
    EXPECT_EQ(uint32_t(avi->audio[0].audio_bytes), audio_bytes);

    bytes f = read_file(path);
    ASSERT_EQ(f.size(), avi->write_pos);
    for (size_t i = 0; i < std::size(write_cases); i++) {
        const write_case &c = write_cases[i];
        size_t off = c.entry.offset;
        EXPECT_EQ(code_at(f, off), c.entry.tag) << "chunk " << i;
        EXPECT_EQ(u32_at(f, off + 4), uint32_t(c.length)) << "chunk " << i;
        EXPECT_TRUE(std::equal(data[i].begin(), data[i].end(), f.begin() + off + 8)) << "chunk " << i;
        if (c.length & 1) {
            EXPECT_EQ(f[off + 8 + c.length], 0) << "filler of chunk " << i;
        }
    }
}

// Audio goes to the track set last; each track has its own tag.
TEST_F(Chunks, AudioTagFollowsCurrentTrack) {
    bytes data = pattern(10);
    for (int k = 0; k < AVI_AUDIO_TRACK_LIMIT; k++) {
        if (k > 0) {
            ASSERT_EQ(AVI_set_audio_stream(avi, 1, 8000, 16, 1, 128), 0);
        }
        ASSERT_EQ(AVI_write_audio_chunk(avi, data.data(), k + 1), 0);
        char tag[5];
        snprintf(tag, sizeof tag, "0%dwb", k + 1);
        EXPECT_EQ(index_entry(avi, k).tag, tag);
    }
    for (int k = 0; k < AVI_AUDIO_TRACK_LIMIT; k++) EXPECT_EQ(avi->audio[k].audio_bytes, k + 1);
}

// One reallocation per AVI_INDEX_STEP chunks; the entries survive it.
TEST_F(Chunks, IndexGrowsByStepAtChunk4097) {
    EXPECT_EQ(avi->index, nullptr);
    EXPECT_EQ(avi->index_capacity, 0);
    unsigned char b = 1;
    ASSERT_EQ(AVI_write_video_frame(avi, &b, 1, 1), 0);
    EXPECT_EQ(avi->index_capacity, 4096);
    for (int i = 1; i < 4096; i++) ASSERT_EQ(AVI_write_video_frame(avi, &b, 0, 0), 0);
    EXPECT_EQ(avi->index_capacity, 4096);
    ASSERT_EQ(AVI_write_audio_chunk(avi, &b, 1), 0);  // chunk 4097
    EXPECT_EQ(avi->index_capacity, 8192);
    EXPECT_EQ(avi->index_count, 4097);
    EXPECT_EQ(index_entry(avi, 0), (entry_view{"00db", 0x10, 2048, 1}));
    EXPECT_EQ(index_entry(avi, 4095), (entry_view{"00db", 0, 2058 + 8 * 4094, 0}));
    EXPECT_EQ(index_entry(avi, 4096), (entry_view{"01wb", 0, 2058 + 8 * 4095, 1}));
}

// The limit counts write_pos + 8 + length + 8 + 16 * (entries + 1), so the
// idx1 chunk still fits at the close: equal is written, one more refused.
// The file is made sparse up to the boundary rather than written.
TEST_F(Chunks, SizeLimitAtExactBoundary) {
    unsigned char b[3] = {1, 2, 3};
    ASSERT_EQ(AVI_write_video_frame(avi, b, 1, 1), 0);
    ASSERT_EQ(AVI_write_video_frame(avi, b, 2, 0), 0);
    const uint32_t count = 2, length = 3;
    // write_pos + length + 16 * count + 32 == AVI_LENGTH_LIMIT, an even position
    const uint32_t at_limit = AVI_LENGTH_LIMIT - length - 16 * count - 32;
    ASSERT_EQ(at_limit % 2, 0u);

    struct limit_case {
        uint32_t write_pos;
        int result;
    };
    for (const limit_case &c : {limit_case{at_limit + 2, -1}, limit_case{at_limit + 1, -1},
                                limit_case{at_limit, 0}}) {
        avi->write_pos = c.write_pos;
        ASSERT_EQ(lseek(avi->fd, c.write_pos, SEEK_SET), off_t(c.write_pos));
        avi_last_error = avi_ok;
        off_t size_before = file_size(path);
        EXPECT_EQ(AVI_write_video_frame(avi, b, int(length), 0), c.result) << c.write_pos;
        if (c.result < 0) {
            EXPECT_EQ(avi_last_error, avi_err_size_limit);
            EXPECT_EQ(avi->write_pos, c.write_pos);
            EXPECT_EQ(avi->index_count, int(count));
            EXPECT_EQ(avi->video_frames, 2);
            EXPECT_EQ(file_size(path), size_before) << "nothing may be written";
        } else {
            EXPECT_EQ(avi_last_error, avi_ok);
            EXPECT_EQ(avi->write_pos, at_limit + 12);
            EXPECT_EQ(index_entry(avi, 2), (entry_view{"00db", 0, at_limit, 3}));
            EXPECT_EQ(file_size(path), off_t(at_limit) + 12);
        }
    }
    // The close still fits the index: its end passes the limit by at most the
    // filler byte of the last chunk.
    ASSERT_EQ(AVI_close_output_file(avi), 0);
    avi = nullptr;
    EXPECT_EQ(file_size(path), off_t(at_limit) + 12 + 8 + 48);
    EXPECT_LE(uint64_t(file_size(path)), uint64_t(AVI_LENGTH_LIMIT) + 1);
}

// Negative lengths are refused before anything is touched (the most
// negative one, taken as unsigned, would pass the limit by itself); the next
// chunk goes where the refused one would have.
TEST_F(Chunks, RefusedLengthLeavesNoTrace) {
    unsigned char b[4] = {9, 9, 9, 9};
    for (int length : {-1, -2048, int(0x80000000u)}) {
        avi_last_error = avi_ok;
        EXPECT_EQ(AVI_write_video_frame(avi, b, length, 1), -1) << length;
        EXPECT_EQ(avi_last_error, avi_err_size_limit) << length;
        EXPECT_EQ(AVI_write_audio_chunk(avi, b, length), -1) << length;
        EXPECT_EQ(avi_last_error, avi_err_size_limit) << length;
    }
    EXPECT_EQ(avi->write_pos, 2048u);
    EXPECT_EQ(avi->index_count, 0);
    EXPECT_EQ(avi->video_frames, 0);
    EXPECT_EQ(avi->audio[0].audio_bytes, 0);
    ASSERT_EQ(AVI_write_video_frame(avi, b, 4, 1), 0);
    EXPECT_EQ(index_entry(avi, 0), (entry_view{"00db", 0x10, 2048, 4}));
}

// A write that the system cuts short goes on where it stopped: head, data
// and filler arrive whole and in order. The short write is made for real: a
// pipe stands in for the file, filled so that the chunk's first bytes just
// complete its last page; a signal then ends the blocked write with those
// bytes written (its handler runs once the call has returned), and only then
// is the pipe read. The cut falls inside the head, at its end, and in the data.
std::atomic<int> user1_seen{0};
void OnUser1(int) { user1_seen++; }

TEST_F(Chunks, ShortWriteGoesOnWhereItStopped) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnUser1;  // no SA_RESTART
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const int file_fd = avi->fd;
    // Chunks of more than a page whose total length modulo the page is the
    // cut: the pipe merges that much into its last page first.
    struct cut_case {
        size_t cut, length;
    } cases[] = {{4, page - 4}, {8, page}, {1002, 2 * page + 993}};
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.cut);
        const size_t cut = c.cut, length = c.length;
        const size_t total = 8 + length + (length & 1);
        ASSERT_EQ(total % page, cut);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        const size_t capacity = size_t(fcntl(p[1], F_GETPIPE_SZ));
        bytes fill(capacity - cut, 7);
        ASSERT_EQ(write(p[1], fill.data(), fill.size()), ssize_t(fill.size()));
        bytes data = pattern(length, unsigned(cut));
        avi->fd = p[1];
        const uint32_t pos = avi->write_pos;
        int result = 1;
        pthread_t writer_thread{};
        std::atomic<bool> started{false};
        std::thread writer([&] {
            writer_thread = pthread_self();
            started = true;
            result = AVI_write_video_frame(avi, data.data(), int(length), 1);
        });
        while (!started) usleep(1000);
        int queued = 0;
        for (int i = 0; i < 2000 && queued != int(capacity); i++) {
            usleep(1000);
            ioctl(p[0], FIONREAD, &queued);
        }
        ASSERT_EQ(queued, int(capacity)) << "the first bytes of the chunk did not arrive";
        const int seen = user1_seen;
        pthread_kill(writer_thread, SIGUSR1);
        while (user1_seen == seen) usleep(1000);
        bytes got;
        while (got.size() < fill.size() + total) {
            unsigned char buf[4096];
            ssize_t n = read(p[0], buf, sizeof buf);
            ASSERT_GT(n, 0);
            got.insert(got.end(), buf, buf + n);
        }
        writer.join();
        avi->fd = file_fd;
        close(p[0]);
        close(p[1]);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(avi->write_pos, pos + total);
        bytes chunk(got.begin() + long(fill.size()), got.end());
        ASSERT_EQ(chunk.size(), total);
        EXPECT_EQ(code_at(chunk, 0), "00db");
        EXPECT_EQ(u32_at(chunk, 4), uint32_t(length));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), chunk.begin() + 8));
        if (length & 1) {
            EXPECT_EQ(chunk.back(), 0);
        }
    }
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
