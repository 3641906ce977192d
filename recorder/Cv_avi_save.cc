// cv_avi_save: records one clip of one video stream, with or without audio,
// from the camera's media server into one AVI file, then tells its caller
// by exit status how the recording ended:
//   0   normal end (budget reached, SIGINT, low memory off the card, the
//       stream's picture size changed: the caller starts the next clip
//       with the new size; also when a vanished network share's reboot
//       request returned)
//   1   bad arguments (a wrong count, a value that is not a whole number or
//       is out of range), or a failure before the recording; the media server
//       was lost during the recording, or the stream gave no frame for the
//       stall limit (the file is finished)
//   2   the storage check inside the loop failed (too little space, a full
//       file system, a memory card pulled out), or the storage failed a
//       write or a flush of the file (the run ends at once; the file is
//       finished if the storage still takes its index and header, else it
//       is left for cv_avi_repair)
//   99  the per-file size limit was met
//   255 invalid frame rate or picture size, or the file could not be created
//   --help and --version print their text and end with 0
//
// The run: start (arguments, storage root, space test, signals, interface,
// stream description, file, key frame), the loop (guards, one video frame,
// the audio frames that are there, empty chunks and silence for the frames
// and the time lost, bounded by the clip; a reader behind the stream skips
// ahead in small steps) and the end (file finished or discarded, interface
// stopped, clip length written to /tmp).
#include "recorder.h"

#include <avi.h>
#include <media_if.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/reboot.h>
#include <unistd.h>

namespace {

// The loop's audio pace: a pass for the audio alone comes this long after
// the next audio frame is due when no video frame is due before (a low
// frame rate), well inside the server's store; and every so many passes at
// the audio's live edge ask for one frame beyond it.
constexpr int64_t AUDIO_WAKE_US = 200000;
constexpr int AUDIO_PROBE_PASSES = 8;

struct run_args {
    const char *path;
    int interval;
    int msg_id;
    int frame_rate;
    int is_audio;
    int is_chkcard;
    int stream_id;
    int bit_rate;
    int key_interval;
    int file_limit_mb;
};

bool OnMemoryCard(const char *path)
{
    return strncmp(path, CARD_ROOT, 8) == 0;
}

// Storage and memory checks at the top of a pass; false ends the loop.
bool GuardsAllowPass(const run_args &args, avi_file *avi)
{
    if (args.is_chkcard == 1) {
        if (CheckCardFreeSapce(avi) != 0) {
            printf("===========Wexel======CheckCardFreeSapce===error==========\n");
            card_error = 1;
            return false;
        }
        if (OnMemoryCard(args.path)) {
            if ((CheckFlushDue(avi) == 0 || CheckFreeMemory() != 0) && FlushClip(avi) != 0) {
                NoteCardFailure(errno);
                return false;
            }
        }
        return true;
    }
    return CheckFreeMemory() == 0;
}

// Where each track stands in time (the clip's fixed settings are apart,
// in clip_settings): the last frame written of each, when it was asked for,
// where the reader stands in each stream, and the audio frame at the start
// of the audio track.
//
// A frame's time is bracketed: it arrived after the start of the pass that
// asked for it and before the time read once the pass has its video frame.
// The time since the last frame is measured from the one bracket's start to
// the other's end, the longest it can have been, so that a recorder held up
// anywhere (between an exchange and the clock, by a slow card, a busy CPU)
// still finds the time that explains the frames lost meanwhile.
//
// A stream read behind its live edge (a backlog after a slow pass, a
// key-frame-only clip that steps through its groups) hands out frames older
// than the pass that asked for them, so a jump of serials is measured from
// the reader's place, not from the last write: for video the place that the
// last frame's serial has on the stream's clock, counted from the first
// frame written; for audio the time at which the last frame was due in the
// server's store.
//
// Time in which one track had no frames (its encoder stopped, the server
// restarted) is lost time: silence or empty chunks, written before the
// frame that ends it. Its length comes from the clock. A stopped encoder:
// the time during which the server kept answering "not there yet" (a
// recorder held still asks nothing meanwhile, and its backlog is no gap);
// for the picture, from the capture of the last frame written (estimated
// below) to the frame that ends the gap, which is the newest. A restart:
// from the last frame written of each track to the first of the new
// numbering, the newest.
struct clip_clock {
    int video_written;        // a real video frame is in the file
    int32_t video_serial;
    int64_t video_us;         // no later than the last video frame written arrived
    int32_t video_first_serial;
    int64_t video_first_us;   // when the first video frame written was asked for
    int64_t video_capture_us; // when the last video frame written was captured, as nearly as known
    int64_t video_lag_us;     // how far behind the live frame the reader began
    int video_restarts;       // the reader's stream_restarts when the last video frame was written
    int audio_written;        // a real audio frame is in the file
    int32_t audio_serial;
    int64_t audio_us;         // no later than the last audio frame written arrived
    int32_t audio_origin;     // the audio serial at the start of the audio track
    int64_t audio_frame_us;   // play time of one audio frame
    int av_named;             // the server's audio names are believed
    int64_t audio_due_us;     // when the next audio frame is due in the store; 0: not known
    int audio_probe;          // passes at the live edge since the drain last asked beyond it
    int64_t audio_dry_us;     // the first "not there yet" since the last audio frame; 0: none
    int64_t audio_dry_last_us; // the last one
    int audio_restarts;       // the reader's stream_restarts when the last audio frame was written
    int frames_since_not_yet; // video frames written since the reader last met the live edge
    int catching_up;          // frames the reader skips per frame read, being behind by more than it catches up
    int frames_not_taken;     // video frames lost while the reader was behind (the card too slow)
};

// Lost time shorter than this is the loop's own pace, not a gap: a pass
// comes at least every AUDIO_WAKE_US, and a picture at least every frame.
constexpr int64_t GAP_MIN_US = 500000;
// The reader's lag is measured now and then, where it has not met the live
// edge for a while: every CATCH_UP_CHECK frames, every CATCH_UP_RECHECK
// while it skips ahead.
constexpr int CATCH_UP_CHECK = 32;
constexpr int CATCH_UP_RECHECK = 8;

// A pass's time: no earlier than its start (the time slept to, or the last
// reading), and the clock read at most once, only where a decision needs the
// present (a jump of serials, no frame). On the camera a clock read is a
// system call (an ARMv5 core has no vDSO, and a kernel before 5.1 makes it
// two), so a pass that goes to plan reads none.
struct pass_time {
    int64_t start_us;
    int64_t read_us;  // 0: not read in this pass
};

int64_t PassNow(pass_time &t)
{
    if (t.read_us == 0)
        t.read_us = MonotonicUs();
    return t.read_us;
}

// The latest time the pass knows of, without reading the clock.
int64_t PassLatest(const pass_time &t)
{
    return t.read_us > t.start_us ? t.read_us : t.start_us;
}

// Silence and empty chunks are written only where the file has room for
// them: the storage check of every pass, with the bytes and chunks still to
// come, since one long hold makes many at once. false ends the run as the
// check of a pass would.
bool RoomForFill(const run_args &args, const avi_file *avi, int64_t bytes, int chunks)
{
    if (args.is_chkcard != 1 || chunks <= 0 || CheckStorageRoom(avi, bytes, chunks) == 0)
        return true;
    printf("===========Wexel======CheckCardFreeSapce===error==========\n");
    card_error = 1;
    return false;
}

// count empty video chunks, each a frame dropped; at most to the budget.
// false when the run ends: no room for them, or the storage failed a write.
bool WriteVideoPlaceholders(const run_args &args, const clip_settings &s, avi_file *avi, int count)
{
    count = VideoRoomInClip(s, video_frame_count, count);
    if (!RoomForFill(args, avi, static_cast<int64_t>(count) * 8, count))
        return false;
    for (int i = 0; i < count; i++) {
        if (CardRefusedChunk(AVI_write_video_frame(avi, nullptr, 0, 0)))
            return false;
        video_frame_count++;
    }
    return true;
}

int AudioRoom(const clip_settings &s, const clip_clock &clock)
{
    return AudioRoomInClip(s, audio_frame_count, clock.audio_frame_us);
}

// count frames of silence of frame_bytes bytes each, no further than the
// clip's end; false when the run ends (no room, or a failed write).
bool WriteAudioSilence(const run_args &args, const clip_settings &s, avi_file *avi, const clip_clock &clock,
                       int count, int frame_bytes)
{
    static unsigned char block[16384];
    static unsigned char block_byte = 0;
    const int room = AudioRoom(s, clock);
    if (count > room)
        count = room;
    if (count <= 0)
        return true;
    if (!RoomForFill(args, avi, static_cast<int64_t>(count) * (frame_bytes + 8), count))
        return false;
    if (block_byte != s.silence) {
        memset(block, s.silence, sizeof block);
        block_byte = s.silence;
    }
    for (int i = 0; i < count; i++) {
        int left = frame_bytes;
        do {
            int piece = left < static_cast<int>(sizeof block) ? left : static_cast<int>(sizeof block);
            if (CardRefusedChunk(AVI_write_audio_chunk(avi, block, piece)))
                return false;
            left -= piece;
        } while (left > 0);
        audio_frame_count++;
    }
    return true;
}

// An audio frame handed out by the reader, with the silence of the frames
// lost before it, read no earlier than asked_us; false when the run ends.
// A jump that the pass's clock reading does not explain is measured again
// with a fresh one: the pass may have been held up since it read the clock.
// After a restart of the server's numbering, and after a time without audio
// frames (GAP_MIN_US and more), the silence is the time lost.
bool WriteAudio(const run_args &args, const clip_settings &s, avi_file *avi, clip_clock &clock,
                const unsigned char *data, int size, int64_t asked_us)
{
    const int32_t serial = held_audio_serial;
    int lost = 0;
    bool rebase = false;
    if (!clock.audio_written) {
        // The track starts with the frame named by the first picture (the
        // reader believed the name only where it can be true); the frames of
        // it that had left the store are silence.
        clock.av_named = audio_start_trusted;
        clock.audio_origin = audio_start_trusted ? audio_start_serial : serial;
        clock.audio_frame_us = AudioFrameUs(size, s.audio_bits);
        const int32_t gone = SerialDiff(clock.audio_origin, serial);
        if (gone > 0)
            lost = gone;
    } else if (clock.audio_restarts != stream_restarts) {
        // The newest frame of the new numbering, captured about now.
        lost = GapFrames(MonotonicUs() - clock.audio_us, clock.audio_frame_us) - 1;
        rebase = true;
    } else if (clock.audio_frame_us > 0) {
        const int32_t jump = SerialDiff(clock.audio_serial, serial);
        const double rate = 1000000.0 / static_cast<double>(clock.audio_frame_us);
        lost = LostFrames(jump, 1, AudioElapsedUs(clock.audio_us, clock.audio_due_us, clock.audio_frame_us, asked_us),
                          rate);
        if (lost == 0 && jump > 1)
            lost = LostFrames(jump, 1,
                              AudioElapsedUs(clock.audio_us, clock.audio_due_us, clock.audio_frame_us, MonotonicUs()),
                              rate);
        // The time lost is the time during which the server kept answering
        // "not there yet" (a recorder held still asks nothing meanwhile,
        // and its backlog is no gap).
        const int64_t dry_us = clock.audio_dry_last_us - clock.audio_dry_us;
        if (lost == 0 && jump == 1 && clock.audio_dry_us > 0 && dry_us >= GAP_MIN_US)
            lost = GapFrames(dry_us, clock.audio_frame_us);
    }
    clock.audio_dry_us = 0;
    if (!WriteAudioSilence(args, s, avi, clock, lost, size))
        return false;
    // The names of the new numbering count from where its first frame lies.
    if (rebase)
        clock.audio_origin = SerialAdd(serial, -audio_frame_count);
    if (AudioRoom(s, clock) > 0) {
        if (CardRefusedChunk(AVI_write_audio_chunk(avi, data, size)))
            return false;
        audio_frame_count++;
    }
    clock.audio_written = 1;
    clock.audio_serial = serial;
    clock.audio_us = asked_us;
    clock.audio_restarts = stream_restarts;
    return true;
}

// Takes the audio frames that are there, up to the pass's limit and the
// clip's end; false when the run ends. The frames are asked for by the
// audio's own time where the reader knows it: those whose due time the
// pass's clock reading (now_us) has reached, without an exchange to learn
// that the next one is not there yet; where it does not (the start, after a
// probe found more), until the answer "not there yet", which tells when the
// next frame is due. Every AUDIO_PROBE_PASSES-th pass at the live edge asks
// for one frame more, so that a source whose clock runs ahead of ours is
// followed: when that frame is there, the reader reads on while frames keep
// coming.
bool DrainAudio(const run_args &args, const clip_settings &s, avi_file *avi, clip_clock &clock, pass_time &t)
{
    const int64_t now_us = PassLatest(t);
    const int limit = AudioPassLimit(clock.audio_frame_us);
    bool probing = false;
    for (int taken = 0; taken < limit && !stop_requested && !server_lost; taken++) {
        if (clock.audio_written && AudioRoom(s, clock) == 0)
            return true;  // the sound reaches the clip's end
        if (clock.audio_due_us > 0 && now_us < clock.audio_due_us) {
            if (probing || ++clock.audio_probe < AUDIO_PROBE_PASSES)
                return true;
            clock.audio_probe = 0;
            probing = true;
        }
        unsigned char *data;
        int size;
        if (GetAudioFrame(&data, &size, 0) != 0) {
            // A probe beyond the due frame finds nothing as a rule: no gap.
            // The spell is timed by the clock: a pass's own time is its
            // schedule, which a backlog read at once runs ahead of.
            if (clock.audio_written && !probing) {
                if (clock.audio_dry_us == 0)
                    clock.audio_dry_us = PassNow(t);
                clock.audio_dry_last_us = PassNow(t);
            }
            if (clock.audio_frame_us > 0 && clock.audio_due_us <= now_us)
                clock.audio_due_us = now_us + clock.audio_frame_us / 4;
            return true;
        }
        const int32_t before = clock.audio_serial;
        const int written = clock.audio_written;
        const int restarted = clock.audio_restarts != stream_restarts;
        if (!WriteAudio(args, s, avi, clock, data, size, now_us))
            return false;
        if (probing || restarted) {
            clock.audio_due_us = 0;  // behind the source: read on until "not there yet"
            probing = false;
        } else if (clock.audio_due_us > 0 && written) {
            clock.audio_due_us += static_cast<int64_t>(SerialDiff(before, clock.audio_serial)) * clock.audio_frame_us;
        }
    }
    return true;
}

// Empty chunks owed before the video frame handed out last: the frames lost
// since the last one written, and as many more as keep the picture with the
// sound captured with it. After a restart of the server's numbering, and
// after a time without video frames (dry_us, GAP_MIN_US and more), the time
// lost from the last frame's capture to now. The clock is read only for a
// jump of serials or a gap. *gap: the frame ends lost time (it is the newest).
int VideoPlaceholdersDue(const clip_settings &s, const clip_clock &clock, pass_time &t, int64_t dry_us,
                         bool *gap, int *jumped)
{
    *gap = false;
    *jumped = 0;
    if (!clock.video_written)
        return 0;
    const int64_t frame_us = s.frame_rate > 0 ? 1000000 / s.frame_rate : 0;
    if (clock.video_restarts != stream_restarts) {
        *gap = true;
        return VideoGapFrames(s, clock.video_capture_us, PassNow(t));
    }
    const int32_t jump = SerialDiff(clock.video_serial, held_video_serial);
    if (jump > 0 && jump <= s.serials_per_frame && dry_us >= GAP_MIN_US && dry_us >= 3 * frame_us) {
        *gap = true;
        return VideoGapFrames(s, clock.video_capture_us, PassNow(t));
    }
    // The reader's place: the last frame's time on the stream's clock,
    // where that is earlier than the pass that asked for it. With key frames
    // only, a key frame may come up to a key interval after the time of the
    // frame that the jump ends at.
    int64_t since = clock.video_us;
    const int64_t place = StreamPlaceUs(s, clock.video_first_us, clock.video_first_serial, clock.video_serial);
    if (place < since)
        since = place;
    int pads = 0;
    if (jump > s.serials_per_frame) {
        int64_t elapsed_us = PassNow(t) - since;
        if (s.serials_per_frame > 1)
            elapsed_us += s.serials_per_frame * frame_us;
        pads = LostFrames(jump, s.serials_per_frame, elapsed_us, s.frame_rate);
        *jumped = pads;
    }
    if (clock.av_named && clock.audio_frame_us > 0 && video_named_audio >= 0 &&
        clock.audio_restarts == stream_restarts) {
        const int32_t into_track = SerialDiff(clock.audio_origin, video_named_audio);
        if (into_track >= 0) {
            const int64_t sound_us = static_cast<int64_t>(into_track) * clock.audio_frame_us;
            const int64_t picture_us =
                static_cast<int64_t>(static_cast<double>(video_frame_count + pads) * 1000000.0 / s.fps);
            const int lead = SoundLeadFrames(sound_us, picture_us, s.fps);
            // A name that the time cannot explain is no name, unless its
            // sound is in the track already (a backlog read at once: a gap
            // in it shows only in the names).
            if (lead > 0 && (lead <= ExplainedSerials(PassNow(t) - clock.video_us, s.fps) ||
                             SerialDiff(video_named_audio, clock.audio_serial) >= 0))
                pads += lead;
        }
    }
    return pads;
}

// A reader that has not met the live edge for a while is asked how far
// behind it is; beyond what it catches up, it skips ahead a frame for each
// frame read (MJPEG), or to the next key frame (MPEG-4, H.264), so that the
// loss is spread instead of the store overflowing. The clock is read only
// then: a pass at the live edge reads none.
void CatchUp(const clip_settings &s, clip_clock &clock, pass_time &t)
{
    const int every = clock.catching_up ? CATCH_UP_RECHECK : CATCH_UP_CHECK;
    if (clock.frames_since_not_yet >= CATCH_UP_CHECK && clock.frames_since_not_yet % every == 0) {
        const int64_t place = clock.video_capture_us + clock.video_lag_us;
        const int32_t behind = FramesBehind(s, place, PassNow(t));
        // Once skipping, the reader goes on until it is within half the
        // distance at which it began, so that it does not fall back at once.
        int32_t skip = CatchUpSkip(behind);
        if (skip == 0 && clock.catching_up && behind > CATCH_UP_FRAMES / 2)
            skip = 1;
        clock.catching_up = skip;
    }
    if (clock.catching_up)
        SkipVideoAhead(clock.catching_up);
}

// Sleeps until the monotonic time due_us, if it lies after now_us (the
// latest time known), without reading the clock: an absolute sleep. Returns
// a time no later than the wake: due_us after a whole sleep, now_us
// otherwise (a signal cut it short, or it was due already).
int64_t SleepUntil(int64_t due_us, int64_t now_us)
{
    if (due_us <= now_us)
        return now_us;
    struct timespec at = {static_cast<time_t>(due_us / 1000000), static_cast<long>(due_us % 1000000) * 1000};
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == 0 ? due_us : now_us;
}

enum class video_step { wrote, dropped, none, full, resized, end };

// The video part of a pass: the frame due, the empty chunks owed before it,
// the frame itself. full: the empty chunks filled the clip; resized: the
// stream's picture size changed, and the clip ends before the frame (its
// header's size must describe its frames: the caller starts the next clip
// with the new size); end: the run ends (no room, a failed write).
video_step RecordVideo(const run_args &args, const clip_settings &s, avi_file *avi, clip_clock &clock, pass_time &t,
                       int64_t dry_us)
{
    unsigned char *data;
    int size;
    int key_frame;
    if (GetVideoFrame(&data, &size, &key_frame, 0) != 0)
        return video_step::none;
    if (video_frame_width > 0 && video_frame_height > 0 &&
        (video_frame_width != avi->width || video_frame_height != avi->height)) {
        fprintf(stderr, "cv_avi_save: the picture size changed from %dx%d to %dx%d: the clip ends here\n",
                static_cast<int>(avi->width), static_cast<int>(avi->height), video_frame_width, video_frame_height);
        return video_step::resized;
    }
    if (args.key_interval != 0 && !key_frame)
        return video_step::dropped;
    bool gap = false;
    int jumped = 0;
    const int pads = VideoPlaceholdersDue(s, clock, t, dry_us, &gap, &jumped);
    // Frames lost while the reader was behind the stream (its skips, and a
    // store that overflowed meanwhile) are the frames the card could not take.
    if (clock.catching_up)
        clock.frames_not_taken += VideoRoomInClip(s, video_frame_count, jumped);
    if (!WriteVideoPlaceholders(args, s, avi, pads))
        return video_step::end;
    if (static_cast<uint32_t>(video_frame_count) >= s.frame_budget)
        return video_step::full;  // the frame falls after the clip's end
    if (!clock.video_written)
        CheckFirstFrameCodec(avi, data, size);
    if (CardRefusedChunk(AVI_write_video_frame(avi, data, size, key_frame)))
        return video_step::end;
    video_frame_count++;
    if (!clock.video_written) {
        clock.video_first_serial = held_video_serial;
        clock.video_first_us = t.start_us;
        clock.video_lag_us = FirstPictureLagUs();
        clock.video_capture_us = t.start_us - clock.video_lag_us;
    } else if (gap) {
        clock.video_capture_us = PassNow(t);  // the newest frame
    } else if (s.frame_rate > 0) {
        clock.video_capture_us +=
            static_cast<int64_t>(SerialDiff(clock.video_serial, held_video_serial)) * 1000000 / s.frame_rate;
    }
    clock.video_written = 1;
    clock.video_serial = held_video_serial;
    clock.video_us = t.start_us;
    clock.video_restarts = stream_restarts;
    clock.frames_since_not_yet++;
    CatchUp(s, clock, t);
    return video_step::wrote;
}

// One pass per video frame: the guards, the video frame, then the audio
// frames that are there.
// A pass comes when the next video frame is due (a frame time after the
// last one was due, a little early), not at once, so that a pass at the
// live edge is not spent being told "not there yet"; a backlog is read
// without a pause. A key-frame-only clip reads every frame of the source
// (it drops all but the key frames), so it keeps the source's pace, not the
// clip's: no frame leaves the server's store before it is read. The audio
// is drained in every pass (DrainAudio), so the
// sound keeps up at any frame rate and audio frame length; where the video
// frames lie far apart (a low frame rate) a pass for the audio alone comes
// AUDIO_WAKE_US after its next frame is due, before the store can overflow.
// The clock is read at most once per pass, and only where a decision needs
// the present (pass_time): the sleep is to an absolute time, and its end is
// the next pass's start.
//
// The stall limit counts the time during which the reader kept answering
// "no frame" (or handed out only frames that the run drops): a server that
// answers but hands out no usable frame would hold the loop for ever. A
// long pass (a slow card's flush, a share that reconnects) is no stall.
void RecordLoop(const run_args &args, avi_file *avi, const clip_settings &s, clip_clock &clock)
{
    const int64_t stall_limit_us = VideoStallLimitUs(s.fps);
    stream_cadence video_due = {VideoPeriodUs(s), 0};
    int64_t idle_since_us = -1;  // the first pass since the last written frame that wrote none
    int64_t dry_since_us = -1;   // the first "no frame" since the last frame handed out
    int64_t dry_last_us = -1;    // the last one: a recorder held still asks nothing, and has no gap
    pass_time t = {MonotonicUs(), 0};
    bool clip_full = static_cast<uint32_t>(video_frame_count) >= s.frame_budget;
    bool resized = false;
    bool sound_tail = false;  // the clip is full: its sound may follow
    while (!stop_requested && !server_lost && !clip_full) {
        if (!GuardsAllowPass(args, avi))
            break;
        if (t.start_us >= video_due.due_us) {
            const video_step step =
                RecordVideo(args, s, avi, clock, t, dry_since_us >= 0 ? dry_last_us - dry_since_us : 0);
            if (step == video_step::end)
                break;
            resized = step == video_step::resized;  // a normal end
            clip_full = static_cast<uint32_t>(video_frame_count) >= s.frame_budget;
            if (step == video_step::none) {
                if (dry_since_us < 0)
                    dry_since_us = PassNow(t);
                dry_last_us = PassNow(t);
                clock.frames_since_not_yet = 0;
            } else {
                dry_since_us = -1;
            }
            if (step == video_step::wrote || step == video_step::full || step == video_step::resized) {
                idle_since_us = -1;
                CadenceFrame(video_due, PassLatest(t));
            } else if (idle_since_us < 0) {
                idle_since_us = PassNow(t);
            } else if (PassNow(t) - idle_since_us >= stall_limit_us) {
                video_stalled = 1;
                break;
            }
            // A dropped frame is followed at once: the next source frame
            // may be there already.
            if (step == video_step::dropped)
                video_due.due_us = 0;
            else if (step == video_step::none)
                CadenceNotYet(video_due, PassNow(t));
        }
        // A clip that ends at a change of picture size ends with the
        // picture it has: the sound read ahead of it (the video is read
        // behind its live edge) is held under the last picture.
        if (resized) {
            if (args.is_audio != 0 && clock.audio_written)
                WriteVideoPlaceholders(
                    args, s, avi,
                    PictureShortOfSound(s, video_frame_count,
                                        static_cast<int64_t>(audio_frame_count) * clock.audio_frame_us));
            break;
        }
        // The sound up to the picture's end, also in the pass that ends the
        // clip: there as long as it brings more (a reader behind the stream
        // has more than a pass's share to take).
        if (args.is_audio != 0) {
            int before;
            bool ok;
            do {
                before = audio_frame_count;
                ok = DrainAudio(args, s, avi, clock, t);
            } while (ok && clip_full && audio_frame_count > before && !stop_requested);
            if (!ok)
                break;
        }
        if (clip_full) {
            sound_tail = true;
            break;
        }
        int64_t wake_us = video_due.due_us;
        if (args.is_audio != 0 && !(clock.audio_written && AudioRoom(s, clock) == 0)) {
            const int64_t audio_wake_us =
                (clock.audio_due_us > 0 ? clock.audio_due_us : PassLatest(t)) + AUDIO_WAKE_US;
            if (audio_wake_us < wake_us)
                wake_us = audio_wake_us;
        }
        t = {SleepUntil(wake_us, PassLatest(t)), 0};
    }
    // A key-frame-only clip's last picture stands for a whole key interval,
    // read near its capture: the sound under it is taken as it comes, up to
    // the picture's end, for no longer than that interval and a little more.
    if (!sound_tail || args.is_audio == 0 || s.serials_per_frame <= 1)
        return;
    const int64_t until_us = PassNow(t) + static_cast<int64_t>(FrameSleepUs(s.fps)) + AUDIO_WAKE_US;
    while (!stop_requested && !server_lost && clock.audio_written && AudioRoom(s, clock) > 0 &&
           PassLatest(t) < until_us) {
        const int64_t wake_us = clock.audio_due_us > PassLatest(t) ? clock.audio_due_us : PassLatest(t) + AUDIO_WAKE_US;
        t = {SleepUntil(wake_us < until_us ? wake_us : until_us, PassLatest(t)), 0};
        if (!GuardsAllowPass(args, avi) || !DrainAudio(args, s, avi, clock, t))
            return;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Lines reach a pipe or the console as they are printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Asked by a person: nothing is recorded and nothing is logged.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        PrintRecorderHelp(stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("cv_avi_save %s\n", CV_VERSION);
        return 0;
    }
    if (argc != RECORDER_ARGUMENTS + 1) {
        printf("usage: %s <output_file.avi>  <interval>  <msg_id> <frame_rate>  <Is_audio> <Is_chkcard> "
               "<stream_id> <bitRate>\n",
               argv[0]);
        DiagLog(LOG_SOURCE, LOG_LINE_USAGE, "",
                "==============<output_file.avi>  <interval>  <msg_id> <frame_rate===============");
        return 1;
    }

    run_args args;
    args.path = argv[1];
    args.interval = ArgToInt(argv[2]);
    args.msg_id = ArgToInt(argv[3]);
    args.frame_rate = ArgToInt(argv[4]);
    args.is_audio = ArgToInt(argv[5]);
    args.is_chkcard = ArgToInt(argv[6]);
    args.stream_id = ArgToInt(argv[7]);
    args.bit_rate = ArgToInt(argv[8]);
    args.key_interval = ArgToInt(argv[9]);
    args.file_limit_mb = ArgToInt(argv[10]);
    file_limit = FileLimitBytes(args.file_limit_mb);
    fprintf(stderr,
            " FileName = %s interval = %d sec  Msg_id = %d \n  Is_audio = %d Is_chkcard = %d stream_id = %d "
            "nBitRate = %d\n",
            args.path, args.interval, args.msg_id, args.is_audio, args.is_chkcard, args.stream_id, args.bit_rate);

    const int bad_arguments = CheckArguments(argv);
    if (bad_arguments != 0)
        return bad_arguments;

    if (static_cast<unsigned>(args.stream_id) > 4) {
        fprintf(stderr, " stream_id = %d is invalide !!!\n", args.stream_id);
        DiagLog(LOG_SOURCE, LOG_LINE_STREAM_ID, "", "==============stream_id  is invalide !!===============");
        return 1;
    }

    // A cut root would measure the wrong file system: refuse the run.
    if (ChooseStorageRoot(args.path, args.is_chkcard, storage_root, sizeof storage_root) != 0 ||
        (args.is_chkcard == 1 && SettleStorageRoot(args.path, storage_root, sizeof storage_root) != 0)) {
        fprintf(stderr, " storage root of %s is longer than %d characters !!!\n", args.path,
                STORAGE_ROOT_SIZE - 1);
        DiagLog(LOG_SOURCE, LOG_LINE_STORAGE_ROOT_LONG, "", "==============storage root too long !!===============");
        return 1;
    }

    if (CheckCardFreeSapce(nullptr) != 0) {
        DiagLog(LOG_SOURCE, LOG_LINE_SPACE_BEFORE_START, "", "==============CheckCardFreeSapce< 0===============");
        return 1;
    }

    InstallSignalHandlers();
    Init_Interface(args.msg_id);

    av_frame_info info = {};
    if (GetVideoInfo(args.stream_id, &info) != 0) {
        fprintf(stderr, "Could not GetVideoInfo() \n");
        DiagLog(LOG_SOURCE, LOG_LINE_VIDEO_INFO, "", "==============Could not GetVideoInfo()!!===============");
        return 1;
    }

    const double fps = ClipFps(args.frame_rate, args.key_interval);
    if (fps < 0.0 || info.width < 0 || info.height < 0)
        return 255;
    const uint32_t frame_budget = FrameBudget(fps, args.interval);

    avi_file *avi = AVI_create_output_file(args.path);
    if (avi == nullptr) {
        DiagLog(LOG_SOURCE, LOG_LINE_OPEN_FILE, "", "open file:%s faild.", args.path);
        UnmapFrameMemory();
        return 255;
    }

    const audio_format audio = AudioFormatFor(args.is_audio);
    const video_format video = VideoFormatFor(args.stream_id);
    AVI_set_video_stream(avi, info.width, info.height, fps, video.fourcc);
    // Streams 3 and 4 fold onto 0 and 1.
    ResetStreamReader(video.reader_stream, video.key_backoff, args.key_interval != 0);
    SetReaderRates(args.frame_rate, audio.bits);
    if (args.is_audio != 0)
        AVI_set_audio_stream(avi, 1, 8000, audio.bits, audio.format, args.bit_rate / 1000);

    WaitKeyFrame();

    video_frame_count = 0;
    audio_frame_count = 0;
    const clip_settings settings = ClipSettings(fps, frame_budget, args.frame_rate, args.key_interval, args.is_audio);
    clip_clock clock = {};
    RecordLoop(args, avi, settings, clock);
    // The frames that the card could not take: lost while the reader was
    // behind the stream, as empty chunks in the file.
    if (clock.frames_not_taken > 0)
        fprintf(stderr, "cv_avi_save: the card could not take %d of %d video frames\n", clock.frames_not_taken,
                video_frame_count);

    if (storage_gone && !OnMemoryCard(args.path)) {
        // The network share has vanished: only a restart of the camera
        // brings it back. Nothing is released or finished on this path.
        // A share that is only full is not gone: it ends below, as a
        // storage failure, and never restarts the camera.
        DiagLog(LOG_SOURCE, LOG_LINE_NAS_PULL_OUT, "", "===NAS=PULL=OUT=PATH:%s====", storage_root);
        SyncDiagLog();  // the line that explains the reboot must reach the flash
        usleep(2000000);
        reboot(RB_AUTOBOOT);
        return 0;
    }
    if (server_lost)
        DiagLog(LOG_SOURCE, LOG_LINE_SERVER_LOST, "", "==============Media server lost !!===============");
    else if (video_stalled)
        DiagLog(LOG_SOURCE, LOG_LINE_NO_VIDEO, "", "==============No video frame for %d s !!===============",
                static_cast<int>(VideoStallLimitUs(fps) / 1000000));

    unsigned char *data;
    int size;
    int key_frame;
    GetAudioFrame(&data, &size, 1);
    GetVideoFrame(&data, &size, &key_frame, 1);
    // The length file tells what the file holds, not what was attempted.
    const int frames_in_file = avi->video_frames;
    if (storage_gone) {
        AVI_discard_output_file(avi);  // the memory card vanished
    } else if (AVI_close_output_file(avi) != 0) {
        // The close forces the index, then the final header, to the card.
        // No idx1: a valid file without an index. No final header: the file
        // keeps the header of its last flush, for cv_avi_repair.
        NoteCardFailure(avi_last_errno);
    }
    if (card_write_errno != 0)
        DiagLog(LOG_SOURCE, LOG_LINE_CARD_WRITE, "", "==============Card write failed: %s !!===============",
                strerror(card_write_errno));
    UnmapFrameMemory();

    const int seconds = ClipSeconds(frames_in_file, fps);
    if (seconds > 0)
        WriteLengthFile(args.path, seconds);

    if (limit_reached)
        return 99;
    if (card_error)
        return 2;
    if (server_lost || video_stalled)
        return 1;
    return 0;
}
