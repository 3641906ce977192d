// The command line, the clip's numbers, the formats, the storage root and
// the length file.
#include "mounts.h"
#include "recorder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

TEST(ArgToInt, FollowsStrtolOnThe32BitTarget)
{
    struct {
        const char *text;
        int value;
    } cases[] = {
        {"25", 25},          {"  -3", -3},       {"+7x", 7},          {"abc", 0},          {"", 0},
        {"0x10", 0},         {"\t12", 12},       {"2147483647", INT_MAX}, {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ArgToInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(ClipNumbers, FpsBudgetAndLength)
{
    struct {
        int frame_rate, key_interval, interval;
        double fps;
        uint32_t budget;
    } cases[] = {
        {25, 0, 10, 25.0, 250},
        {30, 30, 60, 1.0, 60},    // key frames only: one per second
        {30, -2, 10, -15.0, 0},   // negative product: no frame
        {30, 0, 0, 30.0, 0},
        {0, 0, 10, 0.0, 0},
        {2000000000, 0, 2000000000, 2000000000.0, UINT32_MAX},
    };
    for (const auto &c : cases) {
        double fps = ClipFps(c.frame_rate, c.key_interval);
        EXPECT_DOUBLE_EQ(fps, c.fps) << c.frame_rate << "/" << c.key_interval;
        EXPECT_EQ(FrameBudget(fps, c.interval), c.budget) << c.frame_rate << "/" << c.key_interval;
    }

    EXPECT_EQ(ClipSeconds(250, 25.0), 10);
    EXPECT_EQ(ClipSeconds(60, 1.0), 60);
    EXPECT_EQ(ClipSeconds(14, 30.0), 0);  // under half a second: no length file
    EXPECT_EQ(ClipSeconds(15, 30.0), 1);
    EXPECT_EQ(ClipSeconds(0, 0.0), 0);    // no frame at 0 fps is no clip, not a NaN
}

// Arguments each in range whose frame budget rounds below one frame are a
// bad command line; one frame is the least a run records.
TEST(CheckArguments, RefusesABudgetOfNoFrame)
{
    struct {
        const char *interval, *frame_rate, *key_interval;
        int status;
    } cases[] = {
        {"3", "30", "100", 1},  // 0.9 frames
        {"1", "1", "2", 1},     // 0.5
        {"10", "30", "300", 0}, // exactly 1
        {"1", "30", "30", 0},
        {"2", "30", "0", 0},
    };
    for (const auto &c : cases) {
        char path[] = "/mnt/mmc/rec/clip.avi", msg[] = "2", audio[] = "1", chk[] = "1", stream[] = "3",
             rate[] = "64000", limit[] = "1024", name[] = "cv_avi_save";
        char *argv[] = {name, path, const_cast<char *>(c.interval), msg, const_cast<char *>(c.frame_rate), audio,
                        chk, stream, rate, const_cast<char *>(c.key_interval), limit, nullptr};
        EXPECT_EQ(CheckArguments(argv), c.status) << c.interval << " s at " << c.frame_rate << "/" << c.key_interval;
    }
}

TEST(ClipNumbers, FileLimitDoesNotWrapAndIsCappedAtWhatTheWriterHolds)
{
    struct {
        int mb;
        int64_t bytes;
    } cases[] = {
        {0, 0},
        {1, 1048576},
        {1024, 1073741824},
        {2047, 2146435072},
        {2048, 2147483648},        // a 32-bit shift made this negative
        {4063, 4260364288},        // just below the cap
        {4064, FILE_LIMIT_CAP},
        {4096, FILE_LIMIT_CAP},    // a 32-bit shift made this 0
        {INT_MAX, FILE_LIMIT_CAP},
        {-1, -1048576},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FileLimitBytes(c.mb), c.bytes) << c.mb;
    EXPECT_LT(FILE_LIMIT_CAP, static_cast<int64_t>(AVI_LENGTH_LIMIT));
}

TEST(ClipNumbers, VideoStallLimitIsTenSecondsOrThreeFrameTimes)
{
    struct {
        double fps;
        int64_t us;
    } cases[] = {
        {30.0, 10000000}, {1.0, 10000000}, {0.3, 10000000},
        {0.25, 12000000},  // key frames every 4 s: three of them
        {0.1, 30000000},
        {0.0, 10000000},   // no frame rate: the floor
        {1e-300, INT64_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(VideoStallLimitUs(c.fps), c.us) << c.fps;
}

// A jump of serials is lost frames only as far as the time since the last
// written frame explains it; a jump far beyond that is a server that
// restarted its counters or names a serial far ahead.
TEST(ClipTime, LostFramesAreTheJumpThatTheTimeExplains)
{
    struct {
        int32_t jump;
        int per_frame;
        int64_t elapsed_us;
        double rate;
        int lost;
    } cases[] = {
        {1, 1, 33333, 30.0, 0},            // the next frame
        {0, 1, 33333, 30.0, 0},            // the same serial again
        {-5, 1, 33333, 30.0, 0},           // backwards: counters restarted
        {21, 1, 700000, 30.0, 20},         // a re-synchronisation 0.7 s on
        {61, 1, 2000000, 30.0, 60},        // held still 2 s, beyond a 20-frame store
        {330, 1, 11000000, 30.0, 329},     // held still 11 s
        {1000000, 1, 2000000, 30.0, 0},    // far beyond what 2 s explain
        {120, 1, 1000000, 30.0, 0},        // 4 s of frames in 1 s: not lost frames
        {60, 30, 2000000, 30.0, 1},        // key frames only: one key-frame interval missed
        {30, 30, 1000000, 30.0, 0},        // key frames only: the next key frame
        {44, 30, 1500000, 30.0, 0},        // rounds to the next key frame
        {5, 1, 200000, 0.0, 0},            // no rate: nothing can be explained
    };
    for (const auto &c : cases)
        EXPECT_EQ(LostFrames(c.jump, c.per_frame, c.elapsed_us, c.rate), c.lost)
            << c.jump << " serials in " << c.elapsed_us << " us";
}

TEST(ClipTime, SoundLeadIsCountedInWholeFramesBeyondTheFirst)
{
    EXPECT_EQ(SoundLeadFrames(40000, 40000, 25.0), 0);
    EXPECT_EQ(SoundLeadFrames(80000, 40000, 25.0), 0);   // one frame: in step
    EXPECT_EQ(SoundLeadFrames(80001, 0, 25.0), 2);
    EXPECT_EQ(SoundLeadFrames(200000, 120000, 25.0), 2);
    EXPECT_EQ(SoundLeadFrames(0, 400000, 25.0), 0);      // picture ahead: nothing to pad
    EXPECT_EQ(SoundLeadFrames(1000000, 0, 0.0), 0);
}

TEST(ClipTime, AudioFramesAndSilence)
{
    EXPECT_EQ(AudioFrameUs(320, 8), 40000);
    EXPECT_EQ(AudioFrameUs(640, 16), 40000);
    EXPECT_EQ(AudioFrameUs(0, 8), 0);
    EXPECT_EQ(AudioSilenceByte(7, 8), 0xFF);
    EXPECT_EQ(AudioSilenceByte(6, 8), 0xD5);
    EXPECT_EQ(AudioSilenceByte(255, 16), 0x00);
    EXPECT_EQ(AudioSilenceByte(0, 8), 0x80);
}

// The next frame is due a little less than a frame time after the last one
// was due, whatever the pass took; a backlog is due at once, frame after
// frame; "not there yet" puts it a frame time after the refusal.
TEST(Cadence, FramesAreDueOnTheStreamsOwnSchedule)
{
    // A frame is due once the clock has reached due_us (the loop sleeps
    // until then).
    auto due = [](const stream_cadence &c, int64_t now) { return now >= c.due_us; };
    stream_cadence c = {32000, 0};
    EXPECT_TRUE(due(c, 1000));              // the first frame at once
    CadenceFrame(c, 1000);
    EXPECT_EQ(c.due_us, 1000 + 30000);
    EXPECT_FALSE(due(c, 30999));
    EXPECT_TRUE(due(c, 31000));
    CadenceFrame(c, 45000);                 // a slow pass does not push the schedule back
    EXPECT_EQ(c.due_us, 61000);
    // Held up for a second: the backlog is due at once until it is read.
    int immediate = 0;
    for (int64_t now = 1061000; due(c, now) && immediate < 100; now += 100) {
        CadenceFrame(c, now);
        ++immediate;
    }
    EXPECT_EQ(immediate, 34);
    CadenceNotYet(c, 2000000);
    EXPECT_EQ(c.due_us, 2032000);

    stream_cadence unknown = {0, 0};        // no frame time: every pass
    CadenceFrame(unknown, 5000);
    EXPECT_TRUE(due(unknown, 5000));
}

TEST(ClipNumbers, FrameSleepIsOneFrameTime)
{
    EXPECT_EQ(FrameSleepUs(25.0), 40000u);
    EXPECT_EQ(FrameSleepUs(30.0), 33333u);
    EXPECT_EQ(FrameSleepUs(0.001), 1000000000u);
    EXPECT_EQ(FrameSleepUs(1e-6), UINT_MAX);  // beyond the unsigned range: the longest sleep
}

TEST(Formats, AudioTable)
{
    struct {
        int is_audio, bits, format;
    } cases[] = {{1, 8, 7}, {2, 8, 6}, {3, 16, 255}, {4, 8, 0}, {-1, 8, 0}, {0, 8, 0}};
    for (const auto &c : cases) {
        audio_format audio = AudioFormatFor(c.is_audio);
        EXPECT_EQ(audio.bits, c.bits) << c.is_audio;
        EXPECT_EQ(audio.format, c.format) << c.is_audio;
    }
}

TEST(Formats, VideoTableFoldsTheH264Streams)
{
    struct {
        int stream_id;
        const char *fourcc;
        int backoff, read;
    } cases[] = {{0, "FMP4", 30, 0}, {1, "FMP4", 30, 1}, {2, "MJPG", 0, 2}, {3, "h264", 30, 0}, {4, "h264", 30, 1}};
    for (const auto &c : cases) {
        video_format video = VideoFormatFor(c.stream_id);
        EXPECT_STREQ(video.fourcc, c.fourcc) << c.stream_id;
        EXPECT_EQ(video.key_backoff, c.backoff) << c.stream_id;
        EXPECT_EQ(video.reader_stream, c.read) << c.stream_id;
    }
}

TEST(StorageRoot, IsTheMountOfTheFilesDirectory)
{
    struct {
        const char *path;
        int is_chkcard;
        const char *root;
        const char *printed;
    } cases[] = {
        {"/mnt/mmc/rec/clip.avi", 1, "/mnt/mmc", ""},
        {"/mnt/nas/cam1/clip.avi", 1, "/mnt/nas", ""},
        {"rec/clip.avi", 1, "rec", ""},
        {"/mnt/clip.avi", 1, "", ""},
        {"clip.avi", 1, "/mnt/mmc", "======error====strrchr========\n"},
        {"/mnt/mmc/rec/clip.avi", 0, "/tmp", ""},
        {"clip.avi", 2, "/tmp", ""},
    };
    for (const auto &c : cases) {
        char root[STORAGE_ROOT_SIZE] = "unset";
        testing::internal::CaptureStdout();
        int result = ChooseStorageRoot(c.path, c.is_chkcard, root, sizeof root);
        fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 0) << c.path;
        EXPECT_STREQ(root, c.root) << c.path;
        EXPECT_EQ(printed, c.printed) << c.path;
    }
}

TEST(StorageRoot, LongerThan127CharactersIsRefusedNotCut)
{
    const std::string fits = "/" + std::string(126, 'd');  // 127 characters
    const std::string too_long = "/" + std::string(127, 'd');
    char root[STORAGE_ROOT_SIZE + 8];
    memset(root, '#', sizeof root);

    EXPECT_EQ(ChooseStorageRoot((fits + "/cam/clip.avi").c_str(), 1, root, STORAGE_ROOT_SIZE), 0);
    EXPECT_EQ(std::string(root), fits);

    memset(root, '#', sizeof root);
    EXPECT_EQ(ChooseStorageRoot((too_long + "/cam/clip.avi").c_str(), 1, root, STORAGE_ROOT_SIZE), -1);
    EXPECT_EQ(root[0], '#');  // nothing copied
    EXPECT_EQ(root[STORAGE_ROOT_SIZE], '#');
}

TEST(LengthFile, NameIsTheClipInTmpEndingInTxt)
{
    struct {
        std::string path;
        std::string name;
    } cases[] = {
        {"/mnt/mmc/rec/clip.avi", "/tmp/clip.txt"},
        {"clip.avi", "/tmp/clip.txt"},
        {"/mnt/mmc/rec/clip", "/tmp/ctxt"},  // the last three characters, whatever they are
        {"/mnt/nas/a.b.avi", "/tmp/a.b.txt"},
        {"/mnt/mmc/rec/abc", "/tmp/txt"},
        // Fewer than three characters: "txt" is added, the name stays in /tmp.
        {"/mnt/mmc/rec/ab", "/tmp/abtxt"},
        {"/mnt/mmc/rec/a", "/tmp/atxt"},
        {"/mnt/mmc/rec/", "/tmp/txt"},
        {"ab", "/tmp/abtxt"},
        {"", "/tmp/txt"},
        // Cut to 255 characters before the last three become "txt".
        {"/mnt/mmc/" + std::string(300, 'x') + ".avi", "/tmp/" + std::string(247, 'x') + "txt"},
    };
    for (const auto &c : cases) {
        char name[LENGTH_NAME_SIZE];
        LengthFileName(c.path.c_str(), name, sizeof name);
        EXPECT_EQ(std::string(name), c.name) << c.path;
    }
}

class LengthFileOnTmp : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_NAMESPACE();
        ASSERT_TRUE(MountTmpfs("/tmp", 1024)) << strerror(errno);
    }
    void TearDown() override
    {
        if (InPrivateNamespace())
            umount2("/tmp", MNT_DETACH);
    }
};

TEST_F(LengthFileOnTmp, HoldsTheSecondsWithModeLessUmask)
{
    struct {
        mode_t mask;
        mode_t mode;
    } cases[] = {{022, 0644}, {0, 0666}, {077, 0600}};
    for (const auto &c : cases) {
        unlink("/tmp/clip.txt");
        mode_t old = umask(c.mask);
        WriteLengthFile("/mnt/mmc/rec/clip.avi", 10);
        umask(old);
        struct stat st;
        ASSERT_EQ(stat("/tmp/clip.txt", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode) << std::oct << c.mask;
        EXPECT_EQ(ReadText("/tmp/clip.txt"), "10\n");
    }
}

TEST_F(LengthFileOnTmp, ReplacesALongerOldFile)
{
    WriteText("/tmp/clip.txt", "123456789\n");
    WriteLengthFile("clip.avi", 7);
    EXPECT_EQ(ReadText("/tmp/clip.txt"), "7\n");
}

TEST_F(LengthFileOnTmp, DoesNotFollowAPlantedLink)
{
    WriteText("/tmp/victim", "keep\n");
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/clip.txt"), 0);
    WriteLengthFile("/mnt/mmc/rec/clip.avi", 60);
    EXPECT_EQ(ReadText("/tmp/victim"), "keep\n");
    struct stat st;
    ASSERT_EQ(lstat("/tmp/clip.txt", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A dangling link must not create its target either.
    ASSERT_EQ(symlink("/tmp/created-by-link", "/tmp/other.txt"), 0);
    WriteLengthFile("/mnt/mmc/other.avi", 60);
    EXPECT_NE(access("/tmp/created-by-link", F_OK), 0);
}
