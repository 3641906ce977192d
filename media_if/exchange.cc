// The exchange with the media server: every request goes out as one
// blocking send of the 400-byte body and, when it wants an answer, one
// blocking receive of the reply typed with our client id, both under
// exchange_lock.
//
// The wait is bounded by a watchdog, at no system call per exchange: the
// exchange notes in memory which thread waits and until when, and a thread
// of the interface, which wakes eight times per bound, sends the waiting
// thread SIGRTMIN + MEDIA_REPLY_SIGNAL_OFFSET once that deadline has passed,
// and again at each wake while it still waits (so a signal that came just
// before the call blocked cannot leave it waiting). The handler does nothing
// but interrupt the blocked send or receive. An interrupted call is repeated
// while the deadline has not passed, so that a signal of the caller (the
// recorder asks for no restart) never leaves our reply in the queue. Only a
// thread that waits in an exchange is ever signalled, and the exchange takes
// its signal before it returns: the caller's own calls never see it.
//
// A failed or timed-out exchange marks the server lost; from then on every
// exchange fails at once, until KelvoDrvInit has drained the stale replies.
// Messages that want no reply (releases, notices) are still sent then,
// without waiting, so that a server that was only slow gets its frames back.
//
// Exchanges of one client never overlap, so a message of our type that is
// in the queue before a request goes out answers nothing we will ask: a
// reply sent twice, or one that came after its bound. It is taken out before
// each send; the reply's fields cannot tell reliably which request it answers.
#include "media_if_impl.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

int media_reply_timeout_ms = MEDIA_REPLY_TIMEOUT_MS;
int media_server_lost = 0;

static int media_ioctl_default(int fd, unsigned long request, void *arg)
{
    return ioctl(fd, request, arg);
}
int (*media_cmem_ioctl)(int fd, unsigned long request, void *arg) = media_ioctl_default;

namespace {

// ---- the watchdog ------------------------------------------------------------
// One thread per process, started by the first bounded exchange (a child
// after fork starts its own) and kept from then on. It wakes eight times per
// bound; while an exchange waits past its deadline, it signals the waiting
// thread at each wake, so that a signal that came just before the call
// blocked cannot leave it waiting. All of it is guarded by watch.lock, which
// neither side holds across a call that waits.

//
// Time is counted in the watchdog's wakes, not read from the clock: a clock
// read is a system call on a core without vDSO (ARMv5), and an exchange
// would pay it every time. The deadline is the wake after the eighth wake
// since the exchange began, so the bound is kept, and passed by at most an
// eighth of it.
constexpr int WATCH_WAKES_PER_BOUND = 8;

struct reply_watch {
    pthread_mutex_t lock;
    bool running;             // the watchdog thread exists
    bool waiting;             // an exchange waits ...
    pthread_t thread;         // ... on this thread
    uint32_t deadline;        // ... until the watchdog's wake of this count
    bool signalled;           // ... and has been sent the signal
    struct timespec period;   // the watchdog's wake: an eighth of the bound
    uint32_t wakes;           // the watchdog's wakes so far
};

reply_watch watch = {PTHREAD_MUTEX_INITIALIZER, false, false, {}, 0, false, {}, 0};

int ReplySignal(void)
{
    return SIGRTMIN + MEDIA_REPLY_SIGNAL_OFFSET;
}

void OnReplyDeadline(int)
{
    // Only there to interrupt the blocked send or receive.
}

// With watch.lock held: the watchdog has woken for the wake of that count.
bool Passed(uint32_t deadline)
{
    return static_cast<int32_t>(watch.wakes - deadline) >= 0;
}

void *Watchdog(void *)
{
    pthread_mutex_lock(&watch.lock);
    for (;;) {
        if (watch.waiting && Passed(watch.deadline)) {
            pthread_kill(watch.thread, ReplySignal());
            watch.signalled = true;
        }
        struct timespec pause = watch.period;
        pthread_mutex_unlock(&watch.lock);
        while (nanosleep(&pause, &pause) != 0) {
        }
        pthread_mutex_lock(&watch.lock);
        watch.wakes++;
    }
}

// The child of a fork has no watchdog and no signal pending, and the lock
// may have been held by the parent's watchdog.
void WatchAfterFork(void)
{
    pthread_mutex_init(&watch.lock, nullptr);
    watch.running = false;
    watch.waiting = false;
    watch.signalled = false;
}

// With watch.lock held: the handler (left installed, asking for restart of
// the calls that can restart) and the thread, which takes no signal of the
// process.
bool StartWatchdog(void)
{
    static bool prepared = false;
    if (!prepared) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = OnReplyDeadline;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (sigaction(ReplySignal(), &sa, nullptr) != 0 || pthread_atfork(nullptr, nullptr, WatchAfterFork) != 0)
            return false;
        prepared = true;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    bool made = pthread_create(&thread, &attr, Watchdog, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return made;
}

// The deadline of one exchange; armed == false means an unbounded wait (no
// bound set, or no watchdog to be had).
struct reply_deadline {
    bool armed;
    uint32_t at;  // the watchdog's wake count
};

reply_deadline BeginWait(void)
{
    reply_deadline d{};
    int ms = media_reply_timeout_ms;
    if (ms <= 0)
        return d;
    int wake_ms = ms / WATCH_WAKES_PER_BOUND > 0 ? ms / WATCH_WAKES_PER_BOUND : 1;
    pthread_mutex_lock(&watch.lock);
    if (!watch.running)
        watch.running = StartWatchdog();
    d.armed = watch.running;
    d.at = watch.wakes + WATCH_WAKES_PER_BOUND + 1;
    watch.waiting = d.armed;
    watch.thread = pthread_self();
    watch.deadline = d.at;
    watch.period = {wake_ms / 1000, (wake_ms % 1000) * 1000000L};
    pthread_mutex_unlock(&watch.lock);
    return d;
}

// Once the watchdog can no longer signal this thread, a signal it did send
// is pending here (it was sent under the lock); the return from any system
// call takes it, so it is taken now and not in a later call of the caller.
// Only a thread that blocks the signal, against the rule, would not take it:
// then it stays pending.
void EndWait(const reply_deadline &d)
{
    if (!d.armed)
        return;
    pthread_mutex_lock(&watch.lock);
    watch.waiting = false;
    bool signalled = watch.signalled;
    watch.signalled = false;
    pthread_mutex_unlock(&watch.lock);
    if (signalled)
        sched_yield();
}

// After an interrupted call: may it be repeated?
bool BeforeDeadline(const reply_deadline &d)
{
    if (!d.armed)
        return true;
    pthread_mutex_lock(&watch.lock);
    const bool passed = Passed(d.at);
    pthread_mutex_unlock(&watch.lock);
    return !passed;
}

int SendBounded(server_msg *msg, const reply_deadline &d)
{
    for (;;) {
        if (msgsnd(queue_id, msg, SERVER_MSG_BODY, 0) == 0)
            return 0;
        if (errno != EINTR || !BeforeDeadline(d))
            return MEDIA_SERVER_LOST;
    }
}

// Client 1's replies carry type 1, the type of every request, so its
// receive may take a request that the server has not read yet: its own,
// still as it was sent; another client's, which names that client as its
// sender; or a message that wants no reply (a release or a notice, sent
// with sender 0), such as the release that went out just before. Such a
// message is put back for the server, and the wait goes on after a pause
// that lets the server reach the queue. Nothing else is taken for a
// request: what a server puts into a reply's other fields is its own.
constexpr long CLIENT1_PUT_BACK_PAUSE_NS = 1000000;

bool IsRequestOfClient1(const server_msg &got, const server_msg &sent)
{
    if (memcmp(&got.command, &sent.command, SERVER_MSG_BODY) == 0)
        return true;
    if (got.sender >= 2 && got.sender <= 20)
        return true;
    return got.sender == 0 && (got.command == CMD_UNLOCK || got.command == CMD_NOTICE);
}

int ReceiveBounded(server_msg *msg, const reply_deadline &d)
{
    const server_msg sent = *msg;
    for (;;) {
        if (msgrcv(queue_id, msg, SERVER_MSG_BODY, client_id, 0) >= 0) {
            if (client_id != 1 || !IsRequestOfClient1(*msg, sent))
                return 0;
            if (SendBounded(msg, d) != 0)
                return MEDIA_SERVER_LOST;
            *msg = sent;
            struct timespec pause = {0, CLIENT1_PUT_BACK_PAUSE_NS};
            nanosleep(&pause, nullptr);
            if (!BeforeDeadline(d))
                return MEDIA_SERVER_LOST;
            continue;
        }
        if (errno != EINTR || !BeforeDeadline(d))
            return MEDIA_SERVER_LOST;
    }
}

}  // namespace

void MediaRequest(server_msg *msg, int32_t command, int32_t sender)
{
    memset(msg, 0, sizeof *msg);
    msg->mtype = 1;
    msg->command = command;
    msg->sender = sender;
}

int MediaExchange(server_msg *msg)
{
    Sem_Acquire(exchange_lock);
    int rc = MEDIA_SERVER_LOST;
    if (!media_server_lost) {
        MediaDrainReplies();
        reply_deadline d = BeginWait();
        rc = SendBounded(msg, d);
        if (rc == 0)
            rc = ReceiveBounded(msg, d);
        EndWait(d);
        if (rc != 0)
            media_server_lost = 1;
    }
    Sem_Release(exchange_lock);
    return rc;
}

int MediaSendLocked(server_msg *msg)
{
    if (media_server_lost)
        return MEDIA_SERVER_LOST;
    // The queue nearly always has room: then the send is all it costs, and
    // the watch is needed only when the send has to wait.
    if (msgsnd(queue_id, msg, SERVER_MSG_BODY, IPC_NOWAIT) == 0)
        return 0;
    if (errno != EAGAIN) {
        media_server_lost = 1;
        return MEDIA_SERVER_LOST;
    }
    reply_deadline d = BeginWait();
    int rc = SendBounded(msg, d);
    EndWait(d);
    if (rc != 0)
        media_server_lost = 1;
    return rc;
}

int MediaSendOnly(server_msg *msg)
{
    Sem_Acquire(exchange_lock);
    int rc;
    if (!media_server_lost)
        rc = MediaSendLocked(msg);
    else if (msgsnd(queue_id, msg, SERVER_MSG_BODY, IPC_NOWAIT) == 0)
        rc = 0;
    else
        rc = MEDIA_SERVER_LOST;  // the queue is gone or full: dropped
    Sem_Release(exchange_lock);
    return rc;
}

void MediaDrainReplies(void)
{
    // Client 1's replies carry type 1, the type of every request: what lies
    // in the queue under that type may be a request not yet read (another
    // client's, or a release of our own), which must reach the server.
    if (client_id == 1)
        return;
    server_msg stale;
    while (msgrcv(queue_id, &stale, SERVER_MSG_BODY, client_id, IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
}
