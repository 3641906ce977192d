// Cost of the media server exchange on this machine: one frame lock (a
// request and its reply) and one release (a send, no reply), against a
// scripted server in a child process on the real queue. Run it in a private
// IPC namespace, so that it owns the queue key:
//
//   unshare --user --map-root-user --ipc -- ./media_if_bench [iterations]
//
// Each figure is printed with the bounded wait (the default) and without a
// bound (media_reply_timeout_ms = 0), so the cost of the bound shows.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media_if.h"

namespace {

constexpr uint32_t PHYS = 0x83000000u;
constexpr uint32_t MEM_SIZE = 1u << 20;

double NowUs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The server: answers command 1 with the frame memory and every lock with a
// frame; takes releases without an answer; ends on command 0.
void Serve(int qid)
{
    server_msg m;
    for (;;) {
        if (msgrcv(qid, &m, SERVER_MSG_BODY, 1, 0) < 0)
            _exit(1);
        if (m.command == 0)
            _exit(0);
        if (m.command == CMD_UNLOCK)
            continue;
        m.mtype = m.sender;
        m.result = 0;
        if (m.command == CMD_FRAME_MEMORY) {
            uint32_t words[2] = {PHYS, MEM_SIZE};
            memcpy(m.payload, words, sizeof words);
        } else {
            frame_desc d = GetDesc(m);
            d.offset = 4096;
            d.size = 1000;
            d.frame_kind = 1;
            PutDesc(&m, d);
        }
        msgsnd(qid, &m, SERVER_MSG_BODY, 0);
    }
}

struct figures {
    double mean, median, p99;
};

figures Summarise(std::vector<double> &t)
{
    double sum = 0;
    for (double v : t)
        sum += v;
    std::sort(t.begin(), t.end());
    return {sum / static_cast<double>(t.size()), t[t.size() / 2], t[t.size() * 99 / 100]};
}

void Run(const char *label, int iterations)
{
    std::vector<double> lock_us, release_us;
    lock_us.reserve(static_cast<size_t>(iterations));
    release_us.reserve(static_cast<size_t>(iterations));
    av_frame_info info{};
    for (int i = 0; i < iterations; ++i) {
        double t0 = NowUs();
        if (FetchAVData(8, i, &info) != 0) {
            fprintf(stderr, "lock failed\n");
            exit(1);
        }
        double t1 = NowUs();
        FetchAVData(10, i, &info);
        double t2 = NowUs();
        lock_us.push_back(t1 - t0);
        release_us.push_back(t2 - t1);
    }
    figures l = Summarise(lock_us), r = Summarise(release_us);
    printf("%-16s lock:    mean %7.2f us  median %7.2f us  p99 %7.2f us\n", label, l.mean, l.median, l.p99);
    printf("%-16s release: mean %7.2f us  median %7.2f us  p99 %7.2f us\n", label, r.mean, r.median, r.p99);
}

}  // namespace

int main(int argc, char **argv)
{
    int iterations = argc > 1 ? atoi(argv[1]) : 20000;

    char path[] = "/tmp/media_if_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(PHYS) + MEM_SIZE) != 0) {
        perror("frame memory file");
        return 1;
    }
    setenv("CMEM_DEVICE", path, 1);

    int qid = msgget(MEDIA_QUEUE_KEY, IPC_CREAT | 0666);
    pid_t server = fork();
    if (server == 0)
        Serve(qid);

    if (KelvoDrvInit(3) != 0 || MapFrameMemory() != 0) {
        fprintf(stderr, "attach failed\n");
        return 1;
    }
    Run("warm-up", iterations / 10 + 1);
    media_reply_timeout_ms = MEDIA_REPLY_TIMEOUT_MS;
    Run("bounded (3 s)", iterations);
    media_reply_timeout_ms = 0;
    Run("unbounded", iterations);
    media_reply_timeout_ms = MEDIA_REPLY_TIMEOUT_MS;
    Run("bounded (3 s)", iterations);

    UnmapFrameMemory();
    server_msg stop;
    memset(&stop, 0, sizeof stop);
    stop.mtype = 1;
    msgsnd(qid, &stop, SERVER_MSG_BODY, 0);
    waitpid(server, nullptr, 0);
    msgctl(qid, IPC_RMID, nullptr);
    unlink(path);
    return 0;
}
