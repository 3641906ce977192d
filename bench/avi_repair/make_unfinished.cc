// Writes a recording that was never finished, as a killed recorder leaves
// it: H.264-like video frames (an IDR every 30 frames, each frame opening
// with its slice's start code, as the key-frame scan reads it) and a G.711
// chunk of 320 bytes after each, through the AVI writer, then abandoned.
//
//   make_unfinished PATH MIB [video bytes=20480]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "avi.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: make_unfinished PATH MIB [video bytes]\n");
        return 2;
    }
    const unsigned long long target = strtoull(argv[2], nullptr, 10) << 20;
    const int video_len = argc > 3 ? atoi(argv[3]) : 20480;
    std::vector<unsigned char> idr(size_t(video_len), 0x5a), inter(size_t(video_len), 0x5a), audio(320, 0xff);
    const unsigned char idr_head[] = {0, 0, 0, 1, 0x65, 0x88}, inter_head[] = {0, 0, 0, 1, 0x41, 0x9a};
    for (int i = 0; i < 6 && i < video_len; i++) {
        idr[size_t(i)] = idr_head[i];
        inter[size_t(i)] = inter_head[i];
    }

    avi_file *avi = AVI_create_output_file(argv[1]);
    if (!avi) {
        AVI_report_error("make_unfinished");
        return 1;
    }
    AVI_set_video_stream(avi, 1280, 720, 30.0, "h264");
    AVI_set_audio_stream(avi, 1, 8000, 8, 7, 64);
    long frames = 0;
    while (avi->write_pos < target) {
        const std::vector<unsigned char> &v = frames % 30 == 0 ? idr : inter;
        if (AVI_write_video_frame(avi, v.data(), video_len, frames % 30 == 0) != 0 ||
            AVI_write_audio_chunk(avi, audio.data(), int(audio.size())) != 0) {
            AVI_report_error("make_unfinished");
            return 1;
        }
        frames++;
    }
    printf("%ld video frames, %ld chunks, %u bytes\n", frames, 2 * frames, avi->write_pos);
    AVI_discard_output_file(avi);
    return 0;
}
