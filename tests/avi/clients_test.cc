// Real clients read the files: frames encoded by ffmpeg from its test
// source (MPEG-4 Part 2, H.264 Annex B, Motion JPEG) and 8 kHz G.711 audio,
// cut into frames here the way the camera delivers them, written through
// the writer, then probed with ffprobe and decoded with ffmpeg. A file that
// was abandoned before its close, or closed without room for its index, must
// still open and give its frames.
//
// The tools are required: without them these tests fail.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <sys/resource.h>
#include <sstream>
#include <sys/wait.h>

#include "avi_test_util.h"

namespace {

struct run_result {
    int status;
    std::string output;  // standard output and standard error
};

run_result run(const std::string &cmd) {
    run_result r{-1, ""};
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

using frame = bytes;
struct frames {
    std::vector<frame> list;
    std::vector<bool> key;
};

// Positions of the 00 00 01 start codes.
std::vector<size_t> start_codes(const bytes &b) {
    std::vector<size_t> at;
    for (size_t i = 0; i + 3 < b.size(); i++)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) at.push_back(i);
    return at;
}

// MPEG-4 Part 2: a frame is one VOP (start code B6) with whatever headers
// precede it (VOS, VO, VOL, GOV); its coding type 0 is an I-VOP.
frames split_mpeg4(const bytes &b) {
    frames f;
    size_t begin = 0;
    bool have_vop = false, key = false;
    for (size_t at : start_codes(b)) {
        unsigned code = b[at + 3];
        bool header = code == 0xB0 || code == 0xB3 || code == 0xB5 || code <= 0x2F;
        if (have_vop && (header || code == 0xB6)) {
            f.list.emplace_back(b.begin() + begin, b.begin() + at);
            f.key.push_back(key);
            begin = at;
            have_vop = false;
        }
        if (code == 0xB6) {
            have_vop = true;
            key = (b[at + 4] >> 6) == 0;
        }
    }
    if (have_vop) {
        f.list.emplace_back(b.begin() + begin, b.end());
        f.key.push_back(key);
    }
    return f;
}

// H.264 Annex B with access unit delimiters (NAL type 9): a frame runs from
// one delimiter to the next; an IDR slice (type 5) makes it a key frame.
frames split_h264(const bytes &b) {
    frames f;
    size_t begin = 0;
    bool started = false, key = false;
    for (size_t at : start_codes(b)) {
        size_t nal_start = (at > 0 && b[at - 1] == 0) ? at - 1 : at;
        unsigned type = b[at + 3] & 0x1F;
        if (type == 9) {
            if (started) {
                f.list.emplace_back(b.begin() + begin, b.begin() + nal_start);
                f.key.push_back(key);
            }
            begin = nal_start;
            started = true;
            key = false;
        }
        if (type == 5) key = true;
    }
    if (started) {
        f.list.emplace_back(b.begin() + begin, b.end());
        f.key.push_back(key);
    }
    return f;
}

// Motion JPEG: one JPEG image per frame, from SOI to EOI. The marker
// segments are skipped by their lengths; in the entropy-coded data a marker
// is FF followed by anything but 00 or a restart code.
frames split_mjpeg(const bytes &b) {
    frames f;
    size_t i = 0;
    while (i + 4 <= b.size() && b[i] == 0xFF && b[i + 1] == 0xD8) {
        size_t begin = i;
        i += 2;
        while (i + 4 <= b.size()) {
            unsigned marker = b[i + 1];
            if (b[i] != 0xFF) return {};
            if (marker == 0xD9) {
                i += 2;
                break;
            }
            i += 2 + ((b[i + 2] << 8) | b[i + 3]);
            if (marker == 0xDA) {
                while (i + 1 < b.size() &&
                       !(b[i] == 0xFF && b[i + 1] != 0 && (b[i + 1] < 0xD0 || b[i + 1] > 0xD7)))
                    i++;
            }
        }
        f.list.emplace_back(b.begin() + begin, b.begin() + i);
        f.key.push_back(true);
    }
    return f;
}

struct client_case {
    const char *name;
    const char *encoder;  // ffmpeg output options for the elementary stream
    frames (*split)(const bytes &);
    const char *codec_text;  // what the recorder passes to the writer
    const char *codec_name;  // what ffprobe reports
    int fps;
    const char *audio_format;  // ffmpeg raw format, or null for no audio
    int audio_tag;             // WAVE format tag
    const char *audio_codec;
};

const client_case client_cases[] = {
    {"mpeg4_mulaw", "-c:v mpeg4 -bf 0 -g 12 -f m4v", split_mpeg4, "FMP4", "mpeg4", 25, "mulaw", 7,
     "pcm_mulaw"},
    {"h264_alaw",
     "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 12 -x264-params aud=1 -bsf:v h264_mp4toannexb -f h264",
     split_h264, "h264", "h264", 30, "alaw", 6, "pcm_alaw"},
    {"mjpeg", "-c:v mjpeg -pix_fmt yuvj420p -q:v 5 -f mjpeg", split_mjpeg, "MJPG", "mjpeg", 15,
     nullptr, 0, nullptr},
};

constexpr int kFrames = 40;

std::map<std::string, std::string> probe(const std::string &path, const char *stream) {
    run_result r = run(std::string("ffprobe -v error -count_frames -select_streams ") + stream +
                       " -show_entries stream=codec_name,r_frame_rate,nb_read_frames,sample_rate,"
                       "channels -of default=noprint_wrappers=1 '" + path + "'");
    std::map<std::string, std::string> m;
    EXPECT_EQ(r.status, 0) << r.output;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

class Clients : public ::testing::TestWithParam<client_case> {
protected:
    void SetUp() override {
        ASSERT_EQ(run("command -v ffmpeg && command -v ffprobe").status, 0)
            << "ffmpeg and ffprobe are needed (the test command installs them)";
        const client_case &c = GetParam();
        std::string es = dir.file("video.es");
        run_result r = run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=" +
                           std::to_string(c.fps) + " -frames:v " + std::to_string(kFrames) + " " +
                           c.encoder + " '" + es + "'");
        ASSERT_EQ(r.status, 0) << r.output;
        video = c.split(read_file(es));
        ASSERT_EQ(video.list.size(), size_t(kFrames)) << "the frames were not cut apart";
        ASSERT_TRUE(video.key[0]);
        if (c.audio_format) {
            std::string raw = dir.file("audio.raw");
            r = run(std::string("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 "
                                "-t 3 -ac 1 -ar 8000 -f ") + c.audio_format + " '" + raw + "'");
            ASSERT_EQ(r.status, 0) << r.output;
            audio = read_file(raw);
            ASSERT_EQ(audio.size(), 24000u);
        }
    }

    enum class ending { close, discard, close_without_room_for_index };

    // The recorder's order: one audio frame, then one video frame.
    void record(const std::string &path, ending end) {
        const client_case &c = GetParam();
        avi_file *avi = AVI_create_output_file(path.c_str());
        ASSERT_NE(avi, nullptr);
        ASSERT_EQ(AVI_set_video_stream(avi, 320, 240, c.fps, c.codec_text), 0);
        if (c.audio_format) {
            ASSERT_EQ(AVI_set_audio_stream(avi, 1, 8000, 8, c.audio_tag, 64), 0);
        }
        const size_t per_frame = 8000 / c.fps;
        for (int i = 0; i < kFrames; i++) {
            if (c.audio_format) {
                ASSERT_EQ(AVI_write_audio_chunk(avi, audio.data() + i * per_frame, int(per_frame)), 0);
            }
            ASSERT_EQ(AVI_write_video_frame(avi, video.list[i].data(), int(video.list[i].size()),
                                            video.key[i]),
                      0);
        }
        if (end == ending::close) {
            ASSERT_EQ(AVI_close_output_file(avi), 0);
        } else if (end == ending::discard) {
            AVI_discard_output_file(avi);
        } else {
            // A file-size limit just past the media chunks: idx1 cannot be written.
            struct rlimit saved, r;
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
            r = saved;
            r.rlim_cur = avi->write_pos + 8;
            auto old = signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
            int result = AVI_close_output_file(avi);
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, old);
            ASSERT_EQ(result, -1);
            ASSERT_EQ(avi_last_error, avi_err_write_index);
        }
    }

    void expect_readable(const std::string &path) {
        const client_case &c = GetParam();
        auto v = probe(path, "v:0");
        EXPECT_EQ(v["codec_name"], c.codec_name);
        EXPECT_EQ(v["r_frame_rate"], std::to_string(c.fps) + "/1");
        EXPECT_EQ(v["nb_read_frames"], std::to_string(kFrames));
        if (c.audio_format) {
            auto a = probe(path, "a:0");
            EXPECT_EQ(a["codec_name"], c.audio_codec);
            EXPECT_EQ(a["sample_rate"], "8000");
            EXPECT_EQ(a["channels"], "1");
        }
    }

    scratch_dir dir;
    frames video;
    bytes audio;
};

TEST_P(Clients, ClosedFileProbesAndDecodesCleanly) {
    std::string path = dir.file("closed.avi");
    record(path, ending::close);
    expect_readable(path);
    run_result r = run("ffmpeg -v error -i '" + path + "' -f null -");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "") << "decoder complaints";
}

TEST_P(Clients, DiscardedFileStillYieldsItsFrames) {
    std::string path = dir.file("discarded.avi");
    record(path, ending::discard);
    expect_readable(path);
    EXPECT_EQ(run("ffmpeg -v error -i '" + path + "' -f null -").status, 0);
}

TEST_P(Clients, FileWithoutIndexStillYieldsItsFrames) {
    std::string path = dir.file("no_index.avi");
    record(path, ending::close_without_room_for_index);
    expect_readable(path);
    EXPECT_EQ(run("ffmpeg -v error -i '" + path + "' -f null -").status, 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, Clients, ::testing::ValuesIn(client_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
