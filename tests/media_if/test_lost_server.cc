// A lost media server: a removed queue, a server that never answers or
// answers too late, a full queue, and signals during the wait. A failed
// exchange is never read as the server's answer; the wait is bounded; after
// a lost server every exchange fails at once until the interface starts
// again; an interrupted wait is repeated, so no reply is left behind.
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "media_if_ctrl.h"
#include "peer.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

constexpr int BOUND_MS = 300;
// Room for a slow machine (or an emulator) above the bound.
constexpr int SLACK_MS = 1500;

frame_desc FrameAt(int32_t offset, int32_t serial)
{
    frame_desc d{};
    d.offset = offset;
    d.serial = serial;
    d.size = 16;
    d.frame_kind = 1;
    return d;
}

std::atomic<int> user1_count{0};
void OnUser1(int)
{
    user1_count++;
}

// The recorder's way: a handler that asks for no restart of interrupted calls.
struct user1_handler {
    struct sigaction old;
    user1_handler()
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = OnUser1;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old);
        user1_count = 0;
    }
    ~user1_handler() { sigaction(SIGUSR1, &old, nullptr); }
};

// Sends SIGUSR1 to a thread every `period_ms` until stopped.
struct signaller {
    std::atomic<bool> stop{false};
    std::thread thread;
    signaller(pthread_t target, int period_ms)
    {
        thread = std::thread([this, target, period_ms] {
            while (!stop) {
                usleep(static_cast<useconds_t>(period_ms) * 1000);
                pthread_kill(target, SIGUSR1);
            }
        });
    }
    ~signaller()
    {
        stop = true;
        thread.join();
    }
};

// One sleep, not resumed: 0 when it ran whole, -1 when a signal cut it short.
int SleepWhole(int ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    return nanosleep(&t, nullptr);
}

}  // namespace

class LostServer : public MediaIfTest {
protected:
    // State of the scripted server; it lives as long as the server does.
    std::atomic<int> locks{0};
    std::atomic<bool> late_sent{false};

    void SetUp() override
    {
        MediaIfTest::SetUp();
        media_reply_timeout_ms = BOUND_MS;
    }
};

TEST_F(LostServer, RemovedQueueFailsEveryRequest)
{
    AttachAndMap([](const server_msg &req) {
        server_msg r = Reply(req, 0);
        PutDesc(&r, FrameAt(0x100, 1));
        return std::vector<server_msg>{r};
    });
    av_frame_info info{};
    ASSERT_EQ(0, FetchAVData(8, 1, &info));

    ASSERT_EQ(0, msgctl(queue_id, IPC_RMID, nullptr));
    memset(&info, 0x5a, sizeof info);
    av_frame_info before = info;
    long start = NowMs();
    EXPECT_EQ(MEDIA_SERVER_LOST, FetchAVData(8, 2, &info));
    EXPECT_LT(NowMs() - start, BOUND_MS);  // a failed call, not a wait
    EXPECT_EQ(0, memcmp(&before, &info, sizeof info));
    EXPECT_EQ(MEDIA_SERVER_LOST, FetchAVData(10, 1, &info));
    EXPECT_EQ(MEDIA_SERVER_LOST, FetchAVData(12, -1, &info));
    EXPECT_EQ(MEDIA_SERVER_LOST, FetchAVData(6, 0, &info));
    EXPECT_EQ(MEDIA_SERVER_LOST, FetchAVData(24, 0, &info));
    EXPECT_EQ(0, memcmp(&before, &info, sizeof info));
    EXPECT_EQ(MEDIA_SERVER_LOST, CtrlMsg20(1));
    EXPECT_EQ(MEDIA_SERVER_LOST, KelvoPollingMsg());
    CaptureStderr();
    EXPECT_EQ(-1, MapFrameMemory());
    EXPECT_EQ("Error: Memory return Invalid\n", GetCapturedStderr());
}

// A release whose send fails is reported too, and marks the server lost.
TEST_F(LostServer, RemovedQueueFailsARelease)
{
    AttachAndMap([](const server_msg &) { return std::vector<server_msg>{}; });
    ASSERT_EQ(0, msgctl(queue_id, IPC_RMID, nullptr));
    av_frame_info info{};
    EXPECT_EQ(MEDIA_SERVER_LOST, FetchAVData(20, 4, &info));
    EXPECT_EQ(1, media_server_lost);
}

TEST_F(LostServer, SilentServerIsWaitedForBoundedThenFailsFast)
{
    AttachAndMap([](const server_msg &) { return std::vector<server_msg>{}; });
    av_frame_info info{};
    long start = NowMs();
    EXPECT_EQ(MEDIA_SERVER_LOST, FetchAVData(8, 1, &info));
    long waited = NowMs() - start;
    EXPECT_GE(waited, BOUND_MS);
    EXPECT_LT(waited, BOUND_MS + SLACK_MS);

    // From now on no request that wants a reply is sent, and nothing waits.
    start = NowMs();
    EXPECT_EQ(MEDIA_SERVER_LOST, FetchAVData(8, 2, &info));
    EXPECT_EQ(MEDIA_SERVER_LOST, FetchAVData(15, -1, &info));
    EXPECT_EQ(MEDIA_SERVER_LOST, CtrlMsg70(1, "0123456789abcdefghijklmnopq"));
    EXPECT_EQ(MEDIA_SERVER_LOST, KelvoPollingMsg());
    EXPECT_LT(NowMs() - start, BOUND_MS);
    usleep(50 * 1000);
    EXPECT_EQ(2u, peer.Count());  // the frame memory query and the first lock
}

// A server that was only slow gets its frames back: after a time-out the
// releases and notices still go out, without waiting.
TEST_F(LostServer, ReleasesStillReachTheQueueAfterATimeOut)
{
    AttachAndMap([](const server_msg &) { return std::vector<server_msg>{}; });
    av_frame_info info{};
    ASSERT_EQ(MEDIA_SERVER_LOST, FetchAVData(8, 1, &info));
    ASSERT_EQ(1, media_server_lost);

    long start = NowMs();
    EXPECT_EQ(0, FetchAVData(10, 7, &info));
    EXPECT_EQ(0, FetchAVData(5, 8, &info));
    SendNotice();
    EXPECT_LT(NowMs() - start, BOUND_MS);
    ASSERT_TRUE(peer.WaitCount(5));
    std::vector<peer_request> got = peer.Requests();
    struct {
        int32_t command, sender, serial, selector;
    } want[] = {
        {CMD_UNLOCK, 0, 7, SEL_VIDEO1},
        {CMD_UNLOCK, 0, 8, SEL_AUDIO},
        {CMD_NOTICE, 0, 0, 0},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const server_msg &m = got[2 + i].msg;
        EXPECT_EQ(SERVER_MSG_BODY, got[2 + i].bytes);
        EXPECT_EQ(want[i].command, m.command);
        EXPECT_EQ(want[i].sender, m.sender);
        EXPECT_EQ(want[i].serial, GetDesc(m).serial);
        EXPECT_EQ(want[i].selector, GetDesc(m).selector);
    }
    EXPECT_EQ(1, media_server_lost);
}

// A reply that comes after the bound is never the answer to a later request:
// while the server is lost nothing is exchanged, and the next start drops it.
TEST_F(LostServer, LateReplyIsNeverTakenForALaterAnswer)
{
    AttachAndMap([this](const server_msg &req) {
        server_msg r = Reply(req, 0);
        if (locks++ == 0) {
            usleep((BOUND_MS + 200) * 1000);
            PutDesc(&r, FrameAt(0x100, 1));
            late_sent = true;
        } else {
            PutDesc(&r, FrameAt(0x200, 2));
        }
        return std::vector<server_msg>{r};
    });
    av_frame_info info{};
    EXPECT_EQ(MEDIA_SERVER_LOST, FetchAVData(8, 1, &info));
    while (!late_sent)
        usleep(10 * 1000);
    usleep(20 * 1000);  // the peer's send follows its flag

    EXPECT_EQ(MEDIA_SERVER_LOST, FetchAVData(8, 2, &info));

    CaptureStderr();
    ASSERT_EQ(0, KelvoDrvInit(TEST_CLIENT));
    GetCapturedStderr();
    EXPECT_EQ(0, media_server_lost);
    ASSERT_EQ(0, FetchAVData(8, 2, &info));
    EXPECT_EQ(frame_map_base + 0x200, info.data);
    server_msg left;
    EXPECT_FALSE(QueueTake(queue_id, TEST_CLIENT, &left));
}

// A signal during the wait (the recorder's handlers ask for no restart) does
// not end the exchange: the wait is repeated and takes its own reply.
TEST_F(LostServer, SignalDuringTheWaitTakesItsOwnReply)
{
    media_reply_timeout_ms = MEDIA_REPLY_TIMEOUT_MS;
    AttachAndMap([this](const server_msg &req) {
        server_msg r = Reply(req, 0);
        if (locks++ == 0) {
            usleep(300 * 1000);
            PutDesc(&r, FrameAt(0x100, 1));
        } else {
            PutDesc(&r, FrameAt(0x200, 2));
        }
        return std::vector<server_msg>{r};
    });
    user1_handler handler;
    av_frame_info info{};
    {
        signaller s(pthread_self(), 40);
        EXPECT_EQ(0, FetchAVData(8, 1, &info));
    }
    EXPECT_GE(user1_count.load(), 2);
    EXPECT_EQ(frame_map_base + 0x100, info.data);
    EXPECT_EQ(0, FetchAVData(8, 2, &info));
    EXPECT_EQ(frame_map_base + 0x200, info.data);
    server_msg left;
    EXPECT_FALSE(QueueTake(queue_id, TEST_CLIENT, &left));
}

// Signals neither cut the bound short nor stretch it.
TEST_F(LostServer, SignalsDoNotMoveTheBound)
{
    AttachAndMap([](const server_msg &) { return std::vector<server_msg>{}; });
    user1_handler handler;
    long waited;
    {
        signaller s(pthread_self(), 25);
        long start = NowMs();
        EXPECT_EQ(MEDIA_SERVER_LOST, CtrlMsg12(1));
        waited = NowMs() - start;
    }
    EXPECT_GT(user1_count.load(), 2);
    EXPECT_GE(waited, BOUND_MS);
    EXPECT_LT(waited, BOUND_MS + SLACK_MS);
}

// A server that has stopped reading leaves the queue full: the send blocks,
// and is bounded like the wait for the reply, for a lock and for a release.
TEST_F(LostServer, FullQueueBoundsTheSend)
{
    AttachAndMap([](const server_msg &) { return std::vector<server_msg>{}; });
    peer.Stop();
    server_msg filler;
    memset(&filler, 0, sizeof filler);
    filler.mtype = 99;
    while (msgsnd(queue_id, &filler, SERVER_MSG_BODY, IPC_NOWAIT) == 0) {
    }
    ASSERT_EQ(EAGAIN, errno);
    for (int code : {8, 10}) {
        SCOPED_TRACE(code);
        CaptureStderr();
        ASSERT_EQ(0, KelvoDrvInit(TEST_CLIENT));  // clears the mark of the last round
        GetCapturedStderr();
        av_frame_info info{};
        long start = NowMs();
        EXPECT_EQ(MEDIA_SERVER_LOST, FetchAVData(code, 1, &info));
        long waited = NowMs() - start;
        EXPECT_GE(waited, BOUND_MS);
        EXPECT_LT(waited, BOUND_MS + SLACK_MS);
    }
    // Lost now: a release into the full queue is dropped at once.
    av_frame_info info{};
    long start = NowMs();
    EXPECT_EQ(MEDIA_SERVER_LOST, FetchAVData(10, 2, &info));
    EXPECT_LT(NowMs() - start, BOUND_MS);
}

// The bound holds for an exchange on another thread than the first one.
TEST_F(LostServer, BoundHoldsOnAnotherThread)
{
    AttachAndMap([](const server_msg &) { return std::vector<server_msg>{}; });
    long waited = 0;
    int rc = 0;
    std::thread other([&] {
        av_frame_info info{};
        long start = NowMs();
        rc = FetchAVData(12, -1, &info);
        waited = NowMs() - start;
    });
    other.join();
    EXPECT_EQ(MEDIA_SERVER_LOST, rc);
    EXPECT_GE(waited, BOUND_MS);
    EXPECT_LT(waited, BOUND_MS + SLACK_MS);
}

// A child after fork has no timer of its parent's: its wait is bounded all
// the same.
TEST_F(LostServer, BoundHoldsInAForkedChild)
{
    AttachAndMap([](const server_msg &) { return std::vector<server_msg>{}; });
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        av_frame_info info{};
        long start = NowMs();
        int rc = FetchAVData(12, -1, &info);
        long waited = NowMs() - start;
        _exit(rc == MEDIA_SERVER_LOST && waited >= BOUND_MS && waited < BOUND_MS + SLACK_MS ? 0 : 1);
    }
    int status = 0;
    long start = NowMs();
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (NowMs() - start > 10 * (BOUND_MS + SLACK_MS)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the child's wait was not bounded";
        }
        usleep(10 * 1000);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// The interface's signal reaches only a thread that waits in an exchange:
// neither after a timed-out exchange nor between answered ones does a sleep
// of the caller end early.
TEST_F(LostServer, NoSignalReachesTheCallerOutsideAnExchange)
{
    AttachAndMap([](const server_msg &req) {
        if (req.command != CMD_LOCK || GetDesc(req).selector != SEL_VIDEO1)
            return std::vector<server_msg>{};  // the second stream: never answered
        server_msg r = Reply(req, 0);
        PutDesc(&r, FrameAt(0x100, GetDesc(req).serial));
        return std::vector<server_msg>{r};
    });
    av_frame_info info{};
    long start = NowMs();
    for (int32_t serial = 1; NowMs() - start < 2 * BOUND_MS; ++serial) {
        ASSERT_EQ(0, FetchAVData(8, serial, &info));
        ASSERT_EQ(0, SleepWhole(5));
    }
    EXPECT_EQ(0, SleepWhole(3 * BOUND_MS));
    EXPECT_EQ(MEDIA_SERVER_LOST, FetchAVData(18, 1, &info));
    EXPECT_EQ(0, SleepWhole(3 * BOUND_MS));
}

// Replies that come about when the bound runs out: whether the exchange gets
// its reply or times out, the signal it may have been sent is taken inside
// it, and the caller's next sleep runs whole.
TEST_F(LostServer, NoSignalReachesTheCallerWhenTheReplyComesAtTheBound)
{
    constexpr int TIGHT_MS = 40;
    std::atomic<int> delay_ms{TIGHT_MS - 6};
    AttachAndMap([&delay_ms](const server_msg &req) {
        if (req.command != CMD_LOCK)
            return std::vector<server_msg>{};
        usleep(static_cast<useconds_t>(delay_ms.load()) * 1000);
        server_msg r = Reply(req, 0);
        PutDesc(&r, FrameAt(0x100, GetDesc(req).serial));
        return std::vector<server_msg>{r};
    });
    media_reply_timeout_ms = TIGHT_MS;
    for (int round = 0; round < 48; round++) {
        SCOPED_TRACE(round);
        delay_ms = TIGHT_MS - 6 + round % 12;
        av_frame_info info{};
        if (FetchAVData(8, round + 1, &info) != 0) {
            CaptureStderr();
            ASSERT_EQ(0, KelvoDrvInit(TEST_CLIENT));
            GetCapturedStderr();
        }
        ASSERT_EQ(0, SleepWhole(2));
    }
}
