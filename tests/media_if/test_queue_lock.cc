// Queue and lock utilities: the queue's creation and lines, the size
// convention of the send/receive wrappers, the lock's null handle and its
// wait for a holder.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "peer.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class QueueLock : public MediaIfTest {};

TEST_F(QueueLock, OpenCreatesAMissingQueueForEveryoneAndPrintsThreeLines)
{
    CaptureStderr();
    int qid = Queue_Open(MEDIA_QUEUE_KEY);
    std::string err = GetCapturedStderr();
    ASSERT_GE(qid, 0);
    EXPECT_EQ(qid, msgget(MEDIA_QUEUE_KEY, 0));
    char want[128];
    snprintf(want, sizeof want, "Creat queue id:%d\nqueue id:%d\nmsgkey:12345\n", qid, qid);
    EXPECT_EQ(want, err);
    struct msqid_ds ds;
    ASSERT_EQ(0, msgctl(qid, IPC_STAT, &ds));
    EXPECT_EQ(0666, ds.msg_perm.mode & 0777);
}

TEST_F(QueueLock, OpenOfAnExistingQueuePrintsTwoLines)
{
    int qid = msgget(MEDIA_QUEUE_KEY, IPC_CREAT | 0600);
    ASSERT_GE(qid, 0);
    CaptureStderr();
    EXPECT_EQ(qid, Queue_Open(MEDIA_QUEUE_KEY));
    char want[128];
    snprintf(want, sizeof want, "queue id:%d\nmsgkey:12345\n", qid);
    EXPECT_EQ(want, GetCapturedStderr());
}

// With no room for another queue in the system, creation fails too.
TEST_F(QueueLock, OpenFailsWithIdMinusOneWhenNoQueueCanBeCreated)
{
    std::string saved;
    {
        std::ifstream in("/proc/sys/kernel/msgmni");
        std::getline(in, saved);
    }
    {
        std::ofstream out("/proc/sys/kernel/msgmni");
        out << "0\n";
    }
    CaptureStderr();
    int qid = Queue_Open(MEDIA_QUEUE_KEY);
    std::string err = GetCapturedStderr();
    {
        std::ofstream out("/proc/sys/kernel/msgmni");
        out << saved << "\n";
    }
    EXPECT_EQ(-1, qid);
    EXPECT_EQ("Creat queue id:-1\nqueue id:-1\nmsgkey:12345\n", err);
}

TEST_F(QueueLock, RemoveDeletesTheQueueAndSaysSo)
{
    int qid = msgget(MEDIA_QUEUE_KEY, IPC_CREAT | 0666);
    CaptureStderr();
    EXPECT_EQ(0, Queue_Remove(qid));
    EXPECT_EQ("Kill queue id:" + std::to_string(qid) + "\n", GetCapturedStderr());
    EXPECT_LT(msgget(MEDIA_QUEUE_KEY, 0), 0);
}

// The wrappers take the whole record's size; the type word is not counted,
// so a server_msg travels as its 400-byte body.
TEST_F(QueueLock, WrappersSendTheRecordLessItsTypeWord)
{
    int qid = msgget(MEDIA_QUEUE_KEY, IPC_CREAT | 0666);
    server_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.mtype = 1;
    msg.command = 42;
    msg.payload[SERVER_MSG_PAYLOAD - 1] = 0xa5;
    ASSERT_EQ(0, Queue_Send(qid, &msg, sizeof msg));
    server_msg got;
    long bytes = 0;
    ASSERT_TRUE(QueueTake(qid, 1, &got, &bytes));
    EXPECT_EQ(SERVER_MSG_BODY, bytes);
    EXPECT_EQ(0xa5, got.payload[SERVER_MSG_PAYLOAD - 1]);

    // Send-and-receive: the reply of type 7 comes back into the same record.
    server_msg reply = msg;
    reply.mtype = 7;
    reply.result = -9;
    QueuePut(qid, reply);
    msg.mtype = 1;
    EXPECT_EQ(SERVER_MSG_BODY, Queue_SendReceive(qid, 7, &msg, sizeof msg));
    EXPECT_EQ(-9, msg.result);
    EXPECT_TRUE(QueueTake(qid, 1, &got));  // the request went out too
    EXPECT_EQ(-1, Queue_Receive(-1, 1, &msg, sizeof msg));
    EXPECT_EQ(-1, Queue_SendReceive(-1, 1, &msg, sizeof msg));
}

TEST_F(QueueLock, NullHandleIsRefusedQuietly)
{
    CaptureStderr();
    EXPECT_EQ(-1, Sem_kill(nullptr));
    EXPECT_EQ(-1, Sem_Acquire(nullptr));
    EXPECT_EQ(-1, Sem_Release(nullptr));
    EXPECT_EQ("", GetCapturedStderr());
}

TEST_F(QueueLock, KillWaitsForTheHolder)
{
    pthread_mutex_t *lock = Sem_Creat();
    ASSERT_NE(nullptr, lock);
    std::atomic<bool> held{false}, released{false};
    std::thread holder([&] {
        ASSERT_EQ(0, Sem_Acquire(lock));
        held = true;
        usleep(150 * 1000);
        released = true;
        ASSERT_EQ(0, Sem_Release(lock));
    });
    while (!held)
        usleep(1000);
    EXPECT_EQ(0, Sem_kill(lock));
    EXPECT_TRUE(released);
    holder.join();
}
