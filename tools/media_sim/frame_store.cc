// The frame store of the media server simulator: loading the sample media,
// laying out the frame memory, and producing each stream's frames into its
// ring of slots.
//
// Frames are produced lazily: before each request every stream is brought
// up to the number of frames that its rate has produced since the start,
// so an idle simulator costs nothing. A locked slot is never written.
#include "media_sim.h"

#include "media_if/media_if.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace {

// Synthetic frames of n bytes that begin the way a real frame of the codec
// does, so that a client sees a start code (or SOI) where it expects one.
void MakeSyntheticFrames(sim_stream *st, size_t n)
{
    st->synth_key.assign(n, 0);
    for (size_t i = 0; i < n; i++)
        st->synth_key[i] = uint8_t(0x40 + i % 61);  // never 00 00 01, never FF
    st->synth_delta = st->synth_key;
    static constexpr uint8_t jpeg[] = {0xff, 0xd8, 0xff, 0xe0};
    static constexpr uint8_t h264_key[] = {0, 0, 0, 1, 0x65, 0x88};
    static constexpr uint8_t h264_delta[] = {0, 0, 0, 1, 0x41, 0x9a};
    static constexpr uint8_t m4v_key[] = {0, 0, 1, 0xb6, 0x10};   // I-VOP
    static constexpr uint8_t m4v_delta[] = {0, 0, 1, 0xb6, 0x50}; // P-VOP
    switch (st->codec) {
    case video_codec::mjpeg:
        memcpy(st->synth_key.data(), jpeg, sizeof jpeg);
        st->synth_key[n - 2] = 0xff;
        st->synth_key[n - 1] = 0xd9;
        st->synth_delta = st->synth_key;
        break;
    case video_codec::h264:
        memcpy(st->synth_key.data(), h264_key, sizeof h264_key);
        memcpy(st->synth_delta.data(), h264_delta, sizeof h264_delta);
        break;
    case video_codec::mpeg4:
        memcpy(st->synth_key.data(), m4v_key, sizeof m4v_key);
        memcpy(st->synth_delta.data(), m4v_delta, sizeof m4v_delta);
        break;
    }
}

// Frames of each stream since the start, by its rate (serial 0 at once).
// A stalled video stream stops at the stall.
int64_t FramesDue(const sim_state &s, const sim_stream &st, int64_t elapsed_us)
{
    if (!st.audio && s.opt.stall_after > 0)
        elapsed_us = std::min(elapsed_us, int64_t(s.opt.stall_after * 1e6));
    return 1 + SerialAt(s, st, elapsed_us);
}

// The stream's encoder stop (--stop-video, --stop-audio): from `at` for
// `len` microseconds; at < 0 for none.
void EncoderStop(const sim_state &s, const sim_stream &st, int64_t *at, int64_t *len)
{
    double a = st.audio ? s.opt.audio_stop_at : s.opt.video_stop_at;
    double d = st.audio ? s.opt.audio_stop_for : s.opt.video_stop_for;
    *at = a > 0 ? int64_t(a * 1e6) : -1;
    *len = a > 0 ? int64_t(d * 1e6) : 0;
}

// The encoder's own clock: the time since the start less the time that it
// stood still. Inside the stop it stands just before the stop, so that no
// frame falls due there.
int64_t EncoderUs(const sim_state &s, const sim_stream &st, int64_t t)
{
    int64_t at, len;
    EncoderStop(s, st, &at, &len);
    if (at < 0 || t < at)
        return t;
    return t < at + len ? at - 1 : t - len;
}

int64_t FrameUs(const sim_state &s, const sim_stream &st)
{
    return st.audio ? int64_t(s.opt.audio_ms) * 1000 : 0;
}

// The first serial at the second picture size.
int64_t ChangeSerial(const sim_state &s, sim_stream &st)
{
    if (st.change_serial < 0) {
        const int64_t at = int64_t(s.opt.size_change_at * 1e6);
        int64_t n = 0;
        while (CaptureUs(s, st, n) < at)
            n++;
        st.change_serial = n;
    }
    return st.change_serial;
}

// Pads a JPEG image of `size` bytes at dst to `want` bytes with comment
// segments (FF FE, a 16-bit length, filler) right after its SOI; decoders
// skip them. A segment holds at most 65535 bytes after its marker.
int32_t PadJpeg(uint8_t *dst, uint32_t size, uint32_t want)
{
    if (want < size + 4 || size < 2)
        return int32_t(size);
    uint32_t pad = want - size;
    memmove(dst + 2 + pad, dst + 2, size - 2);
    uint8_t *p = dst + 2;
    while (pad > 0) {
        uint32_t seg = std::min<uint32_t>(pad, 65537);
        if (pad - seg > 0 && pad - seg < 4)
            seg -= 4;  // leave room for a last segment's marker and length
        p[0] = 0xff;
        p[1] = 0xfe;
        p[2] = uint8_t((seg - 2) >> 8);
        p[3] = uint8_t(seg - 2);
        memset(p + 4, ' ', seg - 4);
        p += seg;
        pad -= seg;
    }
    return int32_t(want);
}

void Stamp(uint8_t *dst, uint32_t size, int selector, int64_t serial, uint32_t at)
{
    if (size < at + kStampBytes)
        return;
    char text[kStampBytes + 1];
    snprintf(text, sizeof text, "SIM%d%08x", selector, unsigned(uint32_t(serial)));
    memcpy(dst + at, text, kStampBytes);
}

// The bytes of frame `serial`: the sample media (or the synthetic frames)
// in their loop, and the frame's size and key-frame mark.
void StoreFrameBytes(sim_state &s, sim_stream &st, sim_slot *victim, uint8_t *dst, int64_t serial)
{
    if (st.audio) {
        const std::vector<uint8_t> &pcm = *st.pcm;
        size_t at = size_t((uint64_t(serial) * st.audio_frame_bytes) % pcm.size());
        for (uint32_t i = 0; i < st.audio_frame_bytes; i++) {
            dst[i] = pcm[at];
            if (++at == pcm.size())
                at = 0;
        }
        victim->size = int32_t(st.audio_frame_bytes);
        victim->key = true;
        return;
    }
    bool mjpeg = st.codec == video_codec::mjpeg;
    int64_t in_gop = serial % s.opt.gop;
    if (!st.synth_key.empty()) {
        victim->key = mjpeg || in_gop == 0;
        const std::vector<uint8_t> &src = victim->key ? st.synth_key : st.synth_delta;
        memcpy(dst, src.data(), src.size());
        victim->size = int32_t(src.size());
        return;
    }
    // After a size change the encoder starts over at the second size: a
    // group of pictures from the change on. H.264's first key frame carries
    // the new parameter sets in front of it; MPEG-4's new VOL is given only
    // by command 9, as at the start.
    victim->second_size = st.sample2 && SecondSizeAt(s, victim->capture_us);
    const video_sample &v = victim->second_size ? *st.sample2 : *st.sample;
    const int64_t n = victim->second_size ? serial - ChangeSerial(s, st) : serial;
    const frame_span &f = v.frames[size_t(mjpeg ? n % int64_t(v.frames.size()) : n % s.opt.gop)];
    uint32_t at = 0;
    if (victim->second_size && n == 0 && st.codec == video_codec::h264) {
        memcpy(dst, v.bytes.data(), v.header_size);
        at = v.header_size;
    }
    memcpy(dst + at, v.bytes.data() + f.offset, f.size);
    victim->size = int32_t(at + f.size);
    victim->key = f.key;
    if (mjpeg && s.opt.mjpeg_bytes > 0)
        victim->size = PadJpeg(dst, uint32_t(victim->size), uint32_t(s.opt.mjpeg_bytes));
}

// Writes frame `serial` into the free slot that holds the oldest frame. A
// locked slot is never taken; with every slot locked the frame is dropped.
void StoreFrame(sim_state &s, sim_stream &st, int64_t serial)
{
    sim_slot *victim = nullptr;
    for (sim_slot &slot : st.slots) {
        if (slot.locks > 0)
            continue;
        if (!victim || slot.serial < victim->serial)
            victim = &slot;
        if (slot.serial < 0)
            break;
    }
    if (!victim) {
        if (st.dropped++ == 0)
            fprintf(stderr, "media_sim: selector %d: every slot is locked; dropping frames\n", st.selector);
        return;
    }
    uint8_t *dst = SlotBytes(s, st, *victim);
    victim->serial = serial;
    victim->locks = 0;
    // Each frame names the frames of the other streams captured with it.
    victim->capture_us = CaptureUs(s, st, serial);
    for (int i = 0; i < 4; i++)
        victim->stream_serial[i] = int32_t(SerialAt(s, s.streams[size_t(i)], victim->capture_us));
    victim->stream_serial[st.selector] = int32_t(serial);
    if (s.opt.fixed_named_audio && !st.audio)
        victim->stream_serial[SEL_AUDIO] = s.opt.named_audio;
    StoreFrameBytes(s, st, victim, dst, serial);
    if (s.opt.stamp)
        Stamp(dst, uint32_t(victim->size), st.selector, serial, st.audio ? 0 : kVideoStampOffset);
}

}  // namespace

// Serials count on the encoder's clock from the epoch (the start, or the
// end of a restart's outage).
int64_t SerialAt(const sim_state &s, const sim_stream &st, int64_t capture_us)
{
    int64_t t = EncoderUs(s, st, capture_us) - EncoderUs(s, st, s.epoch_us);
    if (t < 0)
        return -1;
    if (st.audio)
        return t / FrameUs(s, st);
    return t * s.opt.fps / 1000000;
}

int64_t CaptureUs(const sim_state &s, const sim_stream &st, int64_t serial)
{
    int64_t t = EncoderUs(s, st, s.epoch_us) + (st.audio ? serial * FrameUs(s, st) : serial * 1000000 / s.opt.fps);
    int64_t at, len;
    EncoderStop(s, st, &at, &len);
    return at >= 0 && t >= at ? t + len : t;
}

bool SecondSizeAt(const sim_state &s, int64_t at_us)
{
    return s.opt.size_change_at > 0 && at_us >= int64_t(s.opt.size_change_at * 1e6);
}

int64_t ElapsedUs(const sim_state &s)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec - s.start.tv_sec) * 1000000 + (now.tv_nsec - s.start.tv_nsec) / 1000;
}

// Where serial n lives; null when it is not kept (never produced, dropped,
// or older than the ring depth and not locked).
sim_slot *FindFrame(const sim_state &s, sim_stream &st, int64_t serial)
{
    for (sim_slot &slot : st.slots) {
        if (slot.serial == serial)
            return slot.locks > 0 || serial >= st.produced - s.opt.depth ? &slot : nullptr;
    }
    return nullptr;
}

sim_slot *NewestFrame(sim_stream &st)
{
    sim_slot *best = nullptr;
    for (sim_slot &slot : st.slots)
        if (slot.serial >= 0 && (!best || slot.serial > best->serial))
            best = &slot;
    return best;
}

uint8_t *SlotBytes(sim_state &s, sim_stream &st, const sim_slot &slot)
{
    return s.mem + st.region + uint32_t(&slot - st.slots.data()) * st.slot_bytes;
}

// Brings a stream up to `count` produced frames; only the last ring's worth
// of a long jump is written, the others pass as overwritten.
void Produce(sim_state &s, sim_stream &st, int64_t count)
{
    if (count <= st.produced)
        return;
    int64_t first = std::max(st.produced, count - int64_t(s.opt.depth));
    st.produced = first;
    for (int64_t n = first; n < count; n++) {
        st.produced = n + 1;
        StoreFrame(s, st, n);
    }
}

// The server's restart: the same queue and frame memory, an empty store
// (the old server's locks die with it), and serials from 0 on a clock that
// starts when it is back.
void Restart(sim_state &s)
{
    s.restarted = true;
    s.epoch_us = int64_t((s.opt.restart_at + s.opt.restart_for) * 1e6);
    for (sim_stream &st : s.streams) {
        st.produced = 0;
        st.change_serial = -1;
        for (sim_slot &slot : st.slots)
            slot = sim_slot{};
    }
    fprintf(stderr, "media_sim: restarted after %.1f s away; serials start again at 0\n", s.opt.restart_for);
    if (s.log)
        fprintf(s.log, "%" PRId64 " restart\n", s.epoch_us);
}

void ProduceDue(sim_state &s)
{
    int64_t now = ElapsedUs(s);
    if (s.opt.restart_at > 0 && !s.restarted && now >= int64_t((s.opt.restart_at + s.opt.restart_for) * 1e6))
        Restart(s);
    for (sim_stream &st : s.streams)
        Produce(s, st, FramesDue(s, st, now));
}

bool LoadMedia(sim_state &s)
{
    std::string why;
    const video_codec used[3] = {video_codec::mjpeg, s.opt.stream1, s.opt.stream2};
    for (video_codec c : used) {
        video_sample &v = s.samples[size_t(c)];
        if (v.frames.empty() && !LoadVideoSample(s.opt.media_dir, c, &v, &why)) {
            fprintf(stderr, "media_sim: %s\n", why.c_str());
            return false;
        }
        if (c != video_codec::mjpeg && !s.opt.video_bytes) {
            if (!v.frames[0].key) {
                fprintf(stderr, "media_sim: %s: the first frame is not a key frame\n", VideoSampleName(c));
                return false;
            }
            if (size_t(s.opt.gop) > v.frames.size()) {
                fprintf(stderr, "media_sim: --gop %d: %s holds only %zu frames\n", s.opt.gop, VideoSampleName(c),
                        v.frames.size());
                exit(2);
            }
        }
        if (v.header_size > kHeaderSlot) {
            fprintf(stderr, "media_sim: %s: sequence header of %u bytes is too long\n", VideoSampleName(c),
                    v.header_size);
            return false;
        }
    }
    for (video_codec c : used) {
        video_sample &v = s.samples2[size_t(c)];
        if (s.opt.size_change_at <= 0 || s.opt.video_bytes || !v.frames.empty())
            continue;
        if (!LoadVideoSample(s.opt.media_dir, c, &v, &why, true)) {
            fprintf(stderr, "media_sim: %s\n", why.c_str());
            return false;
        }
        if (c != video_codec::mjpeg && (!v.frames[0].key || size_t(s.opt.gop) > v.frames.size() ||
                                        v.header_size == 0 || v.header_size > kHeaderSlot)) {
            fprintf(stderr, "media_sim: %s: needs a key frame first, --gop frames at least and a sequence header\n",
                    VideoSampleName(c, true));
            return false;
        }
    }
    const uint32_t largest_jpeg = std::max(s.samples[0].max_frame, s.samples2[0].max_frame);
    if (s.opt.mjpeg_bytes > 0 && !s.opt.video_bytes && s.opt.mjpeg_bytes < int64_t(largest_jpeg) + 4) {
        fprintf(stderr, "media_sim: --mjpeg-bytes %" PRId64 ": the sample images take up to %u bytes\n",
                s.opt.mjpeg_bytes, largest_jpeg + 4);
        exit(2);
    }
    if (!ReadWholeFile(s.opt.media_dir + "/" + AudioSampleName(s.opt.audio), &s.pcm, &why)) {
        fprintf(stderr, "media_sim: %s\n", why.c_str());
        return false;
    }
    if (s.pcm.empty()) {
        fprintf(stderr, "media_sim: %s is empty\n", AudioSampleName(s.opt.audio));
        return false;
    }
    return true;
}

// Lays out the frame memory: the two sequence headers, then one ring of
// equal slots per stream, each slot as large as the stream's largest frame.
bool LayOutStreams(sim_state &s)
{
    const video_codec codecs[3] = {video_codec::mjpeg, s.opt.stream1, s.opt.stream2};
    uint64_t at = kHeaderArea;
    for (int sel = 0; sel < 4; sel++) {
        sim_stream &st = s.streams[size_t(sel)];
        st.selector = sel;
        st.audio = sel == SEL_AUDIO;
        uint32_t largest;
        if (st.audio) {
            st.pcm = &s.pcm;
            st.audio_frame_bytes = uint32_t(kAudioRate / 1000 * s.opt.audio_ms) * (s.opt.audio == audio_format::pcm16 ? 2 : 1);
            largest = st.audio_frame_bytes;
        } else {
            st.codec = codecs[sel];
            st.sample = &s.samples[size_t(st.codec)];
            if (s.opt.video_bytes)
                MakeSyntheticFrames(&st, size_t(s.opt.video_bytes));
            largest = s.opt.video_bytes ? uint32_t(s.opt.video_bytes) : st.sample->max_frame;
            const video_sample &v2 = s.samples2[size_t(st.codec)];
            if (!s.opt.video_bytes && !v2.frames.empty()) {
                st.sample2 = &v2;
                largest = std::max(largest, v2.max_frame + v2.header_size);
            }
            if (sel == SEL_MJPEG && s.opt.mjpeg_bytes > 0)
                largest = std::max(largest, uint32_t(s.opt.mjpeg_bytes));
            if (sel != SEL_MJPEG) {
                st.header_offset = uint32_t(sel - 1) * kHeaderSlot;
                st.header_size = st.sample->header_size;
                st.header2_offset = uint32_t(sel + 1) * kHeaderSlot;
                st.header2_size = st.sample2 ? v2.header_size : st.header_size;
            }
        }
        st.slot_bytes = (largest + 63) & ~63u;
        st.slots.assign(size_t(s.opt.depth + kSpareSlots), sim_slot{});
        st.region = uint32_t(at);
        at += uint64_t(st.slot_bytes) * st.slots.size();
    }
    if (at > s.opt.mem_size) {
        fprintf(stderr, "media_sim: the frame memory of %u bytes is too small: the rings need %" PRIu64
                " bytes (raise --mem-size or lower --depth)\n", s.opt.mem_size, at);
        exit(2);
    }
    return true;
}
