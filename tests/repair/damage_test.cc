// The repair never leaves a file worse than it found it: recordings damaged
// as power cuts damage them (cuts, zeroed, random and stale blocks, blocks
// written twice, zeroed tails, a spoilt header), each checked against what
// the writer really wrote. No intact chunk is lost, no damaged or foreign
// one indexed, no byte written outside the JUNK marks, the index and the
// header; a second run leaves the result alone. Rows for the faults seen
// in the field first, then a seeded campaign of random damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "avi_repair.h"
#include "repair_fixture.h"

// File systems without locks or without fallocate, for the rows that need
// them: while set, these calls fail with the error given.
static int flock_errno = 0;
static int fallocate_errno = 0;

extern "C" int flock(int fd, int operation)
{
    if (flock_errno != 0) {
        errno = flock_errno;
        return -1;
    }
    static auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "flock"));
    return real(fd, operation);
}

// With 64-bit file offsets the C library's header names this function
// posix_fallocate64: the definition takes that name too.
extern "C" int posix_fallocate(int fd, off_t offset, off_t len)
{
    if (fallocate_errno != 0)
        return fallocate_errno;
    static auto real = reinterpret_cast<int (*)(int, off_t, off_t)>(dlsym(RTLD_NEXT, "posix_fallocate64"));
    return real(fd, offset, len);
}

namespace {

struct chunk_at {
    uint64_t offset;
    uint32_t size;
    bool video;
    bool foreign;  // a frame of another codec: never to be indexed
};

// A recording as the writer left it, and the file after the damage.
struct damaged_file {
    const clip_spec *clip = nullptr;
    bytes original;                // the unfinished recording as written
    std::vector<chunk_at> chunks;  // its chunks
    bytes f;                       // the file as the damage left it
    // Blocks that now hold the bytes of an older file of the same codec,
    // or of this recording from elsewhere (a block written twice): the
    // whole chunks inside them are chunks the writer wrote, and cannot be
    // told from this recording's own.
    struct source {
        bytes file;
        std::vector<chunk_at> chunks;
    };
    std::vector<source> sources;
    struct stale_block {
        uint64_t from, to;
        size_t source;
    };
    std::vector<stale_block> stale;
    // The header's fixed layout was damaged (or the file is shorter than
    // the header area): only then may the repair refuse the file.
    bool layout_damaged = false;
};

// Whether byte i of the header area lies in a field that the writer's
// rewrites change (RIFF length, avih flags and frames, video length, the
// audio track's length, movi length): damage there leaves the fixed layout.
bool TotalField(size_t i, bool audio)
{
    const size_t fields[] = {4, 44, 48, 140, 2040, audio ? 212u + 52 : 4u};
    for (size_t f : fields)
        if (i >= f && i < f + 4)
            return true;
    return false;
}

// The header area as the writer leaves it after `flushed` chunks of a
// recording were flushed (0: the creation's image), or as the close writes
// it (`flushed` SIZE_MAX).
bytes HeaderOf(const std::string &dir, const clip_spec &c, const std::vector<media_chunk> &chunks, size_t flushed)
{
    const std::string p = dir + "/header.avi";
    if (flushed == SIZE_MAX)
        WriteClip(p, c, chunks, chunks.size(), true);
    else if (flushed == 0)
        WriteClip(p, c, chunks, 0, false);
    else
        WriteClip(p, c, chunks, flushed + 1 <= chunks.size() ? flushed + 1 : chunks.size(), false, flushed);
    const bytes f = read_file(p);
    return bytes(f.begin(), f.begin() + 2048);
}

constexpr size_t sector = 512;

// Puts the sectors of the header area named in `mask` (bit s: sector s) from
// image over the file: a rewrite of the area that a cut tore.
void TearHeader(bytes *f, const bytes &image, unsigned mask)
{
    for (size_t s = 0; s < 4; s++)
        if (mask & (1u << s))
            std::copy(image.begin() + long(s * sector), image.begin() + long((s + 1) * sector),
                      f->begin() + long(s * sector));
}

std::vector<chunk_at> ChunksOf(const std::vector<media_chunk> &chunks)
{
    std::vector<chunk_at> at;
    uint64_t pos = 2048;
    for (const media_chunk &m : chunks) {
        at.push_back({pos, uint32_t(m.data.size()), m.video, false});
        pos += 8 + m.data.size() + (m.data.size() & 1);
    }
    return at;
}

// The unfinished recording of chunks, and the file as yet undamaged; with
// flushed_at, its header is the one a flush rewrote after that many chunks.
damaged_file Recording(const std::string &dir, const clip_spec &c, const std::vector<media_chunk> &chunks,
                       size_t flushed_at = SIZE_MAX)
{
    damaged_file d;
    d.clip = &c;
    const std::string p = dir + "/recording.avi";
    WriteClip(p, c, chunks, chunks.size(), false, flushed_at);
    d.original = d.f = read_file(p);
    d.chunks = ChunksOf(chunks);
    return d;
}

bytes Finished(const std::string &dir, const clip_spec &c, const std::vector<media_chunk> &chunks)
{
    const std::string p = dir + "/finished.avi";
    WriteClip(p, c, chunks, chunks.size(), true);
    return read_file(p);
}

// Whether the bytes of [from, to) are in the damaged file as written.
bool Same(const damaged_file &d, uint64_t from, uint64_t to)
{
    return to <= d.f.size() && to <= d.original.size() &&
           std::equal(d.f.begin() + long(from), d.f.begin() + long(to), d.original.begin() + long(from));
}

// A chunk that reached the file whole and unchanged (its filler may be cut).
bool Intact(const damaged_file &d, const chunk_at &c)
{
    return !c.foreign && Same(d, c.offset, c.offset + 8 + c.size) &&
           (!(c.size & 1) || c.offset + 8 + c.size == d.f.size() || d.f[c.offset + 8 + c.size] == 0);
}

// A finished file as a strict reader takes it: RIFF and movi lengths, a
// chain of 00db, 0Nwb and JUNK chunks with zero fillers up to the idx1
// chunk, which lists exactly the media chunks in order, and the header's
// totals those of the index. Empty on success, else the first fault.
std::string StrictParse(const bytes &r, int tracks, std::vector<index_row> *index, std::vector<uint64_t> *junk,
                        uint64_t *movi_end)
{
    index->clear();
    junk->clear();
    if (r.size() < 2056 || code_at(r, 0) != "RIFF" || code_at(r, 8) != "AVI " || u32_at(r, 4) + 8ull != r.size())
        return "RIFF head";
    *movi_end = uint64_t(u32_at(r, 2040)) + 2044;
    if (code_at(r, 2036) != "LIST" || code_at(r, 2044) != "movi" || *movi_end + 8 > r.size())
        return "movi list";
    std::vector<index_row> media;
    for (uint64_t p = 2048; p < *movi_end;) {
        if (p + 8 > *movi_end)
            return "a head across the movi end at " + std::to_string(p);
        const std::string tag = code_at(r, p);
        const uint32_t size = u32_at(r, p + 4);
        const bool audio = tag.size() == 4 && tag[0] == '0' && tag[1] >= '1' && tag[1] < '1' + tracks && tag[2] == 'w' && tag[3] == 'b';
        if (tag != "00db" && tag != "JUNK" && !audio)
            return "tag '" + tag + "' at " + std::to_string(p);
        const uint64_t end = p + 8 + size + (size & 1);
        if (end > *movi_end)
            return "chunk at " + std::to_string(p) + " past the movi end";
        if ((size & 1) && r[p + 8 + size] != 0)
            return "filler of the chunk at " + std::to_string(p);
        if (tag == "JUNK")
            junk->push_back(p);
        else
            media.push_back({tag, 0, uint32_t(p), size});
        p = end;
    }
    if (code_at(r, *movi_end) != "idx1" || u32_at(r, *movi_end + 4) != 16 * media.size() ||
        *movi_end + 8 + 16 * media.size() != r.size())
        return "idx1 chunk";
    *index = ReadIndex(r);
    uint32_t frames = 0;
    for (size_t i = 0; i < media.size(); i++) {
        const index_row &e = (*index)[i];
        if (e.tag != media[i].tag || e.offset != media[i].offset || e.size != media[i].size)
            return "index entry " + std::to_string(i);
        if (e.flags != 0 && !(e.flags == AVI_INDEX_KEYFRAME && e.tag == "00db"))
            return "flags of index entry " + std::to_string(i);
        frames += e.tag == "00db";
    }
    if (u32_at(r, 48) != frames || u32_at(r, 140) != frames)
        return "the header's frame totals";
    return "";
}

// Whether an indexed 16-bit audio chunk carries the head of one of the
// recording's own audio chunks: such data has no structure that tells a
// copy, silence or a zeroed page from the samples written.
bool Pcm16Chunk(const damaged_file &d, const index_row &e)
{
    if (d.clip->format != 255 || e.tag != "01wb")
        return false;
    for (const chunk_at &c : d.chunks)
        if (!c.video && c.size == e.size)
            return true;
    return false;
}

// Whether the indexed chunk is a whole chunk of an older file (or of this
// recording, from elsewhere) whose head lies inside a stale block.
bool OlderChunk(const damaged_file &d, const index_row &e)
{
    for (const damaged_file::stale_block &s : d.stale) {
        // Its head in the block; its data may run on past it where the
        // bytes there are the same (both recordings hold the same frame).
        if (e.offset < s.from || e.offset >= s.to || e.offset + 8 + e.size > d.f.size())
            continue;
        const damaged_file::source &src = d.sources[s.source];
        for (const chunk_at &c : src.chunks)
            if (c.size == e.size && c.offset + 8 + c.size <= src.file.size() &&
                std::equal(src.file.begin() + long(c.offset), src.file.begin() + long(c.offset + 8 + c.size),
                           d.f.begin() + long(e.offset)))
                return true;
    }
    return false;
}

// A chunk whose head and filler are intact and whose data holds other
// bytes where the damage struck (no run of zeros a hole leaves): nothing
// tells such data from a frame's own, so the chunk may be kept.
bool OtherBytesInData(const damaged_file &d, const chunk_at &c)
{
    const uint64_t data = c.offset + 8, end = data + c.size + (c.size & 1);
    // (The filler of the last chunk kept is a byte of the tail; the repair
    // writes it.)
    if (c.foreign || end > d.f.size() || !Same(d, c.offset, data))
        return false;
    uint64_t run = 0, longest = 0;
    for (uint64_t i = data; i < end; i++) {
        run = d.f[i] == 0 && d.f[i] != d.original[i] ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest < 64;
}

struct promise_opts {
    int damage = -1;             // 1: --check must find damage inside; 0: a clean cut; -1: not checked
    bool ground_truth = true;    // every intact chunk kept, nothing else indexed
    bool players = false;        // ffprobe must read the codec and the count
};

// Repairs the damaged file and checks the promise. Returns the report of
// the repair.
repair_report ExpectPromiseKept(const std::string &dir, const damaged_file &d, const promise_opts &o)
{
    const ::testing::TestResult *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int parts = result->total_part_count();
    const std::string path = dir + "/damaged.avi";
    write_file(path, d.f);
    const file_state before = State(path);
    repair_report checked, r;
    const repair_outcome c = RepairAviFile(path.c_str(), true, &checked);
    ExpectUnchanged(before, path);
    if (c == repair_refused) {
        // A refusal keeps the promise only for a file that is not the
        // writer's any more: its fixed layout damaged, or no whole header.
        EXPECT_TRUE(d.layout_damaged || d.f.size() < 2048) << "refused: " << checked.reason;
        EXPECT_EQ(RepairAviFile(path.c_str(), false, &r), repair_refused);
        ExpectUnchanged(before, path);
        return r;
    }
    EXPECT_EQ(c, repair_needed) << checked.reason;
    if (o.damage >= 0) {
        EXPECT_EQ(checked.damage_count > 0, o.damage == 1) << "--check saw " << checked.damage_count << " spans";
    }
    EXPECT_EQ(RepairAviFile(path.c_str(), false, &r), repair_done) << r.reason;
    EXPECT_EQ(r.video_frames, checked.video_frames);
    EXPECT_EQ(r.damage_count, checked.damage_count);
    const bytes out = read_file(path);

    std::vector<index_row> index;
    std::vector<uint64_t> junk;
    uint64_t movi_end = 0;
    const std::string fault = StrictParse(out, d.clip->audio ? 1 : 0, &index, &junk, &movi_end);
    EXPECT_EQ(fault, "") << "the repaired file does not parse";
    if (!fault.empty())
        return r;
    EXPECT_EQ(out[0], 'R');

    // Nothing written outside the JUNK heads, the index and the header (and
    // the filler of the last chunk, a byte of the tail that is cut).
    std::vector<bool> may_change(movi_end, false);
    for (uint64_t j : junk)
        for (uint64_t i = j; i < j + 8; i++)
            may_change[i] = true;
    may_change[movi_end - 1] = true;
    for (uint64_t i = 2048; i < movi_end && i < d.f.size(); i++)
        if (out[i] != d.f[i] && !may_change[i]) {
            ADD_FAILURE() << "byte " << i << " written outside the marks";
            break;
        }

    if (o.ground_truth) {
        size_t at = 0;
        bool gap = false;  // a chunk of the recording lost before one kept
        bool lost = false;
        for (const chunk_at &c : d.chunks) {
            while (at < index.size() && index[at].offset < c.offset) {
                EXPECT_TRUE(OlderChunk(d, index[at]) || Pcm16Chunk(d, index[at]))
                    << "indexed at " << index[at].offset << ": no chunk written there";
                at++;
            }
            const bool listed = at < index.size() && index[at].offset == c.offset;
            const bool intact = Intact(d, c);
            // (An empty chunk before bytes that are no head reads as a head
            // cut by the end of what was written, and may go with the tail.)
            const bool empty_at_end = c.size == 0 && !Same(d, c.offset + 8, c.offset + 16);
            if (intact && !listed && c.offset + 8 + c.size <= d.f.size() && !empty_at_end)
                ADD_FAILURE() << "intact chunk at " << c.offset << " (" << c.size << " bytes) not kept";
            if (listed && !intact && !OlderChunk(d, index[at]) && !OtherBytesInData(d, c) && !Pcm16Chunk(d, index[at]))
                ADD_FAILURE() << "damaged chunk at " << c.offset << " kept";
            if (listed) {
                EXPECT_TRUE(index[at].size == c.size || OlderChunk(d, index[at]) || Pcm16Chunk(d, index[at]))
                    << "chunk at " << c.offset;
                gap = gap || lost;
                at++;
            } else {
                lost = true;
            }
        }
        for (; at < index.size(); at++)
            EXPECT_TRUE(OlderChunk(d, index[at]) || Pcm16Chunk(d, index[at]))
                << "indexed at " << index[at].offset << ": no chunk written there";
        if (gap) {
            EXPECT_GT(checked.damage_count, 0u) << "--check calls damage a clean cut";
        }
    }
    // ffprobe counts no packet for an empty video chunk.
    const bool empty_frame = std::any_of(index.begin(), index.end(),
                                         [](const index_row &e) { return e.tag == "00db" && e.size == 0; });
    if (o.players && !empty_frame && r.video_frames > 0)
        ExpectPlayersAccept(path, *d.clip, r.video_frames);

    if (result->total_part_count() > parts) {
        std::string spans;
        for (uint32_t i = 0; i < r.damage_count && i < uint32_t(repair_spans_listed); i++)
            spans += " " + std::to_string(r.spans[i].offset) + "+" + std::to_string(r.spans[i].length);
        if (const char *keep = getenv("CV_REPAIR_FUZZ_KEEP"))
            write_file(keep, d.f);  // the damaged file, for a closer look
        ADD_FAILURE() << "the repair: " << r.video_frames << " frames, " << r.damage_count << " spans:" << spans
                      << ", " << r.dropped << " bytes dropped of " << d.f.size();
    }
    const file_state repaired = State(path);
    repair_report again;
    EXPECT_EQ(RepairAviFile(path.c_str(), false, &again), repair_already_finished) << again.reason;
    ExpectUnchanged(repaired, path);
    return r;
}

const clip_spec &Clip(const char *name)
{
    for (const clip_spec &c : clips)
        if (std::string(c.name) == name)
            return c;
    return clips[0];
}

void ZeroRange(bytes *f, uint64_t from, uint64_t to)
{
    for (uint64_t i = from; i < to && i < f->size(); i++)
        (*f)[i] = 0;
}

// H.264 access units that open with bytes an MPEG-4 start code may also
// hold: a delimiter (09), an IDR slice with nal_ref_idc 1 (25), a
// delimiter before parameter sets and a slice of that kind.
std::vector<bytes> H264AsMpeg4()
{
    std::vector<bytes> units;
    const bytes starts[] = {
        {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x27, 0x42, 0xC0, 0x0D, 0, 0, 0, 1, 0x28, 0xCE, 0, 0, 0, 1, 0x25, 0x88},
        {0, 0, 1, 0x25, 0x88, 0x84, 0x1B},
        {0, 0, 0, 1, 0x21, 0x9A, 0x02},
    };
    for (const bytes &s : starts) {
        bytes u = s;
        for (int i = 0; i < 900; i++)
            u.push_back(static_cast<unsigned char>(0x80 | (i * 37 % 127)));
        units.push_back(u);
    }
    return units;
}

// The layout of a clip whose audio chunks have `odd` bytes in turn: the
// first video chunk (from `from`) whose data ends 8 to 31 bytes past a
// block boundary that lies after its head, or chunks.size().
size_t FrameEndingPastABoundary(const std::vector<chunk_at> &at, size_t from)
{
    for (size_t i = from; i < at.size(); i++) {
        const uint64_t end = at[i].offset + 8 + at[i].size, past = end % block;
        if (at[i].video && past >= 8 && past <= 31 && end - past > at[i].offset + 8)
            return i;
    }
    return at.size();
}

// One of the faults seen in the field: how to make the file, what the
// repair must show beyond the promise.
struct fault_row {
    const char *name;
    std::function<void(const std::string &dir, damaged_file *d)> make;
    promise_opts opts;
    std::function<void(const damaged_file &d, const repair_report &r, const bytes &out)> more;
};

const fault_row fault_rows[] = {
    {"1: a longer recording over an older one, two stale blocks with its last chunks and index",
     [](const std::string &dir, damaged_file *d) {
         const clip_spec &c = Clip("mjpeg_ulaw");
         std::vector<media_chunk> older = ClipChunks(c, 30, 267);
         const bytes o = Finished(dir, c, older);
         *d = Recording(dir, c, ClipChunks(c, 120, 301));
         d->sources.push_back({o, ChunksOf(older)});
         const uint64_t last = BlockOf(o.size() - 1);
         for (uint64_t b : {last - block, last})
             for (uint64_t i = b; i < b + block; i++)
                 d->f[i] = i < o.size() ? o[i] : 0;
         d->stale.push_back({last - block, last + block, 0});
     },
     {1, true, true}, nullptr},
    {"2: a repair cut after part of its index reached the card, before its marks",
     [](const std::string &dir, damaged_file *d) {
         const clip_spec &c = Clip("h264_pcm16");
         *d = Recording(dir, c, ClipChunks(c, 60, 267));
         // Blocks over two chunk heads: the walk searches on after each.
         for (size_t k : {size_t(20), size_t(70)}) {
             const uint64_t b = BlockOf(d->chunks[k].offset);
             ZeroRange(&d->f, b, b + block);
         }
         const std::string p = dir + "/whole.avi";
         write_file(p, d->f);
         repair_report r;
         ASSERT_EQ(RepairAviFile(p.c_str(), false, &r), repair_done) << r.reason;
         const bytes whole = read_file(p);
         const uint64_t movi_end = uint64_t(u32_at(whole, 2040)) + 2044;
         // The first run's index head and half its entries; the rest of its
         // room reads as zeros. No mark, the format header.
         bytes cut = d->f;
         cut.resize(whole.size(), 0);
         const uint64_t half = movi_end + 8 + (whole.size() - movi_end - 8) / 32 * 16;
         std::copy(whole.begin() + long(movi_end), whole.begin() + long(half), cut.begin() + long(movi_end));
         d->f = cut;
         d->sources.push_back({whole, {}});  // what the uncut repair made, for the row's own check
     },
     {1, true, false},
     [](const damaged_file &d, const repair_report &, const bytes &out) {
         EXPECT_TRUE(out == d.sources[0].file) << "the second run kept other chunks than the first";
     }},
    {"3: a length three long before an older index that lists the chunk after it",
     [](const std::string &dir, damaged_file *d) {
         const clip_spec &c = Clip("mjpeg_ulaw");
         std::vector<media_chunk> chunks = ClipChunks(c, 12, 267);
         *d = Recording(dir, c, chunks);
         const chunk_at &a = d->chunks[10];  // audio, 266 bytes
         avi_put_u32(d->f.data() + a.offset + 4, a.size + 3);
         // An older file's index behind the recording, listing the chunk
         // that follows the one whose length is wrong.
         const bytes head = {'i', 'd', 'x', '1', 32, 0, 0, 0};
         d->f.insert(d->f.end(), head.begin(), head.end());
         for (uint32_t off : {uint32_t(2048), uint32_t(d->chunks[11].offset)}) {
             unsigned char e[16] = {'0', '0', 'd', 'b', 0x10};
             avi_put_u32(e + 8, off);
             avi_put_u32(e + 12, 1000);
             d->f.insert(d->f.end(), e, e + 16);
         }
     },
     {-1, false, false}, nullptr},
    {"4: an MJPEG frame with zeros of padding after its end across a block boundary",
     [](const std::string &dir, damaged_file *d) {
         const clip_spec &c = Clip("mjpeg_ulaw");
         std::vector<media_chunk> chunks = ClipChunks(c, 12, 267);
         const std::vector<chunk_at> at = ChunksOf(chunks);
         const uint64_t end = at[7].offset + 8 + at[7].size, boundary = BlockOf(end + 50 + block - 1);
         chunks[7].data.resize(chunks[7].data.size() + (boundary - end) + 50, 0);
         *d = Recording(dir, c, chunks);
     },
     {0, true, true}, nullptr},
    {"4: an H.264 access unit with trailing zeros across a block boundary",
     [](const std::string &dir, damaged_file *d) {
         const clip_spec &c = Clip("h264_pcm16");
         std::vector<media_chunk> chunks = ClipChunks(c, 12, 267);
         const std::vector<chunk_at> at = ChunksOf(chunks);
         const uint64_t end = at[9].offset + 8 + at[9].size, boundary = BlockOf(end + 50 + block - 1);
         chunks[9].data.resize(chunks[9].data.size() + (boundary - end) + 50, 0);
         *d = Recording(dir, c, chunks);
     },
     {0, true, true}, nullptr},
    {"6: H.264 frames in an MPEG-4 recording whose NAL header bytes are MPEG-4 codes too",
     [](const std::string &dir, damaged_file *d) {
         const clip_spec &c = Clip("mpeg4_alaw");
         std::vector<media_chunk> chunks = ClipChunks(c, 12, 267);
         std::vector<bytes> units = H264AsMpeg4();
         for (size_t i = 0; i < units.size(); i++)
             chunks[5 + 4 * i].data = units[i];  // video chunks 5, 9, 13
         *d = Recording(dir, c, chunks);
         for (size_t i = 0; i < units.size(); i++)
             d->chunks[5 + 4 * i].foreign = true;
     },
     {1, true, false}, nullptr},
    {"9: a block written twice: a frame head whose length runs past the copy",
     [](const std::string &dir, damaged_file *d) {
         const clip_spec &c = Clip("mjpeg_ulaw");
         *d = Recording(dir, c, ClipChunks(c, 30, 267));
         // The block with the head of a frame that runs on a little past
         // it, copied over a block that ends inside a later frame: the
         // copied head's length runs on into that frame's data.
         const std::vector<chunk_at> &at = d->chunks;
         auto over = [](const chunk_at &x) {
             return int64_t(x.offset + 8 + x.size) - int64_t(BlockOf(x.offset) + block);
         };
         size_t k = 1;
         while (k < at.size() && !(at[k].video && over(at[k]) > 0 && over(at[k]) < 600))
             k++;
         ASSERT_LT(k, at.size()) << "no frame that runs a little past a block";
         uint64_t dst = 0;
         for (size_t j = k + 4; j < at.size() && dst == 0; j++) {
             const uint64_t b = BlockOf(at[j].offset + 8) + block;
             if (at[j].video && b + uint64_t(over(at[k])) + 64 < at[j].offset + 8 + at[j].size)
                 dst = b - block;
         }
         ASSERT_GT(dst, BlockOf(at[k].offset) + block) << "no later frame to copy over";
         const uint64_t src = BlockOf(at[k].offset);
         std::copy(d->original.begin() + long(src), d->original.begin() + long(src + block), d->f.begin() + long(dst));
         d->sources.push_back({d->original, d->chunks});
         d->stale.push_back({dst, dst + block, 0});
     },
     {1, true, false}, nullptr},
    {"10: a length one short (data of even length)",
     [](const std::string &dir, damaged_file *d) {
         const clip_spec &c = Clip("mjpeg_ulaw");
         *d = Recording(dir, c, ClipChunks(c, 12, 267));
         const chunk_at &a = d->chunks[10];  // audio, 266 bytes
         avi_put_u32(d->f.data() + a.offset + 4, a.size - 1);
     },
     {1, true, false}, nullptr},
    {"10: a length one short (data of odd length)",
     [](const std::string &dir, damaged_file *d) {
         const clip_spec &c = Clip("mjpeg_ulaw");
         *d = Recording(dir, c, ClipChunks(c, 12, 267));
         const chunk_at &a = d->chunks[8];  // audio, 267 bytes
         avi_put_u32(d->f.data() + a.offset + 4, a.size - 1);
     },
     {1, true, false}, nullptr},
    {"11: a length one long before a last, empty video chunk",
     [](const std::string &dir, damaged_file *d) {
         const clip_spec &c = Clip("h264_pcm16");
         std::vector<media_chunk> chunks = ClipChunks(c, 12, 267);
         chunks.push_back({false, bytes(266, 0x11), false});
         chunks.push_back({true, bytes(), false});
         *d = Recording(dir, c, chunks);
         const chunk_at &a = d->chunks[d->chunks.size() - 2];
         avi_put_u32(d->f.data() + a.offset + 4, a.size + 1);
     },
     {1, true, false}, nullptr},
    {"12: zeros from the middle of the last page to the end (MJPEG)",
     [](const std::string &dir, damaged_file *d) {
         const clip_spec &c = Clip("mjpeg_ulaw");
         *d = Recording(dir, c, ClipChunks(c, 12, 267));
         const chunk_at &v = d->chunks[d->chunks.size() - 3];
         ZeroRange(&d->f, v.offset + 8 + v.size / 2, d->f.size());
     },
     {0, true, false}, nullptr},
    {"12: zeros from the middle of the last page to the end (H.264)",
     [](const std::string &dir, damaged_file *d) {
         const clip_spec &c = Clip("h264_no_audio");
         *d = Recording(dir, c, ClipChunks(c, 12, 267));
         const chunk_at &v = d->chunks[d->chunks.size() - 2];
         ZeroRange(&d->f, v.offset + 8 + v.size - 20, d->f.size());
     },
     {0, true, false}, nullptr},
    {"12: a zeroed block over the last bytes of a frame",
     [](const std::string &dir, damaged_file *d) {
         const clip_spec &c = Clip("h264_pcm16");
         for (size_t odd = 101; odd < 2000; odd += 2) {
             std::vector<media_chunk> chunks = ClipChunks(c, 24, odd);
             const std::vector<chunk_at> at = ChunksOf(chunks);
             const size_t k = FrameEndingPastABoundary(at, 3);
             if (k + 3 >= at.size() || BlockOf(at[k].offset + 8 + at[k].size) + 2 * block > at.back().offset)
                 continue;  // the block must lie inside the recording
             *d = Recording(dir, c, chunks);
             const uint64_t b = BlockOf(at[k].offset + 8 + at[k].size);
             ZeroRange(&d->f, b, b + block);
             return;
         }
         FAIL() << "no layout with a frame ending just past a block boundary";
     },
     {1, true, false}, nullptr},
};

TEST(Faults, EachRowKeepsThePromise)
{
    for (const fault_row &row : fault_rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        damaged_file d;
        row.make(dir.file(""), &d);
        if (HasFatalFailure())
            return;
        const repair_report r = ExpectPromiseKept(dir.file(""), d, row.opts);
        if (row.more)
            row.more(d, r, read_file(dir.file("damaged.avi")));
    }
}

// A power cut during a rewrite of the header area leaves sectors of two
// writes: each state that a cut during a flush or the close can leave is
// this writer's file, finished with every frame that the untorn cut keeps,
// byte for byte as the untorn file is finished.
TEST(TornHeader, EachStateIsFinishedAsTheUntornCut)
{
    scratch_dir dir;
    const clip_spec &c = Clip("mpeg4_alaw");
    const std::vector<media_chunk> chunks = ClipChunks(c, 40, 267);
    const size_t earlier = 20, last = 60;  // two flushes
    const bytes created = HeaderOf(dir.file(""), c, chunks, 0), first = HeaderOf(dir.file(""), c, chunks, earlier),
                flushed = HeaderOf(dir.file(""), c, chunks, last), closed = HeaderOf(dir.file(""), c, chunks, SIZE_MAX);
    const std::string cut = dir.file("cut.avi");
    WriteClip(cut, c, chunks, chunks.size(), false, last);
    const bytes untorn = read_file(cut);
    repair_report r;
    ASSERT_EQ(RepairAviFile(cut.c_str(), false, &r), repair_done) << r.reason;
    const bytes untorn_repaired = read_file(cut);
    const uint32_t frames = r.video_frames;
    const bytes finished = Finished(dir.file(""), c, chunks);

    // A flush changes sector 0 alone; an earlier writer also set the movi
    // length (in sector 3) at every flush, and its cut files are still
    // about.
    const auto with_movi_length = [](bytes h) {
        const uint32_t movi = u32_at(h, 4) + 8 - 2044;
        for (size_t b = 0; b < 4; b++)
            h[2040 + b] = static_cast<unsigned char>(movi >> (8 * b));
        return h;
    };
    const bytes old_first = with_movi_length(first), old_flushed = with_movi_length(flushed);

    struct row {
        const char *name;
        bool over_index;  // the close's header torn over the finished file
        const bytes *under, *over;
        unsigned sectors;  // of `over`, bit s: sector s
    };
    const row rows[] = {
        {"RIFF length and totals as the creation wrote them (the flush's sector 0 not yet written)", false, &flushed,
         &created, 1},
        {"RIFF length and totals of an earlier flush", false, &flushed, &first, 1},
        {"the creation's header whole over the chunks (a page not yet written back)", false, &flushed, &created, 15},
        {"an earlier writer's flush, whole", false, &old_flushed, &old_flushed, 0},
        {"an earlier writer's: movi length as the creation wrote it (sector 3 not yet rewritten)", false, &old_flushed,
         &created, 8},
        {"an earlier writer's: movi length of an earlier flush", false, &old_flushed, &old_first, 8},
        {"an earlier writer's: RIFF length and totals as the creation wrote them, movi length of the flush", false,
         &old_flushed, &created, 1},
        {"the close's header: sector 0 only, over the last flush's", true, &flushed, &closed, 1},
        {"the close's header: sectors 1 to 3, over the last flush's", true, &flushed, &closed, 14},
        {"the close's header: sector 0 only, over the creation's", true, &created, &closed, 1},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        bytes f = w.over_index ? finished : untorn;
        TearHeader(&f, *w.under, 0xF);
        TearHeader(&f, *w.over, w.sectors);
        const std::string path = dir.file("torn.avi");
        write_file(path, f);
        repair_report t;
        ASSERT_EQ(RepairAviFile(path.c_str(), false, &t), repair_done) << t.reason;
        EXPECT_EQ(t.video_frames, frames);
        EXPECT_EQ(t.damage_count, 0u);
        EXPECT_TRUE(read_file(path) == (w.over_index ? finished : untorn_repaired))
            << "finished otherwise than the untorn file";
    }
}

// The header's fixed layout damaged in any sector: not the writer's file
// any more, refused and left as it was.
TEST(TornHeader, DamagedLayoutIsRefused)
{
    scratch_dir dir;
    const clip_spec &c = Clip("mjpeg_ulaw");
    const std::vector<media_chunk> chunks = ClipChunks(c, 12, 267);
    const std::string path = dir.file("cut.avi");
    const struct {
        const char *name;
        size_t at;
    } rows[] = {
        {"the video stream's frame rate, against its frame time", 135},
        {"the audio stream list's strf code", 212 + 76},
        {"the JUNK padding's length", 316},
        {"a byte of the JUNK padding", 1500},
        {"the movi list's code", 2044},
    };
    for (const auto &w : rows) {
        SCOPED_TRACE(w.name);
        WriteClip(path, c, chunks, chunks.size(), false, 6);
        bytes f = read_file(path);
        f[w.at] ^= 0x40;
        write_file(path, f);
        const file_state before = State(path);
        repair_report r;
        EXPECT_EQ(RepairAviFile(path.c_str(), false, &r), repair_refused);
        ExpectUnchanged(before, path);
    }
}

// 5: a file system without locks (a share mounted without them): the file
// is looked at and finished without one, and the report says so.
TEST(Faults, NoLocksOnTheFileSystem)
{
    for (int e : {ENOLCK, EOPNOTSUPP, EINVAL}) {
        SCOPED_TRACE(strerror(e));
        scratch_dir dir;
        const clip_spec &c = Clip("mjpeg_ulaw");
        std::vector<media_chunk> chunks = ClipChunks(c);
        const std::string path = dir.file("share.avi"), closed = dir.file("closed.avi");
        WriteClip(path, c, chunks, chunks.size(), false);
        WriteClip(closed, c, chunks, chunks.size(), true);
        flock_errno = e;
        repair_report r;
        EXPECT_EQ(RepairAviFile(path.c_str(), true, &r), repair_needed) << r.reason;
        EXPECT_TRUE(r.unlocked);
        EXPECT_EQ(RepairAviFile(path.c_str(), false, &r), repair_done) << r.reason;
        EXPECT_TRUE(r.unlocked);
        flock_errno = 0;
        EXPECT_TRUE(read_file(path) == read_file(closed));
    }
}

// 8: no fallocate (ENOSYS): the room for the index is written instead.
TEST(Faults, NoFallocate)
{
    scratch_dir dir;
    const clip_spec &c = Clip("h264_pcm16");
    std::vector<media_chunk> chunks = ClipChunks(c);
    const std::string path = dir.file("old_kernel.avi"), closed = dir.file("closed.avi");
    WriteClip(path, c, chunks, chunks.size(), false);
    WriteClip(closed, c, chunks, chunks.size(), true);
    bytes f = read_file(path);
    f.resize(f.size() - 3);  // the last chunk cut: the room lies past the end
    write_file(path, f);
    WriteClip(closed, c, chunks, chunks.size() - 1, true);
    fallocate_errno = ENOSYS;
    repair_report r;
    EXPECT_EQ(RepairAviFile(path.c_str(), false, &r), repair_done) << r.reason;
    fallocate_errno = 0;
    EXPECT_TRUE(read_file(path) == read_file(closed));
}

// 7: the search for the next chunk ends at the format's 4 GiB limit, and
// passes over the holes of a sparse file: a chunk beyond the limit is not
// found, and a 5 GiB file is looked at at once.
TEST(Faults, SearchEndsAtTheFormatsLimit)
{
    scratch_dir dir;
    const clip_spec &c = Clip("mjpeg_ulaw");
    std::vector<media_chunk> chunks = ClipChunks(c);
    const std::string path = dir.file("sparse.avi");
    WriteClip(path, c, chunks, chunks.size(), false);
    const off_t end = file_size(path);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const unsigned char junk[8] = {'x', 'x', 'x', 'x', 0, 0, 0, 0};
    ASSERT_EQ(pwrite(fd, junk, 8, end / 4096 * 4096 + 4096), 8);  // a block of damage after the last chunk
    // A whole chunk of the recording beyond the limit, written as data.
    const media_chunk &v = chunks[1];
    bytes chunk = {'0', '0', 'd', 'b', 0, 0, 0, 0};
    avi_put_u32(chunk.data() + 4, uint32_t(v.data.size()));
    chunk.insert(chunk.end(), v.data.begin(), v.data.end());
    const off_t beyond = off_t(AVI_LENGTH_LIMIT) + 4096;
    const bool sparse = pwrite(fd, chunk.data(), chunk.size(), beyond) == ssize_t(chunk.size()) &&
                        ftruncate(fd, off_t(5) << 30) == 0;
    close(fd);
    if (!sparse)
        GTEST_SKIP() << "no sparse 5 GiB file here";
    const auto start = std::chrono::steady_clock::now();
    repair_report r;
    EXPECT_EQ(RepairAviFile(path.c_str(), true, &r), repair_needed) << r.reason;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.video_frames, 12u);
    EXPECT_EQ(r.damage_count, 0u) << "a chunk beyond 4 GiB was taken";
    EXPECT_LT(seconds, 5.0) << "the search read the holes";
    unlink(path.c_str());
}

// ---- a seeded campaign of power-cut damage ----------------------------------

// What one case does to the recording, picked by the seed.
enum damage_kind {
    clean_cut, zero_block, random_block, stale_same, stale_other, duplicate_block, zero_tail, header_damage,
    tiny_file, damage_kinds
};

const char *const damage_names[] = {"clean cut",       "zeroed block", "random block", "stale block (same codec)",
                                    "stale block (other codec)", "duplicated block", "zeroed tail",
                                    "damaged header",  "tiny file"};

struct fuzz_case {
    std::string what;
    damaged_file d;
    bool header_broken = false;
};

fuzz_case MakeCase(const std::string &dir, std::mt19937 &rng)
{
    auto pick = [&rng](uint64_t n) { return n ? uint64_t(rng() % n) : 0; };
    fuzz_case fc;
    const size_t clip_count = sizeof clips / sizeof clips[0];
    const clip_spec &c = clips[pick(clip_count)];
    const int frames = 6 + int(pick(40));
    const size_t odd = 101 + 2 * pick(200);
    std::vector<media_chunk> chunks = ClipChunks(c, frames, odd);
    if (pick(4) == 0)
        chunks.insert(chunks.begin() + long(pick(chunks.size())), media_chunk{true, bytes(), false});
    // A recording flushed to the card carries the header of its last flush
    // (a third of the cases; no draw of its own, so a seed keeps its cases).
    const size_t flushed_at = frames % 3 == 0 ? chunks.size() / 2 : SIZE_MAX;
    fc.d = Recording(dir, c, chunks, flushed_at);
    fc.what = std::string(c.name) + ", " + std::to_string(frames) + " frames, audio " + std::to_string(odd);
    if (flushed_at != SIZE_MAX)
        fc.what += ", flushed after chunk " + std::to_string(flushed_at);
    damaged_file &d = fc.d;
    const uint64_t len = d.f.size();
    auto some_block = [&] { return BlockOf(2048 + pick(len - 2048)); };

    const int kinds = 1 + int(pick(3));
    for (int n = 0; n < kinds; n++) {
        const damage_kind kind = damage_kind(pick(damage_kinds));
        fc.what += std::string("; ") + damage_names[kind];
        switch (kind) {
        case clean_cut: {
            const chunk_at &k = d.chunks[pick(d.chunks.size())];
            const uint64_t at[] = {k.offset, k.offset + 1 + pick(7), k.offset + 8 + pick(k.size + 1),
                                   k.offset + 8 + k.size, k.offset + 8 + k.size + (k.size & 1)};
            const uint64_t cut = at[pick(5)];
            if (cut < d.f.size())
                d.f.resize(cut);
            if (pick(3) == 0)
                d.f.resize(d.f.size() + pick(3 * block), 0);  // the size ran ahead of the data
            break;
        }
        case zero_block:
        case random_block: {
            const uint64_t b = std::max<uint64_t>(some_block(), 2048);
            for (uint64_t i = b; i < BlockOf(b) + block && i < d.f.size(); i++)
                d.f[i] = kind == zero_block ? 0 : static_cast<unsigned char>(rng());
            break;
        }
        case stale_same:
        case stale_other: {
            // An older file of the name, finished; its blocks at the same
            // places, often those with its last chunks and its index.
            const clip_spec &oc = kind == stale_same ? c : clips[(size_t(&c - clips) + 1 + pick(2)) % clip_count];
            if (&oc != &c && std::string(oc.fourcc) == c.fourcc)
                break;
            const int older_frames = 4 + int(pick(30));  // picked in turn: the same case on every machine
            const size_t older_odd = 101 + 2 * pick(200);
            std::vector<media_chunk> older = ClipChunks(oc, older_frames, older_odd, 1 + pick(64));
            const bytes o = Finished(dir, oc, older);
            // Frames of another codec are never to be kept; its audio
            // chunks cannot be told from this recording's.
            std::vector<chunk_at> whole = ChunksOf(older);
            if (kind == stale_other)
                whole.erase(std::remove_if(whole.begin(), whole.end(), [](const chunk_at &x) { return x.video; }),
                            whole.end());
            d.sources.push_back({o, whole});
            const int count = 1 + int(pick(3));
            for (int i = 0; i < count; i++) {
                uint64_t b = pick(2) ? BlockOf(o.size() - 1) - block * pick(2) : some_block();
                b = std::max<uint64_t>(b, 2048);
                for (uint64_t j = b; j < BlockOf(b) + block && j < d.f.size(); j++)
                    d.f[j] = j < o.size() ? o[j] : 0;
                d.stale.push_back({b, BlockOf(b) + block, d.sources.size() - 1});
            }
            break;
        }
        case duplicate_block: {
            const uint64_t from = some_block(), to = std::max<uint64_t>(some_block(), 2048);
            for (uint64_t j = 0; j < block && from + j < d.original.size() && to + j < d.f.size(); j++)
                if (from + j >= 2048)
                    d.f[to + j] = d.original[from + j];
            d.sources.push_back({d.original, d.chunks});
            d.stale.push_back({to, to + block, d.sources.size() - 1});
            break;
        }
        case zero_tail: {
            const uint64_t from = std::max<uint64_t>(2048, d.f.size() - pick(2 * block));
            ZeroRange(&d.f, from, d.f.size());
            break;
        }
        case header_damage:
            for (int i = 0; i < 8; i++) {
                const size_t at = pick(2048);
                const unsigned char was = d.f[at];
                d.f[at] = static_cast<unsigned char>(rng());
                if (d.f[at] != was && !TotalField(at, c.audio != nullptr))
                    d.layout_damaged = true;
            }
            fc.header_broken = true;
            break;
        case tiny_file:
            d.f.resize(pick(2048));
            d.layout_damaged = true;  // whatever a later cut adds after it
            break;
        case damage_kinds:
            break;
        }
    }
    // Writes that a power cut tore at the storage's 512-byte sectors (drawn
    // after the damage above, so that a seed keeps its earlier cases): the
    // header area with sectors of two of its states (the creation's, or a
    // flush's after some chunks), and the last chunks' write with some of
    // its sectors never written (zeros).
    if (!fc.header_broken && d.f.size() >= 2048 && pick(3) == 0) {
        const size_t a = pick(chunks.size()), b = a + pick(chunks.size() - a);
        const unsigned mask = 1 + unsigned(pick(14));
        TearHeader(&d.f, HeaderOf(dir, c, chunks, a), 0xF);
        TearHeader(&d.f, HeaderOf(dir, c, chunks, b), mask);
        fc.what += "; header torn: sectors " + std::to_string(mask) + " of the flush after chunk " + std::to_string(b) +
                   " over the one after chunk " + std::to_string(a);
    }
    if (d.f.size() > 2048 && pick(3) == 0) {
        const chunk_at &k = d.chunks[d.chunks.size() - 1 - pick(std::min<size_t>(4, d.chunks.size()))];
        const uint64_t end = std::min<uint64_t>(d.f.size(), k.offset + 8 + k.size);
        for (uint64_t s = std::max<uint64_t>(k.offset / sector * sector, 2048); s < end; s += sector)
            if (pick(2) == 0)
                ZeroRange(&d.f, s, s + sector);
        fc.what += "; chunk write at " + std::to_string(k.offset) + " torn";
    }
    return fc;
}

// CV_REPAIR_FUZZ_SEED and CV_REPAIR_FUZZ_CASES replay a campaign or run a
// larger one, CV_REPAIR_FUZZ_FROM starts it at a case, CV_REPAIR_FUZZ_STOP
// ends it after that many failing cases (5), CV_REPAIR_FUZZ_KEEP
// names a file that receives a failing case's damaged file; the suite runs
// a few hundred cases of a fixed seed.
TEST(Fuzz, PowerCutDamageNeverMakesAFileWorse)
{
    const char *seed_text = getenv("CV_REPAIR_FUZZ_SEED"), *cases_text = getenv("CV_REPAIR_FUZZ_CASES");
    const unsigned seed = seed_text ? unsigned(strtoul(seed_text, nullptr, 0)) : 21u;
    const int cases = cases_text ? atoi(cases_text) : 300;
    const char *from_text = getenv("CV_REPAIR_FUZZ_FROM");
    scratch_dir dir;
    const ::testing::TestResult *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    const char *stop_text = getenv("CV_REPAIR_FUZZ_STOP");
    const int stop = stop_text ? atoi(stop_text) : 5;  // failing cases after which the campaign ends
    for (int i = from_text ? atoi(from_text) : 0; i < cases && failed < stop; i++) {
        const int parts = result->total_part_count();
        std::mt19937 rng(seed * 1000003u + unsigned(i));
        fuzz_case fc = MakeCase(dir.file(""), rng);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", case " + std::to_string(i) + ": " + fc.what);
        promise_opts o;
        o.players = i % 10 == 0;
        ExpectPromiseKept(dir.file(""), fc.d, o);
        failed += result->total_part_count() > parts;
    }
}

}  // namespace
