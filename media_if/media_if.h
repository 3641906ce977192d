// Client side of the camera media server protocol.
//
// The media server owns the encoders and a shared frame memory. Clients talk
// to it over one System V message queue (key MEDIA_QUEUE_KEY): every request
// is a server_msg of message type 1, every reply is typed with the client id
// of its sender. The frame memory is mapped once through the contiguous-memory
// device; frames are then reached by offset and locked, released and asked
// for by serial.
//
// Layers: queue and lock utilities (Queue_, Sem_), attachment and frame memory
// (KelvoDrvInit, MapFrameMemory, ...), frame access (FetchAVData) and the
// control family (SetStreamFramerate, CtrlMsgNN, ...).
//
// Lost server: an exchange whose send or receive fails, or whose reply does
// not come within MEDIA_REPLY_TIMEOUT_MS, is never read as the server's
// answer. FetchAVData and the control operations then return
// MEDIA_SERVER_LOST, and every later exchange fails at once with the same
// result until the interface is stopped and started again, so that a late
// reply can never be taken for the answer to a later request. Releases
// (codes 3, 5, 10, 20) and SendNotice want no reply: while the server is
// lost they are still sent, without waiting, so that a server that was only
// slow gets its frames back; a release returns MEDIA_SERVER_LOST when its
// send fails (the queue gone, or full while the server is lost).
// QueryFrameMemory answers address 0, so MapFrameMemory fails with its usual
// line. KelvoPollingMsg keeps -1 for "no reply yet".
//
// Stale replies: exchanges of one client never overlap, so every message of
// the client's type that is in the queue when a request goes out is stale (a
// reply sent twice, or one that came after its bound). Each exchange takes
// such messages out without waiting before it sends; client 1 does not,
// since its replies share type 1 with every request, and what lies there
// may be a request the server has not read yet. KelvoPollingMsg, which
// waits for nothing, still takes every message of the type as its answers.
//
// The bounded wait: the usual path stays one blocking send and one blocking
// receive, with no system call added. A watchdog thread of the interface
// (started by the first bounded exchange and kept from then on, made anew
// in a child after fork; it takes no signal of the process) wakes eight
// times per bound; when an exchange still waits after its deadline, it sends
// the waiting thread the real-time signal SIGRTMIN +
// MEDIA_REPLY_SIGNAL_OFFSET, and again at every wake while the thread still
// waits. The handler (installed once with SA_RESTART, and left installed)
// does nothing but interrupt the blocked call; the exchange takes every such
// signal before it returns, and no other thread, no call outside an
// exchange, is ever signalled. An interrupted send or receive (that signal,
// or any of the caller's own, such as SIGINT) is repeated until the deadline
// has passed on the monotonic clock, so no reply is left behind for the next
// exchange. The calling thread must not block that signal. The bound is
// media_reply_timeout_ms (settable; 0 or less waits without a bound), and a
// wait ends within an eighth of it after the deadline; when no watchdog can
// be started the wait is unbounded. A message that wants no reply is first
// sent without waiting; only when the queue is full is it watched for a
// blocking send.
//
// After a lost server, KelvoDrvInit clears the mark and first drains (without
// waiting) every message typed with the client id that is still in the
// queue, so that a late reply of an earlier exchange is dropped. A late reply
// that arrives later still is dropped by the next exchange before it sends;
// only one that comes while an exchange waits is taken for its answer (the
// server normally answers in milliseconds, the bound is seconds).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

//
// Frames outside the frame memory: a lock (or a server's choice) whose offset
// and size do not lie wholly inside the mapping (negative values included) is
// never handed out: FetchAVData returns MEDIA_FRAME_OUT_OF_RANGE, leaves the
// caller's record untouched and, for a lock, releases the frame itself.
//
// Sequence headers: the header codes copy at most the 256 bytes of their
// buffer. A header whose reported length is above 256 or not positive is not
// copied at all; the result is 0 and `size` is the length as reported, so
// the caller must check 0 < size <= MEDIA_VOL_BUF_SIZE before using `data`.
// A header whose bytes (offset, length) lie outside the frame memory is not
// copied either: MEDIA_FRAME_OUT_OF_RANGE, the caller's record untouched.
//
// A frame taken with the server's-choice codes (9, 19) that lies outside the
// frame memory gives MEDIA_FRAME_OUT_OF_RANGE too; it is not released, since
// whether such a frame is held is the server's business.

constexpr int MEDIA_QUEUE_KEY = 0x12345;
constexpr int MEDIA_SERVER_LOST = -500;
constexpr int MEDIA_FRAME_OUT_OF_RANGE = -105;
constexpr int MEDIA_REPLY_TIMEOUT_MS = 3000;
constexpr int MEDIA_VOL_BUF_SIZE = 256;
constexpr int MEDIA_REPLY_SIGNAL_OFFSET = 3;  // the interface owns SIGRTMIN + 3

// ---- protocol records -----------------------------------------------------

constexpr int SERVER_MSG_BODY = 400;  // bytes that travel on the queue
constexpr int SERVER_MSG_PAYLOAD = 388;

// A System V message: the type word (a long: 4 bytes on the target, 8 on a
// 64-bit host) and a 400-byte body.
struct server_msg {
    long mtype;        // 1 on requests; the addressee's client id on replies
    int32_t command;
    int32_t sender;    // sender's client id; 0 when no reply is wanted
    int32_t result;    // written by the server
    unsigned char payload[SERVER_MSG_PAYLOAD];
};
static_assert(sizeof(server_msg) == sizeof(long) + SERVER_MSG_BODY, "server_msg is a type word and a 400-byte body");
static_assert(offsetof(server_msg, payload) == sizeof(long) + 12, "payload follows command, sender, result");
static_assert(sizeof(long) != 4 || sizeof(server_msg) == 404, "404 bytes on the camera");

// The server's description of one frame: 15 words from payload offset 8.
struct frame_desc {
    int32_t offset;
    int32_t serial;
    int32_t size;
    int32_t width;
    int32_t height;
    int32_t selector;
    int32_t aux2;
    int32_t aux1;
    int32_t frame_kind;  // 1 = key frame
    int32_t aux3;
    int32_t aux4;
    int32_t stream_serial[4];
};
static_assert(sizeof(frame_desc) == 60, "frame_desc is 15 words");
constexpr int FRAME_DESC_PAYLOAD_OFFSET = 8;

// The frame descriptor in a record's payload, copied bytewise: the payload
// has no alignment of its own.
inline frame_desc GetDesc(const server_msg &msg)
{
    frame_desc d;
    memcpy(&d, msg.payload + FRAME_DESC_PAYLOAD_OFFSET, sizeof d);
    return d;
}

inline void PutDesc(server_msg *msg, const frame_desc &d)
{
    memcpy(msg->payload + FRAME_DESC_PAYLOAD_OFFSET, &d, sizeof d);
}

// The caller's description of one frame (14 words on the target).
struct av_frame_info {
    int32_t serial;
    int32_t size;
    int32_t width;
    int32_t height;
    int32_t aux1;
    int32_t frame_kind;  // 1 = key frame
    int32_t aux2;
    int32_t aux3;
    int32_t aux4;
    int32_t stream_serial[4];
    unsigned char *data;
};
// 13 words, then the pointer at its own alignment (offset 52 on the camera,
// 56 on a 64-bit host).
static_assert(offsetof(av_frame_info, data) ==
                  (13 * 4 + alignof(unsigned char *) - 1) / alignof(unsigned char *) * alignof(unsigned char *),
              "data follows 13 words");
static_assert(sizeof(void *) != 4 || sizeof(av_frame_info) == 14 * 4, "14 words on the camera");

// Answer of command 1.
struct frame_mem_info {
    uint32_t phys_addr;  // 0: no valid answer
    uint32_t size;
};

// Stream selectors.
enum { SEL_MJPEG = 0, SEL_VIDEO1 = 1, SEL_VIDEO2 = 2, SEL_AUDIO = 3 };

// Command codes with a fixed meaning.
enum {
    CMD_FRAME_MEMORY = 1,
    CMD_NOTICE = 2,
    CMD_NEWEST = 5,
    CMD_LOCK = 6,
    CMD_UNLOCK = 7,
    CMD_SERVER_VALUE = 8,
    CMD_VOL_HEADER = 9,
    CMD_QUERY = 10,
    CMD_LOCK_CHOSEN = 11,
    CMD_POLLING = 69,
};

// Server results to a lock (command 6).
enum {
    SRV_UNKNOWN = -97,
    SRV_NOT_YET = -98,
    SRV_OVERWRITTEN = -99,
    SRV_NO_MEM = -100,
    SRV_ERROR_OP = -101,
};

// ---- interface state, one set per process -----------------------------------

extern int client_id;
extern int queue_id;
extern pthread_mutex_t *exchange_lock;
extern int cmem_started;
extern unsigned char *frame_map_base;
extern size_t frame_map_length;
// Bound of one exchange in milliseconds (MEDIA_REPLY_TIMEOUT_MS at start).
extern int media_reply_timeout_ms;
// 1 from a failed or timed-out exchange until the next KelvoDrvInit.
extern int media_server_lost;

// ---- queue and lock utilities ---------------------------------------------

int Queue_Open(int key);
int Queue_Remove(int qid);
int Queue_Send(int qid, void *record, int size);
int Queue_Receive(int qid, long mtype, void *record, int size);
int Queue_SendReceive(int qid, long mtype, void *record, int size);

pthread_mutex_t *Sem_Creat(void);
int Sem_kill(pthread_mutex_t *lock);
int Sem_Acquire(pthread_mutex_t *lock);
int Sem_Release(pthread_mutex_t *lock);

// ---- attachment and frame memory --------------------------------------------

int KelvoDrvInit(int id);
int KelvoDrvExit(void);
frame_mem_info *QueryFrameMemory(frame_mem_info *info);
int MapFrameMemory(void);
void *MapPhysRange(uint32_t phys_addr, size_t length);
int UnmapFrameMemory(void);

// ---- frame access -----------------------------------------------------------

int32_t FetchAVData(int32_t field_code, int32_t serial, av_frame_info *info);

// ---- control family -----------------------------------------------------------
// Declared in media_if_ctrl.h.
