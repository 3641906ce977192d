// media_sim: a stand-in for the camera's media server on a workstation.
//
// It owns the message queue (key MEDIA_QUEUE_KEY) and a frame memory (a
// sparse file whose offsets stand for physical addresses), produces the
// frames of four streams into per-stream rings in that memory in real time,
// and answers the clients' requests: frame memory, newest frame, lock and
// release by serial, sequence headers, and the control commands. Options
// inject the faults that a client must survive. Run `media_sim --help`.
//
// One thread. Frames are produced lazily: before each request every stream
// is brought up to the number of frames that its rate has produced since the
// start, so an idle simulator costs nothing and no timer is needed.
#include "sample_media.h"

#include "media_if/media_if.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifndef MEDIA_SIM_MEDIA_DIR
// The usage text splices this macro into adjacent literals, so an override has to be a quoted
// string literal. A relative path resolves against the working directory.
#define MEDIA_SIM_MEDIA_DIR "tests/media"
#endif

namespace {

constexpr int kWidth = 320;   // the sample media are QVGA
constexpr int kHeight = 240;
// The rings start at this offset, so it must cover both header slots: 2 * 2048 = 4096.
constexpr uint32_t kHeaderArea = 4096;  // sequence headers of selectors 1 and 2
// LoadMedia refuses a longer header, which would otherwise run into the next header or the first
// ring.
constexpr uint32_t kHeaderSlot = 2048;
// With the default depth of 60 each stream gets 76 slots.
constexpr int kSpareSlots = 16;         // room for locked frames beyond the ring depth
constexpr int kAudioRate = 8000;

// Both ends are inclusive, so A equal to B selects a single serial.
struct serial_window {
    int selector;
    int64_t first, last;
};

struct frame_ref {
    int selector;
    int64_t serial;
};

// Where 0 is a legal setting, -1 or a separate _set flag stands for "not given"; elsewhere 0 means
// off.
struct sim_options {
    std::string frame_mem = "/tmp/media_sim.mem";
    uint32_t phys_addr = 0x83000000u;
    uint32_t mem_size = 8u << 20;
    std::string media_dir = MEDIA_SIM_MEDIA_DIR;
    int fps = 30;
    int gop = 30;
    int audio_ms = 40;
    int depth = 60;
    video_codec stream1 = video_codec::h264;
    video_codec stream2 = video_codec::mpeg4;
    audio_format audio = audio_format::ulaw;
    // Nonzero switches the video streams to synthetic frames of this size; 0 plays the sample
    // media.
    int64_t video_bytes = 0;
    bool always_ready = false;
    std::string log_path;
    std::string ready_file;
    double duration = 0;
    // faults
    int64_t stop_after_requests = -1;
    // Off while not above 0; ParseSeconds accepts positive values alone, so no separate flag is
    // needed.
    double stop_after_seconds = -1;
    int64_t exit_after_requests = -1;
    int64_t remove_queue_after = -1;
    std::vector<serial_window> overwrites;
    std::vector<frame_ref> bad_frames;
    // A header length of 0 or below is a legal fault value, so a flag has to tell "set" from "not
    // set".
    bool vol_size_set = false;
    int32_t vol_size = 0;
    int32_t mem_result = 0;
    int32_t newest_result = 0;
    bool width_set = false;
    int32_t width = 0;
    bool no_key_frames = false;
    int slow_ms = 0;
};

// One ring position. It keeps its serial after the frame has aged out, until StoreFrame reuses it;
// FindFrame is what decides whether the frame still counts as kept.
struct sim_slot {
    int64_t serial = -1;  // -1: empty
    // A count and not a flag: the same frame may be locked several times, and each release takes
    // one lock off.
    int32_t locks = 0;
    int32_t size = 0;
    bool key = false;
    // Last serial produced by each of the four streams when this frame was stored; it lets a
    // client relate the streams to one another.
    std::array<int32_t, 4> stream_serial{};
};

// One stream and its ring. LayOutStreams fills in the sources and the geometry once; after that
// Produce and StoreFrame change the counters and slots, and the lock handlers change the lock
// counts.
struct sim_stream {
    int selector = 0;
    bool audio = false;
    video_codec codec = video_codec::mjpeg;
    // Points into sim_state::samples, so the state must stay where it is once the streams are laid
    // out.
    const video_sample *sample = nullptr;     // video with real media
    std::vector<uint8_t> synth_key, synth_delta;  // video with --video-bytes
    const std::vector<uint8_t> *pcm = nullptr;    // audio
    uint32_t audio_frame_bytes = 0;
    // Also advances over frames that were dropped or skipped, so a serial below it need not be in
    // a slot.
    int64_t produced = 0;  // serials 0 .. produced-1 exist
    uint32_t region = 0;   // offset of the slots in the frame memory
    uint32_t slot_bytes = 0;
    // Must not be resized or reordered while in use: a slot's index determines where its bytes
    // lie.
    std::vector<sim_slot> slots;
    uint32_t header_offset = 0, header_size = 0;
    int64_t dropped = 0;   // frames that found every slot locked
};

// Everything the program shares between its functions. Teardown copes with a partly built state
// because mem, mem_fd, qid and log start out as null or -1.
struct sim_state {
    sim_options opt;
    // Indexing by codec lets streams 1 and 2 share one loaded sample when both use the same codec.
    std::array<video_sample, 3> samples;  // indexed by video_codec
    std::vector<uint8_t> pcm;
    std::array<sim_stream, 4> streams;
    uint8_t *mem = nullptr;
    int mem_fd = -1;
    bool mem_created = false;
    int qid = -1;
    // Grants Teardown the right to remove the queue; it is cleared once the queue is already gone.
    bool queue_created = false;
    FILE *log = nullptr;
    struct timespec start{};
    int64_t requests = 0, answered = 0, locks = 0, releases = 0, stray_releases = 0, dropped_replies = 0;
    std::map<int, int64_t> control_counts;  // command 0, 2 and 12..99
};

// This type is what a signal handler may write portably; the loops poll it.
volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int)
{
    g_stop = 1;
}

// The tick only interrupts a blocked receive, so that a stop asked for just
// before the receive began is still seen within one tick.
void OnTick(int)
{
}

// Microseconds; it goes straight into tv_usec, so it must stay below 1000000.
constexpr long kTickUs = 50000;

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
    "                          at its key frame, so N is at most the sample's frame count.\n"
    "                          MJPEG frames are all key frames.\n"
    "  --audio-ms N            audio frame duration in ms (default 40)\n"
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
    "                          time_us counts from the start of the simulator; sel and serial\n"
    "                          are the words of the frame descriptor, whatever the command\n"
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
    "  --help                  this text\n"
    "\n"
    "Streams: selector 0 MJPEG, 1 and 2 MPEG-4 Part 2 or H.264, 3 audio; QVGA 320x240.\n"
    "Serials start at 0 when the simulator starts. Each stream keeps its last --depth frames;\n"
    "a lock of a serial not produced yet is answered -98, of one no longer kept -99. A\n"
    "locked frame is never overwritten: the ring has 16 spare slots for locked frames, and\n"
    "while every slot is locked new frames of that stream are dropped (their serials pass,\n"
    "locks of them answer -99). Releases (command 7) of a frame not locked are counted.\n"
    "Command 5 and 10 describe the newest frame; command 11 locks the newest frame for the\n"
    "client (release it with command 7); command 8 answers the video frame rate; command 9\n"
    "gives offset and length of the sequence header of selector 1 or 2 (length 0 for 0 and\n"
    "3). Commands 0, 2 and 12 to 99 are answered with result 0 (2 gets no answer) and\n"
    "counted; unknown commands are answered -97. Replies go to message type = sender;\n"
    "requests with sender 0 get no answer.\n"
    "At SIGINT, SIGTERM or --duration it exits with status 0 and removes the frame-memory\n"
    "file and the queue if it created them. Bad options: exit status 2; setup failures: 1.\n";

// Bad usage: a line on stderr and exit status 2.
[[noreturn]] void BadOption(const char *fmt, const char *a, const char *b = "", const char *c = "")
{
    // The format may use fewer than three %s; printf ignores surplus arguments, which is why b and
    // c can default to empty strings.
    fprintf(stderr, "media_sim: ");
    fprintf(stderr, fmt, a, b, c);
    fprintf(stderr, "\nTry 'media_sim --help'.\n");
    exit(2);
}

// Returns the value or ends the program, so callers need no error path. Base 0 accepts 0x83000000
// as hex and reads a leading 0 as octal: "010" is 8.
int64_t ParseInt(const char *name, const char *text, int64_t lo, int64_t hi)
{
    // strtoll reports overflow through errno alone and does not clear it on success, so an old
    // value has to be wiped first.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 0);
    // end == text catches text without digits, such as an empty field; *end catches trailing
    // characters, as in "30x".
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        char range[64];
        snprintf(range, sizeof range, "%" PRId64 "..%" PRId64, lo, hi);
        BadOption("--%s: '%s' is not an integer in the range %s", name, text, range);
    }
    return v;
}

double ParseSeconds(const char *name, const char *text)
{
    errno = 0;
    char *end = nullptr;
    double v = strtod(text, &end);
    // Written as !(v > 0) so that NaN is rejected too. The upper bound keeps the later conversion
    // to microseconds within int64_t: 1e7 s is 1e13 us.
    if (errno != 0 || end == text || *end != '\0' || !(v > 0) || v > 1e7)
        BadOption("--%s: '%s' is not a positive number of seconds", name, text);
    return v;
}

// "A:B:C" into up to three integers; returns how many were given.
int ParseInts(const char *name, const char *text, int64_t *out, int want)
{
    // `out` must have room for `want` values. For "1:10:20" with want 3 the fields start at
    // positions 0, 2 and 5 and yield 1, 10 and 20; with too few fields the program ends.
    std::string s(text);
    int n = 0;
    size_t pos = 0;
    while (n < want) {
        size_t colon = s.find(':', pos);
        std::string part = s.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        // An empty field, as in "1::2", is refused here because ParseInt finds no digits.
        out[n++] = ParseInt(name, part.c_str(), INT32_MIN, INT32_MAX);
        if (colon == std::string::npos)
            break;
        pos = colon + 1;
    }
    if (n != want || s.find(':', pos) != std::string::npos)
        BadOption("--%s: '%s' has the wrong number of fields", name, text);
    return n;
}

// MJPEG is not offered, since it belongs to selector 0. BadOption does not return, so no value is
// needed at the end.
video_codec ParseVideoCodec(const char *name, const char *text)
{
    if (strcmp(text, "mpeg4") == 0)
        return video_codec::mpeg4;
    if (strcmp(text, "h264") == 0)
        return video_codec::h264;
    BadOption("--%s: '%s' is neither mpeg4 nor h264", name, text);
}

enum {
    // Starting at 256 keeps these values clear of character codes such as the '?' that getopt_long
    // returns on errors.
    OPT_FRAME_MEM = 256, OPT_PHYS_ADDR, OPT_MEM_SIZE, OPT_MEDIA_DIR, OPT_FPS, OPT_GOP, OPT_AUDIO_MS,
    OPT_DEPTH, OPT_STREAM1, OPT_STREAM2, OPT_AUDIO, OPT_VIDEO_BYTES, OPT_ALWAYS_READY, OPT_LOG,
    OPT_READY_FILE, OPT_DURATION, OPT_STOP_AFTER_REQUESTS, OPT_STOP_AFTER_SECONDS,
    OPT_EXIT_AFTER_REQUESTS, OPT_REMOVE_QUEUE_AFTER, OPT_OVERWRITE, OPT_BAD_FRAME, OPT_VOL_SIZE,
    OPT_MEM_RESULT, OPT_NEWEST_RESULT, OPT_WIDTH, OPT_NO_KEY_FRAMES, OPT_SLOW_MS, OPT_HELP,
};

// With a null flag pointer getopt_long returns the last column, which the switch in ParseOptions
// tests. The row of zeros ends the table and must stay last.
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
    {"help", no_argument, nullptr, OPT_HELP},
    {nullptr, 0, nullptr, 0},
};

// Returns options that are checked for range and for address limits; whatever depends on the
// media, such as --gop or the ring sizes, is checked later in LoadMedia and LayOutStreams. A
// repeated option replaces the earlier value, except for the two fault lists, which grow.
sim_options ParseOptions(int argc, char **argv)
{
    sim_options o;
    // Silences getopt's own messages, so that errors come out once, in BadOption's form.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
        int64_t v[3];
        switch (c) {
        case OPT_FRAME_MEM: o.frame_mem = optarg; break;
        case OPT_PHYS_ADDR: o.phys_addr = uint32_t(ParseInt("phys-addr", optarg, 4096, 0xfffff000LL)); break;
        // The upper bound keeps each offset inside the frame memory representable in the
        // descriptor's int32_t offset.
        case OPT_MEM_SIZE: o.mem_size = uint32_t(ParseInt("mem-size", optarg, 65536, 0x7ffff000LL)); break;
        case OPT_MEDIA_DIR: o.media_dir = optarg; break;
        case OPT_FPS: o.fps = int(ParseInt("fps", optarg, 1, 1000)); break;
        case OPT_GOP: o.gop = int(ParseInt("gop", optarg, 1, 1000000)); break;
        case OPT_AUDIO_MS: o.audio_ms = int(ParseInt("audio-ms", optarg, 1, 1000)); break;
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
        // At least 16 bytes leaves room for the longest start pattern (6 bytes) and the two-byte
        // JPEG end marker. At most 16 << 20, which is 16777216.
        case OPT_VIDEO_BYTES: o.video_bytes = ParseInt("video-bytes", optarg, 16, 16 << 20); break;
        case OPT_ALWAYS_READY: o.always_ready = true; break;
        case OPT_LOG: o.log_path = optarg; break;
        case OPT_READY_FILE: o.ready_file = optarg; break;
        case OPT_DURATION: o.duration = ParseSeconds("duration", optarg); break;
        // 0 is allowed and means that not even the first request is answered.
        case OPT_STOP_AFTER_REQUESTS: o.stop_after_requests = ParseInt("stop-after-requests", optarg, 0, INT64_MAX); break;
        case OPT_STOP_AFTER_SECONDS: o.stop_after_seconds = ParseSeconds("stop-after-seconds", optarg); break;
        case OPT_EXIT_AFTER_REQUESTS: o.exit_after_requests = ParseInt("exit-after-requests", optarg, 1, INT64_MAX); break;
        case OPT_REMOVE_QUEUE_AFTER: o.remove_queue_after = ParseInt("remove-queue-after", optarg, 1, INT64_MAX); break;
        case OPT_OVERWRITE:
            ParseInts("overwrite", optarg, v, 3);
            if (v[0] < 0 || v[0] > 3 || v[1] > v[2])
                BadOption("--overwrite: '%s' needs SEL 0..3 and A <= B", optarg);
            o.overwrites.push_back({int(v[0]), v[1], v[2]});
            break;
        case OPT_BAD_FRAME:
            ParseInts("bad-frame", optarg, v, 2);
            if (v[0] < 0 || v[0] > 3 || v[1] < 0)
                BadOption("--bad-frame: '%s' needs SEL 0..3 and a serial of 0 or more", optarg);
            o.bad_frames.push_back({int(v[0]), v[1]});
            break;
        case OPT_VOL_SIZE:
            o.vol_size_set = true;
            o.vol_size = int32_t(ParseInt("vol-size", optarg, INT32_MIN, INT32_MAX));
            break;
        case OPT_MEM_RESULT: o.mem_result = int32_t(ParseInt("mem-result", optarg, INT32_MIN, INT32_MAX)); break;
        case OPT_NEWEST_RESULT: o.newest_result = int32_t(ParseInt("newest-result", optarg, INT32_MIN, INT32_MAX)); break;
        case OPT_WIDTH:
            o.width_set = true;
            o.width = int32_t(ParseInt("width", optarg, INT32_MIN, INT32_MAX));
            break;
        case OPT_NO_KEY_FRAMES: o.no_key_frames = true; break;
        case OPT_SLOW_MS: o.slow_ms = int(ParseInt("slow-ms", optarg, 0, 600000)); break;
        case OPT_HELP:
            fputs(kUsage, stdout);
            exit(0);
        default:
            // getopt_long leaves the option's value in optopt when a known long option is misused,
            // and 0 when the long name is unknown.
            if (optopt)
                BadOption("option '%s' needs a value or takes none", argv[optind - 1]);
            BadOption("unknown option '%s'", argv[optind - 1]);
        }
    }
    if (optind < argc)
        BadOption("unexpected argument '%s'", argv[optind]);
    // The address becomes the file offset of mmap, which must be a multiple of the page size.
    if (o.phys_addr % 4096 != 0)
        BadOption("--phys-addr: %s is not a multiple of %s", std::to_string(o.phys_addr).c_str(), "4096");
    // Added in 64 bits, because a 32-bit sum would wrap and pass: 0xfffff000 + 0x10000 is
    // 0x10000f000, which is above the limit.
    if (uint64_t(o.phys_addr) + o.mem_size > (uint64_t(1) << 32))
        BadOption("--phys-addr/--mem-size: the frame memory must end at or below 4 GiB%s", "");
    return o;
}

int64_t ElapsedUs(const sim_state &s)
{
    // The monotonic clock is not moved by changes to the date, which would otherwise make frames
    // jump or stall.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s gives 1000000 -
    // 800000 = 200000 us.
    return int64_t(now.tv_sec - s.start.tv_sec) * 1000000 + (now.tv_nsec - s.start.tv_nsec) / 1000;
}

// Synthetic frames of n bytes that begin the way a real frame of the codec
// does, so that a client sees a start code (or SOI) where it expects one.
void MakeSyntheticFrames(sim_stream *st, size_t n)
{
    // Needs n of at least 16, which the option's range guarantees, and st->codec already set.
    st->synth_key.assign(n, 0);
    // The filler cycles through 0x40 to 0x7c, so start codes and markers appear just where they
    // are patched in below.
    for (size_t i = 0; i < n; i++)
        st->synth_key[i] = uint8_t(0x40 + i % 61);  // never 00 00 01, never FF
    st->synth_delta = st->synth_key;
    static constexpr uint8_t jpeg[] = {0xff, 0xd8, 0xff, 0xe0};
    static constexpr uint8_t h264_key[] = {0, 0, 0, 1, 0x65, 0x88};
    static constexpr uint8_t h264_delta[] = {0, 0, 0, 1, 0x41, 0x9a};
    static constexpr uint8_t m4v_key[] = {0, 0, 1, 0xb6, 0x10};   // I-VOP
    static constexpr uint8_t m4v_delta[] = {0, 0, 1, 0xb6, 0x50}; // P-VOP
    switch (st->codec) {
    case video_codec::mjpeg:
        memcpy(st->synth_key.data(), jpeg, sizeof jpeg);
        st->synth_key[n - 2] = 0xff;
        st->synth_key[n - 1] = 0xd9;
        // MJPEG has no delta frames, so the finished key frame is copied again; the copy made
        // above lacks the markers.
        st->synth_delta = st->synth_key;
        break;
    case video_codec::h264:
        memcpy(st->synth_key.data(), h264_key, sizeof h264_key);
        memcpy(st->synth_delta.data(), h264_delta, sizeof h264_delta);
        break;
    case video_codec::mpeg4:
        memcpy(st->synth_key.data(), m4v_key, sizeof m4v_key);
        memcpy(st->synth_delta.data(), m4v_delta, sizeof m4v_delta);
        break;
    }
}

// Frames of each stream since the start, by its rate (serial 0 at once).
int64_t FramesDue(const sim_state &s, const sim_stream &st, int64_t elapsed_us)
{
    // With 40 ms frames, 100000 us gives 1 + 2 = 3 frames, serials 0 to 2.
    if (st.audio)
        return 1 + elapsed_us / (int64_t(s.opt.audio_ms) * 1000);
    // Multiplying before dividing avoids drift from a rounded frame period. At 30 fps, 100000 us
    // gives 1 + 3 = 4 frames.
    return 1 + elapsed_us * s.opt.fps / 1000000;
}

// Where serial n lives; null when it is not kept (never produced, dropped,
// or older than the ring depth and not locked).
sim_slot *FindFrame(const sim_state &s, sim_stream &st, int64_t serial)
{
    // Serials are stored in rising order and once each, so at most one slot matches. Callers must
    // pass 0 or more, since -1 would match an empty slot.
    for (sim_slot &slot : st.slots) {
        // With 100 produced and depth 60, serial 40 is kept and 39 is not, even if a spare slot
        // still holds its bytes. A lock overrides the age limit, so an old frame is gone for
        // clients as soon as its last lock is released.
        if (slot.serial == serial)
            return slot.locks > 0 || serial >= st.produced - s.opt.depth ? &slot : nullptr;
    }
    return nullptr;
}

sim_slot *NewestFrame(sim_stream &st)
{
    // Searches the slots instead of using produced - 1, because the latest serials may have been
    // dropped. Returns null while nothing is stored.
    sim_slot *best = nullptr;
    for (sim_slot &slot : st.slots)
        if (slot.serial >= 0 && (!best || slot.serial > best->serial))
            best = &slot;
    return best;
}

uint8_t *SlotBytes(sim_state &s, sim_stream &st, const sim_slot &slot)
{
    // The index comes from the slot's address, so `slot` must be a reference into st.slots; a copy
    // would give a meaningless position.
    return s.mem + st.region + uint32_t(&slot - st.slots.data()) * st.slot_bytes;
}

// Writes frame `serial` into the free slot that holds the oldest frame. A
// locked slot is never taken; with every slot locked the frame is dropped.
void StoreFrame(sim_state &s, sim_stream &st, int64_t serial)
{
    sim_slot *victim = nullptr;
    for (sim_slot &slot : st.slots) {
        if (slot.locks > 0)
            continue;
        // Empty slots carry -1, below any real serial, so they are used up before a stored frame
        // is replaced; the first empty one ends the search.
        if (!victim || slot.serial < victim->serial)
            victim = &slot;
        if (slot.serial < 0)
            break;
    }
    if (!victim) {
        // Each drop is counted, but a stream prints the message just once.
        if (st.dropped++ == 0)
            fprintf(stderr, "media_sim: selector %d: every slot is locked; dropping frames\n", st.selector);
        return;
    }
    uint8_t *dst = SlotBytes(s, st, *victim);
    victim->serial = serial;
    victim->locks = 0;
    // Streams are brought up to date in selector order, so a later selector may still show its
    // older count here. A stream that has produced nothing yet shows -1.
    for (int i = 0; i < 4; i++)
        victim->stream_serial[i] = int32_t(s.streams[i].produced - 1);
    victim->stream_serial[st.selector] = int32_t(serial);
    if (st.audio) {
        const std::vector<uint8_t> &pcm = *st.pcm;
        // Audio plays the sample as an endless loop, so consecutive serials join without a gap.
        // With 320-byte frames and a 1000-byte sample, serial 31 starts at 9920 % 1000 = 920,
        // copies 80 bytes, wraps, and takes 240 from the beginning.
        size_t at = size_t((uint64_t(serial) * st.audio_frame_bytes) % pcm.size());
        for (uint32_t i = 0; i < st.audio_frame_bytes; i++) {
            dst[i] = pcm[at];
            if (++at == pcm.size())
                at = 0;
        }
        victim->size = int32_t(st.audio_frame_bytes);
        // Each audio frame can be decoded on its own, so it is marked as a key frame.
        victim->key = true;
        return;
    }
    bool mjpeg = st.codec == video_codec::mjpeg;
    // Position within the group of pictures: with gop 30, serial 65 is at 5 and serial 60 at 0.
    int64_t in_gop = serial % s.opt.gop;
    // A filled synth_key is what marks the --video-bytes mode.
    if (!st.synth_key.empty()) {
        victim->key = mjpeg || in_gop == 0;
        const std::vector<uint8_t> &src = victim->key ? st.synth_key : st.synth_delta;
        memcpy(dst, src.data(), src.size());
        victim->size = int32_t(src.size());
        return;
    }
    const video_sample &v = *st.sample;
    // MJPEG runs through the whole sample, while the other codecs return to frame 0 at each group.
    // LoadMedia has made sure that gop does not exceed the frame count, so in_gop stays a valid
    // index.
    const frame_span &f = v.frames[size_t(mjpeg ? serial % int64_t(v.frames.size()) : in_gop)];
    // The slot is large enough because LayOutStreams sized it from the sample's max_frame.
    memcpy(dst, v.bytes.data() + f.offset, f.size);
    victim->size = int32_t(f.size);
    victim->key = f.key;
}

// Brings a stream up to `count` produced frames; only the last ring's worth
// of a long jump is written, the others pass as overwritten.
void Produce(sim_state &s, sim_stream &st, int64_t count)
{
    // The count does not go back. With --always-ready a stream can be ahead of the clock; it then
    // stands still until the clock catches up.
    if (count <= st.produced)
        return;
    // From 10 produced to 1000 at depth 60, writing starts at 940; serials 10 to 939 pass
    // unwritten. This bounds the work after a long idle time.
    int64_t first = std::max(st.produced, count - int64_t(s.opt.depth));
    st.produced = first;
    for (int64_t n = first; n < count; n++) {
        // Must precede StoreFrame, which records produced - 1 of the streams in the new slot.
        st.produced = n + 1;
        StoreFrame(s, st, n);
    }
}

void ProduceDue(sim_state &s)
{
    // Read once, so that the four streams are advanced to the same instant.
    int64_t now = ElapsedUs(s);
    for (sim_stream &st : s.streams)
        Produce(s, st, FramesDue(s, st, now));
}

// `bytes` must point into the mapped frame memory, as SlotBytes returns it.
frame_desc DescribeFrame(const sim_state &s, const sim_stream &st, const sim_slot &slot, const uint8_t *bytes)
{
    frame_desc d{};
    // Relative to the start of the frame memory and not a physical address; a client learns the
    // base from command 1.
    d.offset = int32_t(bytes - s.mem);
    d.serial = int32_t(slot.serial);
    d.size = slot.size;
    // The width fault touches video alone; audio descriptors keep a size of 0 by 0.
    d.width = st.audio ? 0 : (s.opt.width_set ? s.opt.width : kWidth);
    d.height = st.audio ? 0 : kHeight;
    d.selector = st.selector;
    // The fault hides the key mark in the answer, while the slot keeps the true value.
    d.frame_kind = slot.key && !s.opt.no_key_frames ? 1 : 0;
    for (int i = 0; i < 4; i++)
        d.stream_serial[i] = slot.stream_serial[i];
    return d;
}

frame_desc ReadDesc(const server_msg &m)
{
    frame_desc d;
    // Copied out and not cast, so the position of the descriptor in the payload need not suit its
    // alignment.
    memcpy(&d, m.payload + FRAME_DESC_PAYLOAD_OFFSET, sizeof d);
    return d;
}

void WriteDesc(server_msg *m, const frame_desc &d)
{
    memcpy(m->payload + FRAME_DESC_PAYLOAD_OFFSET, &d, sizeof d);
}

void SleepMs(int ms)
{
    // 1500 ms becomes 1 s and 500000000 ns.
    struct timespec t{ms / 1000, long(ms % 1000) * 1000000L};
    // The tick interrupts the sleep every 50 ms; nanosleep then leaves the remaining time in t, so
    // the loop resumes instead of ending early. A stop request ends the wait.
    while (nanosleep(&t, &t) != 0 && errno == EINTR && !g_stop) {
    }
}

// Sends the reply typed with the request's sender. The queue is shared with
// the requests, so a full queue is waited out for a while rather than
// blocking the only thread that empties it.
void Reply(sim_state &s, server_msg *m, int32_t result)
{
    // System V message types must be positive, so such a sender cannot be addressed.
    if (m->sender <= 0)
        return;
    // This holds up the only thread, so requests queued behind this one are delayed as well.
    if (s.opt.slow_ms > 0)
        SleepMs(s.opt.slow_ms);
    // The request buffer becomes the reply; whatever the handler wrote into the payload goes out
    // with it.
    m->mtype = m->sender;
    m->result = result;
    // About a second in total: up to 1000 attempts with a pause of 1 ms between them.
    for (int tries = 0; tries < 1000; tries++) {
        if (msgsnd(s.qid, m, SERVER_MSG_BODY, IPC_NOWAIT) == 0) {
            s.answered++;
            return;
        }
        // A full queue and an interrupted call may pass; other errors, such as a removed queue,
        // will not get better by waiting.
        if (errno != EAGAIN && errno != EINTR)
            break;
        // After a stop each reply gets one attempt, so the final drain in main cannot hang on a
        // full queue.
        if (g_stop)
            break;
        SleepMs(1);
    }
    if (s.dropped_replies++ == 0)
        fprintf(stderr, "media_sim: reply to %d not sent: %s\n", int(m->sender), strerror(errno));
}

// Consulted by HandleLock alone, so the other commands still describe frames inside a window.
bool InOverwriteWindow(const sim_state &s, int sel, int64_t serial)
{
    for (const serial_window &w : s.opt.overwrites)
        if (w.selector == sel && serial >= w.first && serial <= w.last)
            return true;
    return false;
}

bool IsBadFrame(const sim_state &s, int sel, int64_t serial)
{
    for (const frame_ref &b : s.opt.bad_frames)
        if (b.selector == sel && b.serial == serial)
            return true;
    return false;
}

void HandleLock(sim_state &s, server_msg *m)
{
    frame_desc d = ReadDesc(*m);
    // Refusing negative serials also keeps -1 from matching an empty slot in FindFrame.
    if (d.selector < 0 || d.selector > 3 || d.serial < 0) {
        Reply(s, m, SRV_ERROR_OP);
        return;
    }
    sim_stream &st = s.streams[size_t(d.selector)];
    // Checked before the overwrite windows: a serial inside a window is still "not yet" until it
    // has been produced.
    if (d.serial >= st.produced) {
        if (!s.opt.always_ready) {
            Reply(s, m, SRV_NOT_YET);
            return;
        }
        // Serials in between are produced along the way. With 100 produced and depth 60, a lock of
        // 500 writes 441 to 500 and leaves the stream ahead of the clock.
        Produce(s, st, int64_t(d.serial) + 1);
    }
    // Null also when the frame was dropped because the slots were locked, including one just
    // produced on demand.
    sim_slot *slot = InOverwriteWindow(s, d.selector, d.serial) ? nullptr : FindFrame(s, st, d.serial);
    if (!slot) {
        Reply(s, m, SRV_OVERWRITTEN);
        return;
    }
    // Locked before the reply goes out, so that no later frame can take the slot. The lock stays
    // even if the reply cannot be sent.
    slot->locks++;
    s.locks++;
    frame_desc r = DescribeFrame(s, st, *slot, SlotBytes(s, st, *slot));
    // With the default 8 MiB the offset is 8388604. The lock is on the real slot, so a release by
    // serial works as for other frames.
    if (IsBadFrame(s, d.selector, d.serial))
        r.offset = int32_t(s.opt.mem_size - 4);
    WriteDesc(m, r);
    Reply(s, m, 0);
}

// Sends no reply in any case; a bad selector or an unknown serial shows up in the stray count
// alone.
void HandleUnlock(sim_state &s, const server_msg &m)
{
    frame_desc d = ReadDesc(m);
    // Counts the stray releases too, so the valid ones are releases minus stray_releases.
    s.releases++;
    if (d.selector >= 0 && d.selector <= 3) {
        sim_stream &st = s.streams[size_t(d.selector)];
        for (sim_slot &slot : st.slots) {
            // A locked slot keeps its serial, so the match is the very frame that was handed out.
            // The lock test stops the count from going below 0.
            if (slot.serial == d.serial && slot.locks > 0) {
                slot.locks--;
                return;
            }
        }
    }
    s.stray_releases++;
}

// Commands 5, 10 and 11: the newest frame of the stream; 11 also locks it.
void HandleNewest(sim_state &s, server_msg *m, int command)
{
    frame_desc d = ReadDesc(*m);
    if (d.selector < 0 || d.selector > 3) {
        Reply(s, m, SRV_ERROR_OP);
        return;
    }
    // Affects command 5 alone; commands 10 and 11 still give real answers.
    if (command == CMD_NEWEST && s.opt.newest_result != 0) {
        Reply(s, m, s.opt.newest_result);
        return;
    }
    sim_stream &st = s.streams[size_t(d.selector)];
    sim_slot *slot = NewestFrame(st);
    if (!slot) {
        Reply(s, m, SRV_NOT_YET);
        return;
    }
    // Commands 5 and 10 take no lock, so the slot they describe may be reused once newer frames
    // arrive.
    if (command == CMD_LOCK_CHOSEN) {
        slot->locks++;
        s.locks++;
    }
    WriteDesc(m, DescribeFrame(s, st, *slot, SlotBytes(s, st, *slot)));
    Reply(s, m, 0);
}

void HandleVolHeader(sim_state &s, server_msg *m)
{
    frame_desc d = ReadDesc(*m);
    frame_desc r{};
    r.selector = d.selector;
    // Other selectors are not an error: they get offset 0 and length 0.
    if (d.selector == 1 || d.selector == 2) {
        const sim_stream &st = s.streams[size_t(d.selector)];
        r.offset = int32_t(st.header_offset);
        r.size = int32_t(st.header_size);
    }
    // Replaces the length for whatever selector was asked for, and leaves the offset as it is.
    if (s.opt.vol_size_set)
        r.size = s.opt.vol_size;
    WriteDesc(m, r);
    Reply(s, m, 0);
}

void HandleRequest(sim_state &s, server_msg *m)
{
    int command = m->command;
    switch (command) {
    case CMD_FRAME_MEMORY: {
        // Two 32-bit words in host byte order, address first. They are filled in even when
        // --mem-result makes the result an error.
        uint32_t words[2] = {s.opt.phys_addr, s.opt.mem_size};
        // Clears the request's bytes, so that the reply holds nothing but the two words.
        memset(m->payload, 0, sizeof m->payload);
        memcpy(m->payload, words, sizeof words);
        Reply(s, m, s.opt.mem_result);
        return;
    }
    case CMD_NEWEST:
    case CMD_QUERY:
    case CMD_LOCK_CHOSEN:
        HandleNewest(s, m, command);
        return;
    case CMD_LOCK:
        HandleLock(s, m);
        return;
    case CMD_UNLOCK:
        HandleUnlock(s, *m);
        return;
    case CMD_SERVER_VALUE: {
        frame_desc r{};
        // This command carries its answer in the selector field of an otherwise zero descriptor.
        r.selector = s.opt.fps;
        WriteDesc(m, r);
        Reply(s, m, 0);
        return;
    }
    case CMD_VOL_HEADER:
        HandleVolHeader(s, m);
        return;
    case CMD_NOTICE:
        // The map creates a counter at 0 on first use, so Teardown lists just the commands that
        // came in.
        s.control_counts[command]++;
        return;
    default:
        if (command == 0 || (command >= 12 && command <= 99)) {
            s.control_counts[command]++;
            Reply(s, m, 0);
        } else {
            Reply(s, m, SRV_UNKNOWN);
        }
    }
}

void LogRequest(sim_state &s, const server_msg &m, ssize_t bytes)
{
    if (!s.log)
        return;
    frame_desc d = ReadDesc(m);
    fprintf(s.log, "%" PRId64 " cmd=%d sender=%d sel=%d serial=%d bytes=%zd\n", ElapsedUs(s), int(m.command),
            int(m.sender), int(d.selector), int(d.serial), bytes);
    // Flushed line by line, so a test can follow the log while the simulator runs.
    fflush(s.log);
}

// ---- setup and teardown ----------------------------------------------------

bool LoadMedia(sim_state &s)
{
    std::string why;
    const video_codec used[3] = {video_codec::mjpeg, s.opt.stream1, s.opt.stream2};
    // Two streams may name the same codec; the test for empty frames loads each sample once.
    for (video_codec c : used) {
        video_sample &v = s.samples[size_t(c)];
        if (v.frames.empty() && !LoadVideoSample(s.opt.media_dir, c, &v, &why)) {
            fprintf(stderr, "media_sim: %s\n", why.c_str());
            return false;
        }
        // Synthetic frames do not index into the sample, so these two limits matter for real media
        // alone.
        if (c != video_codec::mjpeg && !s.opt.video_bytes) {
            // StoreFrame begins each group with frame 0, so a decoder could not start there if it
            // were not a key frame.
            if (!v.frames[0].key) {
                fprintf(stderr, "media_sim: %s: the first frame is not a key frame\n", VideoSampleName(c));
                return false;
            }
            if (size_t(s.opt.gop) > v.frames.size()) {
                fprintf(stderr, "media_sim: --gop %d: %s holds only %zu frames\n", s.opt.gop, VideoSampleName(c),
                        v.frames.size());
                // Treated as a bad option. Nothing needs undoing yet, since the frame memory and
                // the queue are opened later.
                exit(2);
            }
        }
        if (v.header_size > kHeaderSlot) {
            fprintf(stderr, "media_sim: %s: sequence header of %u bytes is too long\n", VideoSampleName(c),
                    v.header_size);
            return false;
        }
    }
    if (!ReadWholeFile(s.opt.media_dir + "/" + AudioSampleName(s.opt.audio), &s.pcm, &why)) {
        fprintf(stderr, "media_sim: %s\n", why.c_str());
        return false;
    }
    // StoreFrame takes a position modulo this size, so 0 would be a division by zero.
    if (s.pcm.empty()) {
        fprintf(stderr, "media_sim: %s is empty\n", AudioSampleName(s.opt.audio));
        return false;
    }
    return true;
}

// Lays out the frame memory: the two sequence headers, then one ring of
// equal slots per stream, each slot as large as the stream's largest frame.
bool LayOutStreams(sim_state &s)
{
    const video_codec codecs[3] = {video_codec::mjpeg, s.opt.stream1, s.opt.stream2};
    // 64 bits wide, so that a large depth or frame size cannot wrap before the check against
    // mem_size.
    uint64_t at = kHeaderArea;
    for (int sel = 0; sel < 4; sel++) {
        sim_stream &st = s.streams[size_t(sel)];
        st.selector = sel;
        st.audio = sel == SEL_AUDIO;
        uint32_t largest;
        if (st.audio) {
            st.pcm = &s.pcm;
            // 8 samples per ms: 40 ms is 320 samples, which is 320 bytes in ulaw or alaw and 640
            // in pcm16.
            st.audio_frame_bytes = uint32_t(kAudioRate / 1000 * s.opt.audio_ms) * (s.opt.audio == audio_format::pcm16 ? 2 : 1);
            largest = st.audio_frame_bytes;
        } else {
            st.codec = codecs[sel];
            st.sample = &s.samples[size_t(st.codec)];
            if (s.opt.video_bytes)
                MakeSyntheticFrames(&st, size_t(s.opt.video_bytes));
            largest = s.opt.video_bytes ? uint32_t(s.opt.video_bytes) : st.sample->max_frame;
            if (sel != SEL_MJPEG) {
                // Selector 1 has its header at offset 0, selector 2 at 2048.
                st.header_offset = uint32_t(sel - 1) * kHeaderSlot;
                st.header_size = st.sample->header_size;
            }
        }
        // Rounds up to a multiple of 64: 1000 becomes 1063 & ~63 = 1024.
        st.slot_bytes = (largest + 63) & ~63u;
        st.slots.assign(size_t(s.opt.depth + kSpareSlots), sim_slot{});
        st.region = uint32_t(at);
        at += uint64_t(st.slot_bytes) * st.slots.size();
    }
    // Must run before a slot is written: once it passes, each region and slot lies inside the
    // mapping and fits in 32 bits.
    if (at > s.opt.mem_size) {
        fprintf(stderr, "media_sim: the frame memory of %u bytes is too small: the rings need %" PRIu64
                " bytes (raise --mem-size or lower --depth)\n", s.opt.mem_size, at);
        exit(2);
    }
    return true;
}

// Needs LoadMedia and LayOutStreams to have run, because it writes the sequence headers at their
// assigned offsets.
bool OpenFrameMemory(sim_state &s)
{
    const char *path = s.opt.frame_mem.c_str();
    s.mem_fd = open(path, O_RDWR | O_CLOEXEC);
    if (s.mem_fd < 0 && errno == ENOENT) {
        // O_EXCL makes mem_created true just when this process made the file, and that decides
        // whether Teardown deletes it.
        s.mem_fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        s.mem_created = s.mem_fd >= 0;
        // The umask may have removed permission bits at creation; this restores them, so that
        // clients of other users can open the file.
        if (s.mem_created)
            fchmod(s.mem_fd, 0666);
    }
    if (s.mem_fd < 0) {
        fprintf(stderr, "media_sim: %s: %s\n", path, strerror(errno));
        return false;
    }
    struct stat st;
    // The file has to reach the end of the address range: 0x83000000 plus 8 MiB is 2206203904
    // bytes, most of it a hole that takes no disk space.
    off_t end = off_t(s.opt.phys_addr) + off_t(s.opt.mem_size);
    // Grows a short file but does not cut a longer one, which may have been there before.
    if (fstat(s.mem_fd, &st) != 0 || (st.st_size < end && ftruncate(s.mem_fd, end) != 0)) {
        fprintf(stderr, "media_sim: %s: cannot make it %lld bytes long: %s\n", path, (long long)end, strerror(errno));
        return false;
    }
    // Maps the window alone, so s.mem[0] is the byte at phys_addr. MAP_SHARED makes the frames
    // visible to clients that map the same file.
    void *p = mmap(nullptr, s.opt.mem_size, PROT_READ | PROT_WRITE, MAP_SHARED, s.mem_fd, off_t(s.opt.phys_addr));
    if (p == MAP_FAILED) {
        fprintf(stderr, "media_sim: %s: cannot map %u bytes at %#x: %s\n", path, s.opt.mem_size, s.opt.phys_addr,
                strerror(errno));
        return false;
    }
    s.mem = static_cast<uint8_t *>(p);
    for (int sel = 1; sel <= 2; sel++) {
        const sim_stream &st = s.streams[size_t(sel)];
        // An existing file may hold a longer header from an earlier run; clearing the slot removes
        // its tail.
        memset(s.mem + st.header_offset, 0, kHeaderSlot);
        memcpy(s.mem + st.header_offset, st.sample->bytes.data(), st.header_size);
    }
    return true;
}

bool OpenQueue(sim_state &s)
{
    // The exclusive attempt comes first to learn who created the queue; an existing one is used
    // but not removed at the normal end.
    s.qid = msgget(MEDIA_QUEUE_KEY, IPC_CREAT | IPC_EXCL | 0666);
    if (s.qid >= 0) {
        s.queue_created = true;
        return true;
    }
    if (errno == EEXIST)
        s.qid = msgget(MEDIA_QUEUE_KEY, 0666);
    if (s.qid < 0) {
        fprintf(stderr, "media_sim: queue %#x: %s\n", MEDIA_QUEUE_KEY, strerror(errno));
        return false;
    }
    return true;
}

// Usable after a failed setup as well as after a full run. keep_queue leaves even a queue of our
// own in place, as --exit-after-requests asks.
void Teardown(sim_state &s, bool keep_queue)
{
    if (s.mem)
        munmap(s.mem, s.opt.mem_size);
    if (s.mem_fd >= 0)
        close(s.mem_fd);
    if (s.mem_created)
        unlink(s.opt.frame_mem.c_str());
    if (s.queue_created && !keep_queue && s.qid >= 0)
        msgctl(s.qid, IPC_RMID, nullptr);
    if (s.log)
        fclose(s.log);
    fprintf(stderr, "media_sim: %" PRId64 " requests, %" PRId64 " answered, %" PRId64 " locks, %" PRId64
            " releases (%" PRId64 " of frames not locked)", s.requests, s.answered, s.locks, s.releases,
            s.stray_releases);
    for (const auto &c : s.control_counts)
        fprintf(stderr, ", cmd %d x%" PRId64, c.first, c.second);
    fprintf(stderr, "\n");
}

bool WriteReadyFile(const sim_state &s)
{
    if (s.opt.ready_file.empty())
        return true;
    // Written under another name and then renamed, which is atomic, so a waiting script cannot see
    // the file without its pid.
    std::string tmp = s.opt.ready_file + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    // The order matters: fclose flushes the text, and the rename publishes it only if that
    // succeeded.
    if (!f || fprintf(f, "%d\n", int(getpid())) < 0 || fclose(f) != 0 || rename(tmp.c_str(), s.opt.ready_file.c_str()) != 0) {
        fprintf(stderr, "media_sim: %s: %s\n", s.opt.ready_file.c_str(), strerror(errno));
        return false;
    }
    return true;
}

void InstallSignals()
{
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked receive must return
    sa.sa_handler = OnStopSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = OnTick;
    sigaction(SIGALRM, &sa, nullptr);
    // Writing to a closed pipe then gives an error instead of killing the process before it can
    // clean up.
    signal(SIGPIPE, SIG_IGN);
    struct itimerval t{};
    // it_value starts the first tick and it_interval repeats it; with a zero interval there would
    // be a single tick.
    t.it_value.tv_usec = kTickUs;
    t.it_interval.tv_usec = kTickUs;
    setitimer(ITIMER_REAL, &t, nullptr);
}

// Logs and answers one request; true when a fault option ends the run.
bool TakeRequest(sim_state &s, server_msg *m, ssize_t n, bool *keep_queue)
{
    // Counted before the limits are compared, so N in the fault options includes the current
    // request.
    s.requests++;
    // Logged before the decision to stay silent, so unanswered requests appear in the log too.
    LogRequest(s, *m, n);
    ProduceDue(s);
    // With N = 5 the fifth request is answered and the sixth is not. Production goes on in the
    // silent phase.
    bool silent = (s.opt.stop_after_requests >= 0 && s.requests > s.opt.stop_after_requests) ||
                  (s.opt.stop_after_seconds > 0 && ElapsedUs(s) >= int64_t(s.opt.stop_after_seconds * 1e6));
    if (!silent)
        HandleRequest(s, m);
    // Tested after HandleRequest, so the N-th request has had its answer.
    if (s.opt.exit_after_requests > 0 && s.requests >= s.opt.exit_after_requests) {
        *keep_queue = true;
        return true;
    }
    if (s.opt.remove_queue_after > 0 && s.requests >= s.opt.remove_queue_after) {
        // Let the client take the last answer first (up to a second), so
        // that the fault is the queue's removal and not a lost reply.
        struct msqid_ds q;
        // Waits until the queue holds no message at all, so requests that nobody takes use up the
        // full second.
        for (int i = 0; i < 1000 && msgctl(s.qid, IPC_STAT, &q) == 0 && q.msg_qnum > 0; i++)
            SleepMs(1);
        msgctl(s.qid, IPC_RMID, nullptr);
        // The queue is gone already, so Teardown must not remove it again.
        s.queue_created = false;
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    // Static, so the state stays in one place; the streams keep pointers into its samples and
    // audio data.
    static sim_state s;
    s.opt = ParseOptions(argc, argv);
    clock_gettime(CLOCK_MONOTONIC, &s.start);
    // The order is fixed: the layout needs the frame sizes that loading finds out.
    if (!LoadMedia(s) || !LayOutStreams(s))
        return 1;
    if (!s.opt.log_path.empty()) {
        s.log = fopen(s.opt.log_path.c_str(), "w");
        if (!s.log) {
            fprintf(stderr, "media_sim: %s: %s\n", s.opt.log_path.c_str(), strerror(errno));
            return 1;
        }
    }
    // Installed before the file and the queue are created, so that an early SIGINT ends in
    // Teardown and does not leave them behind.
    InstallSignals();
    if (!OpenFrameMemory(s) || !OpenQueue(s)) {
        Teardown(s, false);
        return 1;
    }
    // Restarted here, so that the time spent on setup does not count as produced frames or towards
    // --duration.
    clock_gettime(CLOCK_MONOTONIC, &s.start);
    // Serial 0 of each stream exists before the ready file tells clients to begin.
    ProduceDue(s);
    if (!WriteReadyFile(s)) {
        Teardown(s, false);
        return 1;
    }

    int status = 0;
    bool keep_queue = false;
    bool done = false;
    static server_msg m;
    while (!done && !g_stop) {
        // An idle queue does not delay this for long, since the tick brings the loop back here
        // every 50 ms.
        if (s.opt.duration > 0 && ElapsedUs(s) >= int64_t(s.opt.duration * 1e6)) {
            g_stop = 1;
            break;
        }
        // Takes messages of type 1 alone; replies lie in the same queue under their sender's type
        // and have to be left for the clients.
        ssize_t n = msgrcv(s.qid, &m, SERVER_MSG_BODY, 1, 0);
        if (n < 0) {
            // Either the tick or a stop signal; the loop condition tells them apart.
            if (errno == EINTR)
                continue;
            fprintf(stderr, "media_sim: the queue is gone: %s\n", strerror(errno));
            // Keeps Teardown from trying to remove a queue that can no longer be used.
            s.queue_created = false;
            status = 1;
            break;
        }
        done = TakeRequest(s, &m, n, &keep_queue);
    }
    // A stop by signal or --duration still takes the requests that are
    // queued already (a client's last releases), so that the log is whole.
    if (g_stop && status == 0) {
        ssize_t n;
        // IPC_NOWAIT makes the receive fail once no request is left, which ends the drain. The
        // fault limits still apply, so `done` can end it sooner.
        while (!done && (n = msgrcv(s.qid, &m, SERVER_MSG_BODY, 1, IPC_NOWAIT)) >= 0)
            done = TakeRequest(s, &m, n, &keep_queue);
    }
    Teardown(s, keep_queue);
    return status;
}
