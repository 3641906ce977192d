// cv_avi_save: records one clip of one video stream, with or without audio,
// from the camera's media server into one AVI file, then tells its caller
// by exit status how the recording ended:
//   0   normal end (budget reached, SIGINT, low memory off the card; also
//       when a vanished network share's reboot request returned)
//   1   bad arguments, or a failure before the recording; the media server
//       was lost during the recording, or no video frame came for the
//       stall limit (the file is finished)
//   2   the storage check inside the loop failed, or the storage failed a
//       write or a flush of the file (the run ends at once; the file is
//       finished if the storage still takes its index and header, else it
//       is left for cv_avi_repair)
//   99  the per-file size limit was met
//   255 invalid frame rate or picture size, or the file could not be created
//
// The run: start (arguments, storage root, space test, signals, interface,
// stream description, file, key frame), the loop (guards, one audio frame,
// one video frame) and the end (file finished or discarded, interface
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
            if ((CheckFlushDue(avi) == 0 || CheckFreeMemory() != 0) && FlushFile(avi->fd) != 0) {
                NoteCardFailure(errno);
                return false;
            }
        }
        return true;
    }
    return CheckFreeMemory() == 0;
}

// A server that answers but hands out no usable frame (an encoder stuck at
// "not yet", a serial far ahead of its stream) would hold the loop for
// ever: after the stall limit without a written video frame the run ends.
void RecordLoop(const run_args &args, avi_file *avi, double fps, uint32_t frame_budget)
{
    const unsigned frame_sleep_us = FrameSleepUs(fps);
    const int64_t stall_limit_us = VideoStallLimitUs(fps);
    int64_t last_video_us = MonotonicUs();
    while (!stop_requested && !server_lost && static_cast<uint32_t>(video_frame_count) < frame_budget) {
        const int64_t pass_us = MonotonicUs();
        if (pass_us - last_video_us >= stall_limit_us) {
            video_stalled = 1;
            break;
        }
        if (!GuardsAllowPass(args, avi))
            break;

        unsigned char *data;
        int size;
        if (args.is_audio != 0 && GetAudioFrame(&data, &size, 0) == 0) {
            if (CardRefusedChunk(AVI_write_audio_chunk(avi, data, size)))
                break;
            audio_frame_count++;
        }

        int key_frame;
        if (GetVideoFrame(&data, &size, &key_frame, 0) != 0) {
            usleep(frame_sleep_us);
            continue;
        }
        if (args.key_interval != 0 && !key_frame)
            continue;
        if (CardRefusedChunk(AVI_write_video_frame(avi, data, size, key_frame)))
            break;
        video_frame_count++;
        last_video_us = pass_us;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Lines reach a pipe or the console as they are printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (argc != 11) {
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

    if (!storage_gone && FlushFile(avi->fd) != 0)
        NoteCardFailure(errno);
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
        // No idx1: a valid file without an index. No final header: the file
        // keeps its format image, for cv_avi_repair.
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
