// The command line's checks and the help text.
//
// The arguments are converted with strtol's rules for the run (ArgToInt);
// before the run starts each numeric one must also be a whole number as
// written (a sign and digits, nothing else) and lie in its range, so that a
// caller's mistake ends in status 1 and a line that names the argument and
// its value rather than in a clip of nothing. A negative frame rate, or a
// negative key-frame interval (the clip's rate would be negative), keeps its
// status 255. The three that make the clip's frame budget must together
// give at least one frame. stream_id has only its form checked here: its range keeps the
// run's own message and log line.
#include "recorder.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

struct argument_rule {
    const char *name;
    long long low;         // the smallest value allowed
    long long high;        // the largest
    int negative_status;   // the status for a value below 0 that is below low
    const char *range;     // the range in words, for the message
};

// Positions 2 to 10 of the command line.
constexpr argument_rule argument_rules[] = {
    {"interval", 1, INT_MAX, 1, "1 or more"},
    {"msg_id", 1, 20, 1, "1 to 20"},
    {"frame_rate", 1, INT_MAX, 255, "1 or more"},
    {"Is_audio", INT_MIN, INT_MAX, 1, ""},
    {"Is_chkcard", INT_MIN, INT_MAX, 1, ""},
    {"stream_id", INT_MIN, INT_MAX, 1, ""},
    {"bitRate", INT_MIN, INT_MAX, 1, ""},
    {"key_interval", 0, INT_MAX, 255, "0 or more"},
    {"file_limit_mb", 0, INT_MAX, 1, "0 or more"},
};
static_assert(sizeof argument_rules / sizeof argument_rules[0] == RECORDER_ARGUMENTS - 1,
              "a rule for each numeric argument");

}  // namespace

bool WholeNumber(const char *text, long long *value)
{
    const char *p = text;
    if (*p == '+' || *p == '-')
        p++;
    if (*p < '0' || *p > '9')
        return false;
    for (const char *q = p; *q != '\0'; q++) {
        if (*q < '0' || *q > '9')
            return false;
    }
    // strtoll saturates beyond its range: the value stays outside int's.
    *value = strtoll(text, nullptr, 10);
    return true;
}

int CheckArguments(char *const *argv)
{
    for (int i = 0; i < RECORDER_ARGUMENTS - 1; i++) {
        const argument_rule &rule = argument_rules[i];
        const char *text = argv[i + 2];
        long long value;
        if (!WholeNumber(text, &value)) {
            fprintf(stderr, "cv_avi_save: %s \"%s\" is not a whole number\n", rule.name, text);
            return 1;
        }
        if (value < INT_MIN || value > INT_MAX) {
            fprintf(stderr, "cv_avi_save: %s %s is too large\n", rule.name, text);
            return 1;
        }
        if (value < rule.low || value > rule.high) {
            fprintf(stderr, "cv_avi_save: %s %s is out of range (%s)\n", rule.name, text, rule.range);
            return value < 0 && value < rule.low ? rule.negative_status : 1;
        }
    }
    // Each in range, together they may still ask for no frame: with key
    // frames only, frame_rate / key_interval x interval can round to 0, a
    // clip of nothing that would end as a success.
    const int interval = ArgToInt(argv[2]), frame_rate = ArgToInt(argv[4]), key_interval = ArgToInt(argv[9]);
    if (FrameBudget(ClipFps(frame_rate, key_interval), interval) < 1) {
        fprintf(stderr,
                "cv_avi_save: interval %d with key_interval %d gives no frame at frame_rate %d "
                "(interval x frame_rate / key_interval must be 1 or more)\n",
                interval, key_interval, frame_rate);
        return 1;
    }
    return 0;
}

void PrintRecorderHelp(FILE *to)
{
    fputs("usage: cv_avi_save <output_file.avi> <interval> <msg_id> <frame_rate> <Is_audio> <Is_chkcard>\n"
          "                   <stream_id> <bitRate> <key_interval> <file_limit_mb>\n"
          "       cv_avi_save --help | --version\n"
          "Records one clip of one video stream, with or without audio, from the camera's\n"
          "media server into an AVI file, then ends with a status that tells how.\n"
          "\n"
          "  output_file.avi  the AVI file to write; its folder must exist\n"
          "  interval         seconds of video to record (1 or more)\n"
          "  msg_id           client id toward the media server (1 to 20; use 2 to 20)\n"
          "  frame_rate       frames per second of the source stream (1 or more)\n"
          "  Is_audio         0 no audio, 1 G.711 mu-law, 2 G.711 A-law, 3 16-bit\n"
          "  Is_chkcard       1: watch the free space of the file's storage and\n"
          "                   file_limit_mb; otherwise watch free memory only\n"
          "  stream_id        0, 1 the MPEG-4 streams; 2 MJPEG; 3, 4 the streams of 0, 1\n"
          "                   carrying H.264\n"
          "  bitRate          audio bit rate in bit/s (64000 for G.711)\n"
          "  key_interval     0 every frame; N: only the key frames of a source with a\n"
          "                   key frame every N frames (interval x frame_rate / N must\n"
          "                   give 1 frame or more)\n"
          "  file_limit_mb    largest file in MiB, watched with Is_chkcard 1 (0 or more)\n"
          "\n"
          "SIGINT ends a recording early with a finished file. Early ends are logged\n"
          "to /mnt/nand/cvlog.txt; the clip's length in seconds goes to /tmp/<name>.txt.\n"
          "\n"
          "Exit status:\n"
          "  0    the clip is complete, SIGINT asked for a stop, free memory ran low, or\n"
          "       the stream's picture size changed (the clip ends before the new size)\n"
          "  1    bad arguments, too little space before the start, no media server,\n"
          "       the server was lost, or the stream gave no frame for the stall limit\n"
          "  2    the storage failed: too little space or full, a card pulled out, or a\n"
          "       failed write\n"
          "  99   the file reached file_limit_mb\n"
          "  255  a negative frame rate or picture size, or the file could not be created\n",
          to);
}
