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

// Whether an H.264 NAL unit header byte is one an access unit may hold:
// the forbidden bit clear; a slice (types 1 to 5), SEI, a parameter set, a
// delimiter, an end of sequence or stream, or filler; nal_ref_idc not zero
// for an IDR slice and the parameter sets, zero for the others that carry
// no reference data.
bool NalHeaderFits(unsigned char b)
{
    const unsigned type = b & 0x1F, ref = (b >> 5) & 3;
    if (b & 0x80)
        return false;
    switch (type) {
    case 1: case 2: case 3: case 4: return true;
    case 5: case 7: case 8: return ref != 0;
    case 6: case 9: case 10: case 11: case 12: return ref == 0;
    default: return false;
    }
}

// The layer of an MPEG-4 start code value in the order a frame carries
// them, or -1 for a value that cannot open a frame's headers: VOS (B0),
// visual object (B5), video object (00 to 1F), VOL (20 to 2F), GOV (B3),
// VOP (B6). User data (B2) may stand after any of them and has layer 0.
int Mpeg4Layer(unsigned char code)
{
    if (code == 0xB2) return 0;
    if (code == 0xB0) return 1;
    if (code == 0xB5) return 2;
    if (code <= 0x1F) return 3;
    if (code <= 0x2F) return 4;
    if (code == 0xB3) return 5;
    if (code == 0xB6) return 6;
    return -1;
}

// The length of the start code at p (3 or 4 bytes), or 0.
size_t StartCodeAt(const unsigned char *p, size_t n)
{
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1)
        return 3;
    if (n >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1)
        return 4;
    return 0;
}

bool CodedStartFits(key_rule rule, const unsigned char *p, size_t n)
{
    size_t first = StartCodeAt(p, n);
    if (first == 0)
        return false;
    int layer = 0;  // MPEG-4: the last layer met
    for (size_t i = first; i < n; i++) {
        // i is the byte after a start code: the NAL header or code value.
        if (rule == key_h264_idr) {
            if (!NalHeaderFits(p[i]))
                return false;
        } else {
            const int l = Mpeg4Layer(p[i]);
            // Each layer once, in order; a video object is followed by its VOL.
            if (l < 0 || (l > 0 && l <= layer) || (layer == 3 && l != 4))
                return false;
            if (l == 6)
                return true;
            if (l > 0)
                layer = l;
        }
        // The next start code: coded data never holds 00 00 01.
        size_t j = i + 1;
        while (j + 2 < n && !(p[j] == 0 && p[j + 1] == 0 && p[j + 2] == 1))
            j++;
        if (j + 3 >= n)
            break;
        i = j + 2;
    }
    // H.264: every header seen fits. MPEG-4: no VOP among the bytes looked at.
    return rule == key_h264_idr;
}

}  // namespace

bool FrameStartFits(key_rule rule, const unsigned char *p, size_t n)
{
    switch (rule) {
    case key_every_frame:
        return true;
    case key_jpeg:
        return n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF;
    case key_h264_idr:
    case key_mpeg4_intra:
        if (n >= sizeof mpeg4_vos_prefix && memcmp(p, mpeg4_vos_prefix, sizeof mpeg4_vos_prefix) == 0)
            return CodedStartFits(rule, p + sizeof mpeg4_vos_prefix, n - sizeof mpeg4_vos_prefix);
        return CodedStartFits(rule, p, n);
    }
    return false;
}

bool FrameEndFits(key_rule rule, const unsigned char *p, size_t n)
{
    if (rule != key_jpeg)
        return true;
    return n >= 2 && p[n - 2] == 0xFF && p[n - 1] == 0xD9;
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
