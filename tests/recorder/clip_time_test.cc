// The loop's arithmetic as plain values: serials that wrap and restart,
// lost time as empty chunks and silence, the room left in the clip, the
// pace of the reads, the audio drain's share of a pass, and a reader that
// falls behind the stream.
#include "recorder.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// SerialDiff counts modulo 2^32 and reads the result as signed, so INT32_MAX - 2 to INT32_MIN + 27
// is 2 + 1 + 27 = 30 steps forward. A caller can tell a later frame from an earlier one by the
// sign alone, across the wrap too.
TEST(Serials, DifferenceIsSignedAndWraps)
{
    struct {
        int32_t from, to, diff;
    } cases[] = {
        {0, 1, 1},
        {1, 0, -1},
        {INT32_MAX, INT32_MIN, 1},       // the count wraps: the next frame
        {INT32_MIN, INT32_MAX, -1},
        {INT32_MAX - 2, INT32_MIN + 27, 30},
        {5000, 30, -4970},               // a restart: far before, not "not there yet"
        {-1, 0, 1},
    };
    // Both directions are checked: adding the difference to the start has to give the end back,
    // also where plain int32_t addition would overflow.
    for (const auto &c : cases) {
        EXPECT_EQ(SerialDiff(c.from, c.to), c.diff) << c.from << " to " << c.to;
        EXPECT_EQ(SerialAdd(c.from, c.diff), c.to) << c.from << " + " << c.diff;
    }
}

// One row per decision of the loop, with the clip that makes it.
TEST(ClipTime, TheLoopsArithmetic)
{
    // 300 frames at 30 fps make clip_us 10000000, which is where the room rows get their 250 audio
    // frames of 40 ms.
    const clip_settings every30 = ClipSettings(30.0, 300, 30, 0, 1);      // 10 s at 30 fps, mu-law
    // One clip frame stands for 60 source serials here, so rows that count clip frames step by 2 s
    // while the read pace stays at 33333 us.
    const clip_settings key60 = ClipSettings(0.5, 3, 30, 60, 1);          // a key frame every 2 s: 6 s
    const clip_settings mjpeg25 = ClipSettings(25.0, 300, 25, 0, 1);
    // A video gap is rounded to whole frames, less one for the frame that ends it: 3 s at 30 fps
    // is 90 - 1 = 89, and 40000 us is one frame, so 0. GapFrames has no such deduction and rounds
    // half up. PictureShortOfSound drops the part frame: 60 pictures last 2 s, and the 880000 us
    // of sound left over hold 26.4 frames, giving 26.
    struct {
        const char *what;
        // The drain's elapsed time starts at the ask or one frame length before the due time,
        // whichever is earlier: 900000 - 40000 = 860000 lies before the ask at 1000000, so at
        // 1500000 it is 640000. A due time of 0 means unknown and leaves the ask. The values are
        // 64 bits wide so that microsecond times and INT32_MAX, the answer for unlimited room,
        // share one column.
        int64_t got, want;
    } rows[] = {
        {"reads every frame: the clip's frame time", VideoPeriodUs(every30), 33333},
        {"key frames only: the source's frame time, not 2 s", VideoPeriodUs(key60), 33333},
        {"restart, back after 1 s: the frames in between", VideoGapFrames(every30, 0, 1000000), 29},
        {"video stopped 3 s: empty chunks before the frame that ends it", VideoGapFrames(every30, 2000000, 5000000), 89},
        {"key frames only, 6 s without: two of the clip's frames", VideoGapFrames(key60, 0, 6000000), 2},
        {"within a frame: no gap", VideoGapFrames(every30, 0, 40000), 0},
        {"time running backwards: no gap", VideoGapFrames(every30, 50000, 0), 0},
        {"audio stopped 3 s: silence of 40 ms frames", GapFrames(3000000, 40000), 75},
        {"less than half a frame: none", GapFrames(19999, 40000), 0},
        {"half a frame: one", GapFrames(20000, 40000), 1},
        {"frame length unknown: none", GapFrames(3000000, 0), 0},
        {"sound: one frame of room at the clip's end", AudioRoomInClip(every30, 249, 40000), 1},
        {"sound: the clip is full", AudioRoomInClip(every30, 250, 40000), 0},
        {"sound: a part frame still fits whole", AudioRoomInClip(every30, 0, 30000), 334},
        {"sound: frame length unknown", AudioRoomInClip(every30, 5, 0), INT32_MAX},
        {"empty chunks bounded by the clip", VideoRoomInClip(every30, 290, 74), 10},
        {"empty chunks that fit", VideoRoomInClip(every30, 280, 5), 5},
        {"no room after the budget", VideoRoomInClip(every30, 300, 5), 0},
        {"place on the stream's clock", StreamPlaceUs(every30, 1000000, 100, 130), 2000000},
        {"place across the wrap", StreamPlaceUs(every30, 0, INT32_MAX, INT32_MIN + 29), 1000000},
        {"drain: a second of 40 ms frames a pass", AudioPassLimit(40000), 25},
        {"drain: length unknown", AudioPassLimit(0), 100},
        {"drain: frames longer than a second, one", AudioPassLimit(2000000), 1},
        {"drain: from the due time, where earlier", AudioElapsedUs(1000000, 900000, 40000, 1500000), 640000},
        {"drain: from the ask, where earlier", AudioElapsedUs(1000000, 2000000, 40000, 1500000), 500000},
        {"drain: due time unknown", AudioElapsedUs(1000000, 0, 40000, 1500000), 500000},
        {"behind: 2 s at 25 fps", FramesBehind(mjpeg25, 0, 2000000), 50},
        {"ahead of its place: not behind", FramesBehind(mjpeg25, 3000000, 2000000), 0},
        {"catch-up: within a second none", CatchUpSkip(25), 0},
        {"catch-up: beyond it one a frame", CatchUpSkip(26), 1},
        {"catch-up: two seconds behind, two a frame", CatchUpSkip(50), 2},
        {"catch-up: three seconds behind, three", CatchUpSkip(75), 3},
        {"early end: the sound read ahead held under the last picture", PictureShortOfSound(every30, 60, 2880000), 26},
        {"early end: sound within a frame of the picture", PictureShortOfSound(every30, 60, 2030000), 0},
        {"early end: sound shorter than the picture", PictureShortOfSound(every30, 100, 2000000), 0},
        {"early end: bounded by the clip", PictureShortOfSound(every30, 290, 20000000), 10},
    };
    // The functions already ran while the table was built; the loop only compares, and a failed
    // row does not stop the later ones.
    for (const auto &r : rows)
        EXPECT_EQ(r.got, r.want) << r.what;
}

// Derived fields are checked once for ordinary input and once for input that gives no usable rate,
// length or key frame distance.
TEST(ClipTime, SettingsOfTheClip)
{
    // A key frame every 30 serials of a 30 fps source is one clip frame a second, so 60 frames
    // last 60 s.
    const clip_settings key = ClipSettings(1.0, 60, 30, 30, 2);
    EXPECT_EQ(key.serials_per_frame, 30);
    EXPECT_EQ(key.clip_us, 60000000);
    EXPECT_EQ(key.silence, 0xD5);  // A-law
    // A negative rate, no frames and a negative key frame distance fall back to one serial per
    // frame and a clip length of 0. The last argument, 3, selects 16-bit audio.
    const clip_settings none = ClipSettings(-15.0, 0, 30, -2, 3);
    EXPECT_EQ(none.serials_per_frame, 1);
    EXPECT_EQ(none.clip_us, 0);
    EXPECT_EQ(none.audio_bits, 16);
}

}  // namespace
