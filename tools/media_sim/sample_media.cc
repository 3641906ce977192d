// Loading and splitting of the sample media (see sample_media.h).
#include "sample_media.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

const char *VideoSampleName(video_codec codec, bool second_size)
{
    switch (codec) {
    case video_codec::mjpeg: return second_size ? "mjpeg_vga.mjpeg" : "mjpeg.mjpeg";
    case video_codec::mpeg4: return second_size ? "mpeg4_vga.m4v" : "mpeg4.m4v";
    case video_codec::h264: return second_size ? "h264_vga.h264" : "h264.h264";
    }
    return "";
}

const char *AudioSampleName(audio_format format)
{
    switch (format) {
    case audio_format::ulaw: return "ulaw.raw";
    case audio_format::alaw: return "alaw.raw";
    case audio_format::pcm16: return "pcm16.raw";
    }
    return "";
}

bool ReadWholeFile(const std::string &path, std::vector<uint8_t> *out, std::string *why)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    out->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    if (!ok)
        *why = path + ": read error";
    else if (out->size() > 0x7fffffffu) {
        *why = path + ": too large";
        ok = false;
    }
    return ok;
}

static void AddFrame(video_sample *s, size_t begin, size_t end, bool key)
{
    s->frames.push_back({uint32_t(begin), uint32_t(end - begin), key});
    if (end - begin > s->max_frame)
        s->max_frame = uint32_t(end - begin);
}

// Positions of the three-byte start codes 00 00 01.
static std::vector<size_t> StartCodes(const std::vector<uint8_t> &b)
{
    std::vector<size_t> at;
    for (size_t i = 0; i + 3 < b.size(); i++) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            at.push_back(i);
            i += 2;
        }
    }
    return at;
}

// A JPEG image runs from its SOI (FF D8) to its EOI (FF D9). Inside the
// entropy-coded data every FF is followed by 00 or a restart marker, so the
// first FF D9 after an SOI is that image's end.
bool SplitJpegFrames(video_sample *s, std::string *why)
{
    const std::vector<uint8_t> &b = s->bytes;
    size_t i = 0;
    while (i + 1 < b.size()) {
        if (!(b[i] == 0xff && b[i + 1] == 0xd8)) {
            i++;
            continue;
        }
        size_t j = i + 2;
        while (j + 1 < b.size() && !(b[j] == 0xff && b[j + 1] == 0xd9))
            j++;
        if (j + 1 >= b.size())
            break;  // an unfinished image at the end is left out
        AddFrame(s, i, j + 2, true);
        i = j + 2;
    }
    s->header_size = 0;
    if (s->frames.empty())
        *why = "no complete JPEG image";
    return !s->frames.empty();
}

// MPEG-4 Part 2: the header is everything before the first GOV (B3) or VOP
// (B6) start code. A frame is a VOP together with the start codes that
// precede it after the previous VOP (a repeated VOL or a GOV). A VOP is
// intra coded when the two bits after its start code are 00.
bool SplitMpeg4Frames(video_sample *s, std::string *why)
{
    const std::vector<uint8_t> &b = s->bytes;
    std::vector<size_t> sc = StartCodes(b);
    size_t k = 0;
    while (k < sc.size() && b[sc[k] + 3] != 0xb3 && b[sc[k] + 3] != 0xb6)
        k++;
    if (k == sc.size() || k == 0) {
        *why = "no VOL header followed by a VOP";
        return false;
    }
    s->header_size = uint32_t(sc[k]);
    size_t begin = sc[k];
    bool in_vop = false, key = false;
    for (; k < sc.size(); k++) {
        size_t at = sc[k];
        if (in_vop) {
            AddFrame(s, begin, at, key);
            begin = at;
            in_vop = false;
        }
        if (b[at + 3] == 0xb6) {
            in_vop = true;
            key = at + 4 < b.size() && (b[at + 4] >> 6) == 0;
        }
    }
    if (in_vop)
        AddFrame(s, begin, b.size(), key);
    if (s->frames.empty())
        *why = "no VOP";
    return !s->frames.empty();
}

// H.264 Annex B: NAL units start at 00 00 01 (with a leading zero byte for
// the four-byte form). The header is the parameter sets before the first
// picture; an access unit is the NAL units of one picture, led by any
// non-picture units (SEI, AUD, parameter sets) that come after the previous
// picture. A key frame holds an IDR slice (type 5).
bool SplitH264Frames(video_sample *s, std::string *why)
{
    const std::vector<uint8_t> &b = s->bytes;
    std::vector<size_t> sc = StartCodes(b);
    auto nal_begin = [&](size_t at) { return at > 0 && b[at - 1] == 0 ? at - 1 : at; };
    auto is_vcl = [](int type) { return type >= 1 && type <= 5; };
    bool au_has_vcl = false, au_key = false, started = false;
    size_t begin = 0;
    for (size_t k = 0; k < sc.size(); k++) {
        size_t at = sc[k];
        int type = b[at + 3] & 0x1f;
        bool first_slice = is_vcl(type) && at + 4 < b.size() && (b[at + 4] & 0x80);
        if (!started) {
            if (!is_vcl(type))
                continue;
            started = true;
            begin = nal_begin(at);
            s->header_size = uint32_t(begin);
        } else if (au_has_vcl && (first_slice || (type >= 6 && type <= 9) || (type >= 14 && type <= 18))) {
            AddFrame(s, begin, nal_begin(at), au_key);
            begin = nal_begin(at);
            au_has_vcl = au_key = false;
        }
        if (is_vcl(type))
            au_has_vcl = true;
        if (type == 5)
            au_key = true;
    }
    if (started && au_has_vcl)
        AddFrame(s, begin, b.size(), au_key);
    if (s->frames.empty() || s->header_size == 0) {
        *why = "no parameter sets followed by a picture";
        s->frames.clear();
        return false;
    }
    return true;
}

bool LoadVideoSample(const std::string &dir, video_codec codec, video_sample *out, std::string *why,
                     bool second_size)
{
    std::string path = dir + "/" + VideoSampleName(codec, second_size);
    if (!ReadWholeFile(path, &out->bytes, why))
        return false;
    bool ok = codec == video_codec::mjpeg   ? SplitJpegFrames(out, why)
              : codec == video_codec::mpeg4 ? SplitMpeg4Frames(out, why)
                                            : SplitH264Frames(out, why);
    if (!ok)
        *why = path + ": " + *why;
    return ok;
}
