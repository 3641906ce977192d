// The recorder's pieces: run state, the rules of the command line and the
// length file, the stream reader, the storage and memory guards, the
// diagnostic log and the signal handlers.
//
// One process records one clip. Everything here is process-wide state and
// free functions over it, read and written by the one recording run in
// Cv_avi_save.cc (and by the unit tests, which set the state themselves).
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <avi.h>
#include <frames.h>

// Source name and fixed line numbers of the run's diagnostic log lines.
constexpr const char *LOG_SOURCE = "Cv_avi_save";
enum : int {
    LOG_LINE_INIT_INTERFACE = 115,
    LOG_LINE_MAP_FRAME_MEMORY = 122,
    LOG_LINE_USAGE = 676,
    LOG_LINE_STREAM_ID = 722,
    LOG_LINE_STORAGE_ROOT_LONG = 742,
    LOG_LINE_SPACE_BEFORE_START = 751,
    LOG_LINE_VIDEO_INFO = 762,
    LOG_LINE_OPEN_FILE = 776,
    LOG_LINE_SERVER_LOST = 868,
    LOG_LINE_NO_VIDEO = 871,
    LOG_LINE_NAS_PULL_OUT = 875,
    LOG_LINE_CARD_WRITE = 879,
    LOG_LINE_CODEC_MISMATCH = 790,
};

constexpr const char *LOG_PATH = "/mnt/nand/cvlog.txt";
constexpr const char *MEMINFO_PATH = "/proc/meminfo";
constexpr const char *CARD_ROOT = "/mnt/mmc";
constexpr const char *LENGTH_DIR = "/tmp";

// ---- run state ----------------------------------------------------------------

extern volatile sig_atomic_t stop_requested;  // set by the SIGINT handler
extern int storage_gone;    // the recording's file system vanished (a full one is not gone)
extern int limit_reached;   // the file met file_limit
extern int card_error;      // the storage check inside the loop failed, or the storage failed a write
extern int card_write_errno;  // errno of the first write or flush that the storage failed; 0: none
extern int server_lost;     // the media server stopped answering; the run ends with status 1
extern int video_stalled;   // no video frame was written for the stall limit; status 1
extern int video_frame_count;
extern int audio_frame_count;

constexpr int STORAGE_ROOT_SIZE = 128;
extern char storage_root[STORAGE_ROOT_SIZE];
extern int64_t file_limit;  // bytes

// ---- command line, formats and the length file ------------------------------

// The command line: the output path and nine numbers.
constexpr int RECORDER_ARGUMENTS = 10;
// Whether text is a whole number as written (a sign and digits, nothing
// else); its value then, saturated at the range of long long.
bool WholeNumber(const char *text, long long *value);
// The form and range of arguments 2 to 10 of argv (stream_id: its form
// only). 0 when all are good; else the status of the first bad one (1, or
// 255 for a negative frame_rate or key_interval), after a line on standard
// error that names it and its value; 1 also when interval, frame_rate and
// key_interval give a frame budget below 1 (a line naming interval and
// key_interval).
int CheckArguments(char *const *argv);
// The usage text of --help: every argument with a line, the exit statuses.
void PrintRecorderHelp(FILE *to);

// The first video frame written tells the codec that the stream carries:
// when its data is of the other of MPEG-4 and H.264 than the stream's
// FourCC says, the file is labelled with the frames' own FourCC, with a
// warning on standard error and in the log.
void CheckFirstFrameCodec(avi_file *avi, const unsigned char *data, int size);

// Base-10 conversion with strtol's rules and the target's 32-bit long:
// white space and a sign accepted, stops at the first non-digit, 0 without
// digits, saturates at the int range.
int ArgToInt(const char *text);

// frame_rate, or frame_rate / key_interval when only key frames are recorded.
double ClipFps(int frame_rate, int key_interval);
// fps x interval, truncated; 0 when negative (or not a number).
uint32_t FrameBudget(double fps, int interval);
// Largest file_limit: what the AVI writer can hold, less room for the
// index estimate's rounding and the chunks of the pass that meets the limit.
constexpr int64_t FILE_LIMIT_CAP = static_cast<int64_t>(AVI_LENGTH_LIMIT) - (16 << 20);
// file_limit_mb MiB in 64-bit arithmetic, capped at FILE_LIMIT_CAP.
int64_t FileLimitBytes(int file_limit_mb);
// How long the reader may keep answering "no frame" before the run ends:
// 10 s, or three of the clip's frame times where that is longer (a
// key-frame-only clip of a source with a long key-frame spacing).
constexpr int64_t VIDEO_STALL_FLOOR_US = 10000000;
int64_t VideoStallLimitUs(double fps);
// Length of the clip in whole seconds, rounded: count / fps + 0.5.
int ClipSeconds(int video_frames, double fps);
// The monotonic clock in microseconds, for the run's time limits.
int64_t MonotonicUs(void);
// One frame time in microseconds, for the loop's sleep when no frame is ready.
unsigned FrameSleepUs(double fps);

struct audio_format {
    int bits;
    int format;  // WAVE format tag
};
audio_format AudioFormatFor(int is_audio);

struct video_format {
    const char *fourcc;
    int key_backoff;
    int reader_stream;  // stream the reader reads after folding 3 and 4 onto 0 and 1
};
// stream_id 0 to 4.
video_format VideoFormatFor(int stream_id);

// Directory whose file system the space check measures. Writes at most
// root_size bytes; returns -1 (root untouched) when the directory part does
// not fit.
int ChooseStorageRoot(const char *path, int is_chkcard, char *root, size_t root_size);

constexpr int LENGTH_NAME_SIZE = 256;
// "/tmp/<last path component>" with its last three characters made "txt"
// ("txt" appended to a component of fewer than three characters).
void LengthFileName(const char *path, char *name, size_t name_size);
// Writes "<seconds>\n" into the length file; silent when it cannot be opened.
void WriteLengthFile(const char *path, int seconds);

// fdatasync, then drop the written pages from the page cache. 0, or -1
// when fdatasync failed (the storage may have lost data), with errno set.
int FlushFile(int fd);
// The flush of the recording (AVI_flush_output_file): the chunks so far
// forced to the card, then the header's totals rewritten in place, so that a
// clip cut later opens with its length up to here. 0, or -1 with errno when
// the storage failed either.
int FlushClip(avi_file *avi);

// A storage failure: a chunk the writer could not write, a failed flush,
// an index or header the close could not write. The first one's errno is
// kept for the log line; each sets card_error.
void NoteCardFailure(int err);
// After a chunk write of the AVI writer: true when the storage failed it
// (noted as above). The writer's own refusals (its size limit, an index
// that cannot grow in memory) are not the storage's: false.
bool CardRefusedChunk(int write_result);

// ---- keeping the clip's time through lost frames -----------------------------

// Serials from `from` to `to` on the server's wrapping 32-bit count:
// positive when `to` comes after `from`, negative when before. Every
// comparison of serials, in the reader and in the loop, goes through here.
int32_t SerialDiff(int32_t from, int32_t to);
// `serial` moved on by `by` serials, wrapping as the server's count does.
int32_t SerialAdd(int32_t serial, int32_t by);

// The clip's fixed settings, set once before the loop; the loop's running
// state is kept apart from them (Cv_avi_save.cc).
struct clip_settings {
    double fps;              // the clip's frames per second
    int frame_rate;          // the source's video frames per second
    int serials_per_frame;   // source serials per frame of the clip (key_interval, or 1)
    int audio_bits;
    unsigned char silence;   // the audio format's sample byte of silence
    uint32_t frame_budget;   // video frames of the whole clip
    int64_t clip_us;         // play time of the clip's whole picture
};
clip_settings ClipSettings(double fps, uint32_t frame_budget, int frame_rate, int key_interval, int is_audio);

// Audio frames of frame_us each that still fit under the clip's picture
// after audio_frames of them: the sound ends within one audio frame of the
// picture's end. INT32_MAX when the frame length is not known.
int AudioRoomInClip(const clip_settings &s, int audio_frames, int64_t frame_us);
// Of `wanted` empty video chunks, those that fit in the clip after
// video_frames frames.
int VideoRoomInClip(const clip_settings &s, int video_frames, int wanted);
// Where serial lies on the stream's clock: the time of first_serial plus
// the serials since at the source's frame rate. first_us where the rate is
// not known.
int64_t StreamPlaceUs(const clip_settings &s, int64_t first_us, int32_t first_serial, int32_t serial);
// Whole frames of frame_us in gap_us of lost time, rounded to the nearest:
// the frames that a track missed while its source gave none.
int GapFrames(int64_t gap_us, int64_t frame_us);
// Empty video chunks for a picture that stood still from last_capture_us
// (the capture time of the last frame written) to now_us (the capture of
// the frame that ends the gap): the clip's frames in between.
int VideoGapFrames(const clip_settings &s, int64_t last_capture_us, int64_t now_us);
// The clip's pace when asking for video frames: a key-frame-only clip reads
// every frame of the source, key frames and those it drops, so it follows
// the source's frame time, not the clip's.
int64_t VideoPeriodUs(const clip_settings &s);
// Audio frames that one pass may take: a second of sound (the frame length
// unknown: a hundred), so that a backlog does not hold one pass long.
int AudioPassLimit(int64_t frame_us);
// The longest time that the audio frames from the last one written to the
// next can span, at now_us: from the last one's due time in the store where
// that is known (due_us, a reader behind its live edge) and earlier than
// the pass that asked for it (asked_us).
int64_t AudioElapsedUs(int64_t asked_us, int64_t due_us, int64_t frame_us, int64_t now_us);
// Empty video chunks that bring a picture of video_frames frames to within
// a frame of the length of sound_us of sound, within the clip: for a clip
// that ends early, with the sound read ahead of the picture.
int PictureShortOfSound(const clip_settings &s, int video_frames, int64_t sound_us);
// Where a reader that falls behind the stream stands: how far its place
// has fallen behind now_us since the first frame, in source frames (0 when
// not behind or not known).
int32_t FramesBehind(const clip_settings &s, int64_t place_us, int64_t now_us);
// Frames to skip ahead for each frame read, for a reader this many frames
// behind: none within CATCH_UP_FRAMES, then one, and one more for each
// further CATCH_UP_FRAMES, so the loss is spread as a lower frame rate
// while the card cannot keep up.
constexpr int32_t CATCH_UP_FRAMES = 25;
int32_t CatchUpSkip(int32_t frames_behind);

// Serials that elapsed_us can explain at rate serials a second, with room for
// an uneven clock and for the reader's lag behind the live frame.
int64_t ExplainedSerials(int64_t elapsed_us, double rate);
// Frames of the clip lost in a jump of serials from the last frame written
// to the next (1: none lost); serials_per_frame is the key-frame interval
// when only key frames are recorded, else 1. 0 when the time since the last
// written frame does not explain the jump (or it does not go forward).
int LostFrames(int32_t jump, int serials_per_frame, int64_t elapsed_us, double serial_rate);
// Empty video chunks that bring a picture to the sound captured with it:
// the whole frames by which the sound's place in the clip lies ahead of the
// picture's; 0 while they are within a frame.
int SoundLeadFrames(int64_t sound_us, int64_t picture_us, double fps);
// Play time of an audio frame of frame_bytes bytes (8000 samples a second).
int64_t AudioFrameUs(int frame_bytes, int bits);
// The sample byte of silence: mu-law 0xFF, A-law 0xD5, 16-bit 0.
unsigned char AudioSilenceByte(int format, int bits);

// When the loop asks for the next video frame: a period after the last one
// was due, a little early, and a period after a "not there yet".
struct stream_cadence {
    int64_t period_us;  // the clip's frame time
    int64_t due_us;     // monotonic time at which the next frame is due; 0: now
};
void CadenceFrame(stream_cadence &c, int64_t now_us);
void CadenceNotYet(stream_cadence &c, int64_t now_us);

// ---- stream reader -------------------------------------------------------------

constexpr int FIRST_FRAME_BUF_SIZE = 1 << 20;
// mpeg4_vos_prefix (frames.h) goes in front of the sequence header.
constexpr int MPEG4_VOS_PREFIX_SIZE = sizeof mpeg4_vos_prefix;

// Longest wait for a key frame before the reader gives control back to the
// loop; a stop request or a lost server ends the wait at once.
constexpr int KEY_FRAME_WAIT_LIMIT_US = 3000000;
// The wait asks a quarter of a frame time apart, never closer than this.
constexpr int KEY_FRAME_POLL_US = 500;
// Re-synchronisations that one pull may make before it gives up until the
// next pass of the loop.
constexpr int RESYNC_ROUND_LIMIT = 8;
// "Not there yet" answers to an audio lock in a row after which the reader
// asks whether the frame has left the store instead.
constexpr int AUDIO_NOT_YET_CHECK = 8;

extern int reader_stream;  // 0, 1 (MPEG-4 / H.264) or 2 (MJPEG)
extern int key_backoff;
extern int reader_key_frames_only;  // the run keeps key frames only: the header waits for the first
extern int start_serial;
extern int next_video_serial;
extern int held_video_serial;
extern int first_frame_pending;
extern int header_len;
extern int next_audio_serial;
extern int held_audio_serial;
extern int audio_start_known;   // the first video frame written has named its audio frame
extern int audio_start_serial;  // that audio frame (element 3 of its stream_serial)
extern int audio_start_trusted; // the track starts at that named frame, not at the newest
extern int video_named_audio;   // the audio frame named by the video frame handed out last
// Audio serials ahead of the newest within which a named audio frame is
// believed; behind it, as far as the time since the first picture explains.
// A name outside that reach is taken as none.
constexpr int AUDIO_NAMED_AHEAD = 32;
// The source's video frames a second and the audio's bits per sample, for
// the key-frame wait's pace and the reach of a named audio frame (0: not
// known; the wait then asks every KEY_FRAME_POLL_US).
extern int reader_frame_rate;
extern int reader_audio_bits;
void SetReaderRates(int frame_rate, int audio_bits);
// The last key frame seen and the distance from the one before (0: not known).
extern int last_key_serial;
extern int key_spacing;

// A newest serial that lies more than this behind the serial wanted is no
// frame "not there yet": the server has started its numbering again (a
// restart). The reader never asks further ahead than the frame after the
// newest.
constexpr int32_t RESTART_MARGIN = 8;
// "Not there yet" answers to a video lock in a row after which the reader
// compares the serial wanted with the newest (a restart shows only there).
constexpr int VIDEO_NOT_YET_CHECK = 8;
// Restarts of the server's numbering seen by the reader; at each, both
// tracks start again at the new numbering (video at its next key frame,
// audio at its newest frame).
extern int stream_restarts;
// The picture size that the descriptor of the frame handed out last gave
// (0 where the server gave none).
extern int video_frame_width;
extern int video_frame_height;
// How long before the first video frame was read it was captured, as far
// as the reader knows (the frames it lay behind the newest at the key-frame
// wait); 0 where not known.
int64_t FirstPictureLagUs(void);
// A reader that has fallen behind skips `frames` video frames ahead: MJPEG
// frames stand alone, so any; MPEG-4 and H.264 only to a key frame (where
// the key-frame spacing is known and the next key frame lies ahead of the
// serial wanted). The frames skipped become a jump of serials for the loop.
// The count of frames skipped.
int32_t SkipVideoAhead(int32_t frames);

// Puts the reader back to the state of a process start (rates not known).
void ResetStreamReader(int stream, int backoff, int key_frames_only = 0);

int Init_Interface(int msg_id);
int GetVideoInfo(int stream_id, struct av_frame_info *info);
// 0 when a key frame was seen (start_serial set); -1 when the wait ended
// without one: stop requested, server lost, or the wait's time limit.
int WaitKeyFrame(void);
int GetVideoFrame(unsigned char **data, int *size, int *key_frame, int release);
int GetAudioFrame(unsigned char **data, int *size, int release);

// ---- storage and memory guards -------------------------------------------------

constexpr int64_t space_reserve_kb = 5120;
constexpr int32_t FLUSH_STEP = 2097152;
extern int32_t last_flush_pos;

// Free kilobytes of free_blocks blocks of block_size bytes, in 64 bits.
int64_t FreeSpaceKB(uint64_t free_blocks, int64_t block_size);
// Free kilobytes of the file system that holds path; -1 when statfs fails.
int64_t ReadFreeSpaceKB(const char *path);
// Whether path lies on the file system that holds the open file fd.
bool HoldsOpenFile(const char *path, int fd);
// Once at the start, after ChooseStorageRoot with Is_chkcard 1: an empty
// root becomes "/", and a root that lies on another file system than the
// file's own directory (a file at the top of the card, in /tmp or in /mnt)
// is replaced by that directory, so that the check watches the file's own
// storage. -1 (root untouched) when the directory does not fit root_size.
int SettleStorageRoot(const char *path, char *root, size_t root_size);
// The storage check, with `bytes` in `chunks` still to be written (0, 0 for
// the check at the top of a pass; avi null for the check before the start):
// -1 when the storage is gone (storage_gone set), the file with them and
// its index would reach file_limit (limit_reached set), or the free space
// would fall below the reserve and the index; 0 when there is room.
int CheckStorageRoom(const avi_file *avi, int64_t bytes, int chunks);
// The check of every pass: CheckStorageRoom(avi, 0, 0).
int CheckCardFreeSapce(const avi_file *avi);
int CheckFlushDue(const avi_file *avi);
int CheckFreeMemory(void);

// ---- diagnostic log and signals ------------------------------------------------

int DiagLog(const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// Forces the log file's lines to the flash (fsync of that one file; never
// a sync of every file system, which a vanished share can hang). 0, or -1.
int SyncDiagLog(void);
void InstallSignalHandlers(void);
void OnInterrupt(int sig);
void OnUser1(int sig);
