// Finishing and abandoning a file: the idx1 chunk, the final header image,
// the exact length, and what an abandoned file keeps. Also the file's
// creation (permission bits, an older file of the same name, the lock).
#include <gtest/gtest.h>

#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "avi_test_util.h"

namespace {

TEST(Close, EmptyFileIsHeaderAndEmptyIndex) {
    scratch_dir dir;
    std::string path = dir.file("empty.avi");
    avi_file *avi = create_recording(path, 0);
    ASSERT_NE(avi, nullptr);
    ASSERT_EQ(AVI_close_output_file(avi), 0);
    bytes f = read_file(path);
    ASSERT_EQ(f.size(), 2056u);
    EXPECT_EQ(u32_at(f, 4), 2048u);      // RIFF length
    EXPECT_EQ(u32_at(f, 44), 0x110u);    // has an index
    EXPECT_EQ(u32_at(f, 48), 0u);        // total frames
    EXPECT_EQ(code_at(f, 212), "LIST");  // INFO list
    EXPECT_EQ(u32_at(f, 2040), 4u);      // movi length
    EXPECT_EQ(code_at(f, 2048), "idx1");
    EXPECT_EQ(u32_at(f, 2052), 0u);
}

// 100 video and 150 audio chunks, interleaved as the recorder writes them.
TEST(Close, IndexAndFinalHeaderDescribeTheChunks) {
    scratch_dir dir;
    std::string path = dir.file("full.avi");
    avi_file *avi = create_recording(path, 1);
    ASSERT_NE(avi, nullptr);
    std::vector<entry_view> written;
    bytes data = pattern(999);
    for (int i = 0; i < 250; i++) {
        uint32_t at = avi->write_pos;
        if (i % 5 == 1 || i % 5 == 3 || i % 5 == 4) {
            ASSERT_EQ(AVI_write_audio_chunk(avi, data.data(), 320), 0);
            written.push_back({"01wb", 0, at, 320});
        } else {
            int len = 500 + i;
            ASSERT_EQ(AVI_write_video_frame(avi, data.data(), len, i % 25 == 0), 0);
            written.push_back({"00db", i % 25 == 0 ? 0x10u : 0u, at, uint32_t(len)});
        }
    }
    uint32_t movi_end = avi->write_pos;
    ASSERT_EQ(AVI_close_output_file(avi), 0);

    bytes f = read_file(path);
    ASSERT_EQ(f.size(), movi_end + 8 + 4000u);
    EXPECT_EQ(code_at(f, movi_end), "idx1");
    EXPECT_EQ(u32_at(f, movi_end + 4), 4000u);
    for (size_t i = 0; i < written.size(); i++)
        EXPECT_EQ(entry_at(f.data() + movi_end + 8 + 16 * i), written[i]) << "entry " << i;
    EXPECT_EQ(u32_at(f, 4), f.size() - 8);
    EXPECT_EQ(u32_at(f, 2040), movi_end - 2044);
    EXPECT_EQ(u32_at(f, 44), 0x110u);
    EXPECT_EQ(u32_at(f, 48), 100u);          // avih total frames
    EXPECT_EQ(u32_at(f, 140), 100u);         // video strh length
    EXPECT_EQ(u32_at(f, 212 + 52), 48000u);  // audio strh length: 150 * 320 bytes of 8-bit mono
    EXPECT_EQ(code_at(f, 312), "LIST");
    EXPECT_EQ(code_at(f, 320), "INFO");
    EXPECT_EQ(code_at(f, 396), "JUNK");
    EXPECT_EQ(u32_at(f, 400), 1632u);
}

// A file made over a longer one of the same name starts empty: neither the
// close nor an abandoned recording keeps any of the old bytes.
TEST(Create, OlderFileOfTheNameIsCutToNothing) {
    scratch_dir dir;
    bytes old_bytes(100000, 0x5A);
    bytes frame = pattern(4001);
    for (bool close : {true, false}) {
        std::string path = dir.file(close ? "closed.avi" : "discarded.avi");
        write_file(path, old_bytes);
        avi_file *avi = create_recording(path, 1);
        ASSERT_NE(avi, nullptr);
        EXPECT_EQ(file_size(path), 2048);
        ASSERT_EQ(AVI_write_video_frame(avi, frame.data(), 4001, 1), 0);
        uint32_t write_pos = avi->write_pos;
        if (close) {
            ASSERT_EQ(AVI_close_output_file(avi), 0);
            EXPECT_EQ(file_size(path), off_t(write_pos + 8 + 16));
        } else {
            AVI_discard_output_file(avi);
            bytes f = read_file(path);
            ASSERT_EQ(f.size(), write_pos) << "the abandoned file is its own chunks, nothing behind";
            EXPECT_EQ(u32_at(f, 4), 0xFEFFF003u);
            EXPECT_EQ(u32_at(f, 48), 0u);
            EXPECT_EQ(code_at(f, 2048), "00db");
        }
    }
}

// Another open file description of the same file, as a repair would hold.
static int try_lock(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return -2;
    int r = flock(fd, LOCK_EX | LOCK_NB);
    int err = errno;
    close(fd);
    return r == 0 ? 0 : err;
}

// The file is locked from its creation until the close or the discard.
TEST(Create, FileIsLockedUntilClosedOrDiscarded) {
    scratch_dir dir;
    for (bool close : {true, false}) {
        std::string path = dir.file("locked.avi");
        avi_file *avi = create_recording(path, 1);
        ASSERT_NE(avi, nullptr);
        EXPECT_EQ(try_lock(path), EWOULDBLOCK);
        if (close)
            ASSERT_EQ(AVI_close_output_file(avi), 0);
        else
            AVI_discard_output_file(avi);
        EXPECT_EQ(try_lock(path), 0) << (close ? "close" : "discard");
    }
}

// A file that someone else holds locked is not created over: code 2, errno
// EWOULDBLOCK, and the file keeps every byte it had.
TEST(Create, FileLockedElsewhereIsLeftAlone) {
    scratch_dir dir;
    std::string path = dir.file("held.avi");
    bytes old_bytes(100000, 0x5A);
    write_file(path, old_bytes);
    int holder = open(path.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    avi_last_error = avi_ok;
    EXPECT_EQ(AVI_create_output_file(path.c_str()), nullptr);
    EXPECT_EQ(avi_last_error, avi_err_open);
    EXPECT_EQ(avi_last_errno, EWOULDBLOCK);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(read_file(path), old_bytes);

    close(holder);
    avi_file *avi = AVI_create_output_file(path.c_str());
    ASSERT_NE(avi, nullptr) << "the lock is gone with its holder";
    AVI_discard_output_file(avi);
}

// 0644 less the creation mask, and the mask itself is left as it was.
TEST(Create, PermissionBitsFollowMask) {
    scratch_dir dir;
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0), mode_t(0200)}) {
        std::string path = dir.file("perm.avi");
        mode_t before = umask(mask);
        avi_file *avi = AVI_create_output_file(path.c_str());
        mode_t after = umask(before);
        ASSERT_NE(avi, nullptr);
        EXPECT_EQ(after, mask);
        struct stat st;
        ASSERT_EQ(fstat(avi->fd, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << std::oct << mask;
        EXPECT_EQ(avi->write_pos, 2048u);
        EXPECT_EQ(lseek(avi->fd, 0, SEEK_CUR), 2048);
        AVI_discard_output_file(avi);
        unlink(path.c_str());
    }
}

}  // namespace
