// The stream reader against a scripted media server: the first frame's
// prefix and header, re-synchronisation, the bounds of its waits, and the
// pairing of every lock with one release.
#include "fake_media.h"
#include "recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace {

struct pulled {
    int result = -9;
    unsigned char *data = nullptr;
    int size = -9;
    int key = -9;
};

pulled PullVideo()
{
    pulled p;
    p.result = GetVideoFrame(&p.data, &p.size, &p.key, 0);
    return p;
}

pulled PullAudio()
{
    pulled p;
    p.result = GetAudioFrame(&p.data, &p.size, 0);
    return p;
}

std::vector<unsigned char> Bytes(const unsigned char *data, int size)
{
    return std::vector<unsigned char>(data, data + size);
}

// Prefix, the first n header bytes and a frame of the fake's pattern.
std::vector<unsigned char> FirstFrame(int header, int sel, int frame_size)
{
    std::vector<unsigned char> bytes;
    for (int i = 0; i < MPEG4_VOS_PREFIX_SIZE; ++i)
        bytes.push_back(mpeg4_vos_prefix[i]);
    for (int i = 0; i < header; ++i)
        bytes.push_back(fake_vol[i]);
    bytes.resize(bytes.size() + static_cast<size_t>(frame_size), static_cast<unsigned char>(0xA0 + sel));
    return bytes;
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class StreamReader : public testing::Test {
protected:
    void SetUp() override
    {
        ResetFake();
        server_lost = 0;
        stop_requested = 0;
    }
    // Every frame that was locked has been released exactly once.
    void ExpectAllReleased()
    {
        unsigned char *data;
        int size, key;
        GetVideoFrame(&data, &size, &key, 1);
        GetAudioFrame(&data, &size, 1);
        for (int sel = 0; sel < 4; ++sel)
            EXPECT_EQ(fake.HeldCount(sel), 0) << "selector " << sel;
        EXPECT_EQ(fake.bad_releases, 0);
    }
    // The audio track's first frame, when the video frame named none: the
    // newest audio frame stands in. `said` gets what the reader printed.
    pulled StartAudioAtNewest(int newest, std::string *said)
    {
        ResetStreamReader(0, 30);
        audio_start_known = 1;
        audio_start_serial = -1;
        fake.newest[3] = newest;
        testing::internal::CaptureStderr();
        pulled first = PullAudio();
        *said = testing::internal::GetCapturedStderr();
        return first;
    }
};

}  // namespace

TEST_F(StreamReader, FirstVideoFrameCarriesPrefixAndHeaderThenFramesAreNotCopied)
{
    struct {
        int stream, sel, header_code, lock_code, release_code;
    } cases[] = {{0, 1, 6, 8, 10}, {1, 2, 16, 18, 20}};
    for (const auto &c : cases) {
        ResetFake();
        ResetStreamReader(c.stream, 30);
        fake.newest[c.sel] = 60;  // a key frame: the clip starts one group before it

        pulled first = PullVideo();
        ASSERT_EQ(first.result, 0);
        EXPECT_EQ(first.size, 10 + 12 + 100);
        EXPECT_EQ(Bytes(first.data, first.size), FirstFrame(12, c.sel, 100));
        EXPECT_EQ(first.key, 1);
        EXPECT_EQ(fake.CallsOf(c.header_code), 1);
        EXPECT_EQ(fake.calls[fake.calls.size() - 1].code, c.lock_code);
        EXPECT_EQ(fake.calls[fake.calls.size() - 1].serial, 30);

        size_t before = fake.calls.size();
        pulled second = PullVideo();
        ASSERT_EQ(second.result, 0);
        EXPECT_EQ(second.data, FakeFrameData(c.sel, 31));
        EXPECT_EQ(second.size, 100);
        EXPECT_EQ(second.key, 0);
        // The successor is locked before its predecessor is released.
        ASSERT_EQ(fake.calls.size(), before + 2);
        EXPECT_EQ(fake.calls[before].code, c.lock_code);
        EXPECT_EQ(fake.calls[before].serial, 31);
        EXPECT_EQ(fake.calls[before + 1].code, c.release_code);
        EXPECT_EQ(fake.calls[before + 1].serial, 30);
        ExpectAllReleased();
    }
}

TEST_F(StreamReader, HeaderThatDoesNotFitItsBufferKeepsTheFrame)
{
    struct {
        int vol_size, header_result, copied;
    } cases[] = {
        {-5, 0, 0}, {0, 0, 0}, {300, 0, 0}, {1, 0, 1}, {256, 0, 256}, {12, MEDIA_FRAME_OUT_OF_RANGE, 0},
    };
    for (const auto &c : cases) {
        ResetFake();
        ResetStreamReader(0, 30);
        fake.newest[1] = 60;
        fake.vol_size = c.vol_size;
        fake.header_result = c.header_result;
        pulled first = PullVideo();
        ASSERT_EQ(first.result, 0) << c.vol_size;
        EXPECT_EQ(Bytes(first.data, first.size), FirstFrame(c.copied, 1, 100)) << c.vol_size;
        ExpectAllReleased();
    }
}

TEST_F(StreamReader, FirstFrameBeyondItsBufferGoesOutUncopied)
{
    const int fits = FIRST_FRAME_BUF_SIZE - 10 - 12;
    for (int frame_size : {fits, fits + 1}) {
        ResetFake();
        ResetStreamReader(0, 30);
        fake.newest[1] = 60;
        fake.frame_size = frame_size;
        pulled first = PullVideo();
        ASSERT_EQ(first.result, 0);
        if (frame_size == fits) {
            EXPECT_NE(first.data, FakeFrameData(1, 30));
            EXPECT_EQ(first.size, FIRST_FRAME_BUF_SIZE);
            EXPECT_EQ(Bytes(first.data, 22), Bytes(FirstFrame(12, 1, 0).data(), 22));
        } else {
            EXPECT_EQ(first.data, FakeFrameData(1, 30));
            EXPECT_EQ(first.size, frame_size);
        }
        // The next frame is an ordinary one either way.
        pulled second = PullVideo();
        EXPECT_EQ(second.data, FakeFrameData(1, 31));
        ExpectAllReleased();
    }
}

TEST_F(StreamReader, FrameNotThereYetIsAskedForAgain)
{
    ResetStreamReader(0, 30);
    fake.newest[1] = 60;
    fake.not_yet_once[1] = {30};
    EXPECT_EQ(PullVideo().result, -1);
    pulled first = PullVideo();
    ASSERT_EQ(first.result, 0);
    EXPECT_EQ(Bytes(first.data, first.size), FirstFrame(12, 1, 100));
    EXPECT_EQ(fake.CallsOf(8), 2);

    // Ahead of the server: no frame, the same serial next time.
    fake.newest[1] = 31;
    ASSERT_EQ(PullVideo().result, 0);
    EXPECT_EQ(PullVideo().result, -1);
    EXPECT_EQ(next_video_serial, 32);
    ExpectAllReleased();
}

TEST_F(StreamReader, OverwrittenFrameJumpsToTheKeyFrameTheWaitFound)
{
    // newest_step 1: the stream moves on while the reader waits, so a
    // newest-frame query after the wait would name a frame past the key.
    for (int step : {0, 1}) {
        ResetFake();
        ResetStreamReader(0, 30);
        fake.newest[1] = 60;
        ASSERT_EQ(PullVideo().result, 0);
        ASSERT_EQ(PullVideo().result, 0);  // holds 31
        fake.overwritten[1] = {32};
        fake.newest[1] = step == 0 ? 90 : 75;
        fake.newest_step = step;
        testing::internal::CaptureStdout();
        pulled p = PullVideo();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(p.result, 0) << step;
        EXPECT_EQ(p.data, FakeFrameData(1, 90)) << step;
        EXPECT_EQ(held_video_serial, 90) << step;
        EXPECT_EQ(p.key, 1) << step;
        EXPECT_EQ(fake.held[1][31], 0) << step;
        ExpectAllReleased();
    }
}

// With key frames only the run drops every other frame: the prefix and the
// header go in front of the first key frame, wherever the step back from
// the awaited key frame lands.
TEST_F(StreamReader, KeyFramesOnlyPutTheHeaderOnTheFirstKeyFrame)
{
    struct {
        int gop, newest, first_key;
    } cases[] = {
        {25, 50, 25},  // start 20: five frames before the first key frame
        {60, 60, 60},  // start 30: thirty
        {30, 60, 30},  // start 30 is a key frame itself
    };
    for (const auto &c : cases) {
        ResetFake();
        ResetStreamReader(0, 30, 1);
        fake.gop = c.gop;
        fake.newest[1] = c.newest;
        for (int serial = c.newest - 30; serial < c.first_key; ++serial) {
            pulled p = PullVideo();
            ASSERT_EQ(p.result, 0) << c.gop;
            EXPECT_EQ(p.key, 0) << c.gop;
            EXPECT_EQ(p.data, FakeFrameData(1, serial)) << c.gop << " serial " << serial;
            EXPECT_EQ(p.size, 100) << c.gop;
        }
        EXPECT_EQ(audio_start_known, 0) << c.gop;
        pulled key = PullVideo();
        ASSERT_EQ(key.result, 0) << c.gop;
        EXPECT_EQ(key.key, 1) << c.gop;
        EXPECT_EQ(Bytes(key.data, key.size), FirstFrame(12, 1, 100)) << c.gop;
        EXPECT_EQ(held_video_serial, c.first_key) << c.gop;
        EXPECT_EQ(audio_start_known, 1) << c.gop;
        EXPECT_EQ(audio_start_serial, c.first_key) << c.gop;
        EXPECT_EQ(fake.CallsOf(6), 1) << c.gop;
        ExpectAllReleased();
    }
}

TEST_F(StreamReader, FrameThatKeepsFailingEndsThePullNotTheRun)
{
    ResetStreamReader(0, 30);
    fake.newest[1] = 60;
    ASSERT_EQ(PullVideo().result, 0);
    for (int serial = 31; serial < 1000; ++serial)
        fake.overwritten[1].insert(serial);
    size_t before = fake.calls.size();
    EXPECT_EQ(PullVideo().result, -1);
    EXPECT_LE(fake.calls.size() - before, static_cast<size_t>(4 * (RESYNC_ROUND_LIMIT + 1)));
    ExpectAllReleased();
}

TEST_F(StreamReader, RefusedKeyFrameIsSkippedOnceANewerOneExists)
{
    ResetStreamReader(0, 0);  // start at the key frame itself
    fake.newest[1] = 60;
    fake.out_of_range[1] = {60};
    EXPECT_EQ(PullVideo().result, -1);
    EXPECT_LE(fake.CallsOf(8), 2);  // not retried in a loop while it is the newest

    fake.newest[1] = 90;
    pulled p = PullVideo();
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(Bytes(p.data, p.size), FirstFrame(12, 1, 100));
    EXPECT_EQ(held_video_serial, 90);
    ExpectAllReleased();
}

TEST_F(StreamReader, MjpegStartsAtTheNewestFrameWithoutHeader)
{
    ResetStreamReader(2, 0);
    fake.newest[0] = 117;
    pulled first = PullVideo();
    ASSERT_EQ(first.result, 0);
    EXPECT_EQ(fake.CallsOf(11), 1);
    EXPECT_EQ(fake.CallsOf(6) + fake.CallsOf(16), 0);
    EXPECT_NE(first.data, FakeFrameData(0, 117));  // the first frame is copied
    EXPECT_EQ(Bytes(first.data, first.size), std::vector<unsigned char>(100, 0xA0));
    EXPECT_EQ(first.key, 1);

    // Wanted 120 with the newest at 117: no frame, continue at 118.
    next_video_serial = 120;
    EXPECT_EQ(PullVideo().result, -1);
    EXPECT_EQ(next_video_serial, 118);

    // A refused frame is skipped: every MJPEG frame stands alone.
    fake.newest[0] = 119;
    fake.out_of_range[0] = {118};
    pulled p = PullVideo();
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.data, FakeFrameData(0, 119));
    ExpectAllReleased();
}

// Sound and picture start together: the audio track begins at the audio
// frame that the first video frame written names, and not before it.
TEST_F(StreamReader, AudioStartsAtTheFrameTheFirstVideoFrameNames)
{
    ResetStreamReader(0, 30);
    fake.newest[1] = 60;
    fake.newest[3] = 90;
    fake.audio_shift = 20;  // video 30 names audio 50
    EXPECT_EQ(PullAudio().result, -1);
    EXPECT_TRUE(fake.calls.empty()) << "no audio before the first video frame";

    ASSERT_EQ(PullVideo().result, 0);
    size_t before = fake.calls.size();
    testing::internal::CaptureStderr();
    pulled first = PullAudio();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Audio_Serial_Start = 50 \n");
    ASSERT_EQ(first.result, 0);
    EXPECT_EQ(first.data, FakeFrameData(3, 50));
    ASSERT_EQ(fake.calls.size(), before + 1);
    EXPECT_EQ(fake.calls[before].code, 4);
    EXPECT_EQ(fake.calls[before].serial, 50);
    ASSERT_EQ(PullAudio().result, 0);
    EXPECT_EQ(held_audio_serial, 51);
    ExpectAllReleased();
}

// The named audio frame has left the store: the track starts at the oldest
// frame still there, found in the same pull by a search by halves between
// the named frame and the newest (a few exchanges, not one per frame gone),
// and only that frame stays locked.
TEST_F(StreamReader, AudioStartsAtTheOldestFrameStillThereWhenTheNamedOneIsGone)
{
    struct {
        int gone_to, newest, start;
    } cases[] = {{50, 90, 51}, {57, 90, 58}, {75, 90, 76}, {88, 90, 89}, {89, 90, 90}, {50, 130, 51}, {100, 130, 101}};
    for (const auto &c : cases) {
        ResetFake();
        ResetStreamReader(0, 30);
        fake.newest[1] = 60;
        fake.newest[3] = c.newest;
        fake.audio_shift = 20;
        for (int serial = 0; serial <= c.gone_to; ++serial)
            fake.overwritten[3].insert(serial);
        ASSERT_EQ(PullVideo().result, 0);
        testing::internal::CaptureStderr();
        const size_t before = fake.calls.size();
        pulled first = PullAudio();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Audio_Serial_Start = 50 \n");
        ASSERT_EQ(first.result, 0) << c.gone_to;
        EXPECT_EQ(held_audio_serial, c.start) << c.gone_to;
        EXPECT_EQ(first.data, FakeFrameData(3, c.start)) << c.gone_to;
        EXPECT_EQ(fake.HeldCount(3), 1) << c.gone_to;
        EXPECT_EQ(fake.CallsOf(13), 1) << c.gone_to << ": one look at the newest frame";
        // The named lock, the newest, about log2(newest - named) locks and
        // the releases of the frames found above the oldest.
        EXPECT_LE(fake.calls.size() - before, 18u) << c.gone_to;
        ASSERT_EQ(PullAudio().result, c.start < c.newest ? 0 : -1) << c.gone_to;
        EXPECT_EQ(fake.bad_releases, 0);
        ExpectAllReleased();
    }

    // Not there yet: asked again at the next pull, from the same serial.
    ResetFake();
    ResetStreamReader(0, 30);
    fake.newest[1] = 60;
    fake.newest[3] = 40;
    fake.audio_shift = 20;
    ASSERT_EQ(PullVideo().result, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(PullAudio().result, -1);
    fake.newest[3] = 55;
    pulled late = PullAudio();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Audio_Serial_Start = 50 \n");
    ASSERT_EQ(late.result, 0);
    EXPECT_EQ(held_audio_serial, 50);
    ExpectAllReleased();
}

// A name far outside the audio store is no name: a server that leaves it
// 0, or names a frame far ahead, gets a track that starts at the newest
// frame, not a clip without sound.
TEST_F(StreamReader, AudioStartIgnoresANameFarOutsideTheStore)
{
    struct {
        int named, newest, start, trusted;
    } cases[] = {{0, 5000, 5000, 0}, {9000, 5000, 5000, 0}, {4990, 5000, 4990, 1}};
    for (const auto &c : cases) {
        ResetFake();
        ResetStreamReader(0, 30);
        fake.newest[1] = 60;
        fake.newest[3] = c.newest;
        fake.audio_shift = c.named - 30;
        for (int serial = 0; serial < c.newest - 60; ++serial)
            fake.overwritten[3].insert(serial);
        ASSERT_EQ(PullVideo().result, 0);
        testing::internal::CaptureStderr();
        pulled first = PullAudio();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(first.result, 0) << c.named;
        EXPECT_EQ(held_audio_serial, c.start) << c.named;
        EXPECT_EQ(audio_start_trusted, c.trusted) << c.named;
        ExpectAllReleased();
    }
}

// With the rates known, a name is believed as far as the first picture's
// age explains (here 30 frames at 30 fps: a second, 80 audio frames of
// 12.5 ms, with a quarter more, a second and two frames: 182 behind the
// newest); a name beyond that, or none, starts the track where that age
// puts it behind the newest frame (4920), not at the newest.
TEST_F(StreamReader, AudioNameIsBelievedWithinWhatThePicturesAgeExplains)
{
    struct {
        int named, start, trusted;
    } cases[] = {{4850, 4900, 1}, {4700, 4920, 0}, {0, 4920, 0}, {-1, 4920, 0}};
    for (const auto &c : cases) {
        ResetFake();
        ResetStreamReader(0, 30);
        SetReaderRates(30, 8);
        fake.newest[1] = 60;
        fake.newest[3] = 5000;
        fake.audio_shift = c.named < 0 ? -1000000 : c.named - 30;
        for (int serial = 0; serial < 4900; ++serial)
            fake.overwritten[3].insert(serial);
        ASSERT_EQ(PullVideo().result, 0);
        if (c.named < 0)
            audio_start_serial = -1;  // a video frame that named none
        testing::internal::CaptureStderr();
        pulled first = PullAudio();
        for (int pulls = 0; first.result != 0 && pulls < 20; ++pulls)
            first = PullAudio();  // the walk over frames that are gone
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(first.result, 0) << c.named;
        EXPECT_EQ(held_audio_serial, c.start) << c.named;
        EXPECT_EQ(audio_start_trusted, c.trusted) << c.named;
        ExpectAllReleased();
    }
}

TEST_F(StreamReader, AudioFollowsItsSerialsAndSkipsWhatIsGone)
{
    // A video frame that named no audio frame: the newest stands in.
    std::string said;
    pulled first = StartAudioAtNewest(50, &said);
    EXPECT_EQ(said, "Audio_Serial_Start = 50 \n");
    ASSERT_EQ(first.result, 0);
    EXPECT_EQ(first.data, FakeFrameData(3, 50));

    // Wanted 51, gone; the newest is 80: 51 to 79 are skipped.
    fake.overwritten[3] = {51};
    fake.newest[3] = 80;
    pulled p = PullAudio();
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.data, FakeFrameData(3, 80));

    // A refused frame is skipped.
    fake.newest[3] = 82;
    fake.out_of_range[3] = {81};
    p = PullAudio();
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.data, FakeFrameData(3, 82));

    // Ahead of the server: no frame yet.
    EXPECT_EQ(PullAudio().result, -1);
    EXPECT_EQ(next_audio_serial, 83);
    ExpectAllReleased();
}

// At the live edge an audio frame that is not there yet costs one exchange,
// not a second one for the newest frame. A frame answered "not there yet"
// for ever (the interface maps the server's -97 on audio so) is still
// found gone: every AUDIO_NOT_YET_CHECK-th answer in a row is compared with
// the newest frame.
TEST_F(StreamReader, AudioNotThereYetCostsOneExchange)
{
    std::string said;
    ASSERT_EQ(StartAudioAtNewest(50, &said).result, 0);

    size_t before = fake.calls.size();
    EXPECT_EQ(PullAudio().result, -1);  // 51 is not there yet
    EXPECT_EQ(fake.calls.size(), before + 1);
    EXPECT_EQ(fake.calls[before].code, 4);

    fake.not_yet_ever[3] = {51};
    fake.newest[3] = 60;
    int pulls = 1;
    while (PullAudio().result != 0 && pulls < 3 * AUDIO_NOT_YET_CHECK)
        ++pulls;
    // The refusal above was the first of the row.
    EXPECT_EQ(pulls, AUDIO_NOT_YET_CHECK - 1);
    EXPECT_EQ(held_audio_serial, 60);
    ExpectAllReleased();
}

TEST_F(StreamReader, ReleaseModeReleasesOnlyWhatIsHeldAndStartsOver)
{
    ResetStreamReader(0, 30);
    unsigned char *data;
    int size, key;
    EXPECT_EQ(GetVideoFrame(&data, &size, &key, 1), 0);
    EXPECT_EQ(GetAudioFrame(&data, &size, 1), 0);
    EXPECT_TRUE(fake.calls.empty());

    fake.newest[1] = 60;
    ASSERT_EQ(PullVideo().result, 0);
    EXPECT_EQ(GetVideoFrame(&data, &size, &key, 1), 0);
    EXPECT_EQ(fake.HeldCount(1), 0);
    pulled again = PullVideo();
    ASSERT_EQ(again.result, 0);
    EXPECT_EQ(fake.CallsOf(6), 2);
    EXPECT_EQ(Bytes(again.data, again.size), FirstFrame(12, 1, 100));
    ExpectAllReleased();
}

TEST_F(StreamReader, LostServerEndsEveryWaitAtOnce)
{
    struct {
        const char *where;
        int stream;
        int gop;
        int lose_after;
        bool audio;
    } cases[] = {
        {"key-frame wait", 0, 0, 50, false},
        {"first lock", 0, 30, 3, false},
        {"header", 1, 30, 0, false},
        {"audio", 0, 30, 0, true},
    };
    for (const auto &c : cases) {
        ResetFake();
        server_lost = 0;
        ResetStreamReader(c.stream, 30);
        audio_start_known = c.audio ? 1 : 0;
        fake.newest[1] = fake.newest[2] = 60;
        fake.gop = c.gop;
        fake.lose_after_calls = c.lose_after;
        auto start = std::chrono::steady_clock::now();
        testing::internal::CaptureStdout();
        pulled p = c.audio ? PullAudio() : PullVideo();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(p.result, -1) << c.where;
        EXPECT_EQ(server_lost, 1) << c.where;
        EXPECT_LT(SecondsSince(start), 0.5) << c.where;
    }
}

TEST_F(StreamReader, KeyFrameWaitEndsOnStopAndIsBounded)
{
    ResetStreamReader(0, 30);
    fake.newest[1] = 61;
    fake.gop = 0;  // no key frame ever

    stop_requested = 1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PullVideo().result, -1);
    EXPECT_LT(SecondsSince(start), 0.2);

    // SIGINT while the reader waits.
    stop_requested = 0;
    InstallSignalHandlers();
    testing::internal::CaptureStderr();
    std::thread interrupter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(getpid(), SIGINT);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitKeyFrame(), -1);
    double waited = SecondsSince(start);
    interrupter.join();
    testing::internal::GetCapturedStderr();
    signal(SIGINT, SIG_DFL);
    signal(SIGUSR1, SIG_DFL);
    EXPECT_EQ(stop_requested, 1);
    EXPECT_LT(waited, 1.0);

    // Without a stop the wait gives up after its limit.
    stop_requested = 0;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(PullVideo().result, -1);
    waited = SecondsSince(start);
    EXPECT_GE(waited, KEY_FRAME_WAIT_LIMIT_US / 1e6);
    EXPECT_LT(waited, KEY_FRAME_WAIT_LIMIT_US / 1e6 + 1.0);
    EXPECT_EQ(next_video_serial, -1);  // the next pull starts over
    ExpectAllReleased();
}

// A server that numbers its frames afresh (it restarted) answers "not there
// yet" for the old serials for ever: the reader compares with the newest
// after a few such answers, and a newest far below the serial wanted starts
// both tracks again, video at the next key frame, audio at the newest.
// Within RESTART_MARGIN it is a frame to come, as before.
TEST_F(StreamReader, RenumberedStreamIsARestartOfBothTracks)
{
    struct {
        int new_newest;   // the server's newest after the renumbering
        bool restart;
    } cases[] = {{60, true}, {4020, true}, {4951 - RESTART_MARGIN, false}};
    for (const auto &c : cases) {
        ResetFake();
        ResetStreamReader(0, 30);
        fake.newest[3] = 800;
        audio_start_known = 1;
        audio_start_serial = 800;
        fake.newest[1] = 4950;
        ASSERT_EQ(PullVideo().result, 0);  // 4920
        while (next_video_serial <= 4950)
            ASSERT_EQ(PullVideo().result, 0);
        ASSERT_EQ(PullAudio().result, 0);  // 800
        testing::internal::CaptureStderr();
        fake.newest[1] = c.new_newest;
        fake.newest[3] = 7;
        int results = 0;
        for (int pull = 0; pull < VIDEO_NOT_YET_CHECK; ++pull)
            results += PullVideo().result == 0;
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(stream_restarts, c.restart ? 1 : 0) << c.new_newest;
        if (!c.restart) {
            EXPECT_EQ(results, 0);
            EXPECT_EQ(next_video_serial, 4951);
            continue;
        }
        EXPECT_NE(said.find("afresh"), std::string::npos);
        EXPECT_EQ(results, 1) << "the key frame of the new numbering";
        EXPECT_EQ(held_video_serial, c.new_newest) << c.new_newest;
        pulled audio = PullAudio();
        ASSERT_EQ(audio.result, 0);
        EXPECT_EQ(held_audio_serial, 7) << "audio at its newest frame";
        EXPECT_EQ(fake.bad_releases, 0);
        ExpectAllReleased();
    }
}

// The restart seen first by the audio (its own check of "not there yet"),
// and by an MJPEG stream (its lock answers with a failure, compared with
// the newest at once): the other track follows at its next pull.
TEST_F(StreamReader, RestartSeenByAudioOrMjpeg)
{
    // Audio first.
    ResetStreamReader(0, 30);
    fake.newest[1] = 60;
    fake.newest[3] = 800;
    audio_start_known = 1;
    audio_start_serial = 800;
    ASSERT_EQ(PullVideo().result, 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(PullAudio().result, 0);
    fake.newest[3] = 3;
    int audio = -1;
    for (int pull = 0; pull < AUDIO_NOT_YET_CHECK && audio != 0; ++pull)
        audio = PullAudio().result;
    EXPECT_EQ(audio, 0);
    EXPECT_EQ(held_audio_serial, 3);
    EXPECT_EQ(stream_restarts, 1);
    fake.newest[1] = 90;  // the new numbering's key frame
    ASSERT_EQ(PullVideo().result, 0);
    EXPECT_EQ(held_video_serial, 90);
    testing::internal::GetCapturedStderr();
    ExpectAllReleased();

    // MJPEG: wanted 5001, the newest 20 after the restart; 117 behind 120
    // is still a frame to come (the next serial becomes 118).
    struct {
        int newest, restarts, next_after;
    } cases[] = {{20, 1, 21}, {117, 0, 118}};
    for (const auto &c : cases) {
        ResetFake();
        ResetStreamReader(2, 0);
        fake.newest[0] = c.newest == 20 ? 5000 : 119;
        ASSERT_EQ(PullVideo().result, 0);
        fake.newest[0] = c.newest;
        next_video_serial = c.newest == 20 ? 5001 : 120;
        testing::internal::CaptureStderr();
        pulled p = PullVideo();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(stream_restarts, c.restarts) << c.newest;
        EXPECT_EQ(p.result, c.restarts ? 0 : -1) << c.newest;
        EXPECT_EQ(next_video_serial, c.next_after) << c.newest;
        ExpectAllReleased();
    }
}

// A reader behind the stream skips ahead: MJPEG any number of frames,
// MPEG-4 and H.264 to the next key frame once the spacing is known, and not
// at all where the next frame is a key frame already.
TEST_F(StreamReader, SkipAheadLandsOnFramesThatDecode)
{
    ResetStreamReader(2, 0);
    fake.newest[0] = 50;
    ASSERT_EQ(PullVideo().result, 0);
    EXPECT_EQ(SkipVideoAhead(2), 2);
    EXPECT_EQ(next_video_serial, 53);
    ExpectAllReleased();

    struct {
        int at, skipped, next;
    } cases[] = {{65, 25, 90}, {89, 1, 90}, {90, 0, 90}, {61, 29, 90}};
    for (const auto &c : cases) {
        ResetFake();
        ResetStreamReader(0, 30);
        fake.newest[1] = 150;
        ASSERT_EQ(PullVideo().result, 0);  // 120, one group before the key frame the wait saw
        fake.newest[1] = 180;
        while (next_video_serial < 181)
            ASSERT_EQ(PullVideo().result, 0);  // 150 (seen by the wait) to 180: spacing 30
        next_video_serial = c.at + 120;
        EXPECT_EQ(SkipVideoAhead(1), c.skipped) << c.at;
        EXPECT_EQ(next_video_serial, c.next + 120) << c.at;
        ExpectAllReleased();
    }
}

// A first picture older than its serials say (the encoder stopped within
// the group read back): its name lies beyond what the serials explain, but
// the key frame that the start waited for names the newest sound, and the
// picture's name lies before that: believed, and the track starts at the
// oldest frame still there. A key frame whose name is far from the newest
// sound makes the names no proof.
TEST_F(StreamReader, NameOfAPictureOlderThanItsSerialsIsBelievedAgainstTheKeyFrame)
{
    struct {
        int key_names;  // the audio frame that the key frame (serial 60) names
        int start, trusted;
    } cases[] = {{4990, 4900, 1}, {4700, 4920, 0}};
    for (const auto &c : cases) {
        ResetFake();
        ResetStreamReader(0, 30);
        SetReaderRates(30, 8);
        fake.newest[1] = 60;
        fake.newest[3] = 5000;
        fake.audio_shift = c.key_names - 60;
        for (int serial = 0; serial < 4900; ++serial)
            fake.overwritten[3].insert(serial);
        ASSERT_EQ(PullVideo().result, 0);
        audio_start_serial = 4600;  // the first picture's name, 400 frames (5 s) back
        testing::internal::CaptureStderr();
        pulled first = PullAudio();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(first.result, 0) << c.key_names;
        EXPECT_EQ(held_audio_serial, c.start) << c.key_names;
        EXPECT_EQ(audio_start_trusted, c.trusted) << c.key_names;
        ExpectAllReleased();
    }
}
