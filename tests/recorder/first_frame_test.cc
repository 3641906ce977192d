// The codec told from the first frame: a file labelled for the other of
// MPEG-4 and H.264 than its frames are takes the frames' FourCC, in the
// header image on the storage too; anything else keeps its label.
#include "mounts.h"
#include "recorder.h"

#include <avi.h>
#include <frames.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The first frame as the reader hands it out: the prefix (when it has
// one), then the frame's start, then filler.
std::string Frame(bool with_prefix, const std::string &start)
{
    std::string f;
    if (with_prefix)
        f.assign(reinterpret_cast<const char *>(mpeg4_vos_prefix), sizeof mpeg4_vos_prefix);
    return f + start + std::string(64, '\x5A');
}

}  // namespace

TEST(FirstFrame, CodecOfTheFramesNamesTheFile)
{
    // The warning's log line goes nowhere: /mnt is the test's own, without /mnt/nand.
    REQUIRE_NAMESPACE();
    ASSERT_TRUE(MountTmpfs("/mnt", 64));
    const std::string h264_sps("\0\0\0\1\x67\x42", 6);
    const std::string h264_idr("\0\0\1\x65\x88", 5);
    const std::string mpeg4_vol("\0\0\1\x20\0\x84\0\0\1\xB6\x10", 11);  // a VOL, then its first VOP
    const std::string mpeg4_vop("\0\0\1\xB6\x10", 5);
    const std::string jpeg("\xFF\xD8\xFF\xE0", 4);
    struct {
        const char *what;
        const char *label;
        std::string frame;
        const char *fourcc;
    } cases[] = {
        {"H.264 first frame on an MPEG-4 stream", "FMP4", Frame(true, h264_sps), "h264"},
        {"H.264 frame without the prefix", "FMP4", Frame(false, h264_idr), "h264"},
        {"MPEG-4 first frame on an H.264 stream", "h264", Frame(true, mpeg4_vol), "FMP4"},
        {"MPEG-4 frame without the prefix", "h264", Frame(false, mpeg4_vop), "FMP4"},
        {"MPEG-4 as labelled", "FMP4", Frame(true, mpeg4_vol), "FMP4"},
        {"H.264 as labelled", "h264", Frame(true, h264_sps), "h264"},
        {"neither codec", "FMP4", Frame(false, jpeg), "FMP4"},
        {"the prefix and no start code", "h264", Frame(true, ""), "h264"},
        {"MJPEG is left alone", "MJPG", Frame(false, h264_idr), "MJPG"},
    };
    const std::string path = "first_frame_test.avi";
    for (const auto &c : cases) {
        avi_file *avi = AVI_create_output_file(path.c_str());
        ASSERT_NE(avi, nullptr) << c.what;
        AVI_set_video_stream(avi, 320, 240, 30.0, c.label);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();  // the log line's echo
        CheckFirstFrameCodec(avi, reinterpret_cast<const unsigned char *>(c.frame.data()),
                             static_cast<int>(c.frame.size()));
        const std::string warned = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_STREQ(avi->codec, c.fourcc) << c.what;
        EXPECT_EQ(!warned.empty(), strcmp(c.label, c.fourcc) != 0) << c.what << ": " << warned;
        // The format image on the storage carries the new label too.
        char stored[4] = {};
        EXPECT_EQ(pread(avi->fd, stored, 4, 112), 4);
        EXPECT_EQ(std::string(stored, 4), std::string(c.fourcc, 4)) << c.what;
        AVI_discard_output_file(avi);
    }
    unlink(path.c_str());
    umount2("/mnt", MNT_DETACH);
}
