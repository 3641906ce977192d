// The protocol minimum: the least any client of the media server can do to
// record a frame. Per chunk one lock exchange (a send and the receive of its
// reply), one writev of the chunk (head, data, filler) and one release (a
// send without reply); per pass one audio and one video chunk, as the
// recorder's pass. Nothing else: no guard, no bound on the wait, no index.
//
//   min_client PASSES OUTPUT [VIDEO_SELECTOR]      (CMEM_DEVICE set, server up)
//   min_client --syscall-cost                       (microseconds per bare call)
//
// The second form prints what one system call that does no work (getppid)
// costs on this machine, to judge the calls the recorder makes beyond the
// minimum by.
//
// The recorder's benchmark (run.sh beside it) runs this and cv_avi_save side
// by side against media_sim --always-ready.
#include <fcntl.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media_if.h"

namespace {

constexpr int CLIENT = 2;

// Lock one frame; its descriptor, or serial -1 on a refusal.
frame_desc Lock(int32_t selector, int32_t serial)
{
    server_msg m;
    memset(&m, 0, sizeof m);
    m.mtype = 1;
    m.command = CMD_LOCK;
    m.sender = CLIENT;
    frame_desc d{};
    d.selector = selector;
    d.serial = serial;
    PutDesc(&m, d);
    if (msgsnd(queue_id, &m, SERVER_MSG_BODY, 0) != 0 || msgrcv(queue_id, &m, SERVER_MSG_BODY, CLIENT, 0) < 0)
        exit(2);
    d = GetDesc(m);
    if (m.result != 0)
        d.serial = -1;
    return d;
}

void Release(int32_t selector, int32_t serial)
{
    server_msg m;
    memset(&m, 0, sizeof m);
    m.mtype = 1;
    m.command = CMD_UNLOCK;
    frame_desc d{};
    d.selector = selector;
    d.serial = serial;
    PutDesc(&m, d);
    if (msgsnd(queue_id, &m, SERVER_MSG_BODY, 0) != 0)
        exit(2);
}

void WriteChunk(int fd, const char tag[4], const frame_desc &d)
{
    unsigned char head[8];
    memcpy(head, tag, 4);
    uint32_t length = static_cast<uint32_t>(d.size);
    for (int i = 0; i < 4; i++)
        head[4 + i] = static_cast<unsigned char>(length >> (8 * i));
    static unsigned char filler = 0;
    struct iovec iov[3] = {{head, sizeof head}, {frame_map_base + d.offset, length}, {&filler, length & 1}};
    if (writev(fd, iov, 3) != static_cast<ssize_t>(8 + length + (length & 1)))
        exit(3);
}

void Chunk(int fd, int32_t selector, int32_t serial, const char tag[4])
{
    frame_desc d = Lock(selector, serial);
    if (d.serial < 0)
        exit(4);
    WriteChunk(fd, tag, d);
    Release(selector, serial);
}

// Microseconds per getppid, the best of five rounds of 100,000.
double SyscallCostUs(void)
{
    double best = 0;
    for (int round = 0; round < 5; round++) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        for (int i = 0; i < 100000; i++)
            syscall(SYS_getppid);
        clock_gettime(CLOCK_MONOTONIC, &b);
        double us = ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / 1e3 / 100000;
        if (round == 0 || us < best)
            best = us;
    }
    return best;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--syscall-cost") == 0) {
        printf("%.3f\n", SyscallCostUs());
        return 0;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: min_client PASSES OUTPUT [VIDEO_SELECTOR]\n");
        return 1;
    }
    long passes = atol(argv[1]);
    int32_t video = argc > 3 ? atoi(argv[3]) : SEL_VIDEO1;
    if (KelvoDrvInit(CLIENT) != 0 || MapFrameMemory() != 0)
        return 1;
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror(argv[2]);
        return 1;
    }
    for (long i = 0; i < passes; i++) {
        int32_t serial = static_cast<int32_t>(i);
        Chunk(fd, SEL_AUDIO, serial, "01wb");
        Chunk(fd, video, serial, "00db");
    }
    close(fd);
    UnmapFrameMemory();
    return 0;
}
