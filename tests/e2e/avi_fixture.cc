// Writes a small AVI file through the recorder's writer, for the tests of
// avi_check and cv_avi_repair: H.264-like video frames of odd and even
// lengths (every tenth a key frame, an IDR slice; the others non-IDR slices)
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
    std::vector<unsigned char> data(4096), idr, slice;
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 1);
    // Each frame opens with a start code and its slice's NAL header.
    idr = slice = data;
    const unsigned char idr_head[] = {0, 0, 0, 1, 0x65}, slice_head[] = {0, 0, 0, 1, 0x41};
    std::memcpy(idr.data(), idr_head, sizeof idr_head);
    std::memcpy(slice.data(), slice_head, sizeof slice_head);
    for (int i = 0; i < frames; ++i) {
        AVI_write_audio_chunk(avi, data.data(), 320);
        const bool key = i % 10 == 0;
        AVI_write_video_frame(avi, (key ? idr : slice).data(), 1001 + 2 * i + (i & 1), key);
    }
    if (unfinished)
        std::_Exit(0);  // the process ends before the close, as after SIGTERM
    return AVI_close_output_file(avi) == 0 ? 0 : 1;
}
