// The media server simulator's records: options, the per-stream rings of
// frames in the frame memory, and the state of one run. One run, one
// thread; see media_sim.cc.
#pragma once

#include "sample_media.h"

#include "media_if/media_if.h"

#include <time.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#ifndef MEDIA_SIM_MEDIA_DIR
#define MEDIA_SIM_MEDIA_DIR "tests/media"
#endif

constexpr int kWidth = 320;   // the sample media are QVGA
constexpr int kHeight = 240;
constexpr int kWidth2 = 640;  // and VGA after --size-change
constexpr int kHeight2 = 480;
// Sequence headers of selectors 1 and 2: a slot each at the first size, then
// a slot each at the second.
constexpr uint32_t kHeaderSlot = 2048;
constexpr uint32_t kHeaderArea = 4 * kHeaderSlot;
constexpr int kSpareSlots = 16;         // room for locked frames beyond the ring depth
constexpr int kAudioRate = 8000;

struct serial_window {
    int selector;
    int64_t first, last;
};

struct frame_ref {
    int selector;
    int64_t serial;
};

struct sim_options {
    std::string frame_mem = "/tmp/media_sim.mem";
    uint32_t phys_addr = 0x83000000u;
    uint32_t mem_size = 8u << 20;
    std::string media_dir = MEDIA_SIM_MEDIA_DIR;
    int fps = 30;
    int gop = 30;
    int audio_ms = 40;
    int depth = 60;
    video_codec stream1 = video_codec::h264;
    video_codec stream2 = video_codec::mpeg4;
    audio_format audio = audio_format::ulaw;
    int64_t video_bytes = 0;
    bool always_ready = false;
    std::string log_path;
    std::string ready_file;
    double duration = 0;
    // faults
    int64_t stop_after_requests = -1;
    double stop_after_seconds = -1;
    int64_t exit_after_requests = -1;
    int64_t remove_queue_after = -1;
    std::vector<serial_window> overwrites;
    std::vector<frame_ref> bad_frames;
    bool vol_size_set = false;
    int32_t vol_size = 0;
    int32_t mem_result = 0;
    int32_t newest_result = 0;
    bool width_set = false;
    int32_t width = 0;
    bool no_key_frames = false;
    int slow_ms = 0;
    double stall_after = -1;            // video streams produce nothing from then on
    int32_t newest_ahead = 0;           // command 5 on video names a serial this far ahead
    std::vector<int64_t> reply_twice;   // these replies (1 = the first) are sent again, once the client is quiet
    double pause_at = -1, pause_for = 0;  // the first request from pause_at on waits pause_for
    int late_sel = -1;                  // the first frame of late_sel handed out from late_at on
    double late_at = -1, late_for = 0;  // is sent late_for seconds late
    bool drop_named_audio = false;      // the audio frame named by the first video lock is gone
    bool fixed_named_audio = false;     // video frames name named_audio, not the audio captured with them
    int32_t named_audio = 0;
    bool stamp = false;                 // frames carry their selector and serial as text
    double restart_at = -1, restart_for = 0;  // gone from restart_at, back after restart_for with serials from 0
    double video_stop_at = -1, video_stop_for = 0;  // the video encoder produces nothing for a while
    double audio_stop_at = -1, audio_stop_for = 0;  // the audio encoder likewise
    double size_change_at = -1;         // the video streams switch to the second picture size
    int64_t mjpeg_bytes = 0;            // MJPEG frames padded to this size with comment segments
};

struct sim_slot {
    int64_t serial = -1;  // -1: empty
    int64_t capture_us = 0;  // when the frame was captured, on the simulator's clock
    int32_t locks = 0;
    int32_t size = 0;
    bool key = false;
    bool second_size = false;  // a picture of the second size (--size-change)
    std::array<int32_t, 4> stream_serial{};
};

struct sim_stream {
    int selector = 0;
    bool audio = false;
    video_codec codec = video_codec::mjpeg;
    const video_sample *sample = nullptr;     // video with real media
    const video_sample *sample2 = nullptr;    // the same at the second size (--size-change)
    int64_t change_serial = -1;  // first serial at the second size; -1 until known
    std::vector<uint8_t> synth_key, synth_delta;  // video with --video-bytes
    const std::vector<uint8_t> *pcm = nullptr;    // audio
    uint32_t audio_frame_bytes = 0;
    int64_t produced = 0;  // serials 0 .. produced-1 exist
    uint32_t region = 0;   // offset of the slots in the frame memory
    uint32_t slot_bytes = 0;
    std::vector<sim_slot> slots;
    uint32_t header_offset = 0, header_size = 0;
    uint32_t header2_offset = 0, header2_size = 0;  // the sequence header at the second size
    int64_t dropped = 0;   // frames that found every slot locked
};

struct sim_state {
    sim_options opt;
    std::array<video_sample, 3> samples;  // indexed by video_codec
    std::array<video_sample, 3> samples2; // at the second size, loaded for --size-change
    std::vector<uint8_t> pcm;
    std::array<sim_stream, 4> streams;
    uint8_t *mem = nullptr;
    int mem_fd = -1;
    bool mem_created = false;
    int qid = -1;
    bool queue_created = false;
    FILE *log = nullptr;
    struct timespec start{};
    // The streams' clock: serials count from here (the start, or the end of
    // a restart's outage); times in the log count from the start.
    int64_t epoch_us = 0;
    bool restarted = false;
    int64_t requests = 0, answered = 0, locks = 0, releases = 0, stray_releases = 0, dropped_replies = 0;
    bool paused = false;
    bool late_sent = false;
    int64_t last_request_us = 0;
    std::vector<server_msg> stray_copies;  // replies to send a second time (--reply-twice)
    // The last replies to client 1, whose type is that of the requests: one
    // read back from the queue is put back for the client, not answered.
    std::array<server_msg, 8> client1_replies{};
    size_t client1_next = 0;
    bool named_audio_dropped = false;
    // What the request being handled was answered, for its log line.
    struct {
        bool sent;
        int32_t result;
        const sim_slot *frame;  // a frame handed out by a lock
    } reply{};
    std::map<int, int64_t> control_counts;  // command 0, 2 and 12..99
};

// ---- options (media_sim_options.cc) -----------------------------------------

// Parses the command line; prints the usage and exits 0 for --help, exits 2
// with a message on stderr for a bad option.
sim_options ParseOptions(int argc, char **argv);

// ---- frame store (frame_store.cc) -------------------------------------------

int64_t ElapsedUs(const sim_state &s);
// Loads the sample media of the streams chosen (false with a message).
bool LoadMedia(sim_state &s);
// Lays out the headers and the rings in the frame memory (exits 2 when the
// memory is too small).
bool LayOutStreams(sim_state &s);
// Where serial n of the stream is kept; null when it is not.
sim_slot *FindFrame(const sim_state &s, sim_stream &st, int64_t serial);
// The newest frame kept; null before the first.
sim_slot *NewestFrame(sim_stream &st);
uint8_t *SlotBytes(sim_state &s, sim_stream &st, const sim_slot &slot);
// Brings a stream up to `count` produced frames.
void Produce(sim_state &s, sim_stream &st, int64_t count);
// Brings every stream up to the frames due by the clock.
void ProduceDue(sim_state &s);
// The serial of the stream's frame captured at (or last before) that time
// (since the start); -1 for none.
int64_t SerialAt(const sim_state &s, const sim_stream &st, int64_t capture_us);
// When the stream's serial n is captured (since the start).
int64_t CaptureUs(const sim_state &s, const sim_stream &st, int64_t serial);
// Whether the video streams have the second picture size at that time.
bool SecondSizeAt(const sim_state &s, int64_t at_us);

// Stamps: "SIM", the selector digit and the serial as 8 hex digits, at this
// offset of the frame (video) or at its start (audio).
constexpr int kStampBytes = 12;
constexpr int kVideoStampOffset = 8;
