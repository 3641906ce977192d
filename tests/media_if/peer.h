// Test support: a scripted media server on the real queue (a thread that
// receives the requests of message type 1 and answers as told), the frame
// memory as a sparse file, and a fixture that starts every test from a fresh
// queue and a stopped interface.
#pragma once

#include <gtest/gtest.h>
#include <sys/msg.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_if.h"

// Frame memory above 2 GiB: a 32-bit offset would turn negative on the camera.
constexpr uint32_t TEST_PHYS = 0x83000000u;
constexpr uint32_t TEST_MEM_SIZE = 1u << 20;
constexpr int TEST_CLIENT = 3;

// One request as the peer received it; `bytes` is the body length that
// travelled on the queue.
struct peer_request {
    server_msg msg;
    long bytes;
};

// Given a request, the replies to send (none for a message that wants no
// answer). Runs on the peer's thread; it may sleep to answer late.
using peer_script = std::function<std::vector<server_msg>(const server_msg &)>;

struct test_peer {
    int qid = -1;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<peer_request> requests;

    ~test_peer() { Stop(); }
    void Start(int queue, peer_script script);
    void Stop();
    size_t Count();
    // Waits up to `ms` until `n` requests have arrived; false if they did not.
    bool WaitCount(size_t n, int ms = 2000);
    std::vector<peer_request> Requests();
};

// The reply to a request: the request itself, typed with its sender, with
// the result set.
server_msg Reply(const server_msg &req, int32_t result);

// The answer to command 1: the test frame memory.
server_msg FrameMemoryReply(const server_msg &req);
// Answers command 1 with the test frame memory and hands every other command
// to `rest`.
peer_script WithFrameMemory(peer_script rest);

// Puts a message of the given type straight into the queue.
void QueuePut(int qid, const server_msg &msg);
// Takes a message of the given type without waiting; false if none.
bool QueueTake(int qid, long type, server_msg *msg, long *bytes = nullptr);

long NowMs(void);

class MediaIfTest : public ::testing::Test {
protected:
    static std::string mem_path;
    static int mem_fd;
    test_peer peer;

    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Creates the queue and starts the peer on it; returns the queue id.
    int StartPeer(peer_script script);
    // Peer, KelvoDrvInit(TEST_CLIENT) and MapFrameMemory, all expected to work.
    void AttachAndMap(peer_script script);
    // Writes bytes into the frame memory at an offset.
    void PutFrameBytes(uint32_t offset, const void *data, size_t n);
};
