// Writes a small AVI file through the recorder's writer, for the tests of
// avi_check: video frames of odd and even lengths (every tenth a key frame)
// interleaved with audio chunks of one G.711 track, then finished, or left
// unfinished with --unfinished.
//
//   avi_fixture [--unfinished] PATH VIDEO_FRAMES
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "avi.h"

int main(int argc, char **argv)
{
    bool unfinished = argc == 4 && std::strcmp(argv[1], "--unfinished") == 0;
    if (argc != 3 + unfinished) {
        std::fprintf(stderr, "usage: avi_fixture [--unfinished] PATH VIDEO_FRAMES\n");
        return 2;
    }
    const char *path = argv[1 + unfinished];
    int frames = std::atoi(argv[2 + unfinished]);
    avi_file *avi = AVI_create_output_file(path);
    if (!avi)
        return 1;
    AVI_set_video_stream(avi, 320, 240, 30.0, "h264");
    AVI_set_audio_stream(avi, 1, 8000, 8, 7, 64);
    std::vector<unsigned char> data(4096);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 1);
    for (int i = 0; i < frames; ++i) {
        AVI_write_audio_chunk(avi, data.data(), 320);
        AVI_write_video_frame(avi, data.data(), 1001 + 2 * i + (i & 1), i % 10 == 0);
    }
    if (unfinished)
        std::_Exit(0);  // the process ends before the close, as after SIGTERM
    return AVI_close_output_file(avi) == 0 ? 0 : 1;
}
