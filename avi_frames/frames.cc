// Frames told from their coded data (see frames.h).
//
// Motion JPEG frames all stand alone and open with SOI. H.264 (Annex B) and MPEG-4 Part 2 are
// scanned for start codes 00 00 01: the first H.264 NAL unit that carries a
// slice (types 1 to 5) decides, IDR (type 5) meaning a key frame; in MPEG-4
// the first VOP (code B6) decides, by its coding type in the top two bits of
// the next byte (00: intra). Anything before them is passed over: parameter
// sets, the sequence header, the 10-byte prefix the recorder puts in front
// of a stream's first frame (whose codes B0 and B5 are no H.264 slice). The
// sequence header is an H.264 SPS (type 7), or an MPEG-4 VOS (B0) or VOL
// (20 to 2F).
#include "frames.h"

#include <cctype>
#include <cstring>

namespace {

enum { scanning, code_byte_next, vop_byte_next };

struct codec_rule {
    char fourcc[5];  // lower case
    key_rule rule;
};

constexpr codec_rule codec_rules[] = {
    {"mjpg", key_jpeg},
    {"h264", key_h264_idr},
    {"avc1", key_h264_idr},
    {"fmp4", key_mpeg4_intra},
    {"mp4v", key_mpeg4_intra},
    {"xvid", key_mpeg4_intra},
    {"divx", key_mpeg4_intra},
};

int Decide(key_scanner *s, bool key)
{
    s->verdict = key ? 1 : 0;
    return s->verdict;
}

}  // namespace

bool KeyRuleForCodec(const char codec[4], key_rule *rule)
{
    if (codec[0] == 0 && codec[1] == 0 && codec[2] == 0 && codec[3] == 0) {
        *rule = key_every_frame;  // uncompressed
        return true;
    }
    for (const codec_rule &r : codec_rules) {
        bool same = true;
        for (int i = 0; i < 4; i++)
            same = same && std::tolower(static_cast<unsigned char>(codec[i])) == r.fourcc[i];
        if (same) {
            *rule = r.rule;
            return true;
        }
    }
    return false;
}

namespace {

// The byte after a frame's first start code. H.264: a NAL unit header with
// the forbidden bit clear (a slice, SEI, a parameter set, a delimiter).
// MPEG-4: a VOP (B6), GOV (B3), VOS (B0), VO (B5), or a VO or VOL header
// (00 to 2F). Each tells the other codec's usual frames apart.
bool CodeFits(key_rule rule, unsigned char code)
{
    if (rule == key_h264_idr) {
        unsigned type = code & 0x1F;
        return (code & 0x80) == 0 && ((type >= 1 && type <= 9) || type == 12);
    }
    return code <= 0x2F || code == 0xB0 || code == 0xB3 || code == 0xB5 || code == 0xB6;
}

bool StartCodeFits(key_rule rule, const unsigned char *p, size_t n)
{
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1)
        return CodeFits(rule, p[3]);
    return n >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1 && CodeFits(rule, p[4]);
}

}  // namespace

bool FrameStartFits(key_rule rule, const unsigned char *p, size_t n)
{
    switch (rule) {
    case key_every_frame:
        return true;
    case key_jpeg:
        return n >= 2 && p[0] == 0xFF && p[1] == 0xD8;
    case key_h264_idr:
    case key_mpeg4_intra:
        if (n >= sizeof mpeg4_vos_prefix && memcmp(p, mpeg4_vos_prefix, sizeof mpeg4_vos_prefix) == 0)
            return StartCodeFits(rule, p + sizeof mpeg4_vos_prefix, n - sizeof mpeg4_vos_prefix);
        return StartCodeFits(rule, p, n);
    }
    return false;
}

void KeyScanStart(key_scanner *s, key_rule rule)
{
    s->rule = rule;
    s->zeros = 0;
    s->stage = scanning;
    s->verdict = rule == key_every_frame || rule == key_jpeg ? 1 : -1;
    s->sequence_header = false;
}

int KeyScanFeed(key_scanner *s, const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n && s->verdict < 0; i++) {
        unsigned char b = p[i];
        if (s->stage == vop_byte_next)
            return Decide(s, (b >> 6) == 0);
        if (s->stage == code_byte_next) {
            s->stage = scanning;
            if (s->rule == key_h264_idr) {
                unsigned type = b & 0x1F;
                if ((b & 0x80) == 0 && type >= 1 && type <= 5)
                    return Decide(s, type == 5);
                if ((b & 0x80) == 0 && type == 7)
                    s->sequence_header = true;
            } else if (b == 0xB6) {
                s->stage = vop_byte_next;
                continue;
            } else if (b == 0xB0 || (b >= 0x20 && b <= 0x2F)) {
                s->sequence_header = true;
            }
        }
        if (b == 0) {
            s->zeros++;
        } else {
            if (b == 1 && s->zeros >= 2)
                s->stage = code_byte_next;
            s->zeros = 0;
        }
    }
    return s->verdict;
}
