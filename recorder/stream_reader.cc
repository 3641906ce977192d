// The stream reader: turns the media server's frame store into the video
// frames of one stream and the audio frames, one frame per call.
//
// A pull locks the next serial of its stream, hands the frame's bytes out
// straight from the shared frame memory and then releases the frame it
// handed out the call before: at most one video and one audio frame stay
// locked between calls. When the wanted frame has left the server's store
// the reader re-synchronises: video jumps to a fresh key frame, audio and
// MJPEG to the newest frame. The first video frame of a run is assembled
// in first_frame_buf behind the MPEG-4 prefix and the stream's sequence
// header; it is the only frame that is ever copied.
//
// The header goes in front of the first frame that the run writes: with
// key frames only (the run drops every other frame) that is the first key
// frame handed out, wherever it falls. That frame's descriptor names the
// audio frame captured with it; the audio track starts there (or at the
// nearest later audio frame still in the store), so that sound and picture
// begin together. Until then the audio pull answers "no frame".
//
// None of the waits may hold the run: a stop request or a lost server ends
// them at once, the key-frame wait gives up after KEY_FRAME_WAIT_LIMIT_US,
// and one pull re-synchronises at most RESYNC_ROUND_LIMIT times. The pull
// then answers "no frame" and the loop comes back a frame time later.
//
// A server that restarts numbers its frames from 0 again: the serial
// wanted then lies far ahead of the newest, which no time explains, and
// waiting for it would wait for ever. The reader compares the two after a
// few "not there yet" answers in a row (at once for MJPEG, whose lock
// answers with a failure) and starts both tracks again at the new
// numbering (stream_restarts tells the loop, which holds the outage by
// time).
//
// When the audio frame that the track should start at has left the store,
// the oldest one still there is found by halves between it and the newest.
//
// The key-frame wait asks a quarter of a frame time apart, and where the
// stream has shown its key-frame spacing (two key frames seen) it sleeps
// until the frame before the next key frame is due: a wait of a group of
// frames costs a handful of exchanges.
#include "recorder.h"

#include <media_if.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Field codes of FetchAVData per stream: 0 and 1 the MPEG-4 / H.264
// streams (selectors 1 and 2), 2 the MJPEG stream (selector 0).
struct reader_codes {
    int header;          // copy the sequence header; -1: none
    int header_release;  // a no-op code, kept in the header's pairing
    int lock;
    int release;
    int newest;
};
static constexpr reader_codes stream_codes[3] = {
    {6, 7, 8, 10, 12},
    {16, 17, 18, 20, 21},
    {-1, -1, 1, 3, 11},
};

// GetVideoInfo by stream_id 0 to 4: the H.264 streams are described by a
// frame query of the same server streams.
static constexpr int info_codes[5] = {12, 21, 11, 15, 22};

enum { AUDIO_LOCK = 4, AUDIO_RELEASE = 5, AUDIO_NEWEST = 13 };
enum { READER_MJPEG = 2 };

static unsigned char first_frame_buf[FIRST_FRAME_BUF_SIZE];
static_assert(MPEG4_VOS_PREFIX_SIZE + MEDIA_VOL_BUF_SIZE < FIRST_FRAME_BUF_SIZE, "prefix and header fit");

int reader_stream = 0;
int key_backoff = 30;
int reader_key_frames_only = 0;
int start_serial = 0;
int next_video_serial = -1;
int held_video_serial = -1;
int first_frame_pending = 1;
int header_len = 0;
int next_audio_serial = -1;
int held_audio_serial = -1;
int audio_start_known = 0;
int audio_start_serial = -1;
int audio_start_trusted = 0;
int video_named_audio = -1;
int reader_frame_rate = 0;
int reader_audio_bits = 8;
int last_key_serial = -1;
int key_spacing = 0;
static int wait_newest_serial = -1;  // the newest video frame that the last key-frame wait saw
static int wait_named_audio = -1;    // the audio frame that the key frame of that wait named
static int first_video_serial = -1;  // the first video frame written (its name starts the audio)
int stream_restarts = 0;
int video_frame_width = 0;
int video_frame_height = 0;
static int video_restart_pending = 0;  // a restart seen by the audio: video starts again
static int audio_restart_pending = 0;  // a restart seen by the video: audio starts again
static int video_not_yet = 0;          // "not there yet" answers in a row for the same video serial

void SetReaderRates(int frame_rate, int audio_bits)
{
    reader_frame_rate = frame_rate;
    reader_audio_bits = audio_bits;
}

void ResetStreamReader(int stream, int backoff, int key_frames_only)
{
    reader_stream = stream;
    key_backoff = backoff;
    reader_key_frames_only = key_frames_only;
    start_serial = 0;
    next_video_serial = -1;
    held_video_serial = -1;
    first_frame_pending = 1;
    header_len = 0;
    next_audio_serial = -1;
    held_audio_serial = -1;
    audio_start_known = 0;
    audio_start_serial = -1;
    audio_start_trusted = 0;
    video_named_audio = -1;
    reader_frame_rate = 0;
    reader_audio_bits = 8;
    last_key_serial = -1;
    key_spacing = 0;
    wait_newest_serial = -1;
    wait_named_audio = -1;
    first_video_serial = -1;
    stream_restarts = 0;
    video_frame_width = 0;
    video_frame_height = 0;
    video_restart_pending = 0;
    audio_restart_pending = 0;
    video_not_yet = 0;
}

// A key frame seen at serial: the distance from the one seen before it is
// the stream's key-frame spacing.
static void NoteKeyFrame(int32_t serial)
{
    const int32_t since = SerialDiff(last_key_serial, serial);
    if (last_key_serial >= 0 && since > 0)
        key_spacing = since;
    if (last_key_serial < 0 || since > 0)
        last_key_serial = serial;
}

// How long the key-frame wait sleeps after seeing newest (not a key frame):
// until the frame before the next key frame is due, where the spacing is
// known and the newest lies in the group after the last key frame seen
// (*aimed is then that key frame's serial); otherwise a quarter of a frame
// time.
static int64_t KeyWaitStepUs(const av_frame_info &newest, int32_t result, int32_t *aimed)
{
    *aimed = -1;
    if (reader_frame_rate <= 0)
        return KEY_FRAME_POLL_US;
    const int64_t frame_us = 1000000 / reader_frame_rate;
    const int64_t quarter = frame_us / 4 > KEY_FRAME_POLL_US ? frame_us / 4 : KEY_FRAME_POLL_US;
    if (result != 0 || key_spacing <= 1 || last_key_serial < 0)
        return quarter;
    const int32_t into_group = SerialDiff(last_key_serial, newest.serial);
    if (into_group <= 0)
        return quarter;
    const int32_t to_key = key_spacing - into_group % key_spacing;
    if (to_key <= 1)
        return quarter;
    *aimed = SerialAdd(newest.serial, to_key);
    return (to_key - 1) * frame_us;
}

static void SleepUs(int64_t us)
{
    struct timespec pause = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);  // a signal cuts it short: the caller looks
}

// Every exchange of the reader goes through here, so that a lost server is
// noticed wherever it shows.
static int32_t Fetch(int32_t code, int32_t serial, av_frame_info *info)
{
    int32_t result = FetchAVData(code, serial, info);
    if (result == MEDIA_SERVER_LOST)
        server_lost = 1;
    return result;
}

static void Release(int32_t code, int32_t serial)
{
    av_frame_info unused;
    Fetch(code, serial, &unused);
}

static int NextSerial(int serial)
{
    return SerialAdd(serial, 1);
}

// The serial wanted lies far ahead of the newest: not a frame to come, but
// a server that numbers its frames afresh (it restarted). Waiting for the
// old numbering would wait for ever.
static bool IsRestart(int32_t wanted, int32_t newest)
{
    return SerialDiff(newest, wanted) > RESTART_MARGIN;
}

// A restart seen by one track: the other one starts again at its next pull.
static void NoteRestart(bool seen_by_video)
{
    ++stream_restarts;
    fprintf(stderr, "cv_avi_save: the media server numbers its frames afresh: recording goes on\n");
    if (seen_by_video)
        audio_restart_pending = held_audio_serial != -1;
    else
        video_restart_pending = next_video_serial != -1;
}

int Init_Interface(int msg_id)
{
    if (KelvoDrvInit(msg_id) != 0) {
        DiagLog(LOG_SOURCE, LOG_LINE_INIT_INTERFACE, "", "==============Init_Interface !!====00===========");
        exit(1);
    }
    if (MapFrameMemory() != 0) {
        KelvoDrvExit();
        DiagLog(LOG_SOURCE, LOG_LINE_MAP_FRAME_MEMORY, "", "==============Init_Interface !!====11===========");
        exit(1);
    }
    return 0;
}

int GetVideoInfo(int stream_id, av_frame_info *info)
{
    return Fetch(info_codes[stream_id], -1, info) == 0 ? 0 : -1;
}

int WaitKeyFrame(void)
{
    const int code = stream_codes[reader_stream].newest;
    av_frame_info newest = {};
    int32_t result = Fetch(code, -1, &newest);
    if (reader_stream != READER_MJPEG) {
        const int64_t started = MonotonicUs();
        while (result != 0 || newest.frame_kind != 1) {
            if (stop_requested || server_lost)
                return -1;
            const int64_t left = started + KEY_FRAME_WAIT_LIMIT_US - MonotonicUs();
            if (left <= 0)
                return -1;
            int32_t aimed;
            const int64_t step = KeyWaitStepUs(newest, result, &aimed);
            SleepUs(step < left ? step : left);
            newest = {};
            result = Fetch(code, -1, &newest);
            // At or past the key frame aimed at without finding it: the
            // spacing is not what it was, and is learned afresh.
            if (aimed >= 0 && result == 0 && newest.frame_kind != 1 && SerialDiff(aimed, newest.serial) >= 0)
                key_spacing = 0;
        }
        NoteKeyFrame(newest.serial);
    } else if (result != 0) {
        return -1;
    }
    wait_newest_serial = newest.serial;
    wait_named_audio = newest.stream_serial[SEL_AUDIO];
    start_serial = SerialAdd(newest.serial, -key_backoff);
    return 0;
}

// First pull of a run: choose the start serial and, for MPEG-4 and H.264,
// put the prefix and the sequence header in front of the first frame.
static int PositionVideo(const reader_codes &codes)
{
    if (reader_stream == READER_MJPEG) {
        av_frame_info newest = {};
        if (Fetch(codes.newest, -1, &newest) != 0)
            return -1;
        next_video_serial = newest.serial;
        header_len = 0;
        return 0;
    }

    memcpy(first_frame_buf, mpeg4_vos_prefix, MPEG4_VOS_PREFIX_SIZE);
    av_frame_info header = {};
    int32_t result = Fetch(codes.header, -1, &header);
    if (result != 0 && result != MEDIA_FRAME_OUT_OF_RANGE) {
        printf("%s: error: Error on Get Vol data\n", LOG_SOURCE);
        Release(codes.header_release, -1);
        return -1;
    }
    // A header that does not fit its buffer, or lies outside the frame
    // memory, was never copied: the first frame then goes out behind the
    // prefix alone.
    header_len = MPEG4_VOS_PREFIX_SIZE;
    if (result == 0 && header.size > 0 && header.size <= MEDIA_VOL_BUF_SIZE) {
        memcpy(first_frame_buf + MPEG4_VOS_PREFIX_SIZE, header.data, static_cast<size_t>(header.size));
        header_len += header.size;
    }
    int waited = WaitKeyFrame();
    if (waited == 0)
        next_video_serial = start_serial;
    Release(codes.header_release, -1);
    return waited;
}

// The wanted frame is gone (or refused): continue at a fresh key frame.
// -1 when there is none to continue at in this call.
static int ResyncVideo(const reader_codes &codes, int32_t lock_result)
{
    if (reader_stream == READER_MJPEG) {
        if (lock_result == MEDIA_FRAME_OUT_OF_RANGE) {
            next_video_serial = NextSerial(next_video_serial);  // every MJPEG frame stands alone
            return 0;
        }
        av_frame_info newest = {};
        if (Fetch(codes.newest, -1, &newest) != 0)
            return -1;
        if (IsRestart(next_video_serial, newest.serial)) {
            NoteRestart(true);
            next_video_serial = newest.serial;
            return 0;
        }
        if (SerialDiff(next_video_serial, newest.serial) < 0) {
            next_video_serial = NextSerial(newest.serial);
            return -1;
        }
        next_video_serial = newest.serial;
        return 0;
    }

    // Continue at the key frame that the wait found: a newer frame than
    // that would not be a key frame, and nothing could decode it.
    const int refused = next_video_serial;
    if (WaitKeyFrame() != 0)
        return -1;
    next_video_serial = SerialAdd(start_serial, key_backoff);
    if (held_video_serial != -1) {
        Release(codes.release, held_video_serial);
        held_video_serial = -1;
    }
    // A refused key frame that is still the newest: try again next pass.
    if (lock_result == MEDIA_FRAME_OUT_OF_RANGE && next_video_serial == refused)
        return -1;
    return 0;
}

// After a restart of the server's numbering: the held frame belongs to the
// old numbering and goes; MJPEG goes on at the newest frame, MPEG-4 and
// H.264 at the next key frame. -1 when there is none yet (asked again at
// the next pull).
static int RestartVideo(const reader_codes &codes)
{
    video_restart_pending = 1;
    if (held_video_serial != -1) {
        Release(codes.release, held_video_serial);
        held_video_serial = -1;
    }
    if (reader_stream == READER_MJPEG) {
        av_frame_info newest = {};
        if (Fetch(codes.newest, -1, &newest) != 0)
            return -1;
        next_video_serial = newest.serial;
    } else {
        last_key_serial = -1;  // the spacing holds; the serials are new
        const int first_wait = wait_newest_serial;
        const int first_named = wait_named_audio;
        const int waited = WaitKeyFrame();
        wait_newest_serial = first_wait;
        wait_named_audio = first_named;
        if (waited != 0)
            return -1;
        next_video_serial = SerialAdd(start_serial, key_backoff);
    }
    video_restart_pending = 0;
    return 0;
}

int32_t SkipVideoAhead(int32_t frames)
{
    if (frames <= 0 || next_video_serial == -1)
        return 0;
    if (reader_stream == READER_MJPEG) {
        next_video_serial = SerialAdd(next_video_serial, frames);
        return frames;
    }
    if (key_spacing <= 1 || last_key_serial < 0)
        return 0;
    const int32_t into_group = SerialDiff(last_key_serial, next_video_serial);
    if (into_group <= 0 || into_group % key_spacing == 0)
        return 0;  // the next frame is a key frame already
    const int32_t to_key = key_spacing - into_group % key_spacing;
    next_video_serial = SerialAdd(next_video_serial, to_key);
    return to_key;
}

int GetVideoFrame(unsigned char **data, int *size, int *key_frame, int release)
{
    const reader_codes &codes = stream_codes[reader_stream];
    if (release) {
        if (held_video_serial != -1)
            Release(codes.release, held_video_serial);
        first_frame_pending = 1;
        held_video_serial = -1;
        next_video_serial = -1;
        header_len = 0;
        return 0;
    }

    if (next_video_serial == -1) {
        video_restart_pending = 0;
        if (PositionVideo(codes) != 0)
            return -1;
    } else if (video_restart_pending && RestartVideo(codes) != 0) {
        return -1;
    }

    av_frame_info frame = {};
    for (int round = 0;; ++round) {
        int32_t result = Fetch(codes.lock, next_video_serial, &frame);
        if (result == 0)
            break;
        if (server_lost || stop_requested || round == RESYNC_ROUND_LIMIT)
            return -1;
        if (result == -1) {
            // "Not there yet" costs no second exchange; only every
            // VIDEO_NOT_YET_CHECK-th in a row is compared with the newest
            // frame, in case the server has numbered its frames afresh.
            if (++video_not_yet % VIDEO_NOT_YET_CHECK != 0)
                return -1;
            av_frame_info newest = {};
            if (Fetch(codes.newest, -1, &newest) != 0 || !IsRestart(next_video_serial, newest.serial))
                return -1;
            NoteRestart(true);
            if (RestartVideo(codes) != 0)
                return -1;
            continue;
        }
        if (ResyncVideo(codes, result) != 0)
            return -1;
    }
    video_not_yet = 0;
    video_frame_width = frame.width;
    video_frame_height = frame.height;

    *key_frame = frame.frame_kind == 1 ? 1 : 0;
    if (*key_frame && reader_stream != READER_MJPEG)
        NoteKeyFrame(next_video_serial);
    video_named_audio = frame.stream_serial[SEL_AUDIO];
    // With key frames only, the frames before the first key frame are
    // dropped by the run: the header waits for the first one it keeps.
    if (first_frame_pending && (!reader_key_frames_only || *key_frame)) {
        audio_start_known = 1;
        audio_start_serial = frame.stream_serial[SEL_AUDIO];
        first_video_serial = next_video_serial;
        if (frame.size >= 0 && frame.size <= FIRST_FRAME_BUF_SIZE - header_len) {
            memcpy(first_frame_buf + header_len, frame.data, static_cast<size_t>(frame.size));
            *data = first_frame_buf;
            *size = frame.size + header_len;
        } else {
            // Too large for the first-frame buffer: the frame goes out alone.
            *data = frame.data;
            *size = frame.size;
        }
        first_frame_pending = 0;
        header_len = 0;
    } else {
        *data = frame.data;
        *size = frame.size;
    }

    if (held_video_serial != -1)
        Release(codes.release, held_video_serial);
    held_video_serial = next_video_serial;
    next_video_serial = NextSerial(next_video_serial);
    return 0;
}

// How long ago the first picture was captured, as far as the reader knows
// it: it lay as many frames behind the newest video frame as the key-frame
// wait saw. 0 where the frame rate is not known.
int64_t FirstPictureLagUs(void)
{
    const int32_t lag = SerialDiff(first_video_serial, wait_newest_serial);
    if (reader_frame_rate <= 0 || wait_newest_serial < 0 || first_video_serial < 0 || lag <= 0)
        return 0;
    return static_cast<int64_t>(lag) * 1000000 / reader_frame_rate;
}

// The newest audio frame's length (from its size); 0 when not known.
static int64_t NewestAudioFrameUs(const av_frame_info &newest_audio)
{
    return AudioFrameUs(newest_audio.size, reader_audio_bits);
}

// Audio serials behind the newest at which the named frame can lie: what
// the time since the first picture was captured explains.
static int64_t AudioNameReach(const av_frame_info &newest_audio)
{
    const int64_t frame_us = NewestAudioFrameUs(newest_audio);
    // Unknown length: the shortest audio frame that servers use (10 ms).
    const double rate = frame_us > 0 ? 1000000.0 / static_cast<double>(frame_us) : 100.0;
    return ExplainedSerials(FirstPictureLagUs(), rate);
}

// A name beyond what the first picture's age explains in serials is still
// believed where the key frame that the start waited for names an audio
// frame at the newest one (the server's names are real) and the first
// picture's name lies before that: the stream had a gap in the group read
// back (its encoder stopped), which makes the picture older than its
// serials say.
static bool NameBeforeTheKeyFrames(const av_frame_info &newest_audio)
{
    if (wait_named_audio < 0 || audio_start_serial < 0)
        return false;
    const int32_t key_behind = SerialDiff(wait_named_audio, newest_audio.serial);
    const int64_t frame_us = NewestAudioFrameUs(newest_audio);
    const double rate = frame_us > 0 ? 1000000.0 / static_cast<double>(frame_us) : 100.0;
    return key_behind >= -AUDIO_NAMED_AHEAD && key_behind <= ExplainedSerials(0, rate) &&
           SerialDiff(audio_start_serial, wait_named_audio) >= 0;
}

// Where the track starts without a name to believe: the audio frame that
// the first picture's age puts behind the newest, so that the two start
// together as nearly as the clock tells; the newest where that is unknown.
static int32_t AudioStartByTime(const av_frame_info &newest_audio)
{
    const int64_t frame_us = NewestAudioFrameUs(newest_audio);
    if (frame_us <= 0)
        return newest_audio.serial;
    const int64_t back = FirstPictureLagUs() / frame_us;
    if (newest_audio.serial >= 0 && back > newest_audio.serial)
        return 0;
    return SerialAdd(newest_audio.serial, static_cast<int32_t>(-back));
}

// Locks the audio frame at which the track starts: the one named by the
// first video frame written or, when that one has left the store, the
// nearest later one still there. The walk forward takes at most
// RESYNC_ROUND_LIMIT refused locks per pull and goes on at the next; only
// the frame handed out is ever locked. When the video frame named none, or
// named a frame outside what the time since the first picture explains (a
// server that leaves the name 0, or names a frame far ahead; the first
// refused lock compares it with the newest frame), the track starts where
// the first picture's age puts it behind the newest audio frame
// (AudioStartByTime): audio_start_trusted is then 0.
// 0 with the frame locked at next_audio_serial; -1 with nothing locked.
static int audio_name_checked = 0;
static int audio_not_yet = 0;  // "not there yet" answers in a row for the same audio serial

// The frame the track should start at has left the store: the oldest one
// still there lies between it (gone) and the newest. A search by halves
// finds it in a few locks; the frame found lowest is kept locked, each
// one above it released. 0 with that frame locked at next_audio_serial.
static int FindOldestAudio(int32_t gone, int32_t newest, av_frame_info *frame)
{
    int32_t low = gone;   // left the store
    int32_t high = newest;
    int32_t held = -1;    // high, once locked
    av_frame_info found = {};
    while (SerialDiff(low, high) > 1) {
        const int32_t mid = SerialAdd(low, SerialDiff(low, high) / 2);
        av_frame_info probe = {};
        if (Fetch(AUDIO_LOCK, mid, &probe) == 0) {
            if (held != -1)
                Release(AUDIO_RELEASE, held);
            held = mid;
            found = probe;
            high = mid;
        } else {
            low = mid;
        }
        if (server_lost || stop_requested) {
            if (held != -1)
                Release(AUDIO_RELEASE, held);
            return -1;
        }
    }
    if (held == -1) {
        next_audio_serial = high;
        return Fetch(AUDIO_LOCK, high, frame) == 0 ? 0 : -1;
    }
    next_audio_serial = held;
    *frame = found;
    return 0;
}

static int StartAudio(av_frame_info *frame)
{
    if (!audio_start_known)
        return -1;  // the first video frame is not written yet
    if (next_audio_serial == -1) {
        int named = audio_start_serial;
        audio_start_trusted = named >= 0;
        audio_name_checked = 0;
        if (!audio_start_trusted) {
            av_frame_info newest = {};
            if (Fetch(AUDIO_NEWEST, -1, &newest) != 0)
                return -1;
            named = AudioStartByTime(newest);
        }
        fprintf(stderr, "Audio_Serial_Start = %d \n", named);
        next_audio_serial = named;
    }
    for (int round = 0;; ++round) {
        int32_t result = Fetch(AUDIO_LOCK, next_audio_serial, frame);
        if (result == 0)
            return 0;
        if (server_lost || stop_requested)
            return -1;
        av_frame_info newest = {};
        bool have_newest = false;
        if (audio_start_trusted && !audio_name_checked) {
            audio_name_checked = 1;
            if (Fetch(AUDIO_NEWEST, -1, &newest) != 0)
                return -1;
            have_newest = true;
            const int32_t behind = SerialDiff(next_audio_serial, newest.serial);
            if ((behind < -AUDIO_NAMED_AHEAD || behind > AudioNameReach(newest)) && !NameBeforeTheKeyFrames(newest)) {
                audio_start_trusted = 0;
                next_audio_serial = AudioStartByTime(newest);
                fprintf(stderr, "Audio_Serial_Start = %d \n", next_audio_serial);
                continue;
            }
        }
        // -1: not there yet (the start lies at the newest frame).
        if (result == -1)
            return -1;
        // Gone: the oldest frame still there is found by halves.
        if (result != MEDIA_FRAME_OUT_OF_RANGE) {
            if (!have_newest && Fetch(AUDIO_NEWEST, -1, &newest) != 0)
                return -1;
            if (SerialDiff(next_audio_serial, newest.serial) > 0)
                return FindOldestAudio(next_audio_serial, newest.serial, frame);
        }
        next_audio_serial = NextSerial(next_audio_serial);
        if (round == RESYNC_ROUND_LIMIT)
            return -1;
    }
}

int GetAudioFrame(unsigned char **data, int *size, int release)
{
    if (release) {
        if (held_audio_serial != -1)
            Release(AUDIO_RELEASE, held_audio_serial);
        held_audio_serial = -1;
        next_audio_serial = -1;
        return 0;
    }

    if (audio_restart_pending && held_audio_serial != -1) {
        av_frame_info newest = {};
        if (Fetch(AUDIO_NEWEST, -1, &newest) != 0)
            return -1;
        audio_restart_pending = 0;
        next_audio_serial = newest.serial;
    }

    av_frame_info frame = {};
    if (held_audio_serial == -1) {  // the track's first frame
        if (StartAudio(&frame) != 0)
            return -1;
    } else {
        for (int round = 0;; ++round) {
            int32_t result = Fetch(AUDIO_LOCK, next_audio_serial, &frame);
            if (result == 0)
                break;
            if (server_lost || stop_requested || round == RESYNC_ROUND_LIMIT)
                return -1;
            if (result == MEDIA_FRAME_OUT_OF_RANGE) {
                next_audio_serial = NextSerial(next_audio_serial);  // skip the refused frame
                continue;
            }
            // "Not there yet" is the usual answer at the live edge: it costs
            // no second exchange. Only every AUDIO_NOT_YET_CHECK-th one in a
            // row is compared with the newest frame, in case the frame is gone.
            if (result == -1 && ++audio_not_yet % AUDIO_NOT_YET_CHECK != 0)
                return -1;
            av_frame_info newest = {};
            if (Fetch(AUDIO_NEWEST, -1, &newest) != 0)
                return -1;
            if (IsRestart(next_audio_serial, newest.serial)) {
                NoteRestart(false);
                next_audio_serial = newest.serial;
                continue;
            }
            if (SerialDiff(newest.serial, next_audio_serial) > 0)
                return -1;  // not there yet
            next_audio_serial = newest.serial;  // the frames in between are skipped
        }
    }

    audio_not_yet = 0;
    *data = frame.data;
    *size = frame.size;
    if (held_audio_serial != -1)
        Release(AUDIO_RELEASE, held_audio_serial);
    held_audio_serial = next_audio_serial;
    next_audio_serial = NextSerial(next_audio_serial);
    return 0;
}
