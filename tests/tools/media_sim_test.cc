// The media server simulator seen from a real client: the media_if library
// attaches to a running media_sim, maps its frame memory and reads frames.
// Each test starts its own simulator as a child process (the native binary,
// also in the ARM build) inside the test's private IPC namespace.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_if.h"
#include "media_if_ctrl.h"

#ifndef MEDIA_SIM_PATH
#error "MEDIA_SIM_PATH must name the simulator binary"
#endif
#ifndef MEDIA_SAMPLE_DIR
#error "MEDIA_SAMPLE_DIR must name the sample media directory"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClient = 3;

std::string SimPath()
{
    const char *p = getenv("MEDIA_SIM_BIN");
    return p && *p ? p : MEDIA_SIM_PATH;
}

std::vector<uint8_t> ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool Contains(const std::vector<uint8_t> &hay, const uint8_t *needle, size_t n)
{
    return n > 0 && std::search(hay.begin(), hay.end(), needle, needle + n) != hay.end();
}

bool QueueExists()
{
    return msgget(MEDIA_QUEUE_KEY, 0) >= 0;
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One simulator child with its own frame memory, log and ready file.
struct Sim {
    std::string dir;
    pid_t pid = -1;
    int status = -1;

    std::string mem() const { return dir + "/mem"; }
    std::string log() const { return dir + "/requests.log"; }
    std::string err() const { return dir + "/stderr"; }

    Sim()
    {
        char tmpl[] = "/tmp/media_sim_test.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Sim()
    {
        Kill(SIGKILL);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }

    // Starts the simulator and waits for its ready file; false when it
    // exits first (status then holds its exit status).
    bool Start(std::vector<std::string> args, bool use_defaults = true)
    {
        if (use_defaults) {
            std::vector<std::string> base = {"--frame-mem", mem(), "--ready-file", dir + "/ready", "--log", log()};
            args.insert(args.begin(), base.begin(), base.end());
        }
        unlink((dir + "/ready").c_str());
        if (access(SimPath().c_str(), X_OK) != 0) {
            ADD_FAILURE() << SimPath() << " is missing (the ARM build uses the host build's simulator: "
                          << "build the host preset first)";
            return false;
        }
        pid = fork();
        if (pid == 0) {
            int fd = open(err().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            std::vector<char *> argv;
            std::string path = SimPath();
            argv.push_back(const_cast<char *>(path.c_str()));
            for (std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            fprintf(stderr, "exec %s: %s\n", path.c_str(), strerror(errno));
            _exit(127);
        }
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            if (access((dir + "/ready").c_str(), F_OK) == 0)
                return true;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            SleepMs(5);
        }
        return false;
    }

    // Exit status after the child ended by itself (waits up to `ms`).
    bool WaitExit(int ms)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (pid > 0 && Clock::now() < deadline) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            SleepMs(5);
        }
        return pid <= 0;
    }

    int Stop(int sig = SIGTERM)
    {
        if (pid > 0) {
            kill(pid, sig);
            waitpid(pid, &status, 0);
            pid = -1;
        }
        return status;
    }

    void Kill(int sig)
    {
        if (pid > 0) {
            kill(pid, sig);
            waitpid(pid, &status, 0);
            pid = -1;
        }
    }

    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(ReadText(log()));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
};

// Lines of the request log with this command (and serial, when given).
int CountLog(const Sim &sim, int cmd, int serial = INT32_MIN)
{
    int n = 0;
    std::string want = " cmd=" + std::to_string(cmd) + " ";
    std::string want_serial = " serial=" + std::to_string(serial) + " ";
    for (const std::string &l : sim.LogLines())
        if (l.find(want) != std::string::npos && (serial == INT32_MIN || l.find(want_serial) != std::string::npos))
            n++;
    return n;
}

// A simulator with the media_if client attached and its memory mapped.
class SimClient : public ::testing::Test {
protected:
    Sim sim;
    bool attached = false;

    void Attach(std::vector<std::string> args = {})
    {
        ASSERT_TRUE(sim.Start(args)) << "media_sim did not start: " << ReadText(sim.err());
        setenv("CMEM_DEVICE", sim.mem().c_str(), 1);
        ASSERT_EQ(KelvoDrvInit(kClient), 0);
        attached = true;
        ASSERT_EQ(MapFrameMemory(), 0);
    }
    void TearDown() override
    {
        if (attached) {
            if (frame_map_base)
                UnmapFrameMemory();
            else
                KelvoDrvExit();
        }
        sim.Stop();
    }

    int Newest(int code, av_frame_info *info) { return FetchAVData(code, -1, info); }
};

// ---- streams and their bytes --------------------------------------------------

struct StreamCase {
    const char *name;
    std::vector<std::string> args;
    int newest_code, lock_code, release_code, selector;
    const char *sample;                 // file in the sample directory
    std::vector<uint8_t> starts_with;   // first bytes of every frame
    int audio_bytes;                    // audio frame size, 0 for video
};

const StreamCase kStreams[] = {
    {"mjpeg", {}, 11, 1, 3, 0, "mjpeg.mjpeg", {0xff, 0xd8}, 0},
    {"h264_on_1", {}, 12, 8, 10, 1, "h264.h264", {0, 0}, 0},
    {"mpeg4_on_2", {}, 21, 18, 20, 2, "mpeg4.m4v", {0, 0, 1}, 0},
    {"mpeg4_on_1", {"--stream1", "mpeg4"}, 12, 8, 10, 1, "mpeg4.m4v", {0, 0, 1}, 0},
    {"h264_on_2", {"--stream2", "h264"}, 21, 18, 20, 2, "h264.h264", {0, 0}, 0},
    {"ulaw", {}, 13, 4, 5, 3, "ulaw.raw", {}, 320},
    {"alaw", {"--audio", "alaw"}, 13, 4, 5, 3, "alaw.raw", {}, 320},
    {"pcm16_20ms", {"--audio", "pcm16", "--audio-ms", "20"}, 13, 4, 5, 3, "pcm16.raw", {}, 320},
};

class Streams : public SimClient, public ::testing::WithParamInterface<StreamCase> {};

// The newest frame of each stream can be locked, its bytes are the
// sample's own, and its release reaches the server once.
TEST_P(Streams, NewestFrameLocksToTheSamplesBytesAndReleasesOnce)
{
    const StreamCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Attach(c.args));
    std::vector<uint8_t> sample = ReadFile(std::string(MEDIA_SAMPLE_DIR) + "/" + c.sample);
    ASSERT_FALSE(sample.empty());

    av_frame_info newest{};
    ASSERT_EQ(Newest(c.newest_code, &newest), 0);
    ASSERT_GE(newest.serial, 0);
    for (int k = 0; k < 3; k++) {
        int serial = newest.serial - k;
        if (serial < 0)
            break;
        av_frame_info info{};
        ASSERT_EQ(FetchAVData(c.lock_code, serial, &info), 0) << "serial " << serial;
        ASSERT_GT(info.size, 0);
        ASSERT_GE(info.data, frame_map_base);
        ASSERT_LE(info.data + info.size, frame_map_base + frame_map_length);
        for (size_t i = 0; i < c.starts_with.size(); i++)
            EXPECT_EQ(info.data[i], c.starts_with[i]) << "byte " << i;
        if (c.audio_bytes) {
            // audio frame n is the n-th slice of the looped tone
            ASSERT_EQ(info.size, c.audio_bytes);
            size_t at = size_t(serial) * size_t(c.audio_bytes) % sample.size();
            for (int i = 0; i < info.size; i++)
                ASSERT_EQ(info.data[i], sample[(at + size_t(i)) % sample.size()]) << "byte " << i;
        } else {
            EXPECT_TRUE(Contains(sample, info.data, size_t(info.size))) << "frame not found in " << c.sample;
            EXPECT_EQ(info.width, 320);
            EXPECT_EQ(info.height, 240);
        }
        if (c.selector == 0) {
            EXPECT_EQ(info.data[info.size - 2], 0xff);
            EXPECT_EQ(info.data[info.size - 1], 0xd9);
        }
        EXPECT_EQ(FetchAVData(c.release_code, serial, &info), 0);
    }
    UnmapFrameMemory();
    attached = false;
    sim.Stop();
    std::string summary = ReadText(sim.err());
    EXPECT_NE(summary.find("(0 of frames not locked)"), std::string::npos) << summary;
    EXPECT_EQ(CountLog(sim, CMD_UNLOCK, newest.serial), 1);
}

INSTANTIATE_TEST_SUITE_P(MediaSim, Streams, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase> &i) { return std::string(i.param.name); });

// The sequence headers are the samples' own: H.264 parameter sets (SPS
// first) and an MPEG-4 visual object sequence; selector by stream choice.
TEST_F(SimClient, SequenceHeadersAreTheSamplesOwn)
{
    ASSERT_NO_FATAL_FAILURE(Attach());
    struct {
        int code;
        const char *sample;
        std::vector<uint8_t> head;
    } cases[] = {
        {6, "h264.h264", {0, 0, 0, 1, 0x67}},
        {16, "mpeg4.m4v", {0, 0, 1, 0xb0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        av_frame_info info{};
        ASSERT_EQ(FetchAVData(c.code, 0, &info), 0);
        ASSERT_GT(info.size, int(c.head.size()));
        ASSERT_LE(info.size, MEDIA_VOL_BUF_SIZE);
        std::vector<uint8_t> sample = ReadFile(std::string(MEDIA_SAMPLE_DIR) + "/" + c.sample);
        EXPECT_EQ(0, memcmp(info.data, sample.data(), size_t(info.size)));
        EXPECT_EQ(0, memcmp(info.data, c.head.data(), c.head.size()));
    }
}

// The picture type that a frame's own bytes declare: 1 intra, 0 inter, -1
// when no picture is found. H.264: the first slice's NAL unit type (5 is
// IDR); MPEG-4: the coding type bits after the first VOP start code.
int IntraPicture(const uint8_t *p, int size, bool h264)
{
    for (int i = 0; i + 4 < size; i++) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1)
            continue;
        int code = p[i + 3];
        if (h264 && ((code & 0x1f) == 5 || (code & 0x1f) == 1))
            return (code & 0x1f) == 5;
        if (!h264 && code == 0xb6)
            return (p[i + 4] >> 6) == 0;
    }
    return -1;
}

// Waiting for a key frame: newest-frame queries see a key frame within one
// group of pictures, at a serial that is a multiple of the group length;
// its bytes are an intra picture and the next frame's an inter picture.
TEST_F(SimClient, KeyFramesComeEveryGroupAndAreIntraPictures)
{
    ASSERT_NO_FATAL_FAILURE(Attach({"--fps", "60", "--gop", "10"}));
    struct {
        int newest, lock, release;
        bool h264;
    } cases[] = {{12, 8, 10, true}, {21, 18, 20, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lock);
        av_frame_info info{};
        auto deadline = Clock::now() + std::chrono::seconds(3);
        bool key = false;
        while (!key && Clock::now() < deadline) {
            ASSERT_EQ(Newest(c.newest, &info), 0);
            key = info.frame_kind == 1;
            if (!key)
                SleepMs(5);
        }
        ASSERT_TRUE(key);
        EXPECT_EQ(info.serial % 10, 0);
        av_frame_info frame{};
        ASSERT_EQ(FetchAVData(c.lock, info.serial, &frame), 0);
        EXPECT_EQ(frame.frame_kind, 1);
        EXPECT_EQ(IntraPicture(frame.data, frame.size, c.h264), 1);
        EXPECT_EQ(FetchAVData(c.release, info.serial, &frame), 0);
        SleepMs(40);
        ASSERT_EQ(FetchAVData(c.lock, info.serial + 1, &frame), 0);
        EXPECT_NE(frame.frame_kind, 1);
        EXPECT_EQ(IntraPicture(frame.data, frame.size, c.h264), 0);
        EXPECT_EQ(FetchAVData(c.release, info.serial + 1, &frame), 0);
    }
}

// The frame memory sits where --phys-addr and --mem-size put it, and the
// client reaches it there through the shared file.
TEST_F(SimClient, FrameMemoryAtTheGivenAddressAndSize)
{
    ASSERT_NO_FATAL_FAILURE(Attach({"--phys-addr", "0xa0000000", "--mem-size", "0x400000"}));
    EXPECT_EQ(frame_map_length, 0x400000u);
    av_frame_info info{};
    ASSERT_EQ(FetchAVData(16, 0, &info), 0);
    ASSERT_GT(info.size, 4);
    EXPECT_EQ(0, memcmp(info.data, "\0\0\1\xb0", 4));
    struct stat st;
    ASSERT_EQ(stat(sim.mem().c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 0xa0000000ull + 0x400000u);
}

// Serials advance in real time at the configured rates, audio by its
// frame duration.
TEST_F(SimClient, SerialsFollowTheFrameRates)
{
    ASSERT_NO_FATAL_FAILURE(Attach({"--fps", "50", "--audio-ms", "20"}));
    av_frame_info v0{}, a0{}, v1{}, a1{};
    auto t0 = Clock::now();
    ASSERT_EQ(Newest(12, &v0), 0);
    ASSERT_EQ(Newest(13, &a0), 0);
    auto t1 = Clock::now();
    SleepMs(1000);
    auto t2 = Clock::now();
    ASSERT_EQ(Newest(12, &v1), 0);
    ASSERT_EQ(Newest(13, &a1), 0);
    auto t3 = Clock::now();
    // 50 frames a second for either stream, within the time the exchanges took
    auto frames = [](Clock::duration d) { return 50 * std::chrono::duration<double>(d).count(); };
    for (int diff : {v1.serial - v0.serial, a1.serial - a0.serial}) {
        EXPECT_GE(diff, frames(t2 - t1) - 2);
        EXPECT_LE(diff, frames(t3 - t0) + 2);
    }
    EXPECT_GE(v1.stream_serial[3], a0.serial);  // the audio frame beside it
}

// -98 for a serial not produced yet and -99 for one that the ring has
// dropped, as each stream's lock code reports them.
TEST_F(SimClient, NotYetAndOverwrittenLocks)
{
    ASSERT_NO_FATAL_FAILURE(Attach({"--fps", "100", "--audio-ms", "10", "--depth", "4"}));
    struct {
        int newest, lock, not_yet, overwritten;
    } cases[] = {
        {11, 1, -102, -103},  // MJPEG
        {12, 8, -1, -102},    // selector 1
        {21, 18, -1, -102},   // selector 2
        {13, 4, -1, -103},    // audio
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lock);
        av_frame_info info{}, frame{};
        ASSERT_EQ(Newest(c.newest, &info), 0);
        EXPECT_EQ(FetchAVData(c.lock, info.serial + 50, &frame), c.not_yet);
        SleepMs(150);  // 15 frames later the ring of 4 no longer has it
        EXPECT_EQ(FetchAVData(c.lock, info.serial, &frame), c.overwritten);
    }
    sim.Stop();
    EXPECT_EQ(CountLog(sim, CMD_LOCK), 8);
}

// A locked frame stays in place, bytes and all, while newer frames pass
// through the ring; once released it is overwritten like any other.
TEST_F(SimClient, LockedFrameIsNotOverwrittenUntilReleased)
{
    ASSERT_NO_FATAL_FAILURE(Attach({"--fps", "200", "--depth", "3"}));
    av_frame_info info{}, frame{};
    ASSERT_EQ(Newest(11, &info), 0);
    ASSERT_EQ(FetchAVData(1, info.serial, &frame), 0);
    std::vector<uint8_t> copy(frame.data, frame.data + frame.size);
    // each query stores the frames due since the last one (the last 3 at
    // most): 20 queries cycle the 3 + 16 slots several times
    for (int i = 0; i < 20; i++) {
        SleepMs(20);
        av_frame_info now{};
        ASSERT_EQ(Newest(11, &now), 0);
        ASSERT_GT(now.serial, info.serial + 3 * (i + 1));
    }
    EXPECT_EQ(0, memcmp(frame.data, copy.data(), copy.size()));
    av_frame_info again{};
    EXPECT_EQ(FetchAVData(1, info.serial, &again), 0);
    EXPECT_EQ(again.data, frame.data);
    EXPECT_EQ(FetchAVData(3, info.serial, &again), 0);
    EXPECT_EQ(FetchAVData(1, info.serial, &again), 0) << "still locked once";
    EXPECT_EQ(FetchAVData(3, info.serial, &again), 0);
    EXPECT_EQ(FetchAVData(3, info.serial, &again), 0);
    SleepMs(60);
    EXPECT_EQ(FetchAVData(1, info.serial, &again), -103);
}

// More locks than the ring can hold: new frames are dropped (their locks
// answer -99) but no locked frame is overwritten.
TEST_F(SimClient, EveryLockedSlotDropsNewFramesNotLockedOnes)
{
    ASSERT_NO_FATAL_FAILURE(Attach({"--always-ready", "--depth", "2", "--fps", "1"}));
    std::vector<std::vector<uint8_t>> copies;
    std::vector<av_frame_info> held;
    av_frame_info newest{};
    ASSERT_EQ(Newest(12, &newest), 0);
    int first = newest.serial + 1, serial = first;
    // 2 ring slots + 16 spare: 18 frames can be held
    for (; serial < first + 18; serial++) {
        av_frame_info f{};
        ASSERT_EQ(FetchAVData(8, serial, &f), 0) << serial;
        held.push_back(f);
        copies.emplace_back(f.data, f.data + f.size);
    }
    av_frame_info f{};
    EXPECT_EQ(FetchAVData(8, serial, &f), -102);
    for (size_t i = 0; i < held.size(); i++)
        EXPECT_EQ(0, memcmp(held[i].data, copies[i].data(), copies[i].size())) << i;
    for (size_t i = 0; i < held.size(); i++)
        FetchAVData(10, first + int(i), &f);
    ASSERT_EQ(Newest(12, &newest), 0);
    // the newest kept frame is the last one held; the one after it was dropped
    EXPECT_EQ(newest.serial, serial - 1);
    EXPECT_EQ(FetchAVData(8, serial + 1, &f), 0) << "released slots take frames again";
}

// The benchmark mode: the next frame is always ready, with synthetic
// frames of the asked size that start like a real frame.
TEST_F(SimClient, AlwaysReadyServesTheNextFrameAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(Attach({"--always-ready", "--video-bytes", "5000", "--gop", "25"}));
    av_frame_info info{};
    ASSERT_EQ(Newest(12, &info), 0);
    int keys = 0;
    auto t0 = Clock::now();
    const int n = 500;
    for (int s = info.serial + 1; s <= info.serial + n; s++) {
        av_frame_info f{};
        ASSERT_EQ(FetchAVData(8, s, &f), 0) << s;
        ASSERT_EQ(f.size, 5000);
        ASSERT_EQ(0, memcmp(f.data, "\0\0\0\1", 4));
        ASSERT_EQ(f.frame_kind == 1, s % 25 == 0) << s;
        ASSERT_EQ(f.frame_kind == 1, (f.data[4] & 0x1f) == 5) << s;
        keys += f.frame_kind == 1;
        FetchAVData(10, s, &f);
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(keys, n / 25);
    printf("always-ready: %d lock/release pairs in %.3f s (%.0f locks/s)\n", n, secs, n / secs);
}

// ---- other commands -------------------------------------------------------------

// Frame query and server's choice describe the newest frame of the stream;
// the chosen frame is locked for the client; control commands are answered
// with 0 and counted.
TEST_F(SimClient, QueriesChoiceAndControlCommands)
{
    ASSERT_NO_FATAL_FAILURE(Attach());
    av_frame_info q{}, chosen{};
    ASSERT_EQ(FetchAVData(15, -1, &q), 0);
    EXPECT_EQ(q.width, 320);
    EXPECT_EQ(q.height, 240);
    ASSERT_EQ(FetchAVData(19, 0, &chosen), 0);
    EXPECT_GE(chosen.serial, 0);
    EXPECT_EQ(chosen.data[0], 0);
    EXPECT_EQ(FetchAVData(20, chosen.serial, &chosen), 0);
    av_frame_info value{};
    EXPECT_EQ(FetchAVData(24, 0, &value), 0);
    EXPECT_EQ(value.frame_kind, 30);  // the video frame rate

    SendNotice();  // no answer; the exchanges after it show it was taken
    EXPECT_EQ(SetStreamFramerate(1, 15), 0);
    EXPECT_EQ(CtrlMsg88(1), 0);
    EXPECT_EQ(CtrlMsg63(3, 1), 0);  // goes out as command 0
    UnmapFrameMemory();
    attached = false;
    sim.Stop();
    std::string summary = ReadText(sim.err());
    for (const char *want : {"cmd 0 x1", "cmd 2 x1", "cmd 28 x1", "cmd 88 x1", "(0 of frames not locked)"})
        EXPECT_NE(summary.find(want), std::string::npos) << want << " in " << summary;
}

// Every message received is one log line in the agreed form.
TEST_F(SimClient, RequestLogHasOneLinePerMessage)
{
    ASSERT_NO_FATAL_FAILURE(Attach());
    av_frame_info info{};
    ASSERT_EQ(Newest(21, &info), 0);
    ASSERT_EQ(FetchAVData(18, info.serial, &info), 0);
    ASSERT_EQ(FetchAVData(20, info.serial, &info), 0);
    UnmapFrameMemory();
    attached = false;
    sim.Stop();
    std::vector<std::string> lines = sim.LogLines();
    ASSERT_EQ(lines.size(), 4u);
    std::regex form(
        R"(^\d+ cmd=-?\d+ sender=-?\d+ sel=-?\d+ serial=-?\d+ bytes=400( result=-?\d+( capture_us=\d+ audio=-?\d+ key=[01])?)?$)");
    for (const std::string &l : lines)
        EXPECT_TRUE(std::regex_match(l, form)) << l;
    EXPECT_NE(lines[0].find(" cmd=1 sender=3 "), std::string::npos);
    EXPECT_NE(lines[0].find(" result=0"), std::string::npos);
    EXPECT_NE(lines[2].find(" cmd=6 sender=3 sel=2 serial=" + std::to_string(info.serial) + " "), std::string::npos);
    EXPECT_NE(lines[2].find(" result=0 capture_us="), std::string::npos);
    EXPECT_NE(lines[3].find(" cmd=7 sender=0 sel=2 serial=" + std::to_string(info.serial) + " bytes=400"),
              std::string::npos);
    EXPECT_EQ(lines[3].find("result="), std::string::npos) << "a release gets no answer";
}

// Every frame carries its capture time on the simulator's clock, and names
// the audio frame that was being captured with it.
TEST_F(SimClient, FramesNameTheAudioFrameCapturedWithThem)
{
    ASSERT_NO_FATAL_FAILURE(Attach({"--fps", "25", "--audio-ms", "40"}));
    SleepMs(500);
    av_frame_info newest{}, frame{}, audio{};
    ASSERT_EQ(Newest(12, &newest), 0);
    ASSERT_EQ(FetchAVData(8, newest.serial - 3, &frame), 0);
    const int64_t capture_us = int64_t(frame.serial) * 1000000 / 25;
    EXPECT_EQ(frame.stream_serial[3], capture_us / 40000);
    EXPECT_EQ(frame.stream_serial[1], frame.serial);
    EXPECT_EQ(frame.stream_serial[2], frame.serial) << "the other video stream runs at the same rate";
    ASSERT_EQ(FetchAVData(4, frame.stream_serial[3], &audio), 0);
    EXPECT_EQ(audio.stream_serial[1], int64_t(audio.serial) * 40000 * 25 / 1000000);
    FetchAVData(10, frame.serial, &frame);
    FetchAVData(5, audio.serial, &audio);
    UnmapFrameMemory();
    attached = false;
    sim.Stop();
    std::string want = " cmd=6 sender=3 sel=1 serial=" + std::to_string(frame.serial) + " bytes=400 result=0 capture_us=" +
                       std::to_string(capture_us) + " audio=" + std::to_string(frame.stream_serial[3]) + " key=";
    EXPECT_NE(ReadText(sim.log()).find(want), std::string::npos) << want;
}

// ---- faults ----------------------------------------------------------------

// Options that change one answer, each with what the client then sees.
struct AnswerFault {
    const char *name;
    std::vector<std::string> args;
    std::function<void()> check;
};

class AnswerFaults : public SimClient, public ::testing::WithParamInterface<AnswerFault> {};

TEST_P(AnswerFaults, ClientSeesTheInjectedAnswer)
{
    ASSERT_NO_FATAL_FAILURE(Attach(GetParam().args));
    GetParam().check();
}

const AnswerFault kAnswerFaults[] = {
    {"overwrite_window",
     {"--overwrite", "1:3:5", "--always-ready"},
     [] {
         av_frame_info f{};
         for (int s = 0; s <= 7; s++) {
             int want = s >= 3 && s <= 5 ? -102 : 0;
             EXPECT_EQ(FetchAVData(8, s, &f), want) << s;
             if (want == 0)
                 FetchAVData(10, s, &f);
         }
         EXPECT_EQ(FetchAVData(18, 4, &f), 0) << "other selectors keep their frames";
     }},
    {"bad_frame",
     {"--bad-frame", "1:6", "--always-ready"},
     [] {
         av_frame_info f{}, before{};
         f.serial = 1234;
         before = f;
         EXPECT_EQ(FetchAVData(8, 6, &f), MEDIA_FRAME_OUT_OF_RANGE);
         EXPECT_EQ(0, memcmp(&f, &before, sizeof f));
         EXPECT_EQ(FetchAVData(8, 7, &f), 0) << "that serial only";
     }},
    {"vol_size_300",
     {"--vol-size", "300"},
     [] {
         av_frame_info f{};
         EXPECT_EQ(FetchAVData(6, 0, &f), 0);
         EXPECT_EQ(f.size, 300);
     }},
    {"vol_size_negative",
     {"--vol-size", "-5"},
     [] {
         av_frame_info f{};
         EXPECT_EQ(FetchAVData(16, 0, &f), 0);
         EXPECT_EQ(f.size, -5);
     }},
    {"newest_result",
     {"--newest-result", "-3"},
     [] {
         av_frame_info f{}, before{};
         f.serial = 77;
         before = f;
         EXPECT_EQ(FetchAVData(12, -1, &f), -1);
         EXPECT_EQ(0, memcmp(&f, &before, sizeof f));
         EXPECT_EQ(FetchAVData(15, -1, &f), 0) << "the frame query still answers";
     }},
    {"negative_width",
     {"--width", "-1"},
     [] {
         av_frame_info f{};
         EXPECT_EQ(FetchAVData(15, -1, &f), 0);
         EXPECT_EQ(f.width, -1);
         EXPECT_EQ(f.height, 240);
     }},
    {"no_key_frames",
     {"--no-key-frames", "--always-ready"},
     [] {
         for (int s = 0; s <= 60; s++) {
             av_frame_info f{};
             ASSERT_EQ(FetchAVData(8, s, &f), 0);
             EXPECT_NE(f.frame_kind, 1) << s;
             FetchAVData(10, s, &f);
         }
     }},
    {"newest_ahead",
     {"--newest-ahead", "100000"},
     [] {
         av_frame_info newest{}, query{}, frame{};
         ASSERT_EQ(FetchAVData(12, -1, &newest), 0);
         ASSERT_EQ(FetchAVData(15, -1, &query), 0);
         EXPECT_GE(newest.serial - query.serial, 100000 - 2) << "command 5 only";
         EXPECT_LE(newest.serial - query.serial, 100000);
         EXPECT_EQ(FetchAVData(8, newest.serial, &frame), -1) << "not there yet";
         av_frame_info audio{};
         ASSERT_EQ(FetchAVData(13, -1, &audio), 0);
         EXPECT_LT(audio.serial, 1000) << "audio keeps its serials";
     }},
    {"stall_after",
     {"--stall-after", "0.3"},
     [] {
         SleepMs(400);
         av_frame_info v1{}, v2{}, a1{}, a2{}, frame{};
         ASSERT_EQ(FetchAVData(12, -1, &v1), 0);
         ASSERT_EQ(FetchAVData(13, -1, &a1), 0);
         SleepMs(300);
         ASSERT_EQ(FetchAVData(12, -1, &v2), 0);
         ASSERT_EQ(FetchAVData(13, -1, &a2), 0);
         EXPECT_EQ(v2.serial, v1.serial);
         EXPECT_LE(v2.serial, 10);
         EXPECT_GE(a2.serial - a1.serial, 5) << "audio goes on";
         EXPECT_EQ(FetchAVData(8, v2.serial + 1, &frame), -1);
         EXPECT_EQ(FetchAVData(1, v2.serial + 1, &frame), -102) << "MJPEG stalls too";
     }},
    {"drop_named_audio",
     {"--drop-named-audio", "--always-ready"},
     [] {
         av_frame_info video{}, audio{};
         SleepMs(200);
         ASSERT_EQ(FetchAVData(8, 3, &video), 0);
         const int named = video.stream_serial[3];
         EXPECT_EQ(FetchAVData(4, named, &audio), -103);
         EXPECT_EQ(FetchAVData(4, named + 1, &audio), 0);
         FetchAVData(5, named + 1, &audio);
         ASSERT_EQ(FetchAVData(8, 4, &video), 0);
         EXPECT_EQ(FetchAVData(4, video.stream_serial[3], &audio), named == video.stream_serial[3] ? -103 : 0)
             << "the first video frame only";
     }},
    {"stamp",
     {"--stamp", "--video-bytes", "64", "--always-ready"},
     [] {
         struct {
             int lock, sel, serial, at;
         } frames[] = {{8, 1, 5, 8}, {18, 2, 17, 8}, {1, 0, 3, 8}, {4, 3, 0, 0}};
         for (const auto &f : frames) {
             av_frame_info info{};
             ASSERT_EQ(FetchAVData(f.lock, f.serial, &info), 0) << f.sel;
             char want[16];
             snprintf(want, sizeof want, "SIM%d%08x", f.sel, unsigned(f.serial));
             EXPECT_EQ(std::string(reinterpret_cast<char *>(info.data) + f.at, 12), want);
         }
     }},
    {"reply_twice",
     {"--reply-twice", "2"},
     [] {
         av_frame_info info{};
         ASSERT_EQ(FetchAVData(12, -1, &info), 0);  // the second reply; the first was the frame memory's
         SleepMs(100);                              // the copy follows the reply
         server_msg extra{};
         ASSERT_GE(msgrcv(queue_id, &extra, SERVER_MSG_BODY, kClient, IPC_NOWAIT), 0) << "the copy waits in the queue";
         EXPECT_EQ(extra.command, CMD_NEWEST);
         EXPECT_EQ(GetDesc(extra).serial, info.serial);
         EXPECT_LT(msgrcv(queue_id, &extra, SERVER_MSG_BODY, kClient, IPC_NOWAIT), 0) << "once";
         ASSERT_EQ(FetchAVData(12, -1, &info), 0);
         SleepMs(100);
         EXPECT_LT(msgrcv(queue_id, &extra, SERVER_MSG_BODY, kClient, IPC_NOWAIT), 0) << "that reply only";
     }},
    {"pause",
     {"--pause", "0.2:1"},
     [] {
         av_frame_info info{};
         SleepMs(250);
         auto t0 = Clock::now();
         EXPECT_EQ(FetchAVData(12, -1, &info), 0);
         EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(900));
         t0 = Clock::now();
         EXPECT_EQ(FetchAVData(12, -1, &info), 0);
         EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500)) << "once";
     }},
    {"late_frame",
     {"--late-frame", "3:0.2:0.5"},
     [] {
         av_frame_info newest{}, frame{}, video{};
         SleepMs(250);
         ASSERT_EQ(FetchAVData(12, -1, &video), 0);
         ASSERT_EQ(FetchAVData(8, video.serial, &video), 0) << "another selector answers at once";
         ASSERT_EQ(FetchAVData(13, -1, &newest), 0);
         auto t0 = Clock::now();
         ASSERT_EQ(FetchAVData(4, newest.serial, &frame), 0);
         EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(450));
         EXPECT_EQ(frame.serial, newest.serial) << "the frame as it was asked for";
         FetchAVData(5, frame.serial, &frame);
         av_frame_info later{};
         ASSERT_EQ(FetchAVData(13, -1, &later), 0);
         EXPECT_GE(later.serial - newest.serial, 10) << "the store went on meanwhile";
         t0 = Clock::now();
         ASSERT_EQ(FetchAVData(4, later.serial, &frame), 0);
         EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(300)) << "once";
     }},
    {"slow_answers",
     {"--slow-ms", "300"},
     [] {
         av_frame_info f{};
         auto t0 = Clock::now();
         EXPECT_EQ(FetchAVData(12, -1, &f), 0);
         EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(290));
     }},
};

INSTANTIATE_TEST_SUITE_P(MediaSim, AnswerFaults, ::testing::ValuesIn(kAnswerFaults),
                         [](const ::testing::TestParamInfo<AnswerFault> &i) { return std::string(i.param.name); });

// A reply that no client reads is listed at the end of the log.
TEST_F(SimClient, UnreadRepliesAreLoggedAtTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(Attach());
    server_msg m{};
    m.mtype = 1;
    m.command = CMD_NEWEST;
    m.sender = kClient;
    frame_desc d{};
    d.selector = 2;
    PutDesc(&m, d);
    ASSERT_EQ(msgsnd(queue_id, &m, SERVER_MSG_BODY, 0), 0);
    SleepMs(200);
    UnmapFrameMemory();
    attached = false;
    EXPECT_EQ(sim.Stop(), 0);
    std::vector<std::string> lines = sim.LogLines();
    ASSERT_FALSE(lines.empty());
    std::regex form(R"(^\d+ unread to=3 cmd=5 sel=2 serial=\d+ result=0$)");
    EXPECT_TRUE(std::regex_match(lines.back(), form)) << lines.back();
}

// Command 1 answered with a non-zero result: the client maps nothing.
TEST_F(SimClient, MemResultRefusesTheFrameMemory)
{
    ASSERT_TRUE(sim.Start({"--mem-result", "7"}));
    setenv("CMEM_DEVICE", sim.mem().c_str(), 1);
    ASSERT_EQ(KelvoDrvInit(kClient), 0);
    attached = true;
    EXPECT_EQ(MapFrameMemory(), -1);
    EXPECT_EQ(frame_map_base, nullptr);
}

// The server falls silent after the first N requests (or T seconds): the
// request that gets no answer is still received and logged, and the client
// gives it up as a lost server.
TEST_F(SimClient, StopsAnsweringAfterRequestsOrSeconds)
{
    struct {
        std::vector<std::string> args;
        int sleep_ms;
    } cases[] = {{{"--stop-after-requests", "2"}, 0}, {{"--stop-after-seconds", "0.5"}, 700}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        ASSERT_NO_FATAL_FAILURE(Attach(c.args));  // request 1
        av_frame_info f{};
        EXPECT_EQ(Newest(12, &f), 0);  // request 2
        SleepMs(c.sleep_ms);
        EXPECT_EQ(Newest(12, &f), MEDIA_SERVER_LOST);  // request 3: no answer
        UnmapFrameMemory();
        attached = false;
        SleepMs(100);
        EXPECT_EQ(CountLog(sim, CMD_NEWEST), 2);
        EXPECT_EQ(sim.Stop(), 0);
    }
}

// The restart: gone for a while (a request waits in the queue unanswered),
// and back with an empty store and serials from 0 on a clock that starts
// at its return; the requests that waited are answered by the server that
// came back. The log marks the restart.
TEST_F(SimClient, RestartAnswersNothingThenNumbersFromZero)
{
    ASSERT_NO_FATAL_FAILURE(Attach({"--fps", "50", "--audio-ms", "20", "--restart", "0.4:0.4"}));
    SleepMs(300);
    av_frame_info before{}, frame{};
    ASSERT_EQ(Newest(12, &before), 0);
    EXPECT_GE(before.serial, 10);
    SleepMs(200);  // into the outage: a raw request from client 7 waits
    server_msg m{};
    m.mtype = 1;
    m.command = CMD_NEWEST;
    m.sender = 7;
    frame_desc want{};
    want.selector = 1;
    PutDesc(&m, want);
    ASSERT_EQ(msgsnd(queue_id, &m, SERVER_MSG_BODY, 0), 0);
    SleepMs(100);
    EXPECT_LT(msgrcv(queue_id, &m, SERVER_MSG_BODY, 7, IPC_NOWAIT), 0) << "answered while gone";
    auto deadline = Clock::now() + std::chrono::seconds(2);
    ssize_t got = -1;
    while (got < 0 && Clock::now() < deadline) {
        got = msgrcv(queue_id, &m, SERVER_MSG_BODY, 7, IPC_NOWAIT);
        SleepMs(5);
    }
    ASSERT_GE(got, 0) << "the request that waited is answered after the return";
    EXPECT_EQ(m.result, 0);
    EXPECT_LE(GetDesc(m).serial, 2) << "by the restarted server";
    SleepMs(200);  // about 1.0 s: back since 0.8 s
    for (int code : {12, 13, 11}) {
        SCOPED_TRACE(code);
        av_frame_info after{};
        ASSERT_EQ(Newest(code, &after), 0);
        EXPECT_LE(after.serial, 0.3 * 50) << "numbered from 0 at the return";
        EXPECT_GE(after.serial, 3);
    }
    EXPECT_EQ(FetchAVData(8, before.serial, &frame), -1) << "the old serial is not there yet";
    ASSERT_EQ(FetchAVData(8, 0, &frame), 0) << "serial 0 of the new numbering";
    EXPECT_EQ(frame.frame_kind, 1);
    EXPECT_EQ(frame.stream_serial[3], 0);
    FetchAVData(10, 0, &frame);
    UnmapFrameMemory();
    attached = false;
    sim.Stop();
    const std::string log = ReadText(sim.log());
    EXPECT_NE(log.find("\n800000 restart\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" cmd=6 sender=3 sel=1 serial=0 bytes=400 result=0 capture_us=800000 audio=0 key=1"),
              std::string::npos);
}

// A stopped encoder: its track gets no frame from T for D seconds and then
// goes on with the next serial, captured after the stop; the other track
// runs on, and frames name the other track's frame captured with them.
TEST_F(SimClient, StoppedEncoderLeavesAGapInItsTrackOnly)
{
    struct {
        const char *option;
        int stopped_newest, stopped_lock, other_newest;
        int stopped_frame_us, other_frame_us;
    } cases[] = {
        {"--stop-video", 12, 8, 13, 20000, 20000},
        {"--stop-audio", 13, 4, 12, 20000, 20000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        Sim run;
        ASSERT_TRUE(run.Start({"--fps", "50", "--audio-ms", "20", c.option, "0.3:0.5"})) << ReadText(run.err());
        setenv("CMEM_DEVICE", run.mem().c_str(), 1);
        ASSERT_EQ(KelvoDrvInit(kClient), 0);
        ASSERT_EQ(MapFrameMemory(), 0);
        SleepMs(450);
        av_frame_info s1{}, o1{}, s2{}, o2{}, frame{};
        ASSERT_EQ(Newest(c.stopped_newest, &s1), 0);
        ASSERT_EQ(Newest(c.other_newest, &o1), 0);
        SleepMs(200);
        ASSERT_EQ(Newest(c.stopped_newest, &s2), 0);
        ASSERT_EQ(Newest(c.other_newest, &o2), 0);
        EXPECT_EQ(s2.serial, s1.serial) << "stopped";
        EXPECT_EQ(s1.serial, 0.3 * 50 - 1) << "the last frame before the stop";
        EXPECT_GE(o2.serial - o1.serial, 8) << "the other track goes on";
        EXPECT_EQ(FetchAVData(c.stopped_lock, s2.serial + 1, &frame), -1);
        SleepMs(350);  // 1.0 s: going again since 0.8 s
        ASSERT_EQ(FetchAVData(c.stopped_lock, s2.serial + 1, &frame), 0) << "the next serial";
        const int other = c.stopped_newest == 13 ? 1 : 3;
        EXPECT_EQ(frame.stream_serial[other], 800000 / c.other_frame_us) << "captured at the end of the stop";
        FetchAVData(c.stopped_lock + (c.stopped_lock == 8 ? 2 : 1), frame.serial, &frame);
        ASSERT_EQ(Newest(c.other_newest, &o2), 0);
        ASSERT_EQ(FetchAVData(c.other_newest == 12 ? 8 : 4, o2.serial, &frame), 0);
        EXPECT_EQ(frame.stream_serial[c.stopped_newest == 13 ? 3 : 1], s2.serial + 1 + (o2.serial * c.other_frame_us - 800000) / c.stopped_frame_us)
            << "named on the stopped encoder's clock";
        FetchAVData(c.other_newest == 12 ? 10 : 5, o2.serial, &frame);
        UnmapFrameMemory();
        run.Stop();
    }
}

// A size change: from T on every video stream serves the VGA samples,
// starting with a key frame (H.264's with the VGA parameter sets in front
// of it); command 9 answers the VGA sequence header, and each frame's
// descriptor gives its own size.
TEST_F(SimClient, SizeChangeStartsAKeyFrameWithTheNewHeader)
{
    ASSERT_NO_FATAL_FAILURE(Attach({"--fps", "50", "--gop", "10", "--depth", "100", "--size-change", "0.3"}));
    av_frame_info header_before{};
    ASSERT_EQ(FetchAVData(6, 0, &header_before), 0);
    const std::vector<uint8_t> qvga_header(header_before.data, header_before.data + header_before.size);
    SleepMs(500);
    struct {
        int lock, release, header_code;
        const char *vga;
        bool header_in_front;
    } cases[] = {{1, 3, 0, "mjpeg_vga.mjpeg", false},
                 {8, 10, 6, "h264_vga.h264", true},
                 {18, 20, 16, "mpeg4_vga.m4v", false}};
    const int change = 15;  // 0.3 s at 50 fps
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vga);
        std::vector<uint8_t> vga = ReadFile(std::string(MEDIA_SAMPLE_DIR) + "/" + c.vga);
        ASSERT_FALSE(vga.empty());
        av_frame_info last{}, first{}, next{};
        ASSERT_EQ(FetchAVData(c.lock, change - 1, &last), 0);
        EXPECT_EQ(last.width, 320);
        EXPECT_EQ(last.height, 240);
        ASSERT_EQ(FetchAVData(c.lock, change, &first), 0);
        EXPECT_EQ(first.width, 640);
        EXPECT_EQ(first.height, 480);
        EXPECT_EQ(first.frame_kind, 1) << "a key frame at the change";
        ASSERT_EQ(FetchAVData(c.lock, change + 1, &next), 0);
        EXPECT_EQ(next.width, 640);
        if (c.header_code) {
            EXPECT_NE(next.frame_kind, 1);
            av_frame_info header{};
            ASSERT_EQ(FetchAVData(c.header_code, 0, &header), 0);
            ASSERT_GT(header.size, 4);
            EXPECT_EQ(0, memcmp(header.data, vga.data(), size_t(header.size))) << "the VGA sample's header";
            EXPECT_FALSE(Contains(qvga_header, header.data, size_t(header.size)));
            ASSERT_GT(first.size, header.size);
            if (c.header_in_front)
                EXPECT_EQ(0, memcmp(first.data, vga.data(), size_t(first.size))) << "header, then the first picture";
            else
                EXPECT_FALSE(Contains(std::vector<uint8_t>(first.data, first.data + first.size), vga.data(),
                                      size_t(header.size))) << "no VOL in the frame";
            EXPECT_TRUE(Contains(vga, first.data, size_t(first.size)));
            EXPECT_TRUE(Contains(vga, next.data, size_t(next.size))) << "VGA pictures go on";
            EXPECT_FALSE(Contains(vga, last.data, size_t(last.size)));
        } else {
            EXPECT_TRUE(Contains(vga, first.data, size_t(first.size)));
        }
        for (int serial : {change - 1, change, change + 1})
            FetchAVData(c.release, serial, &last);
    }
}

// Large MJPEG pictures: each image padded to the size asked for with
// comment segments after its SOI; without them it is a sample image.
TEST_F(SimClient, MjpegBytesPadsImagesWithCommentSegments)
{
    ASSERT_NO_FATAL_FAILURE(Attach({"--mjpeg-bytes", "300000", "--depth", "10", "--mem-size", "0x1000000"}));
    std::vector<uint8_t> sample = ReadFile(std::string(MEDIA_SAMPLE_DIR) + "/mjpeg.mjpeg");
    av_frame_info info{}, frame{};
    ASSERT_EQ(Newest(11, &info), 0);
    ASSERT_EQ(FetchAVData(1, info.serial, &frame), 0);
    ASSERT_EQ(frame.size, 300000);
    const uint8_t *p = frame.data;
    ASSERT_EQ(p[0], 0xff);
    ASSERT_EQ(p[1], 0xd8);
    size_t at = 2;
    int segments = 0;
    while (at + 4 <= size_t(frame.size) && p[at] == 0xff && p[at + 1] == 0xfe) {
        at += 2 + (size_t(p[at + 2]) << 8 | p[at + 3]);
        segments++;
    }
    EXPECT_EQ(segments, 5);
    std::vector<uint8_t> image = {0xff, 0xd8};
    image.insert(image.end(), p + at, p + frame.size);
    EXPECT_TRUE(Contains(sample, image.data(), image.size())) << "the rest is a sample image";
    EXPECT_EQ(p[frame.size - 2], 0xff);
    EXPECT_EQ(p[frame.size - 1], 0xd9);
    FetchAVData(3, info.serial, &frame);
}

// Exit after N requests leaves the queue; removing the queue after N
// requests takes it away, and the client's next exchange fails at once.
TEST_F(SimClient, ExitAndRemoveQueueAfterRequests)
{
    ASSERT_NO_FATAL_FAILURE(Attach({"--exit-after-requests", "2"}));
    av_frame_info f{};
    EXPECT_EQ(Newest(12, &f), 0);
    ASSERT_TRUE(sim.WaitExit(3000));
    EXPECT_TRUE(WIFEXITED(sim.status) && WEXITSTATUS(sim.status) == 0);
    EXPECT_TRUE(QueueExists());
    EXPECT_NE(access(sim.mem().c_str(), F_OK), 0) << "its frame memory file is removed";
    UnmapFrameMemory();
    attached = false;
    msgctl(msgget(MEDIA_QUEUE_KEY, 0), IPC_RMID, nullptr);

    ASSERT_NO_FATAL_FAILURE(Attach({"--remove-queue-after", "2"}));
    EXPECT_EQ(Newest(12, &f), 0);
    ASSERT_TRUE(sim.WaitExit(3000));
    EXPECT_FALSE(QueueExists());
    auto t0 = Clock::now();
    EXPECT_EQ(Newest(12, &f), MEDIA_SERVER_LOST);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(MEDIA_REPLY_TIMEOUT_MS));
}

// ---- the program -------------------------------------------------------------

// SIGINT, SIGTERM and --duration end it with status 0, removing the frame
// memory file and the queue that it created; a frame memory file that was
// there before stays.
TEST(MediaSimProgram, CleanEndRemovesWhatItCreated)
{
    struct {
        const char *name;
        int sig;
        std::vector<std::string> args;
        bool file_before;
    } cases[] = {
        {"SIGTERM", SIGTERM, {}, false},
        {"SIGINT", SIGINT, {}, false},
        {"duration", 0, {"--duration", "0.3"}, false},
        {"file there before", SIGTERM, {}, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim;
        if (c.file_before)
            close(open(sim.mem().c_str(), O_CREAT | O_WRONLY, 0644));
        ASSERT_TRUE(sim.Start(c.args));
        EXPECT_TRUE(QueueExists());
        struct stat st;
        ASSERT_EQ(stat(sim.mem().c_str(), &st), 0);
        EXPECT_GE(uint64_t(st.st_size), 0x83000000ull + (8u << 20));
        EXPECT_LT(uint64_t(st.st_blocks) * 512, 64ull << 20) << "sparse";
        if (c.sig)
            sim.Stop(c.sig);
        else
            ASSERT_TRUE(sim.WaitExit(3000));
        EXPECT_TRUE(WIFEXITED(sim.status) && WEXITSTATUS(sim.status) == 0) << sim.status;
        EXPECT_FALSE(QueueExists());
        EXPECT_EQ(access(sim.mem().c_str(), F_OK) == 0, c.file_before);
    }
}

// A queue that was there before is used and left in place.
TEST(MediaSimProgram, KeepsAQueueThatItDidNotCreate)
{
    int qid = msgget(MEDIA_QUEUE_KEY, IPC_CREAT | 0666);
    ASSERT_GE(qid, 0);
    Sim sim;
    ASSERT_TRUE(sim.Start({}));
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_EQ(msgget(MEDIA_QUEUE_KEY, 0), qid);
    msgctl(qid, IPC_RMID, nullptr);
}

// Bad options: a message on stderr and exit status 2; --help exits 0.
TEST(MediaSimProgram, BadOptionsExitWithStatus2)
{
    const std::vector<std::string> bad[] = {
        {"--bogus"},         {"--fps", "0"},           {"--fps", "30x"},        {"--stream1", "vp8"},
        {"--audio", "g722"}, {"--overwrite", "1:5"},   {"--overwrite", "4:1:2"}, {"--bad-frame", "1"},
        {"--gop", "61"},     {"--phys-addr", "0x1001"}, {"--phys-addr", "0xfff00000"},
        {"--depth", "100000", "--mem-size", "65536"}, {"--duration"}, {"extra"},
        {"--late-frame", "3:1"}, {"--late-frame", "4:1:1"}, {"--pause", "1"}, {"--pause", "1:2:3"},
        {"--restart", "1"}, {"--stop-video", "1:0"}, {"--stop-audio", "x:1"}, {"--size-change", "0"},
        {"--mjpeg-bytes", "100"},
    };
    for (const auto &args : bad) {
        SCOPED_TRACE(args[0]);
        Sim sim;
        EXPECT_FALSE(sim.Start(args));
        EXPECT_TRUE(WIFEXITED(sim.status) && WEXITSTATUS(sim.status) == 2) << sim.status;
        EXPECT_NE(ReadText(sim.err()).find("media_sim: "), std::string::npos);
        EXPECT_FALSE(QueueExists());
    }
    Sim sim;
    EXPECT_FALSE(sim.Start({"--help"}, false));
    EXPECT_TRUE(WIFEXITED(sim.status) && WEXITSTATUS(sim.status) == 0);
}

}  // namespace
