// Sample media of the media server simulator.
//
// The samples are raw elementary streams as an encoder writes them (see
// tests/media/make-samples.sh). They are split into frames here, at load
// time, by their own markers: JPEG images at SOI/EOI, MPEG-4 Part 2 at the
// start codes of its VOPs, H.264 Annex B into access units. Whatever comes
// before the first picture of an MPEG-4 or H.264 stream is its sequence
// header and is kept apart from the frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class video_codec { mjpeg, mpeg4, h264 };
enum class audio_format { ulaw, alaw, pcm16 };

struct frame_span {
    uint32_t offset;  // into video_sample::bytes
    uint32_t size;
    bool key;
};

struct video_sample {
    std::vector<uint8_t> bytes;   // the whole stream file
    uint32_t header_size = 0;     // sequence header: bytes [0, header_size)
    std::vector<frame_span> frames;
    uint32_t max_frame = 0;       // largest frame, bytes
};

// File name of each sample inside the media directory; the second size's
// samples (VGA) end in "_vga".
const char *VideoSampleName(video_codec codec, bool second_size = false);
const char *AudioSampleName(audio_format format);

// Splitting; each returns false (with a reason) when the bytes hold no frame.
bool SplitJpegFrames(video_sample *s, std::string *why);
bool SplitMpeg4Frames(video_sample *s, std::string *why);
bool SplitH264Frames(video_sample *s, std::string *why);

bool ReadWholeFile(const std::string &path, std::vector<uint8_t> *out, std::string *why);
bool LoadVideoSample(const std::string &dir, video_codec codec, video_sample *out, std::string *why,
                     bool second_size = false);
