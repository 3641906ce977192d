// avi_check: structure check of the recorder's AVI files.
//
// Walks a file the way the recorder's writer lays it out and stops at the
// first fault with a message naming the offset, what was expected and what
// was found:
//   - the 2048-byte header area: RIFF head, hdrl list with avih, one video
//     strl and one strl per audio track, the INFO list (finished files only),
//     the JUNK filler and the head of the movi list;
//   - every chunk from offset 2048 on: tag 00db or 0Nwb of a declared track,
//     its length, a zero filler byte after odd data, no gap; JUNK chunks
//     (damage that cv_avi_repair stepped over) are passed over and counted;
//   - the idx1 chunk: one entry per media chunk in file order, with the
//     chunk's tag, absolute offset and data length, flags 0x10 or 0 on video
//     and 0 on audio;
//   - the RIFF and movi lengths against the file's length, and the totals of
//     the header (frames, audio lengths) against the chunks.
// A finished file ends exactly after its idx1 chunk; with --no-index it was
// finished without one (its index could not be written): avih flags 0x100,
// the file ends with the movi list. With --unfinished the
// file must instead still carry the format image (placeholder lengths, zero
// totals), or the interim image of the recording's last flush (the RIFF
// length and totals of the chunks up to a chunk boundary, avih flags 0x100,
// the movi length the placeholder or, from an earlier writer, the RIFF
// length's extent), and
// hold media chunks up to its end, as a recording that was abandoned or
// interrupted leaves it; a last chunk cut short by the end of the process is
// not counted and is reported as cut_tail=<bytes>, the frames that an
// interim image counts as interim_frames=<N>. An idx1 chunk after the media
// chunks (a close whose index did not reach the storage) ends them.
//
// On success it prints one line:
//   ok: video_frames=N audio_chunks=N key_frames=N audio_tracks=N codec=XXXX
//       width=N height=N rate=N scale=N bytes=N empty_frames=N [no_index]
//       [unfinished [cut_tail=N] [interim_frames=N]]
//       [junk_bytes=N]
// empty_frames counts the video chunks of no data among video_frames: frames
// dropped by the recorder, which players show as the previous picture.
// Exit status: 0 file sound, 1 fault found, 2 usage or the file unreadable.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t header_size = 2048;
constexpr uint32_t placeholder_size = 0xFEFFF003u;
constexpr int track_limit = 8;
constexpr uint32_t AVI_LIMIT = 0xFEFFF7FFu;  // no chunk of the writer is longer

const char *file_name = "";

[[noreturn]] void fault(uint64_t offset, const char *format, ...)
{
    std::fprintf(stderr, "avi_check: %s: offset %" PRIu64 ": ", file_name, offset);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(1);
}

[[noreturn]] void io_error(const char *what)
{
    std::fprintf(stderr, "avi_check: %s: %s: %s\n", file_name, what, std::strerror(errno));
    std::exit(2);
}

uint32_t u32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint32_t u16(const unsigned char *p) { return p[0] | p[1] << 8; }

std::string printable(const unsigned char *p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        char buf[8];
        if (p[i] >= 0x20 && p[i] < 0x7f)
            s += char(p[i]);
        else {
            std::snprintf(buf, sizeof buf, "\\x%02x", p[i]);
            s += buf;
        }
    }
    return s;
}

// The header area, read once; every field check names its absolute offset.
struct header_area {
    unsigned char b[header_size];

    void fourcc(uint32_t at, const char *want) const
    {
        if (std::memcmp(b + at, want, 4) != 0)
            fault(at, "expected \"%s\", found \"%s\"", want, printable(b + at, 4).c_str());
    }
    uint32_t word(uint32_t at) const { return u32(b + at); }
    void word_is(uint32_t at, uint32_t want, const char *what) const
    {
        if (word(at) != want)
            fault(at, "%s: expected %" PRIu32 " (0x%" PRIx32 "), found %" PRIu32 " (0x%" PRIx32 ")", what, want, want,
                  word(at), word(at));
    }
    void half_is(uint32_t at, uint32_t want, const char *what) const
    {
        if (u16(b + at) != want)
            fault(at, "%s: expected %" PRIu32 ", found %" PRIu32, what, want, u16(b + at));
    }
    void zeros(uint32_t from, uint32_t to, const char *what) const
    {
        for (uint32_t i = from; i < to; ++i)
            if (b[i] != 0)
                fault(i, "%s: expected zero bytes, found 0x%02x", what, b[i]);
    }
};

struct track_format {
    uint32_t format, channels, rate, bits, avg_bytes, sample_bytes, declared_length;
    uint64_t data_bytes;  // sum of this track's chunk lengths
    uint32_t chunks;
};

struct chunk {
    char tag[4];
    uint32_t offset;
    uint32_t size;
    bool key;
    bool silent;  // an audio chunk of nothing but its format's silence
};

void read_at(int fd, uint64_t offset, void *buf, size_t n, const char *what)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, static_cast<char *>(buf) + done, n - done, off_t(offset + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            io_error(what);
        }
        if (r == 0)
            fault(offset + done, "%s: file ends %zu bytes early", what, n - done);
        done += size_t(r);
    }
}

// The sample byte of silence of an audio track: mu-law 0xFF, A-law 0xD5,
// 16-bit 0, other 8-bit formats 0x80.
unsigned char silence_byte(const track_format &t)
{
    if (t.bits == 16)
        return 0x00;
    return t.format == 7 ? 0xFF : t.format == 6 ? 0xD5 : 0x80;
}

bool all_bytes(int fd, uint64_t offset, uint32_t size, unsigned char value)
{
    std::vector<unsigned char> data(size);
    if (size)
        read_at(fd, offset, data.data(), size, "audio chunk");
    for (unsigned char b : data)
        if (b != value)
            return false;
    return size > 0;
}

int usage(FILE *to, int status)
{
    std::fprintf(to,
                 "usage: avi_check [--unfinished | --no-index] [--list] FILE\n"
                 "Checks the structure of an AVI file written by the recorder: header area,\n"
                 "media chunks, idx1 index, RIFF and movi lengths, totals. Prints one summary\n"
                 "line and exits 0, or prints the first fault and exits 1 (2: usage, I/O).\n"
                 "  --unfinished  the file was never finished: format image, no idx1\n"
                 "  --no-index    the file was finished without its idx1 (avih flags 0x100)\n"
                 "  --list        first one line per media chunk, in file order:\n"
                 "                \"<tag> <offset> <size> <key 0|1> <silent 0|1>\"\n");
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    bool unfinished = false;
    bool list = false;
    bool no_index = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--unfinished") == 0)
            unfinished = true;
        else if (std::strcmp(argv[i], "--list") == 0)
            list = true;
        else if (std::strcmp(argv[i], "--no-index") == 0)
            no_index = true;
        else if (std::strcmp(argv[i], "--help") == 0)
            return usage(stdout, 0);
        else if (argv[i][0] == '-' || path)
            return usage(stderr, 2);
        else
            path = argv[i];
    }
    if (!path)
        return usage(stderr, 2);
    file_name = path;

    int fd = open(path, O_RDONLY);
    if (fd < 0)
        io_error("open");
    struct stat st;
    if (fstat(fd, &st) != 0)
        io_error("stat");
    const uint64_t file_len = uint64_t(st.st_size);
    if (file_len < header_size)
        fault(file_len, "file is %" PRIu64 " bytes, shorter than the %" PRIu32 "-byte header area", file_len,
              header_size);
    if (file_len > 0xFFFFFFFFull)
        fault(file_len, "file longer than 4 GiB");

    header_area h;
    read_at(fd, 0, h.b, header_size, "header area");

    // RIFF head and hdrl list.
    h.fourcc(0, "RIFF");
    h.fourcc(8, "AVI ");
    h.fourcc(12, "LIST");
    h.fourcc(20, "hdrl");
    h.fourcc(24, "avih");
    h.word_is(28, 56, "avih length");
    const uint32_t streams = h.word(56);
    if (streams < 1 || streams > track_limit + 1)
        fault(56, "number of streams %" PRIu32 " outside 1..%d", streams, track_limit + 1);
    const uint32_t tracks = streams - 1;
    h.word_is(16, 192 + 100 * tracks, "hdrl list length");
    h.word_is(36, 0, "avih maximum bytes per second");
    h.word_is(40, 0, "avih granularity");
    // An unfinished file whose header has real lengths carries the interim image.
    const bool interim = unfinished && h.word(4) != placeholder_size;
    h.word_is(44, (no_index && !unfinished) || interim ? 0x100 : 0x110, "avih flags");
    h.word_is(52, 0, "avih initial frames");
    h.word_is(60, 0, "avih suggested buffer size");
    h.zeros(72, 88, "avih reserved words");
    const uint32_t width = h.word(64), height = h.word(68);

    // Video stream list.
    h.fourcc(88, "LIST");
    h.word_is(92, 116, "video strl length");
    h.fourcc(96, "strl");
    h.fourcc(100, "strh");
    h.word_is(104, 56, "video strh length");
    h.fourcc(108, "vids");
    h.word_is(116, 0, "video stream flags");
    h.word_is(120, 0, "video priority and language");
    h.word_is(124, 0, "video initial frames");
    h.word_is(128, 1000000, "video scale");
    const uint32_t rate = h.word(132);
    h.word_is(136, 0, "video start");
    h.word_is(144, 0, "video suggested buffer size");
    h.word_is(148, 0xFFFFFFFFu, "video quality");
    h.word_is(152, 0, "video sample size");
    h.zeros(156, 164, "video frame rectangle");
    h.fourcc(164, "strf");
    h.word_is(168, 40, "video strf length");
    h.word_is(172, 40, "bitmap header size");
    h.word_is(176, width, "bitmap width (avih width)");
    h.word_is(180, height, "bitmap height (avih height)");
    h.half_is(184, 1, "bitmap planes");
    h.half_is(186, 24, "bitmap bits per pixel");
    if (std::memcmp(h.b + 188, h.b + 112, 4) != 0)
        fault(188, "compression \"%s\" differs from the stream handler \"%s\"", printable(h.b + 188, 4).c_str(),
              printable(h.b + 112, 4).c_str());
    h.word_is(192, width * height * 3, "bitmap image size");
    h.zeros(196, 212, "bitmap resolution and colours");

    // Microseconds per frame and the rate describe the same frame rate.
    const uint32_t us_per_frame = h.word(32);
    if (rate == 0) {
        h.word_is(32, 0, "microseconds per frame with a zero rate");
    } else {
        // Each is rounded from the frame rate on its own: the rate to a
        // millionth of a frame a second (half a unit either way), the frame
        // time to a microsecond. At low rates (a key frame every 3 s:
        // 333333/1000000 and 3000000 us) the rate's rounding alone moves the
        // frame time by several microseconds.
        double want = 1e12 / double(rate);
        double slack = 1.0 + 0.5e12 / (double(rate) * double(rate));
        if (double(us_per_frame) < want - slack || double(us_per_frame) > want + slack)
            fault(32, "microseconds per frame %" PRIu32 " does not match the rate %" PRIu32 "/1000000", us_per_frame,
                  rate);
    }

    // Audio stream lists.
    std::vector<track_format> audio(tracks);
    for (uint32_t k = 0; k < tracks; ++k) {
        const uint32_t b = 212 + 100 * k;
        h.fourcc(b, "LIST");
        h.word_is(b + 4, 92, "audio strl length");
        h.fourcc(b + 8, "strl");
        h.fourcc(b + 12, "strh");
        h.word_is(b + 16, 56, "audio strh length");
        h.fourcc(b + 20, "auds");
        h.word_is(b + 24, 0, "audio handler");
        h.word_is(b + 28, 0, "audio stream flags");
        h.word_is(b + 32, 0, "audio priority and language");
        h.word_is(b + 36, 0, "audio initial frames");
        h.word_is(b + 48, 0, "audio start");
        h.word_is(b + 56, 0, "audio suggested buffer size");
        h.word_is(b + 60, 0xFFFFFFFFu, "audio quality");
        h.zeros(b + 68, b + 76, "audio frame rectangle");
        h.fourcc(b + 76, "strf");
        h.word_is(b + 80, 16, "audio strf length");
        track_format &t = audio[k];
        t.format = u16(h.b + b + 84);
        t.channels = u16(h.b + b + 86);
        t.rate = h.word(b + 88);
        t.avg_bytes = h.word(b + 92);
        t.bits = u16(h.b + b + 98);
        t.sample_bytes = t.channels * ((t.bits + 7) / 8);
        if (t.sample_bytes < 4)
            t.sample_bytes = 4;
        h.word_is(b + 40, t.sample_bytes / 4, "audio scale");
        h.word_is(b + 44, t.avg_bytes, "audio rate (average bytes per second)");
        h.word_is(b + 64, t.sample_bytes / 4, "audio sample size");
        h.half_is(b + 96, t.sample_bytes / 4, "audio block alignment");
        t.declared_length = h.word(b + 52);
        t.data_bytes = 0;
        t.chunks = 0;
    }

    // INFO list (final image), JUNK filler and the movi head.
    uint32_t n = 212 + 100 * tracks;
    if (!unfinished) {
        if (std::memcmp(h.b + n, "JUNK", 4) == 0 && h.word(4) == placeholder_size)
            fault(n, "no INFO list and a placeholder RIFF length: the file was never finished (see --unfinished)");
        h.fourcc(n, "LIST");
        h.word_is(n + 4, 76, "INFO list length");
        h.fourcc(n + 8, "INFO");
        h.fourcc(n + 12, "ISFT");
        h.word_is(n + 16, 64, "ISFT length");
        h.zeros(n + 20, n + 84, "ISFT text");
        n += 84;
    }
    h.fourcc(n, "JUNK");
    h.word_is(n + 4, 2028 - n, "JUNK length");
    h.zeros(n + 8, 2036, "JUNK data");
    h.fourcc(2036, "LIST");
    h.fourcc(2044, "movi");
    const uint32_t riff_len = h.word(4), movi_len = h.word(2040);
    const uint64_t interim_end = uint64_t(riff_len) + 8;  // where the chunks it counts end
    if (interim) {
        // The writer leaves the placeholder there until the close; an
        // earlier writer set it to the chunks' extent at every flush.
        if (movi_len != placeholder_size && uint64_t(movi_len) + 2044 != interim_end)
            fault(2040, "movi length %" PRIu32 " + 2044 differs from the RIFF length %" PRIu32
                  " + 8 of an interim image, and is not the placeholder",
                  movi_len, riff_len);
        if (interim_end < header_size || interim_end > file_len)
            fault(4, "RIFF length %" PRIu32 " of an interim image outside the file of %" PRIu64 " bytes", riff_len,
                  file_len);
    } else if (unfinished) {
        h.word_is(4, placeholder_size, "RIFF length of an unfinished file");
        h.word_is(2040, placeholder_size, "movi length of an unfinished file");
        h.word_is(48, 0, "total frames of an unfinished file");
        h.word_is(140, 0, "video length of an unfinished file");
    } else {
        if (uint64_t(riff_len) + 8 != file_len)
            fault(4, "RIFF length %" PRIu32 " + 8 differs from the file length %" PRIu64, riff_len, file_len);
        if (no_index && uint64_t(movi_len) + 2044 != file_len)
            fault(2040, "movi length %" PRIu32 " + 2044 differs from the length %" PRIu64 " of a file without idx1",
                  movi_len, file_len);
        if (!no_index && (movi_len < 4 || uint64_t(movi_len) + 2044 > file_len - 8))
            fault(2040, "movi length %" PRIu32 " does not fit a file of %" PRIu64 " bytes with idx1", movi_len,
                  file_len);
    }

    // Media chunks from 2048 on, without gaps, up to the idx1 chunk (or the
    // end of an unfinished file).
    const uint64_t movi_end = unfinished ? file_len : uint64_t(movi_len) + 2044;
    std::vector<chunk> chunks;
    uint64_t pos = header_size;
    uint64_t cut_tail = 0;  // bytes of a last chunk cut short (unfinished files only)
    uint32_t video_frames = 0;
    uint32_t empty_frames = 0;
    uint64_t junk_bytes = 0;  // JUNK chunks among the media chunks, heads included
    uint32_t interim_frames = 0;             // video chunks before interim_end
    uint64_t interim_audio[track_limit] = {};
    bool interim_boundary = interim_end == header_size;
    while (pos < movi_end) {
        if (interim && pos == interim_end)
            interim_boundary = true;
        unsigned char head[8];
        if (unfinished && movi_end - pos < 8) {
            cut_tail = movi_end - pos;  // the process ended inside a chunk head
            break;
        }
        if (movi_end - pos < 8)
            fault(pos, "%" PRIu64 " bytes left before the end of the movi list, too few for a chunk head",
                  movi_end - pos);
        read_at(fd, pos, head, 8, "chunk head");
        chunk c;
        std::memcpy(c.tag, head, 4);
        c.offset = uint32_t(pos);
        c.size = u32(head + 4);
        c.key = false;
        c.silent = false;
        const bool whole = !unfinished || (movi_end - pos - 8 >= uint64_t(c.size) + (c.size & 1));
        if (std::memcmp(c.tag, "JUNK", 4) == 0) {
            uint64_t padded = uint64_t(c.size) + (c.size & 1);
            if (padded > movi_end - pos - 8)
                fault(pos, "JUNK chunk of %" PRIu32 " bytes runs past the end of the %s at %" PRIu64, c.size,
                      unfinished ? "file" : "movi list", movi_end);
            junk_bytes += 8 + padded;
            pos += 8 + padded;
            continue;
        }
        if (std::memcmp(c.tag, "00db", 4) == 0) {
            video_frames += whole;
            empty_frames += whole && c.size == 0;
        } else if (c.tag[0] == '0' && c.tag[1] >= '1' && c.tag[1] <= '8' && c.tag[2] == 'w' && c.tag[3] == 'b') {
            uint32_t k = uint32_t(c.tag[1] - '1');
            if (k >= tracks)
                fault(pos, "chunk \"%.4s\" for audio track %" PRIu32 ", but the header declares %" PRIu32 " tracks",
                      c.tag, k + 1, tracks);
            if (whole) {
                audio[k].data_bytes += c.size;
                ++audio[k].chunks;
                if (list)
                    c.silent = all_bytes(fd, pos + 8, c.size, silence_byte(audio[k]));
            }
        } else if (unfinished && std::memcmp(c.tag, "idx1", 4) == 0) {
            break;  // the index of a close that did not reach the storage
        } else if (!unfinished && std::memcmp(c.tag, "idx1", 4) == 0) {
            fault(pos, "idx1 chunk inside the movi list, which ends at %" PRIu64, movi_end);
        } else {
            fault(pos, "chunk tag \"%s\" is neither 00db nor 0Nwb", printable(head, 4).c_str());
        }
        uint64_t padded = uint64_t(c.size) + (c.size & 1);
        if (unfinished && padded > movi_end - pos - 8 && c.size <= AVI_LIMIT) {
            cut_tail = movi_end - pos;  // the process ended inside the chunk's data
            break;
        }
        if (padded > movi_end - pos - 8)
            fault(pos, "chunk \"%.4s\" of %" PRIu32 " bytes runs past the end of the %s at %" PRIu64, c.tag, c.size,
                  unfinished ? "file" : "movi list", movi_end);
        if (c.size & 1) {
            unsigned char filler;
            read_at(fd, pos + 8 + c.size, &filler, 1, "filler byte");
            if (filler != 0)
                fault(pos + 8 + c.size, "filler byte after odd chunk is 0x%02x, expected 0", filler);
        }
        chunks.push_back(c);
        pos += 8 + padded;
        if (interim && pos <= interim_end) {
            if (std::memcmp(c.tag, "00db", 4) == 0)
                ++interim_frames;
            else
                interim_audio[c.tag[1] - '1'] += c.size;
        }
    }
    if (interim && !interim_boundary && pos != interim_end)
        fault(4, "RIFF length %" PRIu32 " of an interim image does not end at a chunk boundary", riff_len);
    if (interim) {
        h.word_is(48, interim_frames, "avih total frames of an interim image (00db chunks before its end)");
        h.word_is(140, interim_frames, "video stream length of an interim image (00db chunks before its end)");
    }

    // The idx1 chunk: one entry per media chunk, in order, ending the file.
    uint32_t key_frames = 0;
    if (!unfinished && !no_index) {
        unsigned char head[8];
        read_at(fd, movi_end, head, 8, "idx1 head");
        if (std::memcmp(head, "idx1", 4) != 0)
            fault(movi_end, "expected \"idx1\" at the end of the movi list, found \"%s\"", printable(head, 4).c_str());
        const uint32_t idx_len = u32(head + 4);
        if (uint64_t(idx_len) != 16ull * chunks.size())
            fault(movi_end + 4, "idx1 length %" PRIu32 ", expected %zu for %zu media chunks", idx_len,
                  16 * chunks.size(), chunks.size());
        if (movi_end + 8 + idx_len != file_len)
            fault(movi_end + 8 + idx_len, "the file goes on for %" PRIu64 " bytes after the idx1 chunk",
                  file_len - (movi_end + 8 + idx_len));
        std::vector<unsigned char> idx(idx_len);
        if (idx_len)
            read_at(fd, movi_end + 8, idx.data(), idx_len, "idx1 entries");
        for (size_t i = 0; i < chunks.size(); ++i) {
            const unsigned char *e = idx.data() + 16 * i;
            const uint64_t at = movi_end + 8 + 16 * i;
            chunk &c = chunks[i];
            if (std::memcmp(e, c.tag, 4) != 0)
                fault(at, "idx1 entry %zu has tag \"%s\", the chunk at %" PRIu32 " is \"%.4s\"", i,
                      printable(e, 4).c_str(), c.offset, c.tag);
            const uint32_t flags = u32(e + 4), offset = u32(e + 8), size = u32(e + 12);
            if (offset != c.offset)
                fault(at + 8, "idx1 entry %zu: offset %" PRIu32 ", the chunk is at %" PRIu32 " (absolute offsets)", i,
                      offset, c.offset);
            if (size != c.size)
                fault(at + 12, "idx1 entry %zu: size %" PRIu32 ", the chunk holds %" PRIu32, i, size, c.size);
            bool video = std::memcmp(c.tag, "00db", 4) == 0;
            if (video ? (flags != 0 && flags != 0x10) : flags != 0)
                fault(at + 4, "idx1 entry %zu (\"%.4s\"): flags 0x%" PRIx32 ", expected %s", i, c.tag, flags,
                      video ? "0x10 or 0" : "0");
            c.key = flags == 0x10;
            key_frames += c.key;
        }
    }
    if (!unfinished) {
        h.word_is(48, video_frames, "avih total frames (00db chunks)");
        h.word_is(140, video_frames, "video stream length (00db chunks)");
    }
    for (uint32_t k = 0; k < tracks; ++k) {
        const track_format &t = audio[k];
        uint64_t bytes = interim ? interim_audio[k] : unfinished ? 0 : uint64_t(t.data_bytes);
        uint32_t want = uint32_t((4 * uint32_t(bytes)) / t.sample_bytes);
        h.word_is(212 + 100 * k + 52, want, "audio stream length (from the track's chunk bytes)");
    }

    if (list)
        for (const chunk &c : chunks)
            std::printf("%.4s %" PRIu32 " %" PRIu32 " %d %d\n", c.tag, c.offset, c.size, c.key ? 1 : 0, c.silent ? 1 : 0);
    uint32_t audio_chunks = 0;
    for (const track_format &t : audio)
        audio_chunks += t.chunks;
    std::printf("ok: video_frames=%" PRIu32 " audio_chunks=%" PRIu32 " key_frames=%" PRIu32 " audio_tracks=%" PRIu32
                " codec=%s width=%" PRIu32 " height=%" PRIu32 " rate=%" PRIu32 " scale=1000000 bytes=%" PRIu64 " empty_frames=%" PRIu32 "%s",
                video_frames, audio_chunks, key_frames, tracks, printable(h.b + 112, 4).c_str(), width, height, rate,
                file_len, empty_frames, no_index && !unfinished ? " no_index" : unfinished ? " unfinished" : "");
    if (cut_tail)
        std::printf(" cut_tail=%" PRIu64, cut_tail);
    if (interim)
        std::printf(" interim_frames=%" PRIu32, interim_frames);
    if (junk_bytes)
        std::printf(" junk_bytes=%" PRIu64, junk_bytes);
    std::printf("\n");
    close(fd);
    return 0;
}
