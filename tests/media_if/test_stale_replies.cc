// Stale replies: a message of the client's type that is already in the queue
// when a request goes out answers nothing the client will ask. A reply sent
// twice, early or in the middle of a run, must not shift the exchanges after
// it: every answer is read by the request it belongs to.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <set>

#include "peer.h"

namespace {

// Where the peer puts the frame of a stream's serial: a lock answered with
// another request's reply shows as a different address.
int32_t OffsetOf(int32_t selector, int32_t serial)
{
    return selector * 0x10000 + (serial & 0xff) * 0x100;
}

// Messages waiting in the queue.
int Queued(int qid)
{
    struct msqid_ds ds;
    return msgctl(qid, IPC_STAT, &ds) == 0 ? static_cast<int>(ds.msg_qnum) : -1;
}

}  // namespace

class StaleReplies : public MediaIfTest {
protected:
    std::atomic<int> locks{0};
    std::set<int> twice;  // the locks (counted from 1) answered twice

    // Locks answered with the frame of the requested serial, every other
    // command with result 0; the locks named in `twice` get their reply twice.
    void Attach(void)
    {
        AttachAndMap([this](const server_msg &req) {
            server_msg r = Reply(req, 0);
            if (req.command != CMD_LOCK)
                return req.command == CMD_UNLOCK ? std::vector<server_msg>{} : std::vector<server_msg>{r};
            frame_desc d = GetDesc(req);
            d.offset = OffsetOf(d.selector, d.serial);
            d.size = 16;
            d.frame_kind = 1;
            PutDesc(&r, d);
            if (twice.count(++locks) != 0)
                return std::vector<server_msg>{r, r};
            return std::vector<server_msg>{r};
        });
    }
};

// A run's pattern: audio lock, video lock, releases of both, and now and then
// the newest video frame. Replies are sent twice early (the first lock) and
// twice in the middle; each duplicate waits in the queue before the next
// request goes out.
TEST_F(StaleReplies, ReplySentTwiceDoesNotShiftLaterExchanges)
{
    twice = {1, 10, 11, 19};
    Attach();
    for (int32_t serial = 1; serial <= 12; ++serial) {
        for (auto [lock, release, selector] : {std::array<int32_t, 3>{4, 5, SEL_AUDIO}, {8, 10, SEL_VIDEO1}}) {
            av_frame_info info{};
            bool duplicated = twice.count(locks + 1) != 0;
            ASSERT_EQ(0, FetchAVData(lock, serial, &info));
            EXPECT_EQ(frame_map_base + OffsetOf(selector, serial), info.data) << "lock " << lock << " serial " << serial;
            if (duplicated) {
                long start = NowMs();
                while (Queued(queue_id) < 1 && NowMs() - start < 2000)
                    usleep(1000);
                ASSERT_EQ(1, Queued(queue_id));
            }
            EXPECT_EQ(0, FetchAVData(release, serial, &info));
        }
        if (serial % 3 == 0) {
            av_frame_info newest{};
            EXPECT_EQ(0, FetchAVData(12, -1, &newest));
        }
    }
    server_msg left;
    EXPECT_FALSE(QueueTake(queue_id, TEST_CLIENT, &left));
}

// A reply that came after its bound, or any other message of the client's
// type, sitting in the queue: the next exchange drops it before it sends.
TEST_F(StaleReplies, LeftoverReplyInTheQueueIsNotTheAnswer)
{
    Attach();
    server_msg stale;
    memset(&stale, 0, sizeof stale);
    stale.mtype = TEST_CLIENT;
    stale.command = CMD_LOCK;
    frame_desc d{};
    d.offset = OffsetOf(SEL_VIDEO1, 77);
    d.serial = 77;
    d.size = 16;
    PutDesc(&stale, d);
    QueuePut(queue_id, stale);

    av_frame_info info{};
    ASSERT_EQ(0, FetchAVData(8, 5, &info));
    EXPECT_EQ(frame_map_base + OffsetOf(SEL_VIDEO1, 5), info.data);
    server_msg left;
    EXPECT_FALSE(QueueTake(queue_id, TEST_CLIENT, &left));
}

// Client 1's replies share type 1 with every request: nothing of that type
// is dropped, neither at the start nor before a send, so that requests not
// yet read (another client's, or our own release) still reach the server.
TEST_F(StaleReplies, ClientOneDropsNoRequestFromTheQueue)
{
    Attach();
    peer.Stop();
    server_msg other;
    memset(&other, 0, sizeof other);
    other.mtype = 1;
    other.command = CMD_UNLOCK;
    other.sender = 5;
    QueuePut(queue_id, other);
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, KelvoDrvInit(1));
    testing::internal::GetCapturedStderr();
    av_frame_info info{};
    EXPECT_EQ(0, FetchAVData(10, 2, &info));  // a release: sent, no reply
    EXPECT_EQ(0, FetchAVData(5, 3, &info));
    EXPECT_EQ(3, Queued(queue_id));
    server_msg first;
    ASSERT_TRUE(QueueTake(queue_id, 1, &first));
    EXPECT_EQ(5, first.sender);
}
