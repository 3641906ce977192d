// What the run counts as a storage failure: a chunk that the writer could
// not write, a flush whose fdatasync failed. The writer's own refusals are
// not the card's, and the first failure's errno is the one the log names.
#include "mounts.h"
#include "recorder.h"

#include <avi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

class CardFailure : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_NAMESPACE();
        ASSERT_TRUE(MountTmpfs("/mnt", 64)) << strerror(errno);
        card_error = 0;
        card_write_errno = 0;
    }
    void TearDown() override
    {
        if (InPrivateNamespace())
            umount2("/mnt", MNT_DETACH);
    }
};

TEST_F(CardFailure, FullCardIsACardErrorTheWritersLimitIsNot)
{
    avi_file *avi = AVI_create_output_file("/mnt/clip.avi");
    ASSERT_NE(avi, nullptr);
    std::vector<unsigned char> frame(7001, 0x11);

    // A frame the writer refuses itself (no length it could hold) is no card error.
    EXPECT_FALSE(CardRefusedChunk(AVI_write_video_frame(avi, frame.data(), -1, 1)));
    EXPECT_EQ(avi_last_error, avi_err_size_limit);
    EXPECT_EQ(card_error, 0);
    EXPECT_EQ(card_write_errno, 0);

    int written = 0;
    while (!CardRefusedChunk(AVI_write_video_frame(avi, frame.data(), 7001, 1)))
        ASSERT_LT(++written, 100) << "the card never filled";
    EXPECT_EQ(card_error, 1);
    EXPECT_EQ(card_write_errno, ENOSPC);
    EXPECT_EQ(avi->video_frames, written) << "the failed frame is not in the file";

    // A later failure of another kind does not replace the first.
    NoteCardFailure(EIO);
    EXPECT_EQ(card_write_errno, ENOSPC);
    AVI_discard_output_file(avi);
}

TEST_F(CardFailure, FlushReportsAFailedFdatasync)
{
    int fd = open("/mnt/data", O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    EXPECT_EQ(FlushFile(fd), 0);
    close(fd);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    errno = 0;
    EXPECT_EQ(FlushFile(p[1]), -1) << "a pipe cannot be synced";
    EXPECT_EQ(errno, EINVAL) << "errno of fdatasync, not of the fadvise after it";
    close(p[0]);
    close(p[1]);
}

}  // namespace
