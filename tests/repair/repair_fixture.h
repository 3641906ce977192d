// Recordings for the repair's tests: clips written through the writer from
// the sample media, finished or left unfinished, and what the tests read
// back from a repaired file (its index, the players' view of it).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "avi_test_util.h"
#include "tools/media_sim/sample_media.h"


// The prefix that the recorder puts, with the stream's sequence header, in
// front of the first frame of an MPEG-4 or H.264 recording.
const unsigned char vos_prefix[10] = {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x09};

struct media_chunk {
    bool video;
    bytes data;
    bool key;
};

struct clip_spec {
    const char *name;
    video_codec codec;
    const char *fourcc;
    double fps;
    const char *audio;  // sample file, or null for no track
    int bits, format, kbps;
};

// Frame rates as the recorder passes them, time lapse included: the repaired
// header must give back both the microseconds per frame and the rate, and at
// 1/7 fps the rate alone does not pin the first down.
const clip_spec clips[] = {
    {"mjpeg_ulaw", video_codec::mjpeg, "MJPG", 30.0, "ulaw.raw", 8, 7, 64},
    {"mpeg4_alaw", video_codec::mpeg4, "FMP4", 29.97, "alaw.raw", 8, 6, 64},
    {"h264_pcm16", video_codec::h264, "h264", 30.0 / 7, "pcm16.raw", 16, 255, 128},
    {"h264_no_audio", video_codec::h264, "h264", 1.0 / 7, nullptr, 0, 0, 0},
};

// Frames of the sample, its six over and over (twice by default), so that
// a key frame also stands in the middle of the file, where no prefix or
// header precedes it. Audio chunks of `odd` and `odd` - 1 bytes (267 and
// 266 by default; odd ones with a filler) lie between them.
// With `salt`, every frame gets that many bytes more (before its last two,
// so that it still opens and ends as the codec's frames do): the frames of
// another recording.
inline std::vector<media_chunk> ClipChunks(const clip_spec &c, int frames = 12, size_t odd = 267, size_t salt = 0)
{
    video_sample v;
    std::string why;
    EXPECT_TRUE(LoadVideoSample(MEDIA_SAMPLE_DIR, c.codec, &v, &why)) << why;
    bytes audio;
    if (c.audio) {
        std::vector<uint8_t> raw;
        EXPECT_TRUE(ReadWholeFile(std::string(MEDIA_SAMPLE_DIR) + "/" + c.audio, &raw, &why)) << why;
        audio.assign(raw.begin(), raw.end());
    }
    std::vector<media_chunk> chunks;
    size_t audio_at = 0;
    for (int i = 0; i < frames && v.frames.size() >= 6; i++) {
        const frame_span &f = v.frames[i % 6];
        if (c.audio) {
            size_t n = i % 2 ? odd - 1 : odd;
            if (audio_at + n > audio.size())
                audio_at = 0;
            chunks.push_back({false, bytes(audio.begin() + audio_at, audio.begin() + audio_at + n), false});
            audio_at += n;
        }
        bytes data;
        if (i == 0 && c.codec != video_codec::mjpeg) {
            data.assign(vos_prefix, vos_prefix + sizeof vos_prefix);
            data.insert(data.end(), v.bytes.begin(), v.bytes.begin() + v.header_size);
        }
        data.insert(data.end(), v.bytes.begin() + f.offset, v.bytes.begin() + f.offset + f.size);
        data.insert(data.end() - 2, salt, static_cast<unsigned char>(0x5A + i));
        chunks.push_back({true, data, f.key});
    }
    return chunks;
}

// Bytes shaped as a JPEG image: SOI and a marker, filler, EOI.
inline bytes JpegLike(size_t n, unsigned seed)
{
    bytes b = pattern(n, seed);
    for (unsigned char &c : b)
        c = c ? c : 1;
    b[0] = 0xFF, b[1] = 0xD8, b[2] = 0xFF, b[n - 2] = 0xFF, b[n - 1] = 0xD9;
    return b;
}

// Writes the first count chunks through the writer; closes the file, or
// abandons it as a recording that ends before its close. With flushed_at,
// the header is rewritten in place after that many chunks, as a recording's
// flush does.
inline void WriteClip(const std::string &path, const clip_spec &c, const std::vector<media_chunk> &chunks, size_t count,
               bool close, size_t flushed_at = SIZE_MAX)
{
    avi_file *avi = AVI_create_output_file(path.c_str());
    ASSERT_NE(avi, nullptr);
    ASSERT_EQ(AVI_set_video_stream(avi, 320, 240, c.fps, c.fourcc), 0);
    if (c.audio) {
        ASSERT_EQ(AVI_set_audio_stream(avi, 1, 8000, c.bits, c.format, c.kbps), 0);
    }
    for (size_t i = 0; i < count; i++) {
        if (i == flushed_at) {
            ASSERT_EQ(AVI_update_header(avi), 0);
        }
        const media_chunk &m = chunks[i];
        int r = m.video ? AVI_write_video_frame(avi, m.data.data(), int(m.data.size()), m.key)
                        : AVI_write_audio_chunk(avi, m.data.data(), int(m.data.size()));
        ASSERT_EQ(r, 0);
    }
    if (close) {
        ASSERT_EQ(AVI_close_output_file(avi), 0);
    } else {
        AVI_discard_output_file(avi);
    }
}

struct file_state {
    bytes content;
    struct timespec mtime;
};

inline file_state State(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return {read_file(path), st.st_mtim};
}

inline void ExpectUnchanged(const file_state &before, const std::string &path)
{
    file_state after = State(path);
    EXPECT_TRUE(after.content == before.content) << path << " changed";
    EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
    EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
}

constexpr uint64_t block = 4096;

inline uint64_t BlockOf(uint64_t at) { return at / block * block; }

struct index_row {
    std::string tag;
    uint32_t flags, offset, size;
};

// The idx1 entries of a finished file.
inline std::vector<index_row> ReadIndex(const bytes &f)
{
    std::vector<index_row> entries;
    const uint64_t movi_end = uint64_t(avi_get_u32(f.data() + 2040)) + 2044;
    EXPECT_EQ(std::string(f.begin() + long(movi_end), f.begin() + long(movi_end) + 4), "idx1");
    const uint32_t n = avi_get_u32(f.data() + movi_end + 4) / 16;
    for (uint32_t i = 0; i < n; i++) {
        const unsigned char *e = f.data() + movi_end + 8 + 16 * i;
        entries.push_back({std::string(e, e + 4), avi_get_u32(e + 4), avi_get_u32(e + 8), avi_get_u32(e + 12)});
    }
    return entries;
}

#ifdef AVI_CHECK
// Runs a command; its standard output (with standard error unless
// quiet) in *out. True on status 0.
inline bool Run(const std::string &cmd, std::string *out, bool quiet = false)
{
    out->clear();
    FILE *p = popen((cmd + (quiet ? " 2>/dev/null" : " 2>&1")).c_str(), "r");
    if (!p)
        return false;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        *out += buf;
    return pclose(p) == 0;
}

// The recorder's audio mode of a clip, as player_check.sh takes it.
inline const char *AudioMode(const clip_spec &c)
{
    return !c.audio ? "0" : c.format == 7 ? "1" : c.format == 6 ? "2" : "3";
}
#endif

// A repaired file as the players see it: avi_check, ffprobe's packet count,
// GStreamer and MediaInfo (player_check.sh). Host builds only.
inline void ExpectPlayersAccept(const std::string &path, const clip_spec &c, uint32_t frames)
{
#ifdef AVI_CHECK
    // avi_check derives the microseconds per frame from the rate, which a
    // time-lapse rate such as 1/7 fps does not give back: only the
    // structure of such clips is checked (by the caller).
    if (c.fps < 1)
        return;
    std::string summary, out;
    ASSERT_TRUE(Run(std::string(AVI_CHECK) + " '" + path + "'", &summary)) << "avi_check: " << summary;
    if (!summary.empty() && summary.back() == '\n')
        summary.pop_back();
    EXPECT_NE(summary.find("video_frames=" + std::to_string(frames) + " "), std::string::npos) << summary;
    if (frames == 0) {
        // Nothing for ffprobe to count.
    } else if (Run("ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 '" +
                path + "'",
            &out, true)) {
        EXPECT_EQ(out, std::to_string(frames) + "\n") << "ffprobe's video packets";
    } else {
        ADD_FAILURE() << "ffprobe: " << out;
    }
    // The frames kept may refer to frames dropped with the damage: players
    // demultiplex and count them here; the end-to-end cases decode.
    EXPECT_TRUE(Run(std::string("bash ") + PLAYER_CHECK + " '" + path + "' '" + summary + "' " + AudioMode(c) + " no",
                    &out))
        << out;
#else
    (void)path, (void)c, (void)frames;
#endif
}
