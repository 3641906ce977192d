// media_sim: a stand-in for the camera's media server on a workstation.
//
// It owns the message queue (key MEDIA_QUEUE_KEY) and a frame memory (a
// sparse file whose offsets stand for physical addresses), produces the
// frames of four streams into per-stream rings in that memory in real time,
// and answers the clients' requests: frame memory, newest frame, lock and
// release by serial, sequence headers, and the control commands. Options
// inject the faults that a client must survive. Run `media_sim --help`.
//
// One thread: it receives a request, brings the streams up to the clock
// (frame_store.cc), answers, and logs. Files: media_sim_options.cc (the
// command line), frame_store.cc (sample media and rings), this file (the
// protocol, setup and the main loop).
#include "media_sim.h"

#include "media_if/media_if.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int)
{
    g_stop = 1;
}

// The tick only interrupts a blocked receive, so that a stop asked for just
// before the receive began is still seen within one tick.
void OnTick(int)
{
}

constexpr long kTickUs = 50000;
// Longest time that a stop spends on the requests still queued.
constexpr int64_t kStopDrainUs = 500000;

// ---- the protocol ------------------------------------------------------------

frame_desc DescribeFrame(const sim_state &s, const sim_stream &st, const sim_slot &slot, const uint8_t *bytes)
{
    frame_desc d{};
    d.offset = int32_t(bytes - s.mem);
    d.serial = int32_t(slot.serial);
    d.size = slot.size;
    d.width = st.audio ? 0 : (s.opt.width_set ? s.opt.width : slot.second_size ? kWidth2 : kWidth);
    d.height = st.audio ? 0 : slot.second_size ? kHeight2 : kHeight;
    d.selector = st.selector;
    d.frame_kind = slot.key && !s.opt.no_key_frames ? 1 : 0;
    for (int i = 0; i < 4; i++)
        d.stream_serial[i] = slot.stream_serial[i];
    return d;
}

void SleepMs(int ms)
{
    struct timespec t{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR && !g_stop) {
    }
}

// A fault's delay: a stop signal does not cut it short.
void SleepSeconds(double seconds)
{
    struct timespec t{time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Sends one reply. The queue is shared with the requests, so a full queue is
// waited out for a while rather than blocking the only thread that empties
// it.
bool SendReply(sim_state &s, server_msg *m)
{
    for (int tries = 0; tries < 1000; tries++) {
        if (msgsnd(s.qid, m, SERVER_MSG_BODY, IPC_NOWAIT) == 0)
            return true;
        if (errno != EAGAIN && errno != EINTR)
            break;
        if (g_stop)
            break;
        SleepMs(1);
    }
    if (s.dropped_replies++ == 0)
        fprintf(stderr, "media_sim: reply to %d not sent: %s\n", int(m->sender), strerror(errno));
    return false;
}

// Sends the reply typed with the request's sender.
void Reply(sim_state &s, server_msg *m, int32_t result)
{
    if (m->sender <= 0)
        return;
    if (s.opt.slow_ms > 0)
        SleepMs(s.opt.slow_ms);
    m->mtype = m->sender;
    m->result = result;
    s.reply.sent = true;
    s.reply.result = result;
    if (!SendReply(s, m))
        return;
    if (m->mtype == 1) {
        s.client1_replies[s.client1_next] = *m;
        s.client1_next = (s.client1_next + 1) % s.client1_replies.size();
    }
    s.answered++;
    // The duplicated-reply fault: the same answer goes out once more when
    // the client has gone quiet (see SendStrayCopy).
    for (int64_t n : s.opt.reply_twice)
        if (n == s.answered)
            s.stray_copies.push_back(*m);
}

// The copy of a reply sent twice goes out once no request has come for
// kQuietUs: the client is then between exchanges (asleep until its next
// frame is due), so the copy waits in the queue as a stray reply, the way a
// duplicate from a busy server does. Sent at once, it would race the
// client's next request.
constexpr int64_t kQuietUs = 10000;

void SendStrayCopy(sim_state &s)
{
    server_msg copy = s.stray_copies.front();
    s.stray_copies.erase(s.stray_copies.begin());
    SendReply(s, &copy);  // the same answer: not counted again
    fprintf(stderr, "media_sim: reply to cmd %d sent a second time\n", int(copy.command));
}

bool InOverwriteWindow(const sim_state &s, int sel, int64_t serial)
{
    for (const serial_window &w : s.opt.overwrites)
        if (w.selector == sel && serial >= w.first && serial <= w.last)
            return true;
    return false;
}

bool IsBadFrame(const sim_state &s, int sel, int64_t serial)
{
    for (const frame_ref &b : s.opt.bad_frames)
        if (b.selector == sel && b.serial == serial)
            return true;
    return false;
}

void HandleLock(sim_state &s, server_msg *m)
{
    frame_desc d = GetDesc(*m);
    if (d.selector < 0 || d.selector > 3 || d.serial < 0) {
        Reply(s, m, SRV_ERROR_OP);
        return;
    }
    sim_stream &st = s.streams[size_t(d.selector)];
    if (d.serial >= st.produced) {
        if (!s.opt.always_ready) {
            Reply(s, m, SRV_NOT_YET);
            return;
        }
        Produce(s, st, int64_t(d.serial) + 1);
    }
    sim_slot *slot = InOverwriteWindow(s, d.selector, d.serial) ? nullptr : FindFrame(s, st, d.serial);
    if (!slot) {
        Reply(s, m, SRV_OVERWRITTEN);
        return;
    }
    slot->locks++;
    s.locks++;
    frame_desc r = DescribeFrame(s, st, *slot, SlotBytes(s, st, *slot));
    if (IsBadFrame(s, d.selector, d.serial))
        r.offset = int32_t(s.opt.mem_size - 4);
    if (s.opt.drop_named_audio && !st.audio && !s.named_audio_dropped) {
        // The audio frame that this first video frame names is gone.
        int32_t named = slot->stream_serial[SEL_AUDIO];
        s.opt.overwrites.push_back({SEL_AUDIO, named, named});
        s.named_audio_dropped = true;
        fprintf(stderr, "media_sim: audio frame %d (named by video %d:%d) is gone\n", int(named), int(d.selector),
                int(d.serial));
    }
    PutDesc(m, r);
    s.reply.frame = slot;
    if (d.selector == s.opt.late_sel && !s.late_sent && ElapsedUs(s) >= int64_t(s.opt.late_at * 1e6)) {
        // The answer leaves late; the next request produces the frames of
        // the delay, and the store moves on past them as it would have.
        s.late_sent = true;
        fprintf(stderr, "media_sim: frame %d:%d answered %.1f s late\n", int(d.selector), int(d.serial),
                s.opt.late_for);
        SleepSeconds(s.opt.late_for);
    }
    Reply(s, m, 0);
}

void HandleUnlock(sim_state &s, const server_msg &m)
{
    frame_desc d = GetDesc(m);
    s.releases++;
    if (d.selector >= 0 && d.selector <= 3) {
        sim_stream &st = s.streams[size_t(d.selector)];
        for (sim_slot &slot : st.slots) {
            if (slot.serial == d.serial && slot.locks > 0) {
                slot.locks--;
                return;
            }
        }
    }
    s.stray_releases++;
}

// Commands 5, 10 and 11: the newest frame of the stream; 11 also locks it.
void HandleNewest(sim_state &s, server_msg *m, int command)
{
    frame_desc d = GetDesc(*m);
    if (d.selector < 0 || d.selector > 3) {
        Reply(s, m, SRV_ERROR_OP);
        return;
    }
    if (command == CMD_NEWEST && s.opt.newest_result != 0) {
        Reply(s, m, s.opt.newest_result);
        return;
    }
    sim_stream &st = s.streams[size_t(d.selector)];
    sim_slot *slot = NewestFrame(st);
    if (!slot) {
        Reply(s, m, SRV_NOT_YET);
        return;
    }
    if (command == CMD_LOCK_CHOSEN) {
        slot->locks++;
        s.locks++;
    }
    frame_desc r = DescribeFrame(s, st, *slot, SlotBytes(s, st, *slot));
    if (command == CMD_NEWEST && !st.audio)
        r.serial = int32_t(uint32_t(r.serial) + uint32_t(s.opt.newest_ahead));  // as after a restart of the counters
    PutDesc(m, r);
    Reply(s, m, 0);
}

void HandleVolHeader(sim_state &s, server_msg *m)
{
    frame_desc d = GetDesc(*m);
    frame_desc r{};
    r.selector = d.selector;
    if (d.selector == 1 || d.selector == 2) {
        // The header of the size that the encoder has now.
        const sim_stream &st = s.streams[size_t(d.selector)];
        const bool second = st.sample2 && SecondSizeAt(s, ElapsedUs(s));
        r.offset = int32_t(second ? st.header2_offset : st.header_offset);
        r.size = int32_t(second ? st.header2_size : st.header_size);
    }
    if (s.opt.vol_size_set)
        r.size = s.opt.vol_size;
    PutDesc(m, r);
    Reply(s, m, 0);
}

void HandleRequest(sim_state &s, server_msg *m)
{
    int command = m->command;
    switch (command) {
    case CMD_FRAME_MEMORY: {
        uint32_t words[2] = {s.opt.phys_addr, s.opt.mem_size};
        memset(m->payload, 0, sizeof m->payload);
        memcpy(m->payload, words, sizeof words);
        Reply(s, m, s.opt.mem_result);
        return;
    }
    case CMD_NEWEST:
    case CMD_QUERY:
    case CMD_LOCK_CHOSEN:
        HandleNewest(s, m, command);
        return;
    case CMD_LOCK:
        HandleLock(s, m);
        return;
    case CMD_UNLOCK:
        HandleUnlock(s, *m);
        return;
    case CMD_SERVER_VALUE: {
        frame_desc r{};
        r.selector = s.opt.fps;
        PutDesc(m, r);
        Reply(s, m, 0);
        return;
    }
    case CMD_VOL_HEADER:
        HandleVolHeader(s, m);
        return;
    case CMD_NOTICE:
        s.control_counts[command]++;
        return;
    default:
        if (command == 0 || (command >= 12 && command <= 99)) {
            s.control_counts[command]++;
            Reply(s, m, 0);
        } else {
            Reply(s, m, SRV_UNKNOWN);
        }
    }
}

// One line per message received, written once it has been handled: the
// request's words, then what it was answered (nothing for releases and
// notices), and for a locked frame its capture time and the audio frame
// that it names.
void LogRequest(sim_state &s, const server_msg &m, int64_t at_us, ssize_t bytes)
{
    if (!s.log)
        return;
    frame_desc d = GetDesc(m);
    fprintf(s.log, "%" PRId64 " cmd=%d sender=%d sel=%d serial=%d bytes=%zd", at_us, int(m.command), int(m.sender),
            int(d.selector), int(d.serial), bytes);
    if (s.reply.sent)
        fprintf(s.log, " result=%d", int(s.reply.result));
    if (s.reply.frame)
        fprintf(s.log, " capture_us=%" PRId64 " audio=%d key=%d", s.reply.frame->capture_us,
                int(s.reply.frame->stream_serial[SEL_AUDIO]), s.reply.frame->key ? 1 : 0);
    fprintf(s.log, "\n");
    fflush(s.log);
}

// At the end: the replies that no client took out of the queue, one line
// each, so that a lock whose answer was never read is not taken for a
// frame that the client held.
void LogUnreadReplies(sim_state &s)
{
    static server_msg m;
    while (msgrcv(s.qid, &m, SERVER_MSG_BODY, 1, IPC_NOWAIT | MSG_EXCEPT | MSG_NOERROR) >= 0) {
        if (!s.log)
            continue;
        frame_desc d = GetDesc(m);
        fprintf(s.log, "%" PRId64 " unread to=%ld cmd=%d sel=%d serial=%d result=%d\n", ElapsedUs(s), m.mtype,
                int(m.command), int(d.selector), int(d.serial), int(m.result));
    }
    if (s.log)
        fflush(s.log);
}

// ---- setup and teardown ----------------------------------------------------

bool OpenFrameMemory(sim_state &s)
{
    const char *path = s.opt.frame_mem.c_str();
    s.mem_fd = open(path, O_RDWR | O_CLOEXEC);
    if (s.mem_fd < 0 && errno == ENOENT) {
        s.mem_fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        s.mem_created = s.mem_fd >= 0;
        if (s.mem_created)
            fchmod(s.mem_fd, 0666);
    }
    if (s.mem_fd < 0) {
        fprintf(stderr, "media_sim: %s: %s\n", path, strerror(errno));
        return false;
    }
    struct stat st;
    off_t end = off_t(s.opt.phys_addr) + off_t(s.opt.mem_size);
    if (fstat(s.mem_fd, &st) != 0 || (st.st_size < end && ftruncate(s.mem_fd, end) != 0)) {
        fprintf(stderr, "media_sim: %s: cannot make it %lld bytes long: %s\n", path, (long long)end, strerror(errno));
        return false;
    }
    void *p = mmap(nullptr, s.opt.mem_size, PROT_READ | PROT_WRITE, MAP_SHARED, s.mem_fd, off_t(s.opt.phys_addr));
    if (p == MAP_FAILED) {
        fprintf(stderr, "media_sim: %s: cannot map %u bytes at %#x: %s\n", path, s.opt.mem_size, s.opt.phys_addr,
                strerror(errno));
        return false;
    }
    s.mem = static_cast<uint8_t *>(p);
    for (int sel = 1; sel <= 2; sel++) {
        const sim_stream &st = s.streams[size_t(sel)];
        memset(s.mem + st.header_offset, 0, kHeaderSlot);
        memcpy(s.mem + st.header_offset, st.sample->bytes.data(), st.header_size);
        const video_sample *v2 = st.sample2 ? st.sample2 : st.sample;
        memset(s.mem + st.header2_offset, 0, kHeaderSlot);
        memcpy(s.mem + st.header2_offset, v2->bytes.data(), st.header2_size);
    }
    return true;
}

bool OpenQueue(sim_state &s)
{
    s.qid = msgget(MEDIA_QUEUE_KEY, IPC_CREAT | IPC_EXCL | 0666);
    if (s.qid >= 0) {
        s.queue_created = true;
        return true;
    }
    if (errno == EEXIST)
        s.qid = msgget(MEDIA_QUEUE_KEY, 0666);
    if (s.qid < 0) {
        fprintf(stderr, "media_sim: queue %#x: %s\n", MEDIA_QUEUE_KEY, strerror(errno));
        return false;
    }
    return true;
}

void Teardown(sim_state &s, bool keep_queue)
{
    if (s.mem)
        munmap(s.mem, s.opt.mem_size);
    if (s.mem_fd >= 0)
        close(s.mem_fd);
    if (s.mem_created)
        unlink(s.opt.frame_mem.c_str());
    if (s.queue_created && !keep_queue && s.qid >= 0)
        msgctl(s.qid, IPC_RMID, nullptr);
    if (s.log)
        fclose(s.log);
    fprintf(stderr, "media_sim: %" PRId64 " requests, %" PRId64 " answered, %" PRId64 " locks, %" PRId64
            " releases (%" PRId64 " of frames not locked)", s.requests, s.answered, s.locks, s.releases,
            s.stray_releases);
    for (const auto &c : s.control_counts)
        fprintf(stderr, ", cmd %d x%" PRId64, c.first, c.second);
    fprintf(stderr, "\n");
}

bool WriteReadyFile(const sim_state &s)
{
    if (s.opt.ready_file.empty())
        return true;
    std::string tmp = s.opt.ready_file + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f || fprintf(f, "%d\n", int(getpid())) < 0 || fclose(f) != 0 || rename(tmp.c_str(), s.opt.ready_file.c_str()) != 0) {
        fprintf(stderr, "media_sim: %s: %s\n", s.opt.ready_file.c_str(), strerror(errno));
        return false;
    }
    return true;
}
void InstallSignals()
{
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked receive must return
    sa.sa_handler = OnStopSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = OnTick;
    sigaction(SIGALRM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    struct itimerval t{};
    t.it_value.tv_usec = kTickUs;
    t.it_interval.tv_usec = kTickUs;
    setitimer(ITIMER_REAL, &t, nullptr);
}

// A reply of ours to client 1, read back because it has the type of the
// requests: it goes back into the queue for its client, and the server
// pauses for a moment so that the client can take it.
bool PutBackOwnReply(sim_state &s, const server_msg &m)
{
    if (m.mtype != 1 || m.sender != 1)
        return false;
    for (const server_msg &r : s.client1_replies) {
        if (r.mtype == 1 && memcmp(&r.command, &m.command, SERVER_MSG_BODY) == 0) {
            server_msg again = m;
            SendReply(s, &again);
            SleepMs(1);
            return true;
        }
    }
    return false;
}

// Logs and answers one request; true when a fault option ends the run.
bool TakeRequest(sim_state &s, server_msg *m, ssize_t n, bool *keep_queue)
{
    s.requests++;
    int64_t at_us = ElapsedUs(s);
    s.last_request_us = at_us;
    if (s.opt.pause_at > 0 && !s.paused && at_us >= int64_t(s.opt.pause_at * 1e6)) {
        // Replies stop for a while; the requests wait in the queue and are
        // all answered afterwards. A stop signal does not cut the pause.
        s.paused = true;
        SleepSeconds(s.opt.pause_for);
    }
    const int64_t back_us = int64_t((s.opt.restart_at + s.opt.restart_for) * 1e6);
    if (s.opt.restart_at > 0 && !s.restarted && at_us >= int64_t(s.opt.restart_at * 1e6) && at_us < back_us) {
        // The server is gone: this request and those sent meanwhile wait in
        // the queue, and the server that comes back takes and answers them.
        SleepSeconds(double(back_us - at_us) / 1e6);
        at_us = ElapsedUs(s);
    }
    ProduceDue(s);
    bool silent = (s.opt.stop_after_requests >= 0 && s.requests > s.opt.stop_after_requests) ||
                  (s.opt.stop_after_seconds > 0 && at_us >= int64_t(s.opt.stop_after_seconds * 1e6));
    s.reply.sent = false;
    s.reply.frame = nullptr;
    const server_msg request = *m;  // the answer is built in place
    if (!silent)
        HandleRequest(s, m);
    LogRequest(s, request, at_us, n);
    if (s.opt.exit_after_requests > 0 && s.requests >= s.opt.exit_after_requests) {
        *keep_queue = true;
        return true;
    }
    if (s.opt.remove_queue_after > 0 && s.requests >= s.opt.remove_queue_after) {
        // Let the client take the last answer first (up to a second), so
        // that the fault is the queue's removal and not a lost reply.
        struct msqid_ds q;
        for (int i = 0; i < 1000 && msgctl(s.qid, IPC_STAT, &q) == 0 && q.msg_qnum > 0; i++)
            SleepMs(1);
        msgctl(s.qid, IPC_RMID, nullptr);
        s.queue_created = false;
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    static sim_state s;
    s.opt = ParseOptions(argc, argv);
    clock_gettime(CLOCK_MONOTONIC, &s.start);
    if (!LoadMedia(s) || !LayOutStreams(s))
        return 1;
    if (!s.opt.log_path.empty()) {
        s.log = fopen(s.opt.log_path.c_str(), "w");
        if (!s.log) {
            fprintf(stderr, "media_sim: %s: %s\n", s.opt.log_path.c_str(), strerror(errno));
            return 1;
        }
    }
    InstallSignals();
    if (!OpenFrameMemory(s) || !OpenQueue(s)) {
        Teardown(s, false);
        return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &s.start);
    ProduceDue(s);
    if (!WriteReadyFile(s)) {
        Teardown(s, false);
        return 1;
    }

    int status = 0;
    bool keep_queue = false;
    bool done = false;
    static server_msg m;
    while (!done && !g_stop) {
        if (s.opt.duration > 0 && ElapsedUs(s) >= int64_t(s.opt.duration * 1e6)) {
            g_stop = 1;
            break;
        }
        // A stray copy to send: poll until the client has been quiet.
        const bool stray = !s.stray_copies.empty();
        ssize_t n = msgrcv(s.qid, &m, SERVER_MSG_BODY, 1, stray ? IPC_NOWAIT : 0);
        if (n < 0 && errno == ENOMSG && stray) {
            if (ElapsedUs(s) - s.last_request_us >= kQuietUs)
                SendStrayCopy(s);
            else
                SleepMs(1);
            continue;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "media_sim: the queue is gone: %s\n", strerror(errno));
            s.queue_created = false;
            status = 1;
            break;
        }
        if (!PutBackOwnReply(s, m))
            done = TakeRequest(s, &m, n, &keep_queue);
    }
    // A stop by signal or --duration still takes the requests that are
    // queued already (a client's last releases), so that the log is whole:
    // as many messages as the queue held at the stop, and for half a second
    // at most, since replies to client 1 share the requests' type and every
    // answer would add one more.
    if (g_stop && status == 0) {
        struct msqid_ds q{};
        size_t left = msgctl(s.qid, IPC_STAT, &q) == 0 ? size_t(q.msg_qnum) : 0;
        const int64_t drain_until_us = ElapsedUs(s) + kStopDrainUs;
        ssize_t n;
        while (!done && left > 0 && ElapsedUs(s) < drain_until_us &&
               (n = msgrcv(s.qid, &m, SERVER_MSG_BODY, 1, IPC_NOWAIT)) >= 0) {
            left--;
            if (!PutBackOwnReply(s, m))
                done = TakeRequest(s, &m, n, &keep_queue);
        }
        if (!done)
            LogUnreadReplies(s);
    }
    Teardown(s, keep_queue);
    return status;
}
