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

// ---- serials -----------------------------------------------------------------------
// The server counts its frames in 32 bits and may wrap; it may also start
// again from 0 (a restart). A difference taken modulo 2^32 and read as a
// signed number tells both: "after" and "before" by less than 2^31 serials.

int32_t SerialDiff(int32_t from, int32_t to)
{
    return static_cast<int32_t>(static_cast<uint32_t>(to) - static_cast<uint32_t>(from));
}

int32_t SerialAdd(int32_t serial, int32_t by)
{
    return static_cast<int32_t>(static_cast<uint32_t>(serial) + static_cast<uint32_t>(by));
}

// ---- the clip's fixed settings and the loop's arithmetic -------------------------

clip_settings ClipSettings(double fps, uint32_t frame_budget, int frame_rate, int key_interval, int is_audio)
{
    const audio_format audio = AudioFormatFor(is_audio);
    clip_settings s = {};
    s.fps = fps;
    s.frame_rate = frame_rate;
    s.serials_per_frame = key_interval > 0 ? key_interval : 1;
    s.audio_bits = audio.bits;
    s.silence = AudioSilenceByte(audio.format, audio.bits);
    s.frame_budget = frame_budget;
    s.clip_us = fps > 0.0 ? static_cast<int64_t>(static_cast<double>(frame_budget) * 1000000.0 / fps) : 0;
    return s;
}

int AudioRoomInClip(const clip_settings &s, int audio_frames, int64_t frame_us)
{
    if (frame_us <= 0)
        return INT32_MAX;
    const int64_t track_us = static_cast<int64_t>(audio_frames) * frame_us;
    if (track_us >= s.clip_us)
        return 0;
    const int64_t left = (s.clip_us - track_us + frame_us - 1) / frame_us;
    return left < INT32_MAX ? static_cast<int>(left) : INT32_MAX;
}

int VideoRoomInClip(const clip_settings &s, int video_frames, int wanted)
{
    const int64_t left = static_cast<int64_t>(s.frame_budget) - video_frames;
    if (wanted <= 0 || left <= 0)
        return 0;
    return wanted < left ? wanted : static_cast<int>(left);
}

int64_t StreamPlaceUs(const clip_settings &s, int64_t first_us, int32_t first_serial, int32_t serial)
{
    if (s.frame_rate <= 0)
        return first_us;
    return first_us + static_cast<int64_t>(SerialDiff(first_serial, serial)) * 1000000 / s.frame_rate;
}

int GapFrames(int64_t gap_us, int64_t frame_us)
{
    if (frame_us <= 0 || gap_us <= 0)
        return 0;
    const int64_t frames = (gap_us + frame_us / 2) / frame_us;
    return frames < INT32_MAX ? static_cast<int>(frames) : INT32_MAX;
}

int VideoGapFrames(const clip_settings &s, int64_t last_capture_us, int64_t now_us)
{
    if (!(s.fps > 0.0) || now_us <= last_capture_us)
        return 0;
    const double frames = static_cast<double>(now_us - last_capture_us) * s.fps / 1000000.0 + 0.5;
    if (frames >= 2147483647.0)
        return INT32_MAX;
    // The frame that ends the gap is one of them.
    const int whole = static_cast<int>(frames);
    return whole > 1 ? whole - 1 : 0;
}

int64_t VideoPeriodUs(const clip_settings &s)
{
    if (s.serials_per_frame > 1 && s.frame_rate > 0)
        return 1000000 / s.frame_rate;
    return static_cast<int64_t>(FrameSleepUs(s.fps));
}

int AudioPassLimit(int64_t frame_us)
{
    if (frame_us <= 0)
        return 100;
    const int64_t frames = 1000000 / frame_us;
    return frames > 1 ? static_cast<int>(frames) : 1;
}

int64_t AudioElapsedUs(int64_t asked_us, int64_t due_us, int64_t frame_us, int64_t now_us)
{
    int64_t since = asked_us;
    if (due_us > 0 && due_us - frame_us < since)
        since = due_us - frame_us;
    return now_us - since;
}

int PictureShortOfSound(const clip_settings &s, int video_frames, int64_t sound_us)
{
    if (!(s.fps > 0.0))
        return 0;
    const int64_t picture_us = static_cast<int64_t>(static_cast<double>(video_frames) * 1000000.0 / s.fps);
    return VideoRoomInClip(s, video_frames, SoundLeadFrames(sound_us, picture_us, s.fps));
}

int32_t FramesBehind(const clip_settings &s, int64_t place_us, int64_t now_us)
{
    if (s.frame_rate <= 0 || now_us <= place_us)
        return 0;
    const int64_t frames = (now_us - place_us) * s.frame_rate / 1000000;
    return frames < INT32_MAX ? static_cast<int32_t>(frames) : INT32_MAX;
}

int32_t CatchUpSkip(int32_t frames_behind)
{
    if (frames_behind <= CATCH_UP_FRAMES)
        return 0;
    // One more frame skipped for each further CATCH_UP_FRAMES behind: a
    // card far slower than the stream still keeps the reader in the store.
    return 1 + (frames_behind - CATCH_UP_FRAMES) / CATCH_UP_FRAMES;
}
