// The exchange with the media server: every request goes out as one
// blocking send of the 400-byte body and, when it wants an answer, one
// blocking receive of the reply typed with our client id, both under
// exchange_lock.
//
// The wait is bounded without polling: a POSIX timer, armed before the send
// and disarmed after the receive, interrupts the blocked call with a
// real-time signal at the deadline. An interrupted call is repeated while
// the deadline has not passed, so that a signal of the caller (the recorder
// asks for no restart) never leaves our reply in the queue. A failed or
// timed-out exchange marks the server lost; from then on every exchange
// fails at once, until KelvoDrvInit has drained the stale replies.
#include "media_if_impl.h"

#include <sys/ioctl.h>
#include <sys/msg.h>
#include <signal.h>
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

// ---- the reply timer -------------------------------------------------------
// One timer per process, aimed at the thread that created it; an exchange on
// another thread creates it anew for that thread (exchanges are serialised
// by exchange_lock). timer_generation tells a thread whether the current
// timer is its own.

bool reply_timer_made = false;
timer_t reply_timer;
unsigned reply_timer_generation = 0;
thread_local unsigned reply_timer_mine = 0;
bool reply_handler_installed = false;

void OnReplyDeadline(int)
{
    // Only there to interrupt the blocked send or receive.
}

bool ReplyTimerForThisThread(void)
{
    if (reply_timer_made && reply_timer_mine == reply_timer_generation)
        return true;
    int signo = SIGRTMIN + MEDIA_REPLY_SIGNAL_OFFSET;
    if (!reply_handler_installed) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = OnReplyDeadline;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the blocked call must return
        if (sigaction(signo, &sa, nullptr) != 0)
            return false;
        reply_handler_installed = true;
    }
    MediaStopReplyTimer();
    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_THREAD_ID;
    sev.sigev_signo = signo;
    sev._sigev_un._tid = gettid();
    if (timer_create(CLOCK_MONOTONIC, &sev, &reply_timer) != 0)
        return false;
    reply_timer_made = true;
    reply_timer_mine = ++reply_timer_generation;
    return true;
}

// The deadline of one exchange; armed == false means an unbounded wait.
struct reply_deadline {
    bool armed;
    struct timespec at;
};

reply_deadline ArmReplyTimer(void)
{
    reply_deadline d{};
    int ms = media_reply_timeout_ms;
    if (ms <= 0 || !ReplyTimerForThisThread())
        return d;
    clock_gettime(CLOCK_MONOTONIC, &d.at);
    d.at.tv_sec += ms / 1000;
    d.at.tv_nsec += (ms % 1000) * 1000000L;
    if (d.at.tv_nsec >= 1000000000L) {
        d.at.tv_sec += 1;
        d.at.tv_nsec -= 1000000000L;
    }
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    its.it_value = d.at;
    its.it_interval.tv_nsec = MEDIA_REPLY_RETICK_MS * 1000000L;
    d.armed = timer_settime(reply_timer, TIMER_ABSTIME, &its, nullptr) == 0;
    if (!d.armed) {
        // The timer is gone (a child after fork has none): make a new one.
        reply_timer_made = false;
        d.armed = ReplyTimerForThisThread() && timer_settime(reply_timer, TIMER_ABSTIME, &its, nullptr) == 0;
    }
    return d;
}

void DisarmReplyTimer(const reply_deadline &d)
{
    if (!d.armed)
        return;
    struct itimerspec off;
    memset(&off, 0, sizeof off);
    timer_settime(reply_timer, 0, &off, nullptr);
}

// After an interrupted call: may it be repeated?
bool BeforeDeadline(const reply_deadline &d)
{
    if (!d.armed)
        return true;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec < d.at.tv_sec || (now.tv_sec == d.at.tv_sec && now.tv_nsec < d.at.tv_nsec);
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

int ReceiveBounded(server_msg *msg, const reply_deadline &d)
{
    for (;;) {
        if (msgrcv(queue_id, msg, SERVER_MSG_BODY, client_id, 0) >= 0)
            return 0;
        if (errno != EINTR || !BeforeDeadline(d))
            return MEDIA_SERVER_LOST;
    }
}

}  // namespace

void MediaStopReplyTimer(void)
{
    if (reply_timer_made) {
        timer_delete(reply_timer);
        reply_timer_made = false;
    }
}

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
        reply_deadline d = ArmReplyTimer();
        rc = SendBounded(msg, d);
        if (rc == 0)
            rc = ReceiveBounded(msg, d);
        DisarmReplyTimer(d);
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
    // the timer is needed only when the send has to wait.
    if (msgsnd(queue_id, msg, SERVER_MSG_BODY, IPC_NOWAIT) == 0)
        return 0;
    if (errno != EAGAIN) {
        media_server_lost = 1;
        return MEDIA_SERVER_LOST;
    }
    reply_deadline d = ArmReplyTimer();
    int rc = SendBounded(msg, d);
    DisarmReplyTimer(d);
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
    server_msg stale;
    while (msgrcv(queue_id, &stale, SERVER_MSG_BODY, client_id, IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
}
