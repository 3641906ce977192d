// Queue and lock utilities: the message queue shared with the media server,
// opened by key, and the process's exchange lock, a plain heap mutex. The
// send/receive wrappers take the size of a whole record, type word included.
#include "media_if.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstdio>
#include <cstdlib>

int Queue_Open(int key)
{
    int qid = msgget(key, 0);
    if (qid < 0) {
        // The client may start before the server: create the queue, open
        // to everyone (0666), as the server would.
        qid = msgget(key, IPC_CREAT | 0666);
        fprintf(stderr, "Creat queue id:%d\n", qid);
    }
    fprintf(stderr, "queue id:%d\n", qid);
    fprintf(stderr, "msgkey:%x\n", static_cast<unsigned>(key));
    return qid;
}

int Queue_Remove(int qid)
{
    msgctl(qid, IPC_RMID, nullptr);
    fprintf(stderr, "Kill queue id:%d\n", qid);
    return 0;
}

// The record's size less its type word (a long: 4 bytes on the camera).
static size_t QueueBodySize(int size)
{
    return static_cast<size_t>(size) - sizeof(long);
}

int Queue_Send(int qid, void *record, int size)
{
    return msgsnd(qid, record, QueueBodySize(size), 0);
}

int Queue_Receive(int qid, long mtype, void *record, int size)
{
    return static_cast<int>(msgrcv(qid, record, QueueBodySize(size), mtype, 0));
}

int Queue_SendReceive(int qid, long mtype, void *record, int size)
{
    int rc = Queue_Send(qid, record, size);
    if (rc < 0)
        return rc;
    return Queue_Receive(qid, mtype, record, size);
}

pthread_mutex_t *Sem_Creat(void)
{
    pthread_mutex_t *lock = static_cast<pthread_mutex_t *>(malloc(sizeof *lock));
    if (lock == nullptr) {
        fprintf(stderr, "Error: Not enough memory!!\n");
        return nullptr;
    }
    if (pthread_mutex_init(lock, nullptr) != 0) {
        fprintf(stderr, "Error: Sem_Creat init faill!!\n");
        free(lock);
        return nullptr;
    }
    return lock;
}

int Sem_kill(pthread_mutex_t *lock)
{
    if (lock == nullptr)
        return -1;
    // Wait for a holder to finish before the mutex goes away.
    pthread_mutex_lock(lock);
    pthread_mutex_unlock(lock);
    if (pthread_mutex_destroy(lock) != 0)
        fprintf(stderr, "Error: Sem_kill faill!!\n");
    free(lock);
    return 0;
}

int Sem_Acquire(pthread_mutex_t *lock)
{
    if (lock == nullptr)
        return -1;
    return pthread_mutex_lock(lock);
}

int Sem_Release(pthread_mutex_t *lock)
{
    if (lock == nullptr)
        return -1;
    return pthread_mutex_unlock(lock);
}
