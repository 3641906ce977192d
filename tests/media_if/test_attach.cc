// Attachment and frame memory: the start and stop of the interface and their
// lines, the frame memory's query and mapping, and the failures on the way.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstdio>

#include "cmem.h"
#include "media_if_impl.h"
#include "peer.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Checks starting and stopping the interface and mapping the frame memory, by watching shared
// state and printed text together. A start sets client_id, exchange_lock, cmem_started and
// queue_id, and an exit or a failed start returns the first three to idle, where client_id is 1
// and the lock is null. Mapping needs a started interface and a peer that answers command 1, so
// those tests run peer, start and mapping in that order. Captures are opened just before a call
// and closed just after it, because gtest allows one capture per stream at a time.
class Attach : public MediaIfTest {};

TEST_F(Attach, ClientIdOutsideOneToTwentyIsRefusedQuietly)
{
    for (int id : {0, 21, -1}) {
        SCOPED_TRACE(id);
        // Preset to 7 so that the later check for 1 shows a refused id resets client_id, not
        // merely that nobody wrote it.
        client_id = 7;
        CaptureStderr();
        EXPECT_EQ(-1, KelvoDrvInit(id));
        EXPECT_EQ("", GetCapturedStderr());
        EXPECT_EQ(1, client_id);
        EXPECT_EQ(nullptr, exchange_lock);
        EXPECT_EQ(0, cmem_started);
    }
    for (int id : {1, 20}) {
        SCOPED_TRACE(id);
        CaptureStderr();
        EXPECT_EQ(0, KelvoDrvInit(id));
        // Called for its side effect: it ends the capture, so the next CaptureStderr can begin.
        GetCapturedStderr();
        EXPECT_EQ(id, client_id);
        CaptureStderr();
        KelvoDrvExit();
        GetCapturedStderr();
    }
}

TEST_F(Attach, InitStartsKitLockAndQueueAndExitUndoesIt)
{
    CaptureStderr();
    ASSERT_EQ(0, KelvoDrvInit(3));
    std::string err = GetCapturedStderr();
    // Without IPC_CREAT this looks the queue up and creates nothing, so a valid id proves that the
    // start made the queue.
    int qid = msgget(MEDIA_QUEUE_KEY, 0);
    ASSERT_GE(qid, 0);
    char want[160];
    snprintf(want, sizeof want, "KelvoDrvInit: 3\nCreat queue id:%d\nqueue id:%d\nmsgkey:12345\n", qid, qid);
    EXPECT_EQ(want, err);
    EXPECT_EQ(3, client_id);
    EXPECT_EQ(qid, queue_id);
    EXPECT_EQ(1, cmem_started);
    EXPECT_GE(CMEM_device_fd(), 0);
    ASSERT_NE(nullptr, exchange_lock);

    // A second start keeps kit and lock, prints its own id and the queue again.
    pthread_mutex_t *lock = exchange_lock;
    // Kept so the second start can be seen to reuse the open device; a reopened kit could show a
    // different descriptor.
    int fd = CMEM_device_fd();
    CaptureStderr();
    EXPECT_EQ(0, KelvoDrvInit(4));
    // There is no "Creat queue id" line this time, because the queue from the first start already
    // exists under the key.
    snprintf(want, sizeof want, "KelvoDrvInit: 4\nqueue id:%d\nmsgkey:12345\n", qid);
    EXPECT_EQ(want, GetCapturedStderr());
    EXPECT_EQ(lock, exchange_lock);
    EXPECT_EQ(fd, CMEM_device_fd());
    EXPECT_EQ(4, client_id);

    CaptureStderr();
    EXPECT_EQ(0, KelvoDrvExit());
    EXPECT_EQ("KelvoDrvExit: 4\n", GetCapturedStderr());
    EXPECT_EQ(1, client_id);
    EXPECT_EQ(nullptr, exchange_lock);
    EXPECT_EQ(0, cmem_started);
    // CMEM_device_fd has two idle states: -1 after a failed open, as in
    // MissingKitDeviceFailsTheStart, and a value below -1 after a stop.
    EXPECT_LT(CMEM_device_fd(), -1);  // stopped, not failed
    EXPECT_EQ(qid, queue_id);         // the queue stays
    EXPECT_EQ(qid, msgget(MEDIA_QUEUE_KEY, 0));
}

TEST_F(Attach, ExitWithoutStartOnlyPrintsItsLine)
{
    CaptureStderr();
    EXPECT_EQ(0, KelvoDrvExit());
    // The id printed is 1, the idle value of client_id, since no start has replaced it.
    EXPECT_EQ("KelvoDrvExit: 1\n", GetCapturedStderr());
    EXPECT_EQ(0, cmem_started);
}

TEST_F(Attach, MissingKitDeviceFailsTheStart)
{
    // Has to be set before KelvoDrvInit, because the start is what opens the device.
    setenv("CMEM_DEVICE", "/nonexistent/cmem", 1);
    CaptureStderr();
    EXPECT_EQ(-1, KelvoDrvInit(3));
    std::string err = GetCapturedStderr();
    // Finding the text at position 0 also fixes the order: the start's line comes before the
    // complaint about the device.
    EXPECT_EQ(0u, err.find("KelvoDrvInit: 3\n")) << err;
    EXPECT_NE(std::string::npos, err.find("/nonexistent/cmem")) << err;
    EXPECT_EQ(1, client_id);
    EXPECT_EQ(0, cmem_started);
    EXPECT_EQ(nullptr, exchange_lock);
    EXPECT_EQ(-1, CMEM_device_fd());

    // The kit refuses to map while its device is not open.
    CaptureStdout();
    EXPECT_EQ(nullptr, MapPhysRange(TEST_PHYS, 4096));
    EXPECT_EQ("allocPool: You must initialize CMEM before making API calls.\n", GetCapturedStdout());
}

// Makes queue creation fail for real by setting the kernel's limit on message queues to 0. This
// needs write access to /proc and a queue that does not exist yet, since the limit stops new
// queues but not the lookup of an existing one.
TEST_F(Attach, FailedQueueStopsKitAndLockAndNextStartBeginsAgain)
{
    std::string saved;
    FILE *f = fopen("/proc/sys/kernel/msgmni", "r+");
    ASSERT_NE(nullptr, f);
    char line[32] = {};
    ASSERT_NE(nullptr, fgets(line, sizeof line, f));
    // fgets keeps the newline, so the saved text can be written back as it was read.
    saved = line;
    rewind(f);
    fputs("0\n", f);
    fclose(f);

    CaptureStderr();
    int rc = KelvoDrvInit(5);
    std::string err = GetCapturedStderr();

    // The limit is put back before any result is checked, so that a failing check cannot leave the
    // system unable to create queues.
    f = fopen("/proc/sys/kernel/msgmni", "w");
    ASSERT_NE(nullptr, f);
    fputs(saved.c_str(), f);
    fclose(f);

    EXPECT_EQ(-1, rc);
    // The start's line comes first and both queue lines show -1, so the failure happens after the
    // kit and lock stage, and the checks below prove that stage was undone.
    EXPECT_EQ("KelvoDrvInit: 5\nCreat queue id:-1\nqueue id:-1\nmsgkey:12345\n", err);
    EXPECT_EQ(1, client_id);
    EXPECT_EQ(0, cmem_started);
    EXPECT_EQ(nullptr, exchange_lock);
    EXPECT_LT(CMEM_device_fd(), -1);

    CaptureStderr();
    EXPECT_EQ(0, KelvoDrvInit(5));
    GetCapturedStderr();
    EXPECT_GE(CMEM_device_fd(), 0);
    EXPECT_NE(nullptr, exchange_lock);
}

TEST_F(Attach, MapsTheFrameMemoryAboveTwoGigabytes)
{
    const char mark[] = "frame memory";
    PutFrameBytes(0, mark, sizeof mark);
    // "end" with its zero byte is four bytes long, so it fills the last four bytes of the memory.
    // Reading it back through the mapping shows that the mapping reaches the very end.
    PutFrameBytes(TEST_MEM_SIZE - 4, "end", 4);
    // The script answers nothing, and the attachment still works because command 1 is answered
    // with the test frame memory ahead of it.
    AttachAndMap([](const server_msg &) { return std::vector<server_msg>{}; });
    EXPECT_EQ(TEST_MEM_SIZE, frame_map_length);
    EXPECT_STREQ(mark, reinterpret_cast<const char *>(frame_map_base));
    EXPECT_STREQ("end", reinterpret_cast<const char *>(frame_map_base + TEST_MEM_SIZE - 4));

    // The query: command 1 from this client, empty payload, 400 bytes.
    auto reqs = peer.Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(SERVER_MSG_BODY, reqs[0].bytes);
    EXPECT_EQ(1, reqs[0].msg.mtype);
    EXPECT_EQ(CMD_FRAME_MEMORY, reqs[0].msg.command);
    EXPECT_EQ(TEST_CLIENT, reqs[0].msg.sender);
    EXPECT_EQ(0, reqs[0].msg.result);
    static const unsigned char zero[SERVER_MSG_PAYLOAD] = {};
    EXPECT_EQ(0, memcmp(zero, reqs[0].msg.payload, SERVER_MSG_PAYLOAD));

    CaptureStderr();
    // Unmapping stops the interface as well, hence the exit line and the cleared lock and client
    // id below.
    EXPECT_EQ(0, UnmapFrameMemory());
    EXPECT_EQ("KelvoDrvExit: 3\n", GetCapturedStderr());
    EXPECT_EQ(nullptr, frame_map_base);
    EXPECT_EQ(0u, frame_map_length);
    EXPECT_EQ(nullptr, exchange_lock);
    EXPECT_EQ(1, client_id);
}

// Answers to command 1 that name no frame memory.
TEST_F(Attach, InvalidAnswerFailsTheMapping)
{
    // Each case spoils one thing: the first pairs a usable address with a bad result, the second a
    // good result with address 0. Either alone must be enough to refuse the answer.
    struct {
        const char *name;
        int32_t result;
        uint32_t addr;
    } cases[] = {{"non-zero result with an address", -1, TEST_PHYS}, {"address 0", 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case has its own peer, because its script refers to the loop's `c` and must be
        // finished before the iteration ends.
        test_peer p;
        int qid = msgget(MEDIA_QUEUE_KEY, IPC_CREAT | 0666);
        p.Start(qid, [&](const server_msg &req) {
            server_msg r = Reply(req, c.result);
            // The payload starts with two 32-bit words, the physical address at byte 0 and the
            // size at byte 4.
            uint32_t words[2] = {c.addr, TEST_MEM_SIZE};
            memcpy(r.payload, words, sizeof words);
            return std::vector<server_msg>{r};
        });
        CaptureStderr();
        ASSERT_EQ(0, KelvoDrvInit(TEST_CLIENT));
        GetCapturedStderr();
        CaptureStderr();
        EXPECT_EQ(-1, MapFrameMemory());
        EXPECT_EQ("Error: Memory return Invalid\n", GetCapturedStderr());
        EXPECT_EQ(nullptr, frame_map_base);
        EXPECT_EQ(0u, frame_map_length);
        p.Stop();
        CaptureStderr();
        KelvoDrvExit();
        GetCapturedStderr();
    }
}

// A second call asks the server again and keeps the first mapping.
static std::atomic<int32_t> second_answer{0};
TEST_F(Attach, SecondMappingAsksFirstAndKeepsTheMapping)
{
    // Atomic because the peer's thread reads it while the test changes it. It is static, so it is
    // set again here for repeated runs in one process.
    second_answer = 0;
    StartPeer([](const server_msg &req) {
        server_msg r = FrameMemoryReply(req);
        r.result = second_answer;
        return std::vector<server_msg>{r};
    });
    CaptureStderr();
    ASSERT_EQ(0, KelvoDrvInit(TEST_CLIENT));
    ASSERT_EQ(0, MapFrameMemory());
    GetCapturedStderr();
    unsigned char *base = frame_map_base;

    CaptureStderr();
    EXPECT_EQ(0, MapFrameMemory());
    EXPECT_EQ("Warning: Memory map have been done before\n", GetCapturedStderr());
    EXPECT_EQ(2u, peer.Count());

    second_answer = -1;
    CaptureStderr();
    // The refusal is reported although a mapping exists: the server's answer is judged before the
    // earlier mapping is considered. The third request and the unchanged base confirm both halves.
    EXPECT_EQ(-1, MapFrameMemory());
    EXPECT_EQ("Error: Memory return Invalid\n", GetCapturedStderr());
    EXPECT_EQ(3u, peer.Count());
    EXPECT_EQ(base, frame_map_base);
    EXPECT_EQ(TEST_MEM_SIZE, frame_map_length);
}

// The stand-in device can show no free request: watch it through the
// interface's ioctl pointer.
struct seen_ioctl {
    int calls;
    int fd;
    unsigned long request;
    uint32_t addr;
};
static seen_ioctl last_ioctl;
// Replaces the ioctl and records the call. The address is copied out at once, since `arg` may
// point at a local of the caller, and the -1 leaves the caller with a failed free request.
static int RecordIoctl(int fd, unsigned long request, void *arg)
{
    last_ioctl.calls++;
    last_ioctl.fd = fd;
    last_ioctl.request = request;
    memcpy(&last_ioctl.addr, arg, sizeof last_ioctl.addr);
    return -1;
}

TEST_F(Attach, RefusedMappingSendsTheFreeRequest)
{
    // Size 0 cannot be mapped.
    StartPeer([](const server_msg &req) {
        server_msg r = FrameMemoryReply(req);
        uint32_t zero = 0;
        // Overwrites the size word only, so the address stays TEST_PHYS and is the one expected in
        // the message and in the free request.
        memcpy(r.payload + 4, &zero, sizeof zero);
        return std::vector<server_msg>{r};
    });
    CaptureStderr();
    ASSERT_EQ(0, KelvoDrvInit(TEST_CLIENT));
    GetCapturedStderr();
    last_ioctl = {};
    auto saved = media_cmem_ioctl;
    // Swapped in after the start, so that the count covers the mapping alone, and restored before
    // the checks.
    media_cmem_ioctl = RecordIoctl;
    CaptureStdout();
    int rc = MapFrameMemory();
    std::string out = GetCapturedStdout();
    media_cmem_ioctl = saved;
    EXPECT_EQ(-1, rc);
    EXPECT_EQ("allocPool: Failed to mmap buffer at physical address 0x83000000\n", out);
    EXPECT_EQ(1, last_ioctl.calls);
    EXPECT_EQ(CMEM_device_fd(), last_ioctl.fd);
    EXPECT_EQ(3u, last_ioctl.request);
    EXPECT_EQ(TEST_PHYS, last_ioctl.addr);
    EXPECT_EQ(nullptr, frame_map_base);
    EXPECT_EQ(0u, frame_map_length);
}

// The missing mapping is reported but does not cut the call short: the exit line follows and the
// kit and lock are released.
TEST_F(Attach, UnmapWithNothingMappedStillStopsTheInterface)
{
    CaptureStderr();
    ASSERT_EQ(0, KelvoDrvInit(6));
    GetCapturedStderr();
    CaptureStderr();
    EXPECT_EQ(0, UnmapFrameMemory());
    EXPECT_EQ("Error: Maping size is zero!!\nKelvoDrvExit: 6\n", GetCapturedStderr());
    EXPECT_EQ(nullptr, exchange_lock);
    EXPECT_EQ(0, cmem_started);
}
