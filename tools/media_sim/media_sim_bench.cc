// media_sim_bench: how many requests a second the simulator answers.
//
// Starts media_sim --always-ready (with its own frame memory file), attaches
// to it with the media_if client and times three loops: newest-frame
// queries (one request, one answer each), lock and release pairs (two
// requests, one answer) and the same with --video-bytes frames. Run it in a
// private IPC namespace so that it does not meet another server's queue:
//
//   unshare --user --map-root-user --ipc -- media_sim_bench [--sim PATH] [--requests N]
#include "media_if.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef MEDIA_SIM_PATH
#define MEDIA_SIM_PATH "media_sim"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

pid_t StartSim(const std::string &sim, const std::string &dir, std::vector<std::string> extra)
{
    std::vector<std::string> args = {sim, "--always-ready", "--frame-mem", dir + "/mem", "--ready-file",
                                     dir + "/ready"};
    args.insert(args.end(), extra.begin(), extra.end());
    unlink((dir + "/ready").c_str());
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(sim.c_str(), argv.data());
        perror(sim.c_str());
        _exit(127);
    }
    for (int i = 0; i < 2000; i++) {
        if (access((dir + "/ready").c_str(), F_OK) == 0)
            return pid;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

void StopSim(pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// One run against a fresh simulator; false when something failed.
bool Run(const std::string &sim, const std::string &dir, int n, std::vector<std::string> extra, const char *label)
{
    pid_t pid = StartSim(sim, dir, extra);
    if (pid < 0) {
        fprintf(stderr, "media_sim_bench: %s did not start\n", sim.c_str());
        return false;
    }
    setenv("CMEM_DEVICE", (dir + "/mem").c_str(), 1);
    bool ok = KelvoDrvInit(2) == 0 && MapFrameMemory() == 0;
    av_frame_info f{};
    if (ok && FetchAVData(12, -1, &f) != 0)
        ok = false;
    if (ok) {
        auto t0 = Clock::now();
        for (int i = 0; i < n && ok; i++)
            ok = FetchAVData(12, -1, &f) == 0;
        double newest = Seconds(t0);
        int first = f.serial + 1;
        t0 = Clock::now();
        for (int i = 0; i < n && ok; i++) {
            ok = FetchAVData(8, first + i, &f) == 0;
            FetchAVData(10, first + i, &f);
        }
        double pairs = Seconds(t0);
        if (ok)
            printf("%s: newest-frame queries %.0f/s; lock+release pairs %.0f/s (%.0f requests/s)\n", label,
                   n / newest, n / pairs, 2 * n / pairs);
    }
    if (frame_map_base)
        UnmapFrameMemory();
    else
        KelvoDrvExit();
    StopSim(pid);
    if (!ok)
        fprintf(stderr, "media_sim_bench: %s: a request failed\n", label);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string sim = MEDIA_SIM_PATH;
    int n = 20000;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--sim") == 0 && i + 1 < argc)
            sim = argv[++i];
        else if (strcmp(argv[i], "--requests") == 0 && i + 1 < argc)
            n = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: media_sim_bench [--sim PATH] [--requests N]\n");
            return 2;
        }
    }
    if (n <= 0)
        n = 20000;
    char tmpl[] = "/tmp/media_sim_bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = tmpl;
    bool ok = Run(sim, dir, n, {"--depth", "120"}, "sample media") &&
              Run(sim, dir, n, {"--depth", "120", "--log", dir + "/log"}, "sample media, request log") &&
              Run(sim, dir, n, {"--depth", "30", "--video-bytes", "65536", "--mem-size", "33554432"}, "64 KiB synthetic frames");
    unlink((dir + "/log").c_str());
    unlink((dir + "/ready").c_str());
    rmdir(dir.c_str());
    return ok ? 0 : 1;
}
