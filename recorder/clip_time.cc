// Keeping the clip's time through lost frames.
//
// The AVI file carries no timestamps: a frame plays at its position in its
// track. Every frame that the run does not write (it left the server's store
// before it was read, the server refused it, the reader jumped to a fresh
// key frame) therefore has to keep its place, or everything after it plays
// early and sound and picture drift apart. A lost video frame becomes an
// empty video chunk (a dropped frame: players show the previous picture), a
// lost audio frame the same length of silence.
//
// The serials say how many frames were skipped; the clock says whether that
// can be true. A jump that the time since the last written frame explains
// (at the stream's rate, with room for the reader's lag behind the live
// frame) is lost frames; a jump far beyond it (a server that restarted its
// counters, a serial far ahead) is not, and gets no placeholders.
//
// Where the server names the audio frame captured with each picture, the
// pictures are also kept with their sound: a source slower than the clip's
// frame rate delivers fewer pictures than the clip plays, and the empty
// chunks that pad them out hold each picture under its own sound.
#include "recorder.h"

// Serials that `elapsed_us` can explain at `rate` serials a second: the
// time itself with a quarter more for a clock that runs unevenly, a second
// for the lag of the reader behind the live frame, and two frames.
int64_t ExplainedSerials(int64_t elapsed_us, double rate)
{
    if (!(rate > 0.0) || elapsed_us < 0)
        return 0;
    double serials = static_cast<double>(elapsed_us) * rate * 1.25 / 1000000.0 + rate + 2.0;
    if (serials >= 9.0e18)
        return INT64_MAX;
    return static_cast<int64_t>(serials);
}

int LostFrames(int32_t jump, int serials_per_frame, int64_t elapsed_us, double serial_rate)
{
    if (serials_per_frame < 1)
        serials_per_frame = 1;
    if (jump <= serials_per_frame || jump > ExplainedSerials(elapsed_us, serial_rate))
        return 0;
    // With key frames only, one frame of the clip per key-frame interval:
    // the jump counts in source serials, rounded to whole intervals.
    int64_t frames = (static_cast<int64_t>(jump) + serials_per_frame / 2) / serials_per_frame;
    return static_cast<int>(frames - 1);
}

int SoundLeadFrames(int64_t sound_us, int64_t picture_us, double fps)
{
    if (!(fps > 0.0))
        return 0;
    double lead_frames = static_cast<double>(sound_us - picture_us) * fps / 1000000.0;
    if (!(lead_frames > 1.0))
        return 0;  // within a frame: in step
    if (lead_frames >= 2147483647.0)
        return INT32_MAX;
    return static_cast<int>(lead_frames);
}

int64_t AudioFrameUs(int frame_bytes, int bits)
{
    const int64_t bytes_per_second = 8000LL * (bits == 16 ? 2 : 1);
    if (frame_bytes <= 0)
        return 0;
    return static_cast<int64_t>(frame_bytes) * 1000000 / bytes_per_second;
}

unsigned char AudioSilenceByte(int format, int bits)
{
    if (bits == 16)
        return 0x00;
    switch (format) {
    case 7:
        return 0xFF;  // G.711 mu-law
    case 6:
        return 0xD5;  // G.711 A-law
    default:
        return 0x80;  // unsigned 8-bit samples
    }
}

// ---- the loop's cadence ----------------------------------------------------------
// A video frame is asked for when it is due: after a frame the next one is
// due a period later, counted on from when the last one was due, so that
// the time a pass takes does not push the schedule back. The step is a
// sixteenth short of the period, so that the schedule runs a little ahead
// of the source: a source whose clock is up to 6% faster than its nominal
// rate is still followed, and the rare "not there yet" that the lead brings
// sets the schedule to a period after it. A frame that is due long since (a
// backlog after a slow pass) is asked for at once, frame after frame, until
// the reader catches up.

void CadenceFrame(stream_cadence &c, int64_t now_us)
{
    const int64_t step = c.period_us - c.period_us / 16;
    c.due_us = c.due_us > 0 ? c.due_us + step : now_us + step;
}

void CadenceNotYet(stream_cadence &c, int64_t now_us)
{
    c.due_us = now_us + c.period_us;
}
