// Finishing unfinished recordings: files written through the writer from the
// sample media, left unfinished and cut at every kind of place, must come out
// byte for byte as the writer's own close of the same whole chunks; files
// that are not unfinished recordings of the writer must stay as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "avi_repair.h"
#include "repair_fixture.h"
#include "tests/recorder/mounts.h"

namespace {

// Where a recording can end, relative to the head of chunk k (length s),
// and how many chunks the repaired file then holds.
struct cut_kind {
    const char *name;
    bool odd_only;   // only for chunks of odd length
    bool data_only;  // only for chunks with two bytes of data or more
    uint64_t (*at)(uint64_t head, uint32_t s);
    int tail;        // bytes that follow the cut: 0 none, 1 zeros, 2 other bytes, 3 the idx1 of a cut repair
    size_t keeps;    // chunks kept beyond the first k
};

const cut_kind cut_kinds[] = {
    {"at the chunk boundary", false, false, [](uint64_t h, uint32_t) { return h; }, 0, 0},
    {"inside the chunk head", false, false, [](uint64_t h, uint32_t) { return h + 5; }, 0, 0},
    {"inside the data", false, true, [](uint64_t h, uint32_t s) { return h + 8 + s / 2; }, 0, 0},
    {"before the filler byte", true, false, [](uint64_t h, uint32_t s) { return h + 8 + s; }, 0, 1},
    {"after a tail of zero bytes", false, false, [](uint64_t h, uint32_t) { return h; }, 1, 0},
    // Other bytes right after a chunk (a recording over an older file of
    // the name that a writer did not cut first): the chunk's length does
    // not land on a chunk, and the chunk is not kept (see below).
    {"at the chunk boundary, then bytes of an earlier file", false, false, [](uint64_t h, uint32_t) { return h; }, 2,
     0},
    {"before the filler byte, then bytes of an earlier file", true, false,
     [](uint64_t h, uint32_t s) { return h + 8 + s; }, 2, 0},
    {"after the index of a repair that was cut short", false, false, [](uint64_t h, uint32_t) { return h; }, 3, 0},
};

class CutPoints : public ::testing::TestWithParam<clip_spec> {};

// Cuts the unfinished file at every kind of place after every chunk; its
// header is the format image, or with flushed_at the interim image of a
// flush after that many chunks (which a cut before them leaves claiming
// chunks that are not there).
void RepairEqualsTheWritersClose(const clip_spec &c, size_t flushed_at)
{
    scratch_dir dir;
    std::vector<media_chunk> chunks = ClipChunks(c);
    ASSERT_EQ(chunks.size(), c.audio ? 24u : 12u);

    // What the writer's close makes of the first k chunks, for every k.
    std::vector<bytes> closed;
    for (size_t k = 0; k <= chunks.size(); k++) {
        std::string p = dir.file("closed.avi");
        WriteClip(p, c, chunks, k, true);
        closed.push_back(read_file(p));
    }
    std::string unfinished_path = dir.file("unfinished.avi");
    WriteClip(unfinished_path, c, chunks, chunks.size(), false, flushed_at);
    const bytes unfinished = read_file(unfinished_path);
    EXPECT_EQ(unfinished.size() + 8 + 16 * chunks.size() , closed.back().size());

    std::vector<uint64_t> heads{2048};
    for (const media_chunk &m : chunks)
        heads.push_back(heads.back() + 8 + m.data.size() + (m.data.size() & 1));
    ASSERT_EQ(heads.back(), unfinished.size());

    const std::string path = dir.file("cut.avi");
    for (size_t k = 0; k <= chunks.size(); k++) {
        const uint32_t s = k < chunks.size() ? uint32_t(chunks[k].data.size()) : 0;
        for (const cut_kind &kind : cut_kinds) {
            if (k == chunks.size() && kind.at(heads[k], 0) != heads[k])
                continue;  // past the last chunk only the cuts at its end
            if ((kind.odd_only && !(s & 1)) || (kind.data_only && s < 2))
                continue;
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(k) + ": " + kind.name);
            const uint64_t cut = kind.at(heads[k], s);
            bytes f(unfinished.begin(), unfinished.begin() + std::min<uint64_t>(cut, unfinished.size()));
            if (kind.tail == 1)
                f.insert(f.end(), 3000, 0);
            if (kind.tail == 2)
                for (int i = 0; i < 3000; i++)
                    f.push_back(static_cast<unsigned char>(0xA5 ^ (i * 13)));
            if (kind.tail == 3) {
                const bytes &done = closed[k];
                f.insert(f.end(), done.begin() + heads[k], done.end());
            }
            write_file(path, f);
            // Other bytes after a chunk boundary that is no block boundary
            // (where a block of damage could begin) take the chunk before.
            size_t kept = k + kind.keeps;
            if (kind.tail == 2 && kind.at(heads[k], s) == heads[k] && k > 0 && heads[k] % block != 0)
                kept--;
            const bytes &want = closed[kept];

            repair_report r;
            ASSERT_EQ(RepairAviFile(path.c_str(), false, &r), repair_done) << r.reason;
            EXPECT_TRUE(read_file(path) == want) << "the repaired file differs from the writer's close";
            const uint64_t kept_end = heads[kept];
            EXPECT_EQ(r.dropped, f.size() > kept_end ? f.size() - kept_end : 0);
            size_t frames = 0;
            uint64_t audio = 0;
            for (size_t i = 0; i < kept; i++)
                chunks[i].video ? frames++ : audio += chunks[i].data.size();
            EXPECT_EQ(r.video_frames, frames);
            EXPECT_EQ(r.audio_bytes, audio);

            file_state repaired = State(path);
            EXPECT_EQ(RepairAviFile(path.c_str(), false, &r), repair_already_finished) << r.reason;
            EXPECT_EQ(r.video_frames, frames);
            EXPECT_EQ(r.audio_bytes, audio);
            ExpectUnchanged(repaired, path);
            if (::testing::Test::HasFailure())
                return;  // one broken cut tells the story
        }
    }
}

TEST_P(CutPoints, RepairEqualsTheWritersCloseOfTheWholeChunks)
{
    RepairEqualsTheWritersClose(GetParam(), SIZE_MAX);
}

TEST_P(CutPoints, InterimHeaderOfAFlushRepairsAsTheFormatImage)
{
    RepairEqualsTheWritersClose(GetParam(), GetParam().audio ? 10 : 5);
}

INSTANTIATE_TEST_SUITE_P(SampleMedia, CutPoints, ::testing::ValuesIn(clips),
                         [](const ::testing::TestParamInfo<clip_spec> &i) { return std::string(i.param.name); });

// ---- holes of a power cut ---------------------------------------------------


// Blocks of a recording overwritten as a power cut leaves them: 4 KiB
// blocks of the file (never the header area) that hold zeros, or other
// bytes. Each row picks its blocks from the chunk heads; none when the clip
// has no place for it.
struct damage_row {
    const char *name;
    bool zeros;
    std::vector<uint64_t> (*blocks)(const std::vector<uint64_t> &heads, const std::vector<media_chunk> &chunks);
};


// The video chunk at or after chunk i.
size_t VideoFrom(const std::vector<media_chunk> &chunks, size_t i)
{
    while (i < chunks.size() && !chunks[i].video)
        i++;
    return i;
}

// A block wholly inside the data of the largest frame, or none.
std::vector<uint64_t> InsideLargestFrame(const std::vector<uint64_t> &heads, const std::vector<media_chunk> &chunks)
{
    size_t k = VideoFrom(chunks, 0);
    for (size_t i = k; i < chunks.size(); i++)
        if (chunks[i].video && chunks[i].data.size() > chunks[k].data.size())
            k = i;
    uint64_t b = BlockOf(heads[k] + 8 + 64 + block - 1);
    if (b + block > heads[k + 1] - 1)
        return {};
    return {b};
}

const damage_row damage_rows[] = {
    {"zeros at the head of a frame", true,
     [](const std::vector<uint64_t> &h, const std::vector<media_chunk> &c) {
         return std::vector<uint64_t>{BlockOf(h[VideoFrom(c, c.size() / 2)])};
     }},
    {"zeros inside the data of a frame", true, InsideLargestFrame},
    {"zeros across two chunks", true,
     [](const std::vector<uint64_t> &h, const std::vector<media_chunk> &c) {
         uint64_t b = BlockOf(h[c.size() / 3] + block / 2);
         return std::vector<uint64_t>{b, b + block};
     }},
    {"zeros over the first frame", true,
     [](const std::vector<uint64_t> &h, const std::vector<media_chunk> &c) {
         return std::vector<uint64_t>{BlockOf(h[VideoFrom(c, 0)])};
     }},
    {"zeros in several places", true,
     [](const std::vector<uint64_t> &h, const std::vector<media_chunk> &c) {
         std::vector<uint64_t> b = InsideLargestFrame(h, c);
         b.push_back(BlockOf(h[VideoFrom(c, c.size() / 4)]));
         b.push_back(BlockOf(h[VideoFrom(c, 3 * c.size() / 4)]));
         return b;
     }},
    {"other bytes at the head of a frame", false,
     [](const std::vector<uint64_t> &h, const std::vector<media_chunk> &c) {
         return std::vector<uint64_t>{BlockOf(h[VideoFrom(c, c.size() / 2)])};
     }},
    {"other bytes across two chunks", false,
     [](const std::vector<uint64_t> &h, const std::vector<media_chunk> &c) {
         uint64_t b = BlockOf(h[c.size() / 3] + block / 2);
         return std::vector<uint64_t>{b, b + block};
     }},
};

class Holes : public ::testing::TestWithParam<clip_spec> {};

// Every chunk that no damaged block touches is kept where it lies, nothing
// else is indexed but chunks of the recording, the file is one the players
// accept, and a second repair leaves it alone.
TEST_P(Holes, KeepEveryChunkTheHolesDoNotTouch)
{
    const clip_spec &c = GetParam();
    scratch_dir dir;
    std::vector<media_chunk> chunks = ClipChunks(c);
    const std::string path = dir.file("holes.avi");
    WriteClip(path, c, chunks, chunks.size(), false);
    const bytes unfinished = read_file(path);
    std::vector<uint64_t> heads{2048};
    for (const media_chunk &m : chunks)
        heads.push_back(heads.back() + 8 + m.data.size() + (m.data.size() & 1));

    for (const damage_row &row : damage_rows) {
        SCOPED_TRACE(std::string(c.name) + ": " + row.name);
        std::vector<uint64_t> blocks = row.blocks(heads, chunks);
        if (blocks.empty())
            continue;
        bytes f = unfinished;
        std::vector<std::pair<uint64_t, uint64_t>> holes;  // [from, to)
        for (uint64_t b : blocks) {
            const uint64_t from = std::max<uint64_t>(b, 2048), to = std::min<uint64_t>(b + block, f.size());
            for (uint64_t i = from; i < to; i++)
                f[i] = row.zeros ? 0 : static_cast<unsigned char>(0x5A ^ (i * 151) ^ (i >> 7));
            holes.push_back({from, to});
        }
        write_file(path, f);

        repair_report r;
        ASSERT_EQ(RepairAviFile(path.c_str(), false, &r), repair_done) << r.reason;
        const bytes repaired = read_file(path);
        std::vector<index_row> index = ReadIndex(repaired);

        // What the holes touch of each chunk: its head, and how much of it.
        uint32_t frames = 0;
        uint64_t audio = 0;
        size_t at = 0;
        bool first_frame_kept = false;
        for (size_t i = 0; i < chunks.size(); i++) {
            uint64_t touched = 0;
            bool head_touched = false;
            for (const auto &h : holes) {
                const uint64_t from = std::max(h.first, heads[i]), to = std::min(h.second, heads[i + 1]);
                if (from < to)
                    touched += to - from;
                head_touched = head_touched || (h.first < heads[i] + 8 && h.second > heads[i]);
            }
            const bool listed = at < index.size() && index[at].offset == heads[i];
            if (!touched) {
                EXPECT_TRUE(listed) << "chunk " << i << " at " << heads[i] << " untouched, but not kept";
            }
            if (listed && head_touched) {
                ADD_FAILURE() << "chunk " << i << " kept, but its head was damaged";
            }
            if (listed && row.zeros && chunks[i].video && touched >= 32) {
                ADD_FAILURE() << "frame " << i << " kept with " << touched << " bytes of zeros";
            }
            if (!listed)
                continue;
            EXPECT_EQ(index[at].tag, chunks[i].video ? "00db" : c.format == 0 ? "" : "01wb");
            EXPECT_EQ(index[at].size, chunks[i].data.size());
            EXPECT_EQ(index[at].flags, chunks[i].video && chunks[i].key ? AVI_INDEX_KEYFRAME : 0u);
            if (chunks[i].video && frames == 0)
                first_frame_kept = i == VideoFrom(chunks, 0);
            chunks[i].video ? frames++ : audio += chunks[i].data.size();
            at++;
        }
        EXPECT_EQ(at, index.size()) << "entries for chunks that are not the recording's";
        EXPECT_EQ(r.video_frames, frames);
        EXPECT_EQ(r.audio_bytes, audio);
        EXPECT_TRUE(r.damage_count > 0 || r.dropped > 0) << "the damage went unreported";
        EXPECT_EQ(r.no_sequence_header, c.codec != video_codec::mjpeg && frames > 0 && !first_frame_kept);
        // Nothing moved: every byte outside the holes' chunks, the header and
        // the tail is as it was.
        for (const index_row &e : index)
            EXPECT_TRUE(std::equal(f.begin() + e.offset, f.begin() + e.offset + 8 + e.size, repaired.begin() + e.offset))
                << "the chunk at " << e.offset << " changed";

        ExpectPlayersAccept(path, c, frames);
        file_state before = State(path);
        EXPECT_EQ(RepairAviFile(path.c_str(), false, &r), repair_already_finished) << r.reason;
        ExpectUnchanged(before, path);
        if (HasFatalFailure() || HasNonfatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(SampleMedia, Holes, ::testing::ValuesIn(clips),
                         [](const ::testing::TestParamInfo<clip_spec> &i) { return std::string(i.param.name); });

// A new recording cut before its first chunk, over an older file of the same
// name in another codec: the old frames are not this recording's.
TEST(Damage, OlderChunksOfAnotherCodecAreNotAdopted)
{
    scratch_dir dir;
    const std::string path = dir.file("reused.avi");
    const struct {
        const clip_spec *old_clip, *new_clip;
    } pairs[] = {{&clips[2], &clips[0]}, {&clips[1], &clips[2]}, {&clips[2], &clips[1]}, {&clips[0], &clips[3]}};
    for (const auto &p : pairs) {
        SCOPED_TRACE(std::string(p.new_clip->name) + " over " + p.old_clip->name);
        std::vector<media_chunk> old_chunks = ClipChunks(*p.old_clip);
        WriteClip(path, *p.old_clip, old_chunks, old_chunks.size(), true);
        WriteClip(path, *p.new_clip, {}, 0, false);
        repair_report r;
        ASSERT_EQ(RepairAviFile(path.c_str(), false, &r), repair_done) << r.reason;
        EXPECT_EQ(r.video_frames, 0u);
        for (const index_row &e : ReadIndex(read_file(path)))
            EXPECT_NE(e.tag, "00db") << "an old frame at " << e.offset << " was indexed";
    }
}

// A new recording in the same codec, cut short over an older, longer file of
// the same name that was finished: the old chunks behind it line up with
// the old file's index, so they are the old file's; the repair is the
// writer's close of the new chunks alone.
TEST(Damage, OlderChunksOfTheSameCodecBehindAFinishedFileAreNotAdopted)
{
    scratch_dir dir;
    const std::string path = dir.file("reused.avi"), closed = dir.file("closed.avi");
    for (const clip_spec &c : {clips[0], clips[1]}) {
        std::vector<media_chunk> old_chunks = ClipChunks(c), new_chunks = ClipChunks(c);
        for (media_chunk &m : new_chunks)
            if (!m.video)
                m.data.resize(300);  // another layout than the old file's
        for (size_t k : {size_t(1), size_t(6), new_chunks.size() - 4}) {
            SCOPED_TRACE(std::string(c.name) + ": " + std::to_string(k) + " new chunks");
            WriteClip(path, c, old_chunks, old_chunks.size(), true);
            WriteClip(path, c, new_chunks, k, false);
            WriteClip(closed, c, new_chunks, k, true);
            repair_report r;
            ASSERT_EQ(RepairAviFile(path.c_str(), false, &r), repair_done) << r.reason;
            EXPECT_EQ(r.damage_count, 0u);
            // The new chunks alone; the last of them too, unless the old
            // bytes right after it (not a chunk head) take it along.
            const bytes got = read_file(path);
            WriteClip(closed, c, new_chunks, k - 1, true);
            const bool short_one = got == read_file(closed);
            WriteClip(closed, c, new_chunks, k, true);
            EXPECT_TRUE(got == read_file(closed) || short_one) << "old chunks were kept";
        }
    }
}

// A video chunk of no bytes is a frame the recording lost, kept as such.
TEST(Damage, EmptyFramesAreKept)
{
    scratch_dir dir;
    const clip_spec &c = clips[0];
    std::vector<media_chunk> chunks = ClipChunks(c);
    chunks.insert(chunks.begin() + 5, media_chunk{true, bytes(), false});
    chunks.push_back({true, bytes(), false});
    const std::string closed = dir.file("closed.avi"), path = dir.file("cut.avi");
    WriteClip(closed, c, chunks, chunks.size(), true);
    WriteClip(path, c, chunks, chunks.size(), false);
    repair_report r;
    ASSERT_EQ(RepairAviFile(path.c_str(), false, &r), repair_done) << r.reason;
    EXPECT_EQ(r.video_frames, 14u);
    EXPECT_EQ(r.damage_count, 0u);
    EXPECT_TRUE(read_file(path) == read_file(closed)) << "the repaired file differs from the writer's close";
}

// The key-frame verdict does not depend on how the data is cut into reads.
TEST(KeyFrames, SampleFramesFedWholeOrByteByByte)
{
    const struct {
        video_codec codec;
        key_rule rule;
    } samples[] = {{video_codec::mjpeg, key_every_frame}, {video_codec::mpeg4, key_mpeg4_intra},
                   {video_codec::h264, key_h264_idr}};
    for (const auto &sample : samples) {
        video_sample v;
        std::string why;
        ASSERT_TRUE(LoadVideoSample(MEDIA_SAMPLE_DIR, sample.codec, &v, &why)) << why;
        for (size_t i = 0; i < v.frames.size(); i++) {
            const unsigned char *p = v.bytes.data() + v.frames[i].offset;
            key_scanner whole, bytewise;
            KeyScanStart(&whole, sample.rule);
            KeyScanStart(&bytewise, sample.rule);
            KeyScanFeed(&whole, p, v.frames[i].size);
            for (uint32_t j = 0; j < v.frames[i].size && bytewise.verdict < 0; j++)
                KeyScanFeed(&bytewise, p + j, 1);
            EXPECT_EQ(whole.verdict, v.frames[i].key ? 1 : 0) << VideoSampleName(sample.codec) << " frame " << i;
            EXPECT_EQ(bytewise.verdict, whole.verdict) << VideoSampleName(sample.codec) << " frame " << i;
        }
    }
}

// Whether a frame opens as the codec's frames do: what tells damage and the
// frames of another recording from this one's.
TEST(KeyFrames, FrameStartsByCodec)
{
    const struct {
        const char *name;
        key_rule rule;
        std::vector<unsigned char> start;
        bool fits;
    } rows[] = {
        {"JPEG SOI", key_jpeg, {0xFF, 0xD8, 0xFF, 0xE0}, true},
        {"zeros as JPEG", key_jpeg, {0, 0, 0, 0, 0}, false},
        {"one byte as JPEG", key_jpeg, {0xFF}, false},
        {"H.264 IDR, 4-byte start code", key_h264_idr, {0, 0, 0, 1, 0x65}, true},
        {"H.264 slice, 3-byte start code", key_h264_idr, {0, 0, 1, 0x41}, true},
        {"H.264 after the recorder's prefix", key_h264_idr, {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 9, 0, 0, 0, 1, 0x67},
         true},
        {"an MPEG-4 VOP as H.264", key_h264_idr, {0, 0, 1, 0xB6, 0x10}, false},
        {"MPEG-4 after the recorder's prefix as H.264", key_h264_idr,
         {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 9, 0, 0, 1, 0xB6, 0x10}, false},
        {"MPEG-4 VOP", key_mpeg4_intra, {0, 0, 1, 0xB6, 0x10}, true},
        {"MPEG-4 after the recorder's prefix", key_mpeg4_intra,
         {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 9, 0, 0, 1, 0x00, 0, 0, 1, 0x20, 0x84, 0, 0, 1, 0xB6, 0x10}, true},
        {"an H.264 IDR as MPEG-4", key_mpeg4_intra, {0, 0, 0, 1, 0x65}, false},
        {"JPEG as MPEG-4", key_mpeg4_intra, {0xFF, 0xD8, 0xFF, 0xE0}, false},
        {"zeros as MPEG-4", key_mpeg4_intra, {0, 0, 0, 0, 0}, false},
        {"anything uncompressed", key_every_frame, {0, 0, 0, 0}, true},
    };
    for (const auto &row : rows)
        EXPECT_EQ(FrameStartFits(row.rule, row.start.data(), row.start.size()), row.fits) << row.name;
}

// The sequence header travels with the first frame of a recording only.
TEST(KeyFrames, SequenceHeaderOfTheFirstFrame)
{
    for (const clip_spec &c : {clips[1], clips[2]}) {
        std::vector<media_chunk> chunks = ClipChunks(c);
        key_rule rule;
        ASSERT_TRUE(KeyRuleForCodec(c.fourcc, &rule));
        int frame = 0;
        for (const media_chunk &m : chunks) {
            if (!m.video)
                continue;
            key_scanner scan;
            KeyScanStart(&scan, rule);
            KeyScanFeed(&scan, m.data.data(), m.data.size());
            EXPECT_EQ(scan.sequence_header, frame == 0) << c.name << " frame " << frame;
            frame++;
        }
    }
}

TEST(KeyFrames, CodecsByFourcc)
{
    const struct {
        char fourcc[5];
        bool known;
        key_rule rule;
    } rows[] = {
        {"MJPG", true, key_jpeg}, {"FMP4", true, key_mpeg4_intra}, {"h264", true, key_h264_idr},
        {"H264", true, key_h264_idr},    {{0, 0, 0, 0, 0}, true, key_every_frame}, {"XYZW", false, key_every_frame},
    };
    for (const auto &row : rows) {
        key_rule rule = key_every_frame;
        EXPECT_EQ(KeyRuleForCodec(row.fourcc, &rule), row.known) << row.fourcc;
        if (row.known) {
            EXPECT_EQ(rule, row.rule) << row.fourcc;
        }
    }
}

// Every clip rate of a time-lapse recording (frame rate over key interval):
// the header the writer made from it is recognised as the writer's.
TEST(Repair, FrameRatesOfTimeLapseRecordings)
{
    scratch_dir dir;
    std::string path = dir.file("rate.avi");
    int refused = 0;
    for (int rate = 1; rate <= 30; rate++) {
        for (int key = 1; key <= 60; key++) {
            avi_file *avi = AVI_create_output_file(path.c_str());
            ASSERT_NE(avi, nullptr);
            ASSERT_EQ(AVI_set_video_stream(avi, 320, 240, double(rate) / double(key), "h264"), 0);
            AVI_discard_output_file(avi);
            repair_report r;
            if (RepairAviFile(path.c_str(), true, &r) != repair_needed && refused++ < 5)
                ADD_FAILURE() << rate << "/" << key << " fps: " << r.reason;
        }
    }
    EXPECT_EQ(refused, 0);
}

// More chunks than one step of the writer's index: the index grows as the
// writer's does, and the result is still the writer's close.
TEST(Repair, ManyChunksAsTheWriterClosesThem)
{
    scratch_dir dir;
    const clip_spec &c = clips[0];
    std::vector<media_chunk> chunks;
    for (int i = 0; i < 5000; i++)
        chunks.push_back(i % 2 ? media_chunk{true, JpegLike(size_t(5 + i % 7), unsigned(i)), true}
                               : media_chunk{false, pattern(size_t(3 + i % 7), unsigned(i)), false});
    std::string closed = dir.file("closed.avi"), path = dir.file("cut.avi");
    WriteClip(closed, c, chunks, chunks.size(), true);
    WriteClip(path, c, chunks, chunks.size(), false);
    repair_report r;
    ASSERT_EQ(RepairAviFile(path.c_str(), false, &r), repair_done) << r.reason;
    EXPECT_EQ(r.video_frames, 2500u);
    EXPECT_TRUE(read_file(path) == read_file(closed));
}

// A final header whose index or last chunks the storage lost (a power cut
// after a close that did not force them first) is not finished: the repair
// finishes it anew from the chunks that are there, and where none was lost
// the result is the writer's close.
TEST(Repair, FinalHeaderOverALostTailIsNotFinished)
{
    struct row {
        const char *name;
        uint64_t (*from)(uint64_t movi_end, uint64_t size);  // zeros from here to the end
        bool whole;  // every media chunk is still there
    };
    const row rows[] = {
        {"index zeroed", [](uint64_t m, uint64_t) { return m; }, true},
        {"index entries zeroed", [](uint64_t m, uint64_t) { return m + 8; }, true},
        {"last entry zeroed", [](uint64_t, uint64_t n) { return n - 16; }, true},
        {"last chunks and index zeroed", [](uint64_t m, uint64_t) { return m - 700; }, false},
        {"all after the first block zeroed", [](uint64_t, uint64_t) { return uint64_t(4096); }, false},
    };
    scratch_dir dir;
    const clip_spec &c = clips[0];
    std::vector<media_chunk> chunks = ClipChunks(c);
    const std::string closed = dir.file("closed.avi"), path = dir.file("cut.avi");
    WriteClip(closed, c, chunks, chunks.size(), true);
    const bytes finished = read_file(closed);
    const uint64_t movi_end = uint64_t(avi_get_u32(finished.data() + 2040)) + 2044;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bytes f = finished;
        std::fill(f.begin() + long(r.from(movi_end, f.size())), f.end(), 0);
        write_file(path, f);
        repair_report rep;
        EXPECT_EQ(RepairAviFile(path.c_str(), true, &rep), repair_needed) << rep.reason;
        ASSERT_EQ(RepairAviFile(path.c_str(), false, &rep), repair_done) << rep.reason;
        if (r.whole)
            EXPECT_TRUE(read_file(path) == finished) << "the repaired file differs from the writer's close";
        else
            EXPECT_LT(rep.video_frames, 12u);
        EXPECT_EQ(RepairAviFile(path.c_str(), true, &rep), repair_already_finished) << rep.reason;
    }
}

TEST(Repair, CheckReportsAndWritesNothing)
{
    scratch_dir dir;
    const clip_spec &c = clips[1];
    std::vector<media_chunk> chunks = ClipChunks(c);
    std::string path = dir.file("cut.avi");
    WriteClip(path, c, chunks, chunks.size(), false);
    bytes f = read_file(path);
    f.resize(f.size() - 100);  // inside the last chunk
    f.back() = 7;
    write_file(path, f);
    file_state before = State(path);

    repair_report checked, repaired;
    EXPECT_EQ(RepairAviFile(path.c_str(), true, &checked), repair_needed) << checked.reason;
    ExpectUnchanged(before, path);
    EXPECT_EQ(RepairAviFile(path.c_str(), false, &repaired), repair_done) << repaired.reason;
    EXPECT_EQ(checked.video_frames, repaired.video_frames);
    EXPECT_EQ(checked.audio_bytes, repaired.audio_bytes);
    EXPECT_EQ(checked.dropped, repaired.dropped);
    EXPECT_EQ(repaired.video_frames, 11u);
    EXPECT_GT(repaired.dropped, 0u);
}

// A chunk the writer could never have written, because the finished file
// would pass its length limit, ends the walk like a head that does not fit.
TEST(Repair, ChunkBeyondTheLengthLimitIsNotKept)
{
    scratch_dir dir;
    const clip_spec &c = clips[0];
    std::vector<media_chunk> chunks = ClipChunks(c);
    std::string path = dir.file("huge.avi");
    WriteClip(path, c, chunks, 2, false);
    const uint64_t end = uint64_t(file_size(path));
    const uint32_t size = uint32_t(AVI_LENGTH_LIMIT - end - 8 - 8 - 16 * 3 + 1);  // one byte too many
    unsigned char head[8] = {'0', '0', 'd', 'b'};
    avi_put_u32(head + 4, size);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, head, 8, off_t(end)), 8);
    int grown = ftruncate(fd, off_t(end + 8 + size + 1));  // sparse
    close(fd);
    if (grown != 0)
        GTEST_SKIP() << "no sparse 4 GiB file here";
    repair_report r;
    EXPECT_EQ(RepairAviFile(path.c_str(), true, &r), repair_needed) << r.reason;
    EXPECT_EQ(r.video_frames, 1u);
    EXPECT_EQ(r.dropped, 8u + size + 1);
}

// Files that are not unfinished recordings of the writer: refused, and not
// one byte (nor the modification time) changes.
TEST(Refusal, OtherFilesStayAsTheyAre)
{
    scratch_dir dir;
    const clip_spec &c = clips[2];
    std::vector<media_chunk> chunks = ClipChunks(c);
    std::string unfinished = dir.file("unfinished.avi"), finished = dir.file("finished.avi");
    WriteClip(unfinished, c, chunks, chunks.size(), false);
    WriteClip(finished, c, chunks, chunks.size(), true);
    const bytes u = read_file(unfinished), fin = read_file(finished);

    struct refusal {
        const char *name;
        bytes content;
        const char *reason;  // part of the reason given
    };
    std::vector<refusal> rows;
    rows.push_back({"a file shorter than the header area", bytes(u.begin(), u.begin() + 2047), "shorter than the"});
    rows.push_back({"a text file", bytes(), "not an AVI file"});
    const char *text = "RIFF is a tagged file format.\nThis text is no recording, though it is long enough.\n";
    while (rows.back().content.size() < 4096)
        rows.back().content.insert(rows.back().content.end(), text, text + strlen(text));
    rows.push_back({"a blank header area", u, "blank header area"});
    std::fill(rows.back().content.begin(), rows.back().content.begin() + 2048, 0);
    rows.push_back({"a format image with a changed field", u, "did not write"});
    rows.back().content[148] ^= 1;  // video quality
    rows.push_back({"a final image over a file of another length", fin, "where its header says"});
    rows.back().content.resize(fin.size() - 16);
    rows.push_back({"an unknown video codec", u, "frames cannot be told"});
    for (int at : {112, 188})
        memcpy(rows.back().content.data() + at, "XYZW", 4);

    for (const refusal &row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = dir.file("refused.avi");
        write_file(path, row.content);
        file_state before = State(path);
        repair_report r;
        for (bool check_only : {true, false})
            EXPECT_EQ(RepairAviFile(path.c_str(), check_only, &r), repair_refused);
        EXPECT_NE(std::string(r.reason).find(row.reason), std::string::npos) << r.reason;
        ExpectUnchanged(before, path);
    }
}

TEST(Refusal, AnotherProgramsAvi)
{
    scratch_dir dir;
    std::string path = dir.file("other.avi");
    std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v mjpeg -y '" +
                      path + "' 2>/dev/null";
    if (system(cmd.c_str()) != 0 || file_size(path) <= 2048)
        GTEST_SKIP() << "ffmpeg could not make an AVI file here";
    file_state before = State(path);
    repair_report r;
    EXPECT_EQ(RepairAviFile(path.c_str(), false, &r), repair_refused);
    EXPECT_NE(std::string(r.reason).find("did not write"), std::string::npos) << r.reason;
    ExpectUnchanged(before, path);
}

// A recording holds its file locked until its close: neither a check nor a
// repair touches it then.
TEST(Refusal, LockedFileIsLeftAlone)
{
    scratch_dir dir;
    const clip_spec &c = clips[0];
    std::vector<media_chunk> chunks = ClipChunks(c);
    const std::string path = dir.file("live.avi");
    WriteClip(path, c, chunks, chunks.size(), false);
    file_state before = State(path);
    int holder = open(path.c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    repair_report r;
    for (bool check_only : {true, false}) {
        EXPECT_EQ(RepairAviFile(path.c_str(), check_only, &r), repair_refused);
        EXPECT_NE(std::string(r.reason).find("in use"), std::string::npos) << r.reason;
    }
    ExpectUnchanged(before, path);
    close(holder);
    EXPECT_EQ(RepairAviFile(path.c_str(), false, &r), repair_done) << r.reason;
}

TEST(Refusal, DirectoriesAndPipesAreNotFiles)
{
    scratch_dir dir;
    const std::string sub = dir.file("clips.avi"), fifo = dir.file("pipe.avi");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);  // opening it would wait for a writer
    const struct {
        std::string path;
        const char *reason;
    } rows[] = {{sub, "a directory"}, {fifo, "not a regular file"}};
    for (const auto &row : rows) {
        for (bool check_only : {true, false}) {
            repair_report r;
            EXPECT_EQ(RepairAviFile(row.path.c_str(), check_only, &r), repair_refused) << row.path;
            EXPECT_NE(std::string(r.reason).find(row.reason), std::string::npos) << r.reason;
        }
    }
}

// No room on the card for the index: the repair fails before it writes
// anything, and once there is room it finishes the file.
TEST(Repair, FullFileSystemLeavesTheFileAsItWas)
{
    REQUIRE_NAMESPACE();
    scratch_dir dir;
    const std::string mnt = dir.file("card");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    ASSERT_TRUE(MountTmpfs(mnt.c_str(), 256)) << strerror(errno);
    // Many short chunks: an index of 80 KB, more than a page of the
    // file system can still hold at the file's end.
    const clip_spec &c = clips[0];
    std::vector<media_chunk> chunks;
    for (int i = 0; i < 5000; i++)
        chunks.push_back(i % 2 ? media_chunk{true, JpegLike(size_t(5 + i % 7), unsigned(i)), true}
                               : media_chunk{false, pattern(size_t(3 + i % 7), unsigned(i)), false});
    const std::string path = mnt + "/clip.avi", filler = mnt + "/filler";
    WriteClip(path, c, chunks, chunks.size(), false);
    // A hole to mark, and no tail whose room the index could take.
    bytes f = read_file(path);
    std::fill(f.begin() + 40960, f.begin() + 45056, 0);
    write_file(path, f);
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const bytes page(4096, 0x33);
    while (write(fd, page.data(), page.size()) > 0) {
    }
    while (write(fd, page.data(), 1) > 0) {
    }
    close(fd);

    file_state before = State(path);
    repair_report r;
    EXPECT_EQ(RepairAviFile(path.c_str(), false, &r), repair_io_error);
    EXPECT_NE(std::string(r.reason).find("reserve"), std::string::npos) << r.reason;
    EXPECT_NE(std::string(r.reason).find("No space"), std::string::npos) << r.reason;
    EXPECT_EQ(file_size(path), off_t(f.size()));
    EXPECT_TRUE(read_file(path) == f) << "the failed repair changed the file";

    ASSERT_EQ(unlink(filler.c_str()), 0);
    EXPECT_EQ(RepairAviFile(path.c_str(), false, &r), repair_done) << r.reason;
    EXPECT_EQ(r.damage_count, 1u);
    EXPECT_LT(r.video_frames, 2500u);
    ExpectPlayersAccept(path, c, r.video_frames);
    umount2(mnt.c_str(), MNT_DETACH);
}

TEST(Refusal, MissingFileIsAnError)
{
    repair_report r;
    EXPECT_EQ(RepairAviFile("/nonexistent/clip.avi", false, &r), repair_io_error);
    EXPECT_NE(std::string(r.reason).find("open"), std::string::npos) << r.reason;
}

}  // namespace
