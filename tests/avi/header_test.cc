// Header images, compared field by field with the layout the players read:
// the fixed part, one stream list per audio track, the INFO list of the
// final image, the JUNK filler and the head of the movi list. Every byte
// that no field covers must be zero.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "avi_test_util.h"

namespace {

// One audio track, given both as input to the builder and as the two strh values it must give. The
// rows count a sample of fewer than 4 bytes as 4: mono 16-bit has 2 bytes, yet scale is 1 and
// 32000 bytes give length 32000. Length is not audio_bytes / scale: two 24-bit channels make 6
// bytes, so scale is 6 / 4 = 1, but length is 4 * 6000 / 6 = 4000.
struct track_case {
    int channels, rate, bits, format, kbps;
    int32_t audio_bytes;
    uint32_t scale;   // sample bytes / 4
    uint32_t length;  // 4 * audio_bytes / sample bytes
};

struct header_case {
    const char *name;
    std::vector<track_case> tracks;
    bool final;
    bool has_index;
    uint32_t riff_length, movi_end;  // final image only
    double fps;
    const char *codec;
    int32_t video_frames;
    // what the image must hold
    uint32_t us_per_frame, video_rate;
    // Offset and length of the JUNK chunk. The chunk fills the gap up to the movi list, so n + 8 +
    // j is 2036 in each row: without audio 212 + 8 + 1816, and in a final image, whose INFO list
    // takes 84 bytes, 296 + 8 + 1732. Both are written out rather than computed, so that a wrong
    // sum in expected_for cannot hide a wrong image.
    int n, j;
    // Bit 0x10 announces an index. A format image carries it although has_index is false in its
    // rows; it is missing just in the final image built without an index.
    uint32_t flags;
    // Four bytes with no terminator, so it has to be read with an explicit length.
    const char fourcc[4];
};

const track_case g711 = {1, 8000, 8, 7, 64, 0, 1, 0};

const header_case header_cases[] = {
    {"no_audio_format", {}, false, false, 0, 0, 25.0, "FMP4", 0,
     40000, 25000000, 212, 1816, 0x110, {'F', 'M', 'P', '4'}},
    {"no_audio_final_empty", {}, true, true, 2048, 2048, 30.0, "MJPG", 0,
     33333, 30000000, 296, 1732, 0x110, {'M', 'J', 'P', 'G'}},
    {"one_track_format", {g711}, false, false, 0, 0, 29.97, "h264", 0,
     33367, 29970000, 312, 1716, 0x110, {'h', '2', '6', '4'}},
    {"one_track_final", {{1, 8000, 8, 7, 64, 48000, 1, 48000}}, true, true, 1000000, 900000, 0.0,
     "FMP4", 250, 0, 0, 396, 1632, 0x110, {'F', 'M', 'P', '4'}},
    {"one_16bit_track_final", {{1, 8000, 16, 1, 128, 32000, 1, 32000}}, true, true, 70000, 60000,
     25.0, "FMP4", 100, 40000, 25000000, 396, 1632, 0x110, {'F', 'M', 'P', '4'}},
    {"eight_tracks_format", std::vector<track_case>(8, g711), false, false, 0, 0, 0.001, "MJPG", 0,
     1000000000, 1000, 1012, 1016, 0x110, {'M', 'J', 'P', 'G'}},
    {"eight_tracks_final_without_index",
     {{1, 8000, 8, 7, 64, 8000, 1, 8000},
      {1, 8000, 16, 1, 128, 16000, 1, 16000},
      {2, 44100, 16, 1, 1411, 17640, 1, 17640},
      {6, 48000, 16, 1, 4608, 12000, 3, 4000},
      {2, 48000, 24, 1, 2304, 6000, 1, 4000},
      {1, 8000, 8, 6, 64, 0, 1, 0},
      {0, 8000, 0, 7, 64, 3, 1, 3},
      {8, 96000, 32, 3, 24576, 640, 8, 80}},
     true, false, 500000, 400000, 25.0, "RGB", 1, 40000, 25000000, 1096, 932, 0x100, {0, 0, 0, 0}},
};

// The expected image as a list of fields: offset, width (2 or 4) and value,
// or a four-letter code.
class expected_image {
public:
    // The pointer is kept, not the text, so c must outlive this object; literals and the fourcc of
    // a live header_case do. A non-null pointer also tells check() to compare text, which makes a
    // failure readable.
    void code(int off, const char *c) { put(off, 4, avi_get_u32(reinterpret_cast<const unsigned char *>(c)), c); }
    void u32(int off, uint32_t v) { put(off, 4, v, nullptr); }
    void u16(int off, uint32_t v) { put(off, 2, v, nullptr); }

    // Compares each listed field, then uses the covered map to demand zero everywhere else. A new
    // non-zero field in the builder therefore fails here until expected_for lists it. The size is
    // asserted first because the reads below index up to AVI_HEADER_SIZE.
    void check(const bytes &img) const {
        ASSERT_EQ(img.size(), size_t(AVI_HEADER_SIZE));
        std::vector<bool> covered(AVI_HEADER_SIZE);
        for (const auto &[off, f] : fields_) {
            uint32_t got = f.width == 4 ? u32_at(img, off) : u16_at(img, off);
            if (f.code)
                EXPECT_EQ(code_at(img, off), std::string(f.code, 4)) << "code at offset " << off;
            else
                EXPECT_EQ(got, f.value) << "field at offset " << off;
            for (int i = 0; i < f.width; i++) covered[off + i] = true;
        }
        for (int i = 0; i < AVI_HEADER_SIZE; i++) {
            if (!covered[i]) {
                EXPECT_EQ(img[i], 0) << "stray byte at offset " << i;
            }
        }
    }

private:
    struct field {
        int width;
        uint32_t value;
        const char *code;
    };
    // Fields are keyed by offset, so a second entry at the same offset replaces the first.
    void put(int off, int width, uint32_t v, const char *c) {
        ASSERT_LE(off + width, AVI_HEADER_SIZE);
        fields_[off] = {width, v, c};
    }
    std::map<int, field> fields_;
};

// Builds the expectation from the case alone, without calling the builder. Zeros listed here are
// fields the layout names; the gaps between entries are checked as stray bytes.
expected_image expected_for(const header_case &c) {
    const uint32_t w = 320, h = 240;
    const int tracks = int(c.tracks.size());
    const uint32_t frames = c.final ? uint32_t(c.video_frames) : 0;
    expected_image e;
    e.code(0, "RIFF");
    e.u32(4, c.final ? c.riff_length : 0xFEFFF003u);
    e.code(8, "AVI ");
    e.code(12, "LIST");
    // The hdrl list holds its code (4), avih (8 + 56) and the video list (8 + 116), together 192,
    // plus 8 + 92 for each audio list. With one track that is 292, and the list ends at 20 + 292 =
    // 312, where the JUNK chunk of a format image starts.
    e.u32(16, 192 + 100 * tracks);
    e.code(20, "hdrl");
    e.code(24, "avih");
    e.u32(28, 56);
    e.u32(32, c.us_per_frame);
    e.u32(36, 0);
    e.u32(40, 0);
    e.u32(44, c.flags);
    e.u32(48, frames);
    e.u32(52, 0);
    e.u32(56, tracks + 1);
    e.u32(60, 0);
    e.u32(64, w);
    e.u32(68, h);
    e.code(88, "LIST");
    e.u32(92, 116);
    e.code(96, "strl");
    e.code(100, "strh");
    e.u32(104, 56);
    e.code(108, "vids");
    e.code(112, c.fourcc);
    e.u32(128, 1000000);
    e.u32(132, c.video_rate);
    e.u32(140, frames);
    e.u32(148, 0xFFFFFFFFu);
    e.code(164, "strf");
    e.u32(168, 40);
    e.u32(172, 40);
    e.u32(176, w);
    e.u32(180, h);
    e.u16(184, 1);
    e.u16(186, 24);
    e.code(188, c.fourcc);
    e.u32(192, w * h * 3);
    for (int k = 0; k < tracks; k++) {
        const track_case &t = c.tracks[k];
        // The video list ends at 212 and each audio list takes 100 bytes, so the eighth track (k =
        // 7) starts at 912.
        int b = 212 + 100 * k;
        e.code(b, "LIST");
        e.u32(b + 4, 92);
        e.code(b + 8, "strl");
        e.code(b + 12, "strh");
        e.u32(b + 16, 56);
        e.code(b + 20, "auds");
        e.u32(b + 40, t.scale);
        // Bytes per second come from kbps, not from the sample rate: 1411 gives 176375, where
        // 44100 Hz times 4 bytes would be 176400. The same value returns in strf at b + 92.
        e.u32(b + 44, uint32_t(t.kbps) * 125);
        e.u32(b + 52, t.length);
        e.u32(b + 60, 0xFFFFFFFFu);
        e.u32(b + 64, t.scale);
        e.code(b + 76, "strf");
        e.u32(b + 80, 16);
        e.u16(b + 84, t.format);
        e.u16(b + 86, t.channels);
        e.u32(b + 88, t.rate);
        e.u32(b + 92, uint32_t(t.kbps) * 125);
        e.u16(b + 96, t.scale);
        e.u16(b + 98, t.bits);
    }
    // Only the final image has the INFO list. Its 76 bytes are the code (4), the ISFT head (8) and
    // 64 bytes of text; the text is not listed, so check() requires it to be zero.
    if (c.final) {
        int m = 212 + 100 * tracks;
        e.code(m, "LIST");
        e.u32(m + 4, 76);
        e.code(m + 8, "INFO");
        e.code(m + 12, "ISFT");
        e.u32(m + 16, 64);
    }
    e.code(c.n, "JUNK");
    e.u32(c.n + 4, c.j);
    e.code(2036, "LIST");
    // The length counts from the movi code at 2044 to the end of the chunks: 900000 gives 897956,
    // and a file without chunks, ending at 2048, gives 4.
    e.u32(2040, c.final ? c.movi_end - 2044 : 0xFEFFF003u);
    e.code(2044, "movi");
    return e;
}

class HeaderImage : public ::testing::TestWithParam<header_case> {};

TEST_P(HeaderImage, MatchesLayoutFieldByField) {
    const header_case &c = GetParam();
    avi_file avi{};
    avi.width = 320;
    avi.height = 240;
    avi.fps = c.fps;
    avi.video_frames = c.video_frames;
    // An RGB codec is stored as four zero bytes, so the zeroed field is left alone.
    // CodecTextToFourcc covers the conversion itself.
    if (strncmp(c.codec, "RGB", 3) != 0) memcpy(avi.codec, c.codec, 4);
    avi.audio_track_count = int32_t(c.tracks.size());
    for (size_t k = 0; k < c.tracks.size(); k++) {
        const track_case &t = c.tracks[k];
        // The order differs from track_case: format comes first here.
        avi.audio[k] = {t.format, t.channels, t.rate, t.bits, t.kbps, t.audio_bytes};
    }
    bytes img(AVI_HEADER_SIZE, 0xAA);  // the builder must set every byte
    avi_final_sizes sizes{c.riff_length, c.movi_end, c.has_index};
    // The sizes pointer picks the image: null gives the format image, non-null the final one.
    avi_build_header(&avi, img.data(), c.final ? &sizes : nullptr);
    expected_for(c).check(img);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HeaderImage, ::testing::ValuesIn(header_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Frame rate to the avih microseconds per frame and the strh rate (scale
// 1000000); rates below 0.001 (and no rate at all) give zeros.
struct rate_case {
    double fps;
    uint32_t us_per_frame, video_rate;
};
const rate_case rate_cases[] = {
    {25.0, 40000, 25000000},  {30.0, 33333, 30000000}, {29.97, 33367, 29970000},
    {0.0, 0, 0},              {-25.0, 0, 0},           {0.000999, 0, 0},
    {0.001, 1000000000, 1000}, {7.5, 133333, 7500000},
};

// Microseconds per frame are rounded to nearest: 1000000 / 29.97 is 33366.7 and gives 33367, while
// 7.5 gives 133333. The strh scale stays 1000000 even when there is no rate.
TEST(HeaderImage, FrameRateFields) {
    for (const rate_case &c : rate_cases) {
        avi_file avi{};
        avi.fps = c.fps;
        bytes img(AVI_HEADER_SIZE);
        avi_build_header(&avi, img.data(), nullptr);
        EXPECT_EQ(u32_at(img, 32), c.us_per_frame) << "fps " << c.fps;
        EXPECT_EQ(u32_at(img, 128), 1000000u) << "fps " << c.fps;
        EXPECT_EQ(u32_at(img, 132), c.video_rate) << "fps " << c.fps;
    }
}

// The codec text as it reaches the FourCC fields, through the real file.
struct codec_case {
    const char *text;
    const char fourcc[4];
};
const codec_case codec_cases[] = {
    {"RGB", {0, 0, 0, 0}},          {"RGB24", {0, 0, 0, 0}},
    {"h264", {'h', '2', '6', '4'}}, {"MJPG", {'M', 'J', 'P', 'G'}},
    {"FMP4xyz", {'F', 'M', 'P', '4'}}, {"ab", {'a', 'b', 0, 0}},
};

// Text longer than four characters is cut, shorter text is padded with zeros, and a text starting
// with RGB gives zeros. The header is read while the file is still open, because setting the
// stream already writes it.
TEST(HeaderImage, CodecTextToFourcc) {
    scratch_dir dir;
    for (const codec_case &c : codec_cases) {
        std::string path = dir.file("codec.avi");
        avi_file *avi = AVI_create_output_file(path.c_str());
        ASSERT_NE(avi, nullptr);
        ASSERT_EQ(AVI_set_video_stream(avi, 640, 480, 25.0, c.text), 0);
        EXPECT_EQ(avi->codec[4], 0) << c.text;
        bytes img = read_file(path);
        // The explicit length keeps the zero bytes, at which a plain C string would end.
        std::string want(c.fourcc, 4);
        EXPECT_EQ(code_at(img, 112), want) << c.text;
        EXPECT_EQ(code_at(img, 188), want) << c.text;
        AVI_discard_output_file(avi);
        unlink(path.c_str());
    }
}

// A file whose writer never finished still starts with the format image of
// everything set so far, and the file position stays where chunks go.
TEST(HeaderImage, FormatOperationsRewriteHeaderInPlace) {
    scratch_dir dir;
    std::string path = dir.file("fmt.avi");
    avi_file *avi = AVI_create_output_file(path.c_str());
    ASSERT_NE(avi, nullptr);
    EXPECT_EQ(read_file(path), bytes(AVI_HEADER_SIZE, 0));
    ASSERT_EQ(AVI_set_video_stream(avi, 320, 240, 25.0, "FMP4"), 0);
    bytes frame = pattern(100);
    // The frame goes in before the audio stream is set, so that the header is rewritten when a
    // chunk already follows it.
    ASSERT_EQ(AVI_write_video_frame(avi, frame.data(), 100, 1), 0);
    ASSERT_EQ(AVI_set_audio_stream(avi, 1, 8000, 8, 7, 64), 0);
    // A position left inside the header would send the next chunk over it.
    EXPECT_EQ(lseek(avi->fd, 0, SEEK_CUR), off_t(avi->write_pos));
    ASSERT_EQ(AVI_write_audio_chunk(avi, frame.data(), 50), 0);
    AVI_discard_output_file(avi);

    bytes f = read_file(path);
    // Each chunk adds an 8-byte head: 8 + 100 for the frame, 8 + 50 for the audio. Discarding
    // leaves the file on disk, and its frame count is still 0 despite the frame written.
    ASSERT_EQ(f.size(), 2048u + 108 + 58);
    EXPECT_EQ(u32_at(f, 4), 0xFEFFF003u);
    EXPECT_EQ(u32_at(f, 44), 0x110u);
    EXPECT_EQ(u32_at(f, 48), 0u);
    EXPECT_EQ(u32_at(f, 56), 2u);
    EXPECT_EQ(code_at(f, 232), "auds");
    EXPECT_EQ(u32_at(f, 2040), 0xFEFFF003u);
    EXPECT_EQ(code_at(f, 2048), "00db");
    EXPECT_EQ(code_at(f, 2048 + 108), "01wb");
}

TEST(HeaderImageDeath, NinthAudioTrackEndsProcess) {
    scratch_dir dir;
    std::string path = dir.file("tracks.avi");
    avi_file *avi = create_recording(path, 8);
    ASSERT_NE(avi, nullptr);
    // The call runs in a child process, so the exit does not end the test and avi can still be
    // discarded here.
    EXPECT_EXIT(AVI_set_audio_stream(avi, 1, 8000, 8, 7, 64), ::testing::ExitedWithCode(1),
                "^error - only 8 audio tracks supported\n$");
    AVI_discard_output_file(avi);
}

// A record that claims more tracks than fit: the builder stops before it
// lays out anything, rather than writing past the header area.
TEST(HeaderImageDeath, HeaderAreaTooSmallEndsProcess) {
    avi_file avi{};
    unsigned char img[AVI_HEADER_SIZE];
    // Set by hand, as AVI_set_audio_stream ends the process at the ninth track. The lists would
    // end at 212 + 1900 = 2112, past the movi list at 2036.
    avi.audio_track_count = 19;
    EXPECT_EXIT(avi_build_header(&avi, img, nullptr), ::testing::ExitedWithCode(1),
                "^AVI_close_output_file: # of header bytes too small\n$");
    // With 18 tracks the lists end at 2012, which leaves room for a JUNK head; the 84 bytes of the
    // INFO list push that to 2096. This case therefore needs the final sizes to fail.
    avi.audio_track_count = 18;
    avi_final_sizes sizes{2048, 2048, true};
    EXPECT_EXIT(avi_build_header(&avi, img, &sizes), ::testing::ExitedWithCode(1),
                "^AVI_close_output_file: # of header bytes too small\n$");
}

}  // namespace
