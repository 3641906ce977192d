/*
 * Plays the server's side of a System V message queue and lends each test a queue and a file that
 * stands for the memory device. A thread takes messages of type 1, records them under a mutex,
 * then sends whatever the test's script returns, addressed to the sender's own type. The fixture
 * makes the file once per suite and removes the queue before and after each test. The peer has to
 * run before the client attaches and stop before its queue is removed.
 */
#include "peer.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "cmem.h"

namespace {
// Ends the peer's loop without being recorded or answered, so no real command may have this value.
constexpr int32_t PEER_STOP = 0x53544f50;

// A roomy receive buffer, so that a body longer than 400 bytes would show.
struct raw_msg {
    // msgrcv needs the long type first, and its size argument counts only the body.
    long mtype;
    unsigned char body[1024];
};
}  // namespace

void test_peer::Start(int queue, peer_script script)
{
    qid = queue;
    thread = std::thread([this, script] {
        for (;;) {
            raw_msg raw;
            // Taking type 1 alone leaves replies, which carry the client's type, in the queue for
            // the client.
            ssize_t n = msgrcv(qid, &raw, sizeof raw.body, 1, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return;  // queue removed
            }
            peer_request r;
            memset(&r.msg, 0, sizeof r.msg);
            r.msg.mtype = raw.mtype;
            // Copies from command onward, so the fields after mtype must match the message body. A
            // short body leaves zeros behind it; a long one is cut here, but bytes keeps its full
            // length.
            memcpy(&r.msg.command, raw.body, std::min<size_t>(static_cast<size_t>(n), SERVER_MSG_BODY));
            r.bytes = static_cast<long>(n);
            if (r.msg.command == PEER_STOP)
                return;
            {
                // Recorded before the script runs, so a client that has its answer will find its
                // request in Requests(). The lock is released first, which lets a script call
                // Count().
                std::lock_guard<std::mutex> g(mutex);
                requests.push_back(r);
            }
            arrived.notify_all();
            for (const server_msg &reply : script(r.msg))
                msgsnd(qid, &reply, SERVER_MSG_BODY, 0);
        }
    });
}

// Does nothing if no thread runs, so TearDown can call it after a test already has. The stop
// message queues behind earlier requests, which are still handled.
void test_peer::Stop()
{
    if (!thread.joinable())
        return;
    server_msg stop;
    memset(&stop, 0, sizeof stop);
    stop.mtype = 1;
    stop.command = PEER_STOP;
    if (msgsnd(qid, &stop, SERVER_MSG_BODY, IPC_NOWAIT) != 0) {
        // The queue is gone already: the thread has ended.
    }
    thread.join();
}

size_t test_peer::Count()
{
    std::lock_guard<std::mutex> g(mutex);
    return requests.size();
}

bool test_peer::WaitCount(size_t n, int ms)
{
    std::unique_lock<std::mutex> g(mutex);
    // The condition is tested before waiting too, so requests that came earlier count.
    return arrived.wait_for(g, std::chrono::milliseconds(ms), [&] { return requests.size() >= n; });
}

std::vector<peer_request> test_peer::Requests()
{
    std::lock_guard<std::mutex> g(mutex);
    return requests;
}

// Echoes the request, payload included, and changes only the type and the result.
server_msg Reply(const server_msg &req, int32_t result)
{
    server_msg r = req;
    r.mtype = req.sender;
    r.result = result;
    return r;
}

server_msg FrameMemoryReply(const server_msg &req)
{
    server_msg r = Reply(req, 0);
    uint32_t words[2] = {TEST_PHYS, TEST_MEM_SIZE};
    memcpy(r.payload, words, sizeof words);
    return r;
}

// Answers the frame memory command itself; rest never sees it.
peer_script WithFrameMemory(peer_script rest)
{
    return [rest](const server_msg &req) -> std::vector<server_msg> {
        if (req.command == CMD_FRAME_MEMORY)
            return {FrameMemoryReply(req)};
        return rest(req);
    };
}

void QueuePut(int qid, const server_msg &msg)
{
    ASSERT_EQ(0, msgsnd(qid, &msg, SERVER_MSG_BODY, IPC_NOWAIT));
}

// Never waits. When nothing matches, msg and bytes stay untouched.
bool QueueTake(int qid, long type, server_msg *msg, long *bytes)
{
    raw_msg raw;
    ssize_t n = msgrcv(qid, &raw, sizeof raw.body, type, IPC_NOWAIT);
    if (n < 0)
        return false;
    memset(msg, 0, sizeof *msg);
    msg->mtype = raw.mtype;
    memcpy(&msg->command, raw.body, std::min<size_t>(static_cast<size_t>(n), SERVER_MSG_BODY));
    if (bytes != nullptr)
        *bytes = static_cast<long>(n);
    return true;
}

long NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- fixture -------------------------------------------------------------------

std::string MediaIfTest::mem_path;
int MediaIfTest::mem_fd = -1;

void MediaIfTest::SetUpTestSuite()
{
    char path[] = "/tmp/media_if_cmem_XXXXXX";
    mem_fd = mkstemp(path);
    ASSERT_GE(mem_fd, 0);
    mem_path = path;
    // Sparse: only the frame memory's pages will ever be written.
    ASSERT_EQ(0, ftruncate(mem_fd, static_cast<off_t>(TEST_PHYS) + TEST_MEM_SIZE));
}

void MediaIfTest::TearDownTestSuite()
{
    close(mem_fd);
    unlink(mem_path.c_str());
}

static void RemoveTestQueue(void)
{
    int qid = msgget(MEDIA_QUEUE_KEY, 0);
    if (qid >= 0)
        msgctl(qid, IPC_RMID, nullptr);
}

void MediaIfTest::SetUp()
{
    RemoveTestQueue();
    setenv("CMEM_DEVICE", mem_path.c_str(), 1);
    // A test may have shortened the timeout.
    media_reply_timeout_ms = MEDIA_REPLY_TIMEOUT_MS;
}

void MediaIfTest::TearDown()
{
    // Stopped first, while the queue that carries the stop message still exists.
    peer.Stop();
    if (frame_map_base != nullptr || exchange_lock != nullptr || cmem_started) {
        testing::internal::CaptureStderr();
        if (frame_map_base != nullptr)
            UnmapFrameMemory();
        else
            KelvoDrvExit();
        testing::internal::GetCapturedStderr();
    }
    RemoveTestQueue();
}

int MediaIfTest::StartPeer(peer_script script)
{
    int qid = msgget(MEDIA_QUEUE_KEY, IPC_CREAT | 0666);
    EXPECT_GE(qid, 0);
    peer.Start(qid, std::move(script));
    return qid;
}

void MediaIfTest::AttachAndMap(peer_script script)
{
    // Must precede KelvoDrvInit, so that a peer is there to answer.
    StartPeer(WithFrameMemory(std::move(script)));
    testing::internal::CaptureStderr();
    int init = KelvoDrvInit(TEST_CLIENT);
    int map = MapFrameMemory();
    // Capture ends before the assertions: one that returned early would leave it active and break
    // the next capture.
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, init);
    ASSERT_EQ(0, map);
    ASSERT_NE(nullptr, frame_map_base);
}

void MediaIfTest::PutFrameBytes(uint32_t offset, const void *data, size_t n)
{
    // The file offset is the physical address, so offset counts from the start of the frame
    // memory.
    ASSERT_EQ(static_cast<ssize_t>(n), pwrite(mem_fd, data, n, static_cast<off_t>(TEST_PHYS) + offset));
}
