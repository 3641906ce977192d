// Failures of the file system, made for real: a file-size limit
// (RLIMIT_FSIZE, with SIGXFSZ ignored so that writes fail with EFBIG), and a
// small tmpfs that fills up (mounted in the test's own mount namespace).
// After each failure the writer must go on: the next chunk lands where the
// failed one would have, the index lists only chunks that are in the file,
// and the close still leaves a valid file.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <thread>

#include "avi_test_util.h"

namespace {

class FileSizeLimit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        old_handler = signal(SIGXFSZ, SIG_IGN);
        path = dir.file("limit.avi");
    }
    void TearDown() override {
        unlimit();
        signal(SIGXFSZ, old_handler);
    }
    void limit(rlim_t bytes) {
        struct rlimit r = saved;
        r.rlim_cur = bytes;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
    }
    void unlimit() { setrlimit(RLIMIT_FSIZE, &saved); }

    struct rlimit saved {};
    void (*old_handler)(int) = SIG_DFL;
    scratch_dir dir;
    std::string path;
};

TEST_F(FileSizeLimit, HeaderAreaNotWrittenFailsCreate) {
    limit(1000);
    avi_last_error = avi_ok;
    EXPECT_EQ(AVI_create_output_file(path.c_str()), nullptr);
    EXPECT_EQ(avi_last_error, avi_err_write);
    EXPECT_EQ(errno, EFBIG);
    unlimit();
    EXPECT_EQ(file_size(path), 1000) << "the short write loops on to the limit; the file stays";
}

TEST_F(FileSizeLimit, FailedChunkLeavesNoTraceAndNextLandsInItsPlace) {
    avi_file *avi = create_recording(path, 1);
    ASSERT_NE(avi, nullptr);
    bytes a = pattern(600, 1), big = pattern(5000, 2), b = pattern(301, 3);
    ASSERT_EQ(AVI_write_video_frame(avi, a.data(), 600, 1), 0);
    const uint32_t pos = avi->write_pos;
    limit(pos + 3000);

    // Failed in the data, in the head, and in the filler byte.
    struct fail_case {
        rlim_t limit;
        bool audio;
        int length;
    };
    for (const fail_case &c : {fail_case{pos + 3000, false, 5000}, fail_case{pos + 4, true, 300},
                               fail_case{pos + 8 + 301, false, 301}}) {
        limit(c.limit);
        avi_last_error = avi_ok;
        int r = c.audio ? AVI_write_audio_chunk(avi, big.data(), c.length)
                        : AVI_write_video_frame(avi, c.length == 301 ? b.data() : big.data(),
                                                c.length, 1);
        EXPECT_EQ(r, -1) << c.limit - pos;
        EXPECT_EQ(avi_last_error, avi_err_write);
        EXPECT_EQ(avi->write_pos, pos);
        EXPECT_EQ(lseek(avi->fd, 0, SEEK_CUR), off_t(pos));
        EXPECT_EQ(avi->index_count, 1);
        EXPECT_EQ(avi->video_frames, 1);
        EXPECT_EQ(avi->audio[0].audio_bytes, 0);
    }
    unlimit();
    ASSERT_EQ(AVI_write_video_frame(avi, b.data(), 301, 0), 0);
    EXPECT_EQ(index_entry(avi, 1), (entry_view{"00db", 0, pos, 301}));
    ASSERT_EQ(AVI_close_output_file(avi), 0);

    bytes f = read_file(path);
    uint32_t end = pos + 8 + 302;
    ASSERT_EQ(f.size(), end + 8 + 32) << "the rest of the failed chunk is cut off";
    EXPECT_EQ(code_at(f, pos), "00db");
    EXPECT_EQ(u32_at(f, pos + 4), 301u);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), f.begin() + pos + 8));
    EXPECT_EQ(f[pos + 8 + 301], 0);
    EXPECT_EQ(code_at(f, end), "idx1");
    EXPECT_EQ(u32_at(f, 48), 2u);
}

// No room for idx1: code 5, result -1, and a file that is valid without an
// index: flags 0x100, lengths that end at the last media chunk.
TEST_F(FileSizeLimit, FailedIndexLeavesFileWithoutIndex) {
    avi_file *avi = create_recording(path, 1);
    ASSERT_NE(avi, nullptr);
    bytes a = pattern(1000);
    for (int i = 0; i < 10; i++) ASSERT_EQ(AVI_write_video_frame(avi, a.data(), 999, i == 0), 0);
    const uint32_t movi_end = avi->write_pos;
    limit(movi_end + 8 + 100);
    EXPECT_EQ(AVI_close_output_file(avi), -1);
    EXPECT_EQ(avi_last_error, avi_err_write_index);
    EXPECT_EQ(avi_last_errno, EFBIG) << "the index write's errno, whatever the close did after it";
    unlimit();

    bytes f = read_file(path);
    ASSERT_EQ(f.size(), movi_end);
    EXPECT_EQ(u32_at(f, 4), movi_end - 8);
    EXPECT_EQ(u32_at(f, 44), 0x100u);
    EXPECT_EQ(u32_at(f, 48), 10u);
    EXPECT_EQ(u32_at(f, 2040), movi_end - 2044);
    EXPECT_EQ(code_at(f, 2048 + 9 * 1008), "00db");
}

// A header image that cannot be written: the format operation fails with
// code 6, the position is back where chunks go, and the record keeps the new
// format for the next image.
TEST_F(FileSizeLimit, FailedHeaderRewriteKeepsFormatForNextImage) {
    avi_file *avi = AVI_create_output_file(path.c_str());
    ASSERT_NE(avi, nullptr);
    bytes a = pattern(100);
    ASSERT_EQ(AVI_write_video_frame(avi, a.data(), 100, 1), 0);
    limit(1000);
    EXPECT_EQ(AVI_set_video_stream(avi, 640, 480, 30.0, "MJPG"), -1);
    EXPECT_EQ(avi_last_error, avi_err_close);
    EXPECT_EQ(AVI_set_audio_stream(avi, 1, 8000, 16, 1, 128), -1);
    EXPECT_EQ(avi_last_error, avi_err_close);
    EXPECT_EQ(lseek(avi->fd, 0, SEEK_CUR), off_t(avi->write_pos));
    EXPECT_EQ(avi->width, 640);
    EXPECT_EQ(avi->audio_track_count, 1);
    unlimit();
    ASSERT_EQ(AVI_write_audio_chunk(avi, a.data(), 64), 0);
    EXPECT_EQ(index_entry(avi, 1), (entry_view{"01wb", 0, 2048 + 108, 64}));

    ASSERT_EQ(AVI_close_output_file(avi), 0);
    bytes f = read_file(path);
    EXPECT_EQ(u32_at(f, 56), 2u);
    EXPECT_EQ(u32_at(f, 64), 640u);
    EXPECT_EQ(code_at(f, 112), "MJPG");
    EXPECT_EQ(u32_at(f, 132), 30000000u);
    EXPECT_EQ(code_at(f, 232), "auds");
    EXPECT_EQ(u32_at(f, 212 + 52), 64u);  // 16-bit mono counts 4-byte units: 4 * 64 / 4
}

// The close cannot write its header (nor, here, its index): code 6 wins, the
// area holds the start of the final image over the last format image, and
// nothing is cut.
TEST_F(FileSizeLimit, FailedFinalHeaderGivesCloseError) {
    avi_file *avi = create_recording(path, 1);
    ASSERT_NE(avi, nullptr);
    bytes a = pattern(100);
    ASSERT_EQ(AVI_write_video_frame(avi, a.data(), 100, 1), 0);
    const uint32_t movi_end = avi->write_pos;
    limit(1000);
    EXPECT_EQ(AVI_close_output_file(avi), -1);
    EXPECT_EQ(avi_last_error, avi_err_close);
    unlimit();
    bytes f = read_file(path);
    ASSERT_EQ(f.size(), movi_end);
    EXPECT_EQ(u32_at(f, 4), movi_end - 8);  // final image, without index
    EXPECT_EQ(u32_at(f, 44), 0x100u);
    EXPECT_EQ(u32_at(f, 48), 1u);
    EXPECT_EQ(u32_at(f, 2040), 0xFEFFF003u) << "format image beyond the first 1000 bytes";
}

// A write that a signal cuts short before it has written anything fails
// with EINTR (the recorder's handlers ask for no restart): the writer makes
// it again, and every byte arrives, in order. A full pipe makes the write
// block; a timer interrupts it until a reader drains the pipe.
TEST(InterruptedWrite, IsMadeAgainAndCompletes) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    size_t prefill = 0;
    char block[4096] = {};
    for (ssize_t n; (n = write(p[1], block, sizeof block)) > 0;) prefill += size_t(n);
    ASSERT_EQ(fcntl(p[1], F_SETFL, 0), 0);

    struct sigaction act {}, old_act{};
    act.sa_handler = [](int) {};
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGALRM, &act, &old_act), 0);

    const bytes data = pattern(200000, 7);
    bytes got;
    sigset_t alarm_only, old_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, &old_mask);  // the reader never takes the alarm
    std::thread reader([&] {
        usleep(300000);
        unsigned char buf[65536];
        while (got.size() < prefill + data.size()) {
            ssize_t n = read(p[0], buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    struct itimerval every_20ms {{0, 20000}, {0, 20000}}, off{};
    setitimer(ITIMER_REAL, &every_20ms, nullptr);
    ssize_t r = avi_write_fully(p[1], data.data(), data.size());
    int err = errno;
    setitimer(ITIMER_REAL, &off, nullptr);
    close(p[1]);  // a writer that gave up leaves the reader at the end of the pipe
    reader.join();
    sigaction(SIGALRM, &old_act, nullptr);
    close(p[0]);

    EXPECT_EQ(r, ssize_t(data.size())) << strerror(err);
    ASSERT_EQ(got.size(), prefill + data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + long(prefill)));
}

// The full file system runs only inside the test's own user and mount
// namespaces, where mounting a tmpfs touches nothing outside.
bool in_private_user_namespace() {
    std::ifstream in("/proc/self/uid_map");
    unsigned inside = 0, outside = 0, count = 0;
    in >> inside >> outside >> count;
    return in && count != 4294967295u;
}

class FullFileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(in_private_user_namespace())
            << "run under unshare --user --map-root-user --mount (ctest does)";
        ASSERT_EQ(mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
        mounted = true;
        path = dir.file("full.avi");
    }
    void TearDown() override {
        if (mounted) umount2(dir.path().c_str(), MNT_DETACH);
    }
    scratch_dir dir;
    bool mounted = false;
    std::string path;
};

TEST_F(FullFileSystem, ChunksFailWhenFullAndFileStaysValid) {
    avi_file *avi = create_recording(path, 1);
    ASSERT_NE(avi, nullptr);
    bytes a = pattern(7001);
    int written = 0;
    while (AVI_write_video_frame(avi, a.data(), 7001, 1) == 0) {
        written++;
        ASSERT_LT(written, 100) << "the file system never filled";
    }
    EXPECT_EQ(avi_last_error, avi_err_write);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(avi_last_errno, ENOSPC);
    EXPECT_EQ(std::string(AVI_error_text()),
              std::string("avi-writer - Error writing to AVI file - ") + strerror(ENOSPC));
    const uint32_t pos = avi->write_pos;
    EXPECT_EQ(pos, 2048u + written * 7010u);
    EXPECT_EQ(avi->index_count, written);
    EXPECT_EQ(avi->video_frames, written);
    EXPECT_EQ(lseek(avi->fd, 0, SEEK_CUR), off_t(pos));

    // A small chunk still fits in what the failed one left behind write_pos.
    ASSERT_EQ(AVI_write_audio_chunk(avi, a.data(), 32), 0);
    EXPECT_EQ(index_entry(avi, written), (entry_view{"01wb", 0, pos, 32}));
    int r = AVI_close_output_file(avi);
    bytes f = read_file(path);
    if (r == 0) {
        EXPECT_EQ(f.size(), pos + 40 + 8 + 16u * (written + 1));
        EXPECT_EQ(u32_at(f, 44), 0x110u);
    } else {
        EXPECT_EQ(avi_last_error, avi_err_write_index);
        EXPECT_EQ(f.size(), pos + 40);
        EXPECT_EQ(u32_at(f, 44), 0x100u);
    }
    EXPECT_EQ(u32_at(f, 2040), pos + 40 - 2044);
    EXPECT_EQ(u32_at(f, 48), uint32_t(written));
}

TEST_F(FullFileSystem, CreateOnFullFileSystemFails) {
    std::string filler = dir.file("filler");
    {
        std::ofstream out(filler, std::ios::binary);
        bytes block(4096, 1);
        while (out.write(reinterpret_cast<const char *>(block.data()), block.size())) {
        }
    }
    avi_last_error = avi_ok;
    EXPECT_EQ(AVI_create_output_file(path.c_str()), nullptr);
    EXPECT_EQ(avi_last_error, avi_err_write);
    EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
