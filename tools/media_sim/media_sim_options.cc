// Command line of the media server simulator: the usage text and the
// option parser. Bad usage ends the program with status 2.
#include "media_sim.h"

#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace {

// The text is one literal glued together from adjacent strings, so MEDIA_SIM_MEDIA_DIR has to be a
// macro that expands to a string literal. The defaults quoted here are copies of the member
// initialisers of sim_options, and the 16 spare slots a copy of kSpareSlots; nothing ties them
// together, so a change to one needs the same change here. It is printed with fputs, not as a
// format.
const char kUsage[] =
    "Usage: media_sim [options]\n"
    "Serves the camera media server protocol on the System V message queue 0x12345\n"
    "(created when absent, mode 0666) with real sample media from a frame memory file.\n"
    "\n"
    "  --frame-mem PATH        frame-memory file; its offsets are physical addresses (sparse);\n"
    "                          default /tmp/media_sim.mem; created when absent and then removed\n"
    "                          at exit. Clients reach it with CMEM_DEVICE=PATH.\n"
    "  --phys-addr ADDR        physical address of the frame memory (default 0x83000000);\n"
    "                          page aligned, address + size at most 4 GiB\n"
    "  --mem-size BYTES        size of the frame memory (default 8 MiB)\n"
    "  --media-dir DIR         sample media directory (default " MEDIA_SIM_MEDIA_DIR ")\n"
    "                          holding mjpeg.mjpeg, mpeg4.m4v, h264.h264, ulaw.raw, alaw.raw,\n"
    "                          pcm16.raw (raw streams; see tests/media/make-samples.sh)\n"
    "  --fps N                 video frames per second (default 30)\n"
    "  --gop N                 key frame every N video frames (default 30). With the sample\n"
    "                          media every group of pictures restarts the MPEG-4/H.264 sample\n"
    "                          at its key frame, so N is at most the sample's frame count\n"
    "                          (60 with the committed samples).\n"
    "                          MJPEG frames are all key frames.\n"
    "  --audio-ms N            audio frame duration in ms (default 40; encoders use 10, 20 or 40)\n"
    "  --depth N               ring depth per stream in frames (default 60)\n"
    "  --stream1 mpeg4|h264    codec of selector 1 (default h264)\n"
    "  --stream2 mpeg4|h264    codec of selector 2 (default mpeg4)\n"
    "  --audio ulaw|alaw|pcm16 audio of selector 3, 8000 Hz mono (default ulaw)\n"
    "  --video-bytes N         benchmark: synthetic video frames of N bytes (a start code or\n"
    "                          SOI first, EOI last for MJPEG); sequence headers stay real\n"
    "  --always-ready          benchmark: a lock of a serial not produced yet produces it at\n"
    "                          once instead of answering -98\n"
    "  --log PATH              request log, one line per message received:\n"
    "                          \"<time_us> cmd=<c> sender=<s> sel=<sel> serial=<n> bytes=<b>\"\n"
    "                          and, when it was answered, \" result=<r>\"; a lock answered with\n"
    "                          a frame adds \" capture_us=<t> audio=<a> key=<k>\": when the frame\n"
    "                          was captured, the audio frame captured with it, and 1 for a key\n"
    "                          frame. time_us and t\n"
    "                          count from the start of the simulator; sel and serial are the\n"
    "                          words of the request's frame descriptor, whatever the command.\n"
    "                          At a stop, every reply still in the queue adds a line\n"
    "                          \"<time_us> unread to=<client> cmd=<c> sel=<sel> serial=<n> result=<r>\"\n"
    "  --ready-file PATH       written with the pid once the queue and frame memory are ready\n"
    "  --duration SECONDS      exit after this many seconds (default: until SIGINT/SIGTERM)\n"
    "\n"
    "Faults:\n"
    "  --stop-after-requests N answer the first N requests, then receive and log but answer\n"
    "                          nothing\n"
    "  --stop-after-seconds T  answer nothing that arrives T seconds after the start or later\n"
    "  --exit-after-requests N exit after the N-th request, leaving the queue in place\n"
    "  --remove-queue-after N  remove the queue after the N-th request (once the queue is\n"
    "                          empty, so the client has its answer, or after 1 s) and exit\n"
    "  --overwrite SEL:A:B     answer -99 to locks of serials A..B of selector SEL (repeatable)\n"
    "  --bad-frame SEL:SERIAL  answer the lock of that serial (that one only) with an offset 4\n"
    "                          bytes before the end of the frame memory and the frame's size,\n"
    "                          so the frame reaches beyond the memory; it counts as locked\n"
    "                          (repeatable)\n"
    "  --vol-size N            report this header length (e.g. 300 or -5) to command 9\n"
    "  --mem-result N          answer command 1 with result N\n"
    "  --newest-result N       answer command 5 with result N\n"
    "  --width N               report this width (e.g. -1) in video frame descriptors\n"
    "  --no-key-frames         never mark a frame as a key frame\n"
    "  --slow-ms N             delay every answer by N ms\n"
    "  --stall-after T         the video streams produce no frame from T seconds on (locks of\n"
    "                          later serials answer -98 for ever; audio goes on)\n"
    "  --newest-ahead N        command 5 on a video stream names a serial N ahead of the newest\n"
    "                          frame, as after a restart of the server's counters\n"
    "  --reply-twice N         send the N-th reply (1 = the first) a second time, once no\n"
    "                          request has come for 10 ms: a stray reply waiting in the queue\n"
    "                          for the client's next exchange (repeatable)\n"
    "  --pause T:D             the first request that arrives T seconds after the start or later\n"
    "                          waits D seconds before it is taken; the requests sent meanwhile\n"
    "                          wait in the queue and are all answered afterwards (a stop signal\n"
    "                          does not cut the pause)\n"
    "  --late-frame SEL:T:D    the first lock of selector SEL answered with a frame T seconds\n"
    "                          after the start or later is answered D seconds late (keep D under\n"
    "                          the client's reply bound); frames go on being produced meanwhile:\n"
    "                          a client held up between a frame's answer and its next step\n"
    "  --drop-named-audio      the audio frame named (stream_serial[3]) by the first video frame\n"
    "                          locked is gone: its lock answers -99\n"
    "  --named-audio N         every video frame names audio frame N (stream_serial[3]) instead\n"
    "                          of the one captured with it: 0 as a server that leaves it alone,\n"
    "                          -1 for none (benchmarks whose frame rates are not the source's)\n"
    "  --stamp                 write \"SIM<sel><serial as 8 hex digits>\" into every frame: at\n"
    "                          byte 8 of a video frame, at the start of an audio frame (use with\n"
    "                          --video-bytes: it spoils real media)\n"
    "  --restart T:D           the server restarts: the first request from T seconds on finds it\n"
    "                          gone; it and the requests sent meanwhile wait in the queue until\n"
    "                          T+D, when the server is back with an empty store and every stream\n"
    "                          numbering its frames from 0 (serial 0 captured at T+D) and answers\n"
    "                          them; the same queue and frame memory. The log gets a line\n"
    "                          \"<time_us> restart\"\n"
    "  --stop-video T:D        the video encoder stops: from T seconds on the video streams get\n"
    "                          no frame for D seconds (locks of the next serial answer -98),\n"
    "                          then go on with the next serial; audio goes on\n"
    "  --stop-audio T:D        the audio encoder likewise, while video goes on\n"
    "  --size-change T         the video encoder is reconfigured to 640x480 at T seconds: every\n"
    "                          video stream goes on from the sample media at that size\n"
    "                          (*_vga in the media directory), beginning with a key frame;\n"
    "                          command 9 answers the new sequence header from T on. An H.264\n"
    "                          stream's first key frame carries its new SPS/PPS in front of it;\n"
    "                          MPEG-4's new VOL is only in command 9's answer.\n"
    "                          Frame descriptors give each frame's own size\n"
    "  --mjpeg-bytes N         MJPEG frames are N bytes each (e.g. 300000): the sample images\n"
    "                          padded with comment segments after their SOI, which decoders\n"
    "                          skip (N at least the largest sample image + 4)\n"
    "  --help                  this text\n"
    "\n"
    "Streams: selector 0 MJPEG, 1 and 2 MPEG-4 Part 2 or H.264, 3 audio; QVGA 320x240.\n"
    "Serials start at 0 when the simulator starts; serial n of a video stream is captured\n"
    "n / fps seconds after the start, of audio n x audio-ms ms. A frame's stream_serial names\n"
    "the frame of each stream captured at (or last before) its own capture time.\n"
    "Each stream keeps its last --depth frames; a lock of a serial not produced yet is\n"
    "answered -98, of one no longer kept -99. A locked frame is never overwritten: the ring\n"
    "has 16 spare slots for locked frames, and while every slot is locked new frames of that\n"
    "stream are dropped (their serials pass, locks of them answer -99). Releases (command 7) of a frame not locked are counted.\n"
    "Command 5 and 10 describe the newest frame; command 11 locks the newest frame for the\n"
    "client (release it with command 7); command 8 answers the video frame rate; command 9\n"
    "gives offset and length of the sequence header of selector 1 or 2 (length 0 for 0 and\n"
    "3). Commands 0, 2 and 12 to 99 are answered with result 0 (2 gets no answer) and\n"
    "counted; unknown commands are answered -97. Replies go to message type = sender;\n"
    "requests with sender 0 get no answer.\n"
    "At SIGINT, SIGTERM or --duration it takes the requests already queued, exits with\n"
    "status 0 and removes the frame-memory file and the queue if it created them; a summary\n"
    "(requests, answers, locks, releases, control commands by code) goes to stderr. Bad\n"
    "options: exit status 2; setup failures and a queue removed by someone else: 1.\n";

// Bad usage: a line on stderr and exit status 2.
[[noreturn]] void BadOption(const char *fmt, const char *a, const char *b = "", const char *c = "")
{
    fprintf(stderr, "media_sim: ");
    // All three strings are passed whatever the format uses, as printf ignores surplus arguments.
    // A format may therefore hold at most three conversions, each of them %s. User text belongs in
    // the arguments and not in fmt, where a percent sign would be read as a conversion.
    fprintf(stderr, fmt, a, b, c);
    fprintf(stderr, "\nTry 'media_sim --help'.\n");
    // Callers count on not coming back: they go on to use the checked value, or end without a
    // return statement, right after the call.
    exit(2);
}

// Both bounds are inclusive, and callers choose them so that their narrowing cast of the result
// loses nothing. Base 0 lets the prefix pick the radix: 0x83000000 is hexadecimal, and 010 is
// octal and gives 8.
int64_t ParseInt(const char *name, const char *text, int64_t lo, int64_t hi)
{
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 0);
    // Each test catches something the others miss. On overflow strtoll returns the nearest limit,
    // which would pass where hi is INT64_MAX, so errno decides. An unmoved end means no digits, as
    // for an empty string, and a leftover character refuses 30x, or 08, where octal parsing stops
    // at the 8.
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        // The longest int64_t takes 20 characters, so two of them, the dots and the terminator
        // need 43 bytes.
        char range[64];
        snprintf(range, sizeof range, "%" PRId64 "..%" PRId64, lo, hi);
        BadOption("--%s: '%s' is not an integer in the range %s", name, text, range);
    }
    return v;
}

// Zero is refused along with negative numbers, so a value from the command line cannot be mistaken
// for the defaults 0 and -1 that stand for an option not given. Fractions and exponents are
// accepted, as in 2.5 or 1e3.
double ParseSeconds(const char *name, const char *text)
{
    errno = 0;
    char *end = nullptr;
    double v = strtod(text, &end);
    // The comparison is written as a negation so that NaN, for which v > 0 is false, is refused
    // too. The upper limit also stops infinity, which strtod accepts as text.
    if (errno != 0 || end == text || *end != '\0' || !(v > 0) || v > 1e7)
        BadOption("--%s: '%s' is not a positive number of seconds", name, text);
    return v;
}

// "A:B:C" into exactly `want` fields.
std::vector<std::string> SplitFields(const char *name, const char *text, size_t want)
{
    // The number of fields is the number of colons plus one, and empty fields are kept: 1::2 gives
    // 1, an empty string and 2. Empty fields are left for the number parsers to refuse.
    std::vector<std::string> fields;
    std::string s(text);
    size_t pos = 0;
    for (;;) {
        size_t colon = s.find(':', pos);
        // The last field has no colon after it and runs to the end of the string. After a trailing
        // colon pos equals the length of the string, which substr allows and answers with an empty
        // field.
        fields.push_back(s.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos));
        if (colon == std::string::npos)
            break;
        pos = colon + 1;
    }
    // Callers index the result by fixed positions without looking at its size, so the exact count
    // has to be settled here.
    if (fields.size() != want)
        BadOption("--%s: '%s' has the wrong number of fields", name, text);
    return fields;
}

// "T:D": a time and a duration in seconds.
void ParseWindow(const char *name, const char *text, double *at, double *len)
{
    // For 2.5:10 the time becomes 2.5 and the length 10. Both go through ParseSeconds, so neither
    // can be zero, and an error message quotes just the field at fault.
    std::vector<std::string> f = SplitFields(name, text, 2);
    *at = ParseSeconds(name, f[0].c_str());
    *len = ParseSeconds(name, f[1].c_str());
}

// "A:B:C" into `want` integers.
void ParseInts(const char *name, const char *text, int64_t *out, size_t want)
{
    // The caller's array must have room for the requested number of values; entries beyond that
    // are left untouched. Each value is held to the int32_t range, so 3:0x10:20 gives 3, 16 and
    // 20, and tighter limits such as the selector range are the caller's job.
    std::vector<std::string> fields = SplitFields(name, text, want);
    for (size_t i = 0; i < want; i++)
        out[i] = ParseInt(name, fields[i].c_str(), INT32_MIN, INT32_MAX);
}

// The match is exact and case-sensitive. The enum also has an mjpeg value, but it is not accepted
// here, since selectors 1 and 2 carry MPEG-4 or H.264 and MJPEG belongs to selector 0.
video_codec ParseVideoCodec(const char *name, const char *text)
{
    if (strcmp(text, "mpeg4") == 0)
        return video_codec::mpeg4;
    if (strcmp(text, "h264") == 0)
        return video_codec::h264;
    BadOption("--%s: '%s' is neither mpeg4 nor h264", name, text);
}

// Numbering starts above the range of a character, so no option value can equal the question mark
// that getopt_long returns for an error. The values are used by name alone, so a new one may go
// anywhere in the list.
enum {
    OPT_FRAME_MEM = 256, OPT_PHYS_ADDR, OPT_MEM_SIZE, OPT_MEDIA_DIR, OPT_FPS, OPT_GOP, OPT_AUDIO_MS,
    OPT_DEPTH, OPT_STREAM1, OPT_STREAM2, OPT_AUDIO, OPT_VIDEO_BYTES, OPT_ALWAYS_READY, OPT_LOG,
    OPT_READY_FILE, OPT_DURATION, OPT_STOP_AFTER_REQUESTS, OPT_STOP_AFTER_SECONDS,
    OPT_EXIT_AFTER_REQUESTS, OPT_REMOVE_QUEUE_AFTER, OPT_OVERWRITE, OPT_BAD_FRAME, OPT_VOL_SIZE,
    OPT_MEM_RESULT, OPT_NEWEST_RESULT, OPT_WIDTH, OPT_NO_KEY_FRAMES, OPT_SLOW_MS, OPT_STALL_AFTER,
    OPT_NEWEST_AHEAD, OPT_REPLY_TWICE, OPT_PAUSE, OPT_LATE_FRAME, OPT_DROP_NAMED_AUDIO, OPT_NAMED_AUDIO, OPT_STAMP,
    OPT_RESTART, OPT_STOP_VIDEO, OPT_STOP_AUDIO, OPT_SIZE_CHANGE, OPT_MJPEG_BYTES, OPT_HELP,
};

// A new option needs an entry here, an enum value, a case in ParseOptions and a paragraph in
// kUsage; with no case it is refused by the default branch. The null third member makes
// getopt_long return the fourth, and the all-zero entry ends the table. getopt_long also accepts
// unambiguous prefixes, so --dur works as --duration until another name starts the same way.
const struct option kOptions[] = {
    {"frame-mem", required_argument, nullptr, OPT_FRAME_MEM},
    {"phys-addr", required_argument, nullptr, OPT_PHYS_ADDR},
    {"mem-size", required_argument, nullptr, OPT_MEM_SIZE},
    {"media-dir", required_argument, nullptr, OPT_MEDIA_DIR},
    {"fps", required_argument, nullptr, OPT_FPS},
    {"gop", required_argument, nullptr, OPT_GOP},
    {"audio-ms", required_argument, nullptr, OPT_AUDIO_MS},
    {"depth", required_argument, nullptr, OPT_DEPTH},
    {"stream1", required_argument, nullptr, OPT_STREAM1},
    {"stream2", required_argument, nullptr, OPT_STREAM2},
    {"audio", required_argument, nullptr, OPT_AUDIO},
    {"video-bytes", required_argument, nullptr, OPT_VIDEO_BYTES},
    {"always-ready", no_argument, nullptr, OPT_ALWAYS_READY},
    {"log", required_argument, nullptr, OPT_LOG},
    {"ready-file", required_argument, nullptr, OPT_READY_FILE},
    {"duration", required_argument, nullptr, OPT_DURATION},
    {"stop-after-requests", required_argument, nullptr, OPT_STOP_AFTER_REQUESTS},
    {"stop-after-seconds", required_argument, nullptr, OPT_STOP_AFTER_SECONDS},
    {"exit-after-requests", required_argument, nullptr, OPT_EXIT_AFTER_REQUESTS},
    {"remove-queue-after", required_argument, nullptr, OPT_REMOVE_QUEUE_AFTER},
    {"overwrite", required_argument, nullptr, OPT_OVERWRITE},
    {"bad-frame", required_argument, nullptr, OPT_BAD_FRAME},
    {"vol-size", required_argument, nullptr, OPT_VOL_SIZE},
    {"mem-result", required_argument, nullptr, OPT_MEM_RESULT},
    {"newest-result", required_argument, nullptr, OPT_NEWEST_RESULT},
    {"width", required_argument, nullptr, OPT_WIDTH},
    {"no-key-frames", no_argument, nullptr, OPT_NO_KEY_FRAMES},
    {"slow-ms", required_argument, nullptr, OPT_SLOW_MS},
    {"stall-after", required_argument, nullptr, OPT_STALL_AFTER},
    {"newest-ahead", required_argument, nullptr, OPT_NEWEST_AHEAD},
    {"reply-twice", required_argument, nullptr, OPT_REPLY_TWICE},
    {"pause", required_argument, nullptr, OPT_PAUSE},
    {"late-frame", required_argument, nullptr, OPT_LATE_FRAME},
    {"drop-named-audio", no_argument, nullptr, OPT_DROP_NAMED_AUDIO},
    {"named-audio", required_argument, nullptr, OPT_NAMED_AUDIO},
    {"stamp", no_argument, nullptr, OPT_STAMP},
    {"restart", required_argument, nullptr, OPT_RESTART},
    {"stop-video", required_argument, nullptr, OPT_STOP_VIDEO},
    {"stop-audio", required_argument, nullptr, OPT_STOP_AUDIO},
    {"size-change", required_argument, nullptr, OPT_SIZE_CHANGE},
    {"mjpeg-bytes", required_argument, nullptr, OPT_MJPEG_BYTES},
    {"help", no_argument, nullptr, OPT_HELP},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

// Starts from the defaults in sim_options and overwrites a member for each option met. When a
// plain option is repeated the last one wins, while --overwrite, --bad-frame and --reply-twice add
// to their lists. Checks that involve two options wait until the loop is done, so the order on the
// command line does not matter to them. getopt keeps its position in globals that are not reset
// here, so this is good for one call per process.
sim_options ParseOptions(int argc, char **argv)
{
    sim_options o;
    // Silences getopt's own messages, so that a bad option is reported once, in BadOption's form.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
        // Scratch space for the options made of integers. It is not initialised, so a case may
        // read only as many entries as it asked ParseInts to fill.
        int64_t v[3];
        switch (c) {
        case OPT_FRAME_MEM: o.frame_mem = optarg; break;
        // The top of the range is the last page below 4 GiB, so the value fits in 32 bits.
        // Alignment is checked after the loop.
        case OPT_PHYS_ADDR: o.phys_addr = uint32_t(ParseInt("phys-addr", optarg, 4096, 0xfffff000LL)); break;
        case OPT_MEM_SIZE: o.mem_size = uint32_t(ParseInt("mem-size", optarg, 65536, 0x7ffff000LL)); break;
        case OPT_MEDIA_DIR: o.media_dir = optarg; break;
        case OPT_FPS: o.fps = int(ParseInt("fps", optarg, 1, 1000)); break;
        // The sample's frame count, which also limits this value, is not known while options are
        // parsed, so just a coarse range is applied.
        case OPT_GOP: o.gop = int(ParseInt("gop", optarg, 1, 1000000)); break;
        case OPT_AUDIO_MS: o.audio_ms = int(ParseInt("audio-ms", optarg, 1, 1000)); break;
        // Whether this many frames fit in the frame memory depends on the streams and on
        // --mem-size, and is found out later by LayOutStreams.
        case OPT_DEPTH: o.depth = int(ParseInt("depth", optarg, 1, 100000)); break;
        case OPT_STREAM1: o.stream1 = ParseVideoCodec("stream1", optarg); break;
        case OPT_STREAM2: o.stream2 = ParseVideoCodec("stream2", optarg); break;
        case OPT_AUDIO:
            if (strcmp(optarg, "ulaw") == 0)
                o.audio = audio_format::ulaw;
            else if (strcmp(optarg, "alaw") == 0)
                o.audio = audio_format::alaw;
            else if (strcmp(optarg, "pcm16") == 0)
                o.audio = audio_format::pcm16;
            else
                BadOption("--audio: '%s' is none of ulaw, alaw, pcm16", optarg);
            break;
        // From 16 bytes to 16 MiB. The default 0, which stands for real media, cannot be given
        // explicitly.
        case OPT_VIDEO_BYTES: o.video_bytes = ParseInt("video-bytes", optarg, 16, 16 << 20); break;
        case OPT_ALWAYS_READY: o.always_ready = true; break;
        case OPT_LOG: o.log_path = optarg; break;
        case OPT_READY_FILE: o.ready_file = optarg; break;
        case OPT_DURATION: o.duration = ParseSeconds("duration", optarg); break;
        // Zero is allowed and means that not even the first request is answered; the default -1
        // turns the fault off. The two options below that end the run count from 1, because they
        // act after the N-th request.
        case OPT_STOP_AFTER_REQUESTS: o.stop_after_requests = ParseInt("stop-after-requests", optarg, 0, INT64_MAX); break;
        case OPT_STOP_AFTER_SECONDS: o.stop_after_seconds = ParseSeconds("stop-after-seconds", optarg); break;
        case OPT_EXIT_AFTER_REQUESTS: o.exit_after_requests = ParseInt("exit-after-requests", optarg, 1, INT64_MAX); break;
        case OPT_REMOVE_QUEUE_AFTER: o.remove_queue_after = ParseInt("remove-queue-after", optarg, 1, INT64_MAX); break;
        case OPT_OVERWRITE:
            ParseInts("overwrite", optarg, v, 3);
            // Equal ends are fine and select a single serial, as in 3:100:100. The selector check
            // also makes the narrowing to int below harmless.
            if (v[0] < 0 || v[0] > 3 || v[1] > v[2])
                BadOption("--overwrite: '%s' needs SEL 0..3 and A <= B", optarg);
            o.overwrites.push_back({int(v[0]), v[1], v[2]});
            break;
        case OPT_BAD_FRAME:
            // Fills just the first two entries of v; the third must not be read here.
            ParseInts("bad-frame", optarg, v, 2);
            if (v[0] < 0 || v[0] > 3 || v[1] < 0)
                BadOption("--bad-frame: '%s' needs SEL 0..3 and a serial of 0 or more", optarg);
            o.bad_frames.push_back({int(v[0]), v[1]});
            break;
        case OPT_VOL_SIZE:
            // A separate flag is needed because every int32_t, 0 and -1 included, is a length one
            // may want reported, which leaves no value to mean that the option was not given. The
            // width option works the same way.
            o.vol_size_set = true;
            o.vol_size = int32_t(ParseInt("vol-size", optarg, INT32_MIN, INT32_MAX));
            break;
        // No flag here: 0 is the default, so asking for 0 is the same as leaving the option out.
        // The same goes for --newest-result.
        case OPT_MEM_RESULT: o.mem_result = int32_t(ParseInt("mem-result", optarg, INT32_MIN, INT32_MAX)); break;
        case OPT_NEWEST_RESULT: o.newest_result = int32_t(ParseInt("newest-result", optarg, INT32_MIN, INT32_MAX)); break;
        case OPT_WIDTH:
            o.width_set = true;
            o.width = int32_t(ParseInt("width", optarg, INT32_MIN, INT32_MAX));
            break;
        case OPT_NO_KEY_FRAMES: o.no_key_frames = true; break;
        // The limit is 600 s in milliseconds, the same ceiling that --pause and --late-frame apply
        // to their delays.
        case OPT_SLOW_MS: o.slow_ms = int(ParseInt("slow-ms", optarg, 0, 600000)); break;
        case OPT_STALL_AFTER: o.stall_after = ParseSeconds("stall-after", optarg); break;
        case OPT_NEWEST_AHEAD: o.newest_ahead = int32_t(ParseInt("newest-ahead", optarg, INT32_MIN, INT32_MAX)); break;
        // Numbers are kept in the order given, neither sorted nor freed of duplicates: 5 and then
        // 2 gives a list of 5, 2.
        case OPT_REPLY_TWICE: o.reply_twice.push_back(ParseInt("reply-twice", optarg, 1, INT64_MAX)); break;
        // The braces are required: without them the later case labels would jump over the
        // initialisation of f, which C++ does not allow.
        case OPT_PAUSE: {
            std::vector<std::string> f = SplitFields("pause", optarg, 2);
            o.pause_at = ParseSeconds("pause", f[0].c_str());
            o.pause_for = ParseSeconds("pause", f[1].c_str());
            // Just the length is capped here; the start time may be anything ParseSeconds accepts.
            if (o.pause_for > 600)
                BadOption("--pause: '%s' pauses longer than 600 s", optarg);
            break;
        }
        case OPT_LATE_FRAME: {
            // The fields are of mixed kinds, so neither ParseInts nor ParseWindow fits: 1:2.5:0.3
            // means selector 1, from 2.5 s on, 0.3 s late.
            std::vector<std::string> f = SplitFields("late-frame", optarg, 3);
            o.late_sel = int(ParseInt("late-frame", f[0].c_str(), 0, 3));
            o.late_at = ParseSeconds("late-frame", f[1].c_str());
            o.late_for = ParseSeconds("late-frame", f[2].c_str());
            if (o.late_for > 600)
                BadOption("--late-frame: '%s' is later than 600 s", optarg);
            break;
        }
        case OPT_DROP_NAMED_AUDIO: o.drop_named_audio = true; break;
        case OPT_NAMED_AUDIO:
            o.named_audio = int32_t(ParseInt("named-audio", optarg, -1, INT32_MAX));
            // Both 0 and -1 are meaningful serials for this option, so the flag, and not the
            // value, tells that it was given.
            o.fixed_named_audio = true;
            break;
        case OPT_STAMP: o.stamp = true; break;
        case OPT_RESTART: ParseWindow("restart", optarg, &o.restart_at, &o.restart_for); break;
        case OPT_STOP_VIDEO: ParseWindow("stop-video", optarg, &o.video_stop_at, &o.video_stop_for); break;
        case OPT_STOP_AUDIO: ParseWindow("stop-audio", optarg, &o.audio_stop_at, &o.audio_stop_for); break;
        case OPT_SIZE_CHANGE: o.size_change_at = ParseSeconds("size-change", optarg); break;
        // The size of the largest sample image is not known yet, so the rule that N must exceed it
        // by 4 cannot be applied at this point.
        case OPT_MJPEG_BYTES: o.mjpeg_bytes = ParseInt("mjpeg-bytes", optarg, 16, 16 << 20); break;
        // Acts as soon as it is reached: --help --fps 0 prints the text and exits 0, while --fps 0
        // --help stops at the bad value with status 2. The text goes to stdout, unlike the error
        // messages.
        case OPT_HELP:
            fputs(kUsage, stdout);
            exit(0);
        default:
            // For a long option that is known but misused, such as --fps with nothing after it or
            // --stamp=1, getopt_long leaves the option's value in optopt; for an unknown long name
            // it leaves 0. By then optind has moved past the argument at fault, hence the minus
            // one.
            if (optopt)
                BadOption("option '%s' needs a value or takes none", argv[optind - 1]);
            BadOption("unknown option '%s'", argv[optind - 1]);
        }
    }
    // No positional arguments are taken. GNU getopt moves them behind the options, so one placed
    // in the middle still shows up here once all options are parsed.
    if (optind < argc)
        BadOption("unexpected argument '%s'", argv[optind]);
    // The address is printed in decimal whatever form was typed: 0x83000100, which is 256 bytes
    // into a page, is reported as 2197815552.
    if (o.phys_addr % 4096 != 0)
        BadOption("--phys-addr: %s is not a multiple of %s", std::to_string(o.phys_addr).c_str(), "4096");
    // The sum has to be made in 64 bits. With 0xff000000 and a size of 0x02000000 a 32-bit sum
    // would wrap to 0x01000000 and pass, while the real end, 0x101000000, is refused. Ending
    // exactly at 4 GiB is allowed, as with 0xff800000 and the default 8 MiB. The default size
    // counts too, so a high --phys-addr can fail on its own.
    if (uint64_t(o.phys_addr) + o.mem_size > (uint64_t(1) << 32))
        BadOption("--phys-addr/--mem-size: the frame memory must end at or below 4 GiB%s", "");
    return o;
}

