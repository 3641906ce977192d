// The run's rules that stand apart from the loop: converting the command
// line, the clip's frame rate and budget, the audio and video formats, the
// storage root that the space check watches, and the clip length file.
#include "recorder.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>


int card_error = 0;
int card_write_errno = 0;
int server_lost = 0;
int video_stalled = 0;
int video_frame_count = 0;
int audio_frame_count = 0;
char storage_root[STORAGE_ROOT_SIZE];
int64_t file_limit = 0;

int ArgToInt(const char *text)
{
    // The target's long is 32 bits wide: strtol saturates at the int range.
    long long value = strtoll(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

double ClipFps(int frame_rate, int key_interval)
{
    if (key_interval == 0)
        return frame_rate;
    return static_cast<double>(frame_rate) / static_cast<double>(key_interval);
}

uint32_t FrameBudget(double fps, int interval)
{
    double frames = fps * interval;
    if (!(frames > 0.0))
        return 0;
    if (frames >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(frames);
}

int64_t FileLimitBytes(int file_limit_mb)
{
    // In 64 bits: 2048 MiB and more must not wrap round to a negative limit.
    int64_t bytes = static_cast<int64_t>(file_limit_mb) * 1048576;
    return bytes < FILE_LIMIT_CAP ? bytes : FILE_LIMIT_CAP;
}

int ClipSeconds(int video_frames, double fps)
{
    double seconds = video_frames / fps + 0.5;
    if (!(seconds > 0.0))  // also 0 frames at 0 fps
        return 0;
    if (seconds >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(seconds);
}

int64_t VideoStallLimitUs(double fps)
{
    const double floor_us = VIDEO_STALL_FLOOR_US;
    if (!(fps > 0.0))
        return VIDEO_STALL_FLOOR_US;
    double us = 3.0 * 1000000.0 / fps;
    if (!(us > floor_us))
        return VIDEO_STALL_FLOOR_US;
    if (us >= 9.0e18)
        return INT64_MAX;
    return static_cast<int64_t>(us);
}

int64_t MonotonicUs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

unsigned FrameSleepUs(double fps)
{
    double us = 1000000.0 / fps;
    if (!(us > 0.0))
        return 0;
    if (us >= 4294967295.0)
        return UINT_MAX;
    return static_cast<unsigned>(us);
}

// WAVE format tags: 7 G.711 mu-law, 6 G.711 A-law; 255 for 16-bit samples.
static constexpr audio_format audio_formats[] = {
    {8, 0},    // any other value
    {8, 7},    // 1
    {8, 6},    // 2
    {16, 255}, // 3
};

audio_format AudioFormatFor(int is_audio)
{
    if (is_audio >= 1 && is_audio <= 3)
        return audio_formats[is_audio];
    return audio_formats[0];
}

// The two H.264 streams are the MPEG-4 streams 0 and 1 of the server.
static constexpr video_format video_formats[] = {
    {"FMP4", 30, 0},
    {"FMP4", 30, 1},
    {"MJPG", 0, 2},
    {"h264", 30, 0},
    {"h264", 30, 1},
};

video_format VideoFormatFor(int stream_id)
{
    return video_formats[stream_id];
}

int ChooseStorageRoot(const char *path, int is_chkcard, char *root, size_t root_size)
{
    const char *start = LENGTH_DIR;
    size_t length = strlen(LENGTH_DIR);
    if (is_chkcard == 1) {
        const char *last = strrchr(path, '/');
        if (last == nullptr) {
            printf("======error====strrchr========\n");
            start = CARD_ROOT;
            length = strlen(CARD_ROOT);
        } else {
            // The file's directory, less its last component: the mount point
            // of /mnt/mmc/rec/clip.avi is /mnt/mmc.
            start = path;
            length = static_cast<size_t>(last - path);
            const void *up = memrchr(path, '/', length);
            if (up != nullptr)
                length = static_cast<size_t>(static_cast<const char *>(up) - path);
        }
    }
    if (length + 1 > root_size)
        return -1;
    memcpy(root, start, length);
    root[length] = '\0';
    return 0;
}

// The name's last three characters become "txt". A last component of fewer
// than three characters keeps its characters and gets "txt" behind them, so
// that the name never reaches back into the directory: /mnt/mmc/rec/ab
// gives /tmp/abtxt, not /tmptxt in the root directory.
void LengthFileName(const char *path, char *name, size_t name_size)
{
    const char *last = strrchr(path, '/');
    const char *component = last != nullptr ? last + 1 : path;
    int written = snprintf(name, name_size, "%s/%s", LENGTH_DIR, component);
    size_t length = written < 0 ? 0 : strlen(name);
    const size_t dir_length = strlen(LENGTH_DIR) + 1;
    if (length >= dir_length + 3) {
        memcpy(name + length - 3, "txt", 3);
    } else if (length + 3 < name_size) {
        memcpy(name + length, "txt", 4);
    }
}

// The writer's flush: a flush cut short by a signal is made again, only the
// storage's own failure counts.
int FlushFile(int fd)
{
    return AVI_flush_file(fd);
}

// The chunks reach the card before the header that counts them is written.
int FlushClip(avi_file *avi)
{
    return AVI_flush_output_file(avi);
}

void NoteCardFailure(int err)
{
    card_error = 1;
    if (card_write_errno == 0)
        card_write_errno = err != 0 ? err : EIO;
}

bool CardRefusedChunk(int write_result)
{
    if (write_result == 0 || avi_last_error != avi_err_write)
        return false;
    NoteCardFailure(avi_last_errno);
    return true;
}

void WriteLengthFile(const char *path, int seconds)
{
    char name[LENGTH_NAME_SIZE];
    LengthFileName(path, name, sizeof name);
    // /tmp is writable by everyone: never follow a link planted at the name.
    int fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    char text[16];
    int length = snprintf(text, sizeof text, "%d\n", seconds);
    ssize_t ignored = write(fd, text, static_cast<size_t>(length));
    (void)ignored;
    (void)FlushFile(fd);
    close(fd);
}
