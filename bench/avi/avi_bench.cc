// Writes a file of many chunks through the AVI writer and reports what it
// cost: the bytes and writes per chunk, whether the data went out from the
// caller's buffer, how often the index was reallocated, and the memory the
// run needed. Run it under `strace -c -e trace=write,mremap,brk,mmap` for
// the system's view and `/usr/bin/time -v` for the peak memory.
//
//   avi_bench <path> [chunks=200000] [video bytes=1001] [audio every n chunks=4]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "avi.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <path> [chunks] [video bytes] [audio every n chunks]\n", argv[0]);
        return 2;
    }
    const char *path = argv[1];
    long chunks = argc > 2 ? atol(argv[2]) : 200000;
    int video_len = argc > 3 ? atoi(argv[3]) : 1001;
    int audio_every = argc > 4 ? atoi(argv[4]) : 4;
    const int audio_len = 320;

    std::vector<unsigned char> video(size_t(video_len), 0x11), audio(audio_len, 0x22);
    printf("video buffer at %p, %d bytes; audio buffer at %p, %d bytes\n",
           static_cast<void *>(video.data()), video_len, static_cast<void *>(audio.data()),
           audio_len);

    avi_file *avi = AVI_create_output_file(path);
    if (!avi) {
        AVI_report_error("avi_bench");
        return 1;
    }
    AVI_set_video_stream(avi, 1280, 720, 25.0, "h264");
    AVI_set_audio_stream(avi, 1, 8000, 8, 7, 64);

    long reallocs = 0, moved = 0;
    long audio_chunks = 0, video_chunks = 0;
    unsigned long long filler = 0, data = 0;
    const avi_index_entry *last_index = nullptr;
    int last_capacity = 0;
    for (long i = 0; i < chunks; i++) {
        bool is_audio = audio_every > 0 && i % audio_every == audio_every - 1;
        int r = is_audio ? AVI_write_audio_chunk(avi, audio.data(), audio_len)
                         : AVI_write_video_frame(avi, video.data(), video_len, i % 25 == 0);
        if (r != 0) {
            AVI_report_error("avi_bench");
            AVI_discard_output_file(avi);
            return 1;
        }
        int len = is_audio ? audio_len : video_len;
        data += unsigned(len);
        filler += unsigned(len) & 1;
        (is_audio ? audio_chunks : video_chunks)++;
        if (avi->index_capacity != last_capacity) {
            reallocs++;
            if (last_index && avi->index != last_index) moved++;
            last_capacity = avi->index_capacity;
            last_index = avi->index;
        }
    }
    unsigned long long movi_bytes = avi->write_pos - 2048ull;
    int capacity = avi->index_capacity;
    if (AVI_close_output_file(avi) != 0) {
        AVI_report_error("avi_bench");
        return 1;
    }

    struct stat st;
    stat(path, &st);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("chunks: %ld (%ld video of %d bytes, %ld audio of %d bytes)\n", chunks, video_chunks,
           video_len, audio_chunks, audio_len);
    printf("movi bytes: %llu = data %llu + 8 x %ld heads + %llu filler: %s\n", movi_bytes, data,
           chunks, filler, movi_bytes == data + 8ull * chunks + filler ? "equal" : "DIFFERENT");
    printf("index: %d entries allocated (%d bytes), %ld growths (%ld moved the array)\n", capacity,
           capacity * 16, reallocs, moved);
    printf("file: %lld bytes; peak RSS %ld KiB\n", (long long)st.st_size, ru.ru_maxrss);
    return 0;
}
