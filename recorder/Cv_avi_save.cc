// cv_avi_save: records one clip of one video stream, with or without audio,
// from the camera's media server into one AVI file, then tells its caller
// by exit status how the recording ended:
//   0   normal end (budget reached, SIGINT, low memory off the card; also
//       when a vanished network share's reboot request returned)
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
// stream description, file, key frame), the loop (guards, one audio frame,
// one video frame, empty chunks and silence for the frames lost) and the end (file finished or discarded, interface
// stopped, clip length written to /tmp).
#include "recorder.h"

#include <avi.h>
#include <media_if.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/reboot.h>
#include <unistd.h>

namespace {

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

// Where each track stands in time: the last frame written of each, when it
// was asked for, and the audio frame at the start of the audio track.
//
// A frame's time is bracketed: it arrived after the start of the pass that
// asked for it and before the time read once the pass has its frames. The
// time since the last frame is measured from the one bracket's start to the
// other's end, the longest it can have been, so that a recorder held up
// anywhere (between an exchange and the clock, by a slow card, a busy CPU)
// still finds the time that explains the frames lost meanwhile.
struct clip_clock {
    double fps;              // the clip's frames per second
    int frame_rate;          // the source's video frames per second
    int serials_per_frame;   // source serials per frame of the clip
    int audio_bits;
    unsigned char silence;   // the audio format's sample byte of silence
    int video_written;       // a real video frame is in the file
    int32_t video_serial;
    int64_t video_us;        // no later than the last video frame written arrived
    int audio_written;       // a real audio frame is in the file
    int32_t audio_serial;
    int64_t audio_us;        // no later than the last audio frame written arrived
    int32_t audio_origin;    // the audio serial at the start of the audio track
    int64_t audio_frame_us;  // play time of one audio frame
    int av_named;            // the server's audio names are believed
};

int32_t SerialJump(int32_t from, int32_t to)
{
    return static_cast<int32_t>(static_cast<uint32_t>(to) - static_cast<uint32_t>(from));
}

// count empty video chunks, each a frame dropped; at most to the budget.
// false when the storage failed a write: the run ends.
bool WriteVideoPlaceholders(avi_file *avi, int count, uint32_t frame_budget)
{
    for (int i = 0; i < count && static_cast<uint32_t>(video_frame_count) < frame_budget; i++) {
        if (CardRefusedChunk(AVI_write_video_frame(avi, nullptr, 0, 0)))
            return false;
        video_frame_count++;
    }
    return true;
}

// count frames of silence of frame_bytes bytes each; false when the
// storage failed a write.
bool WriteAudioSilence(avi_file *avi, int count, int frame_bytes, unsigned char silence)
{
    static unsigned char block[16384];
    static unsigned char block_byte = 0;
    if (block_byte != silence) {
        memset(block, silence, sizeof block);
        block_byte = silence;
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

// An audio frame handed out by the reader between asked_us and now_us, with
// the silence of the frames lost before it; false when the storage failed a
// write.
bool WriteAudio(avi_file *avi, clip_clock &clock, const unsigned char *data, int size, int64_t asked_us,
                int64_t now_us)
{
    const int32_t serial = held_audio_serial;
    int lost = 0;
    if (!clock.audio_written) {
        // The track starts with the frame named by the first picture; the
        // frames of it that had left the store are silence.
        clock.av_named = audio_start_trusted;
        clock.audio_origin = audio_start_trusted ? audio_start_serial : serial;
        clock.audio_frame_us = AudioFrameUs(size, clock.audio_bits);
        const int32_t gone = SerialJump(clock.audio_origin, serial);
        if (gone > 0 && gone <= AUDIO_NAMED_WINDOW)
            lost = gone;
    } else if (clock.audio_frame_us > 0) {
        lost = LostFrames(SerialJump(clock.audio_serial, serial), 1, now_us - clock.audio_us,
                          1000000.0 / static_cast<double>(clock.audio_frame_us));
    }
    if (!WriteAudioSilence(avi, lost, size, clock.silence) || CardRefusedChunk(AVI_write_audio_chunk(avi, data, size)))
        return false;
    audio_frame_count++;
    clock.audio_written = 1;
    clock.audio_serial = serial;
    clock.audio_us = asked_us;
    return true;
}

// Empty chunks owed before the video frame handed out last: the frames lost
// since the last one written, and as many more as keep the picture with the
// sound captured with it.
int VideoPlaceholdersDue(const clip_clock &clock, int64_t now_us)
{
    if (!clock.video_written)
        return 0;
    const int64_t elapsed_us = now_us - clock.video_us;
    int pads = LostFrames(SerialJump(clock.video_serial, held_video_serial), clock.serials_per_frame, elapsed_us,
                          clock.frame_rate);
    if (clock.av_named && clock.audio_frame_us > 0 && video_named_audio >= 0) {
        const int32_t into_track = SerialJump(clock.audio_origin, video_named_audio);
        if (into_track >= 0) {
            const int64_t sound_us = static_cast<int64_t>(into_track) * clock.audio_frame_us;
            const int64_t picture_us =
                static_cast<int64_t>(static_cast<double>(video_frame_count + pads) * 1000000.0 / clock.fps);
            const int lead = SoundLeadFrames(sound_us, picture_us, clock.fps);
            // A name that the time cannot explain is no name.
            if (lead <= ExplainedSerials(elapsed_us, clock.fps))
                pads += lead;
        }
    }
    return pads;
}

// Sleeps until the monotonic time due_us, if it lies ahead; a signal cuts
// the sleep short. Returns a time no later than the wake: due_us after a
// whole sleep, the time before it otherwise.
int64_t SleepUntil(int64_t due_us)
{
    const int64_t now_us = MonotonicUs();
    const int64_t wait_us = due_us - now_us;
    if (wait_us <= 0)
        return now_us;
    return usleep(static_cast<useconds_t>(wait_us < 1000000000 ? wait_us : 999999999)) == 0 ? due_us : now_us;
}

// One pass per video frame: the guards, an audio frame, the video frame
// (both asked for, then both written).
// The next pass comes when the next video frame is due (a frame time after
// the last one was due, a little early), not at once, so that a pass at the
// live edge is not spent being told "not there yet"; a backlog is read
// without a pause. The audio, a frame per pass at most, keeps up as long as
// its frames are no shorter than the video's (40 ms against 33 ms at 30 fps);
// an audio frame that is not there yet costs one exchange.
//
// The stall limit counts the time during which the reader kept answering
// "no frame" (or handed out only frames that the run drops): a server that
// answers but hands out no usable frame would hold the loop for ever. A
// long pass (a slow card's flush, a share that reconnects) is no stall.
void RecordLoop(const run_args &args, avi_file *avi, double fps, uint32_t frame_budget)
{
    const int64_t stall_limit_us = VideoStallLimitUs(fps);
    const audio_format audio = AudioFormatFor(args.is_audio);
    clip_clock clock = {};
    clock.fps = fps;
    clock.frame_rate = args.frame_rate;
    clock.serials_per_frame = args.key_interval > 0 ? args.key_interval : 1;
    clock.audio_bits = audio.bits;
    clock.silence = AudioSilenceByte(audio.format, audio.bits);
    stream_cadence video_due = {static_cast<int64_t>(FrameSleepUs(fps)), 0};
    int64_t idle_since_us = -1;  // the first pass since the last written frame that wrote none
    int64_t pass_us = MonotonicUs();  // no later than the start of the pass
    while (!stop_requested && !server_lost && static_cast<uint32_t>(video_frame_count) < frame_budget) {
        if (!GuardsAllowPass(args, avi))
            break;

        unsigned char *audio_data;
        int audio_size;
        const bool got_audio = args.is_audio != 0 && GetAudioFrame(&audio_data, &audio_size, 0) == 0;
        unsigned char *data;
        int size;
        int key_frame;
        const bool got = GetVideoFrame(&data, &size, &key_frame, 0) == 0;
        const int64_t now_us = MonotonicUs();
        if (got_audio && !WriteAudio(avi, clock, audio_data, audio_size, pass_us, now_us))
            break;
        const bool dropped = got && args.key_interval != 0 && !key_frame;
        if (!got || dropped) {
            if (idle_since_us < 0)
                idle_since_us = now_us;
            else if (now_us - idle_since_us >= stall_limit_us) {
                video_stalled = 1;
                break;
            }
            // A dropped frame is followed at once: the next source frame
            // may be there already.
            if (!got) {
                CadenceNotYet(video_due, now_us);
                pass_us = SleepUntil(video_due.due_us);
            } else {
                pass_us = now_us;
            }
            continue;
        }
        idle_since_us = -1;
        CadenceFrame(video_due, now_us);
        if (!WriteVideoPlaceholders(avi, VideoPlaceholdersDue(clock, now_us), frame_budget))
            break;
        if (static_cast<uint32_t>(video_frame_count) >= frame_budget)
            break;  // the frame falls after the clip's end
        if (!clock.video_written)
            CheckFirstFrameCodec(avi, data, size);
        if (CardRefusedChunk(AVI_write_video_frame(avi, data, size, key_frame)))
            break;
        video_frame_count++;
        clock.video_written = 1;
        clock.video_serial = held_video_serial;
        clock.video_us = pass_us;
        if (static_cast<uint32_t>(video_frame_count) < frame_budget)
            pass_us = SleepUntil(video_due.due_us);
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
    if (args.is_audio != 0)
        AVI_set_audio_stream(avi, 1, 8000, audio.bits, audio.format, args.bit_rate / 1000);

    WaitKeyFrame();

    video_frame_count = 0;
    audio_frame_count = 0;
    RecordLoop(args, avi, fps, frame_budget);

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
