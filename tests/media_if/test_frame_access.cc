// Frame access: for every field code the request that goes out, how the
// answer fills the caller's record, how a lock's refusal maps onto the
// result per stream, the argument checks that send nothing, the sequence
// headers, and frames that reach outside the frame memory.
#include <climits>
#include <string>

#include "peer.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// What the scripted server answers to every frame command.
struct frame_answer {
    int32_t result = 0;
    frame_desc desc{};
};

// A description whose values all differ, so that two fields swapped on the way to the caller show
// up. The frame, 50 bytes at 0x1000, lies well inside the 1 MiB test memory.
frame_desc ReplyDesc(void)
{
    frame_desc d{};
    d.offset = 0x1000;
    d.serial = 777;
    d.size = 50;
    d.width = 320;
    d.height = 240;
    d.selector = 9;  // the value of command 8
    d.aux2 = 12;
    d.aux1 = 11;
    d.frame_kind = 1;
    d.aux3 = 13;
    d.aux4 = 14;
    d.stream_serial[0] = 21;
    d.stream_serial[1] = 22;
    d.stream_serial[2] = 23;
    d.stream_serial[3] = 24;
    return d;
}

// Differs from every value in ReplyDesc, so a field that still holds it was not written.
constexpr int32_t SENTINEL = -7777;
unsigned char sentinel_byte;

av_frame_info SentinelInfo(void)
{
    av_frame_info info;
    memset(&info, 0, sizeof info);  // padding too, for whole-record comparisons
    // Treats `serial` and what follows as 13 consecutive 32-bit words: nine single fields and the
    // four stream serials. If the record gains, loses or reorders such fields, this count and
    // starting point must follow.
    int32_t *w = &info.serial;
    for (int i = 0; i < 13; ++i)
        w[i] = SENTINEL;
    // A real address outside the frame memory, so an unchanged pointer can be told from one that
    // was filled in.
    info.data = &sentinel_byte;
    return info;
}

// Compares the whole record, padding included, against a fresh sentinel record. Callers must
// therefore start from SentinelInfo.
void ExpectUntouched(const av_frame_info &info)
{
    av_frame_info s = SentinelInfo();
    EXPECT_EQ(0, memcmp(&s, &info, sizeof info));
}

}  // namespace

class FrameAccess : public MediaIfTest {
protected:
    // Read by the script on the peer's thread and changed by the tests between calls. That works
    // because each call that reads it waits for its reply, and the unlock branch, which nobody
    // waits for, returns before touching it.
    frame_answer answer;

    void SetUp() override
    {
        MediaIfTest::SetUp();
        // Set before the peer starts, since the script reads it as soon as a frame command
        // arrives.
        answer.desc = ReplyDesc();
        AttachAndMap([this](const server_msg &req) {
            // A release is sent without a sender and nobody waits for an answer, so the server
            // stays silent.
            if (req.command == CMD_UNLOCK)
                return std::vector<server_msg>{};
            server_msg r = Reply(req, answer.result);
            PutDesc(&r, answer.desc);
            return std::vector<server_msg>{r};
        });
    }

    // The requests after the frame memory query.
    std::vector<peer_request> Sent(void)
    {
        auto all = peer.Requests();
        // Drops the frame memory query that AttachAndMap caused, so the tests count only their own
        // requests.
        all.erase(all.begin());
        return all;
    }

    // A synchronous exchange after a call: when it has been answered, every
    // message of the call has reached the server too.
    std::vector<peer_request> SentAfterBarrier(void)
    {
        av_frame_info scratch = SentinelInfo();
        // Works as a barrier only if the server's current answer is a success with a non-negative
        // serial. Tests that set a refusal must restore the answer before calling this.
        EXPECT_EQ(0, FetchAVData(12, -1, &scratch));
        auto sent = Sent();
        EXPECT_EQ(CMD_NEWEST, sent.back().msg.command);
        // Removes the barrier's own request, after checking that it is the last one.
        sent.pop_back();
        return sent;
    }
};

// Every field code that talks to the server: the whole request as sent.
TEST_F(FrameAccess, RequestBytesOfEveryCode)
{
    struct {
        int code;
        int32_t serial;
        int32_t command;
        int32_t selector;
        // What must travel, which is not always what the caller passed: the codes called with 99
        // or -1 send serial 0, while locks and releases send the caller's serial.
        int32_t sent_serial;
        bool wants_reply;
    } cases[] = {
        {1, 42, 6, 0, 42, true},   {3, 42, 7, 0, 42, false},  {4, 42, 6, 3, 42, true},
        {5, 42, 7, 3, 42, false},  {6, 99, 9, 1, 0, true},    {8, 42, 6, 1, 42, true},
        {9, 99, 11, 1, 0, true},   {10, 42, 7, 1, 42, false}, {11, -1, 5, 0, 0, true},
        {12, -1, 5, 1, 0, true},   {13, -1, 5, 3, 0, true},   {14, -1, 10, 0, 0, true},
        {15, -1, 10, 1, 0, true},  {16, 99, 9, 2, 0, true},   {18, 0, 6, 2, 0, true},
        {19, 99, 11, 2, 0, true},  {20, 0, 7, 2, 0, false},   {21, -1, 5, 2, 0, true},
        {22, -1, 10, 2, 0, true},  {23, -1, 10, 3, 0, true},  {24, 99, 8, 0, 0, true},
    };
    // Starts at 1 because the frame memory query has already been received.
    size_t seen = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE("field code " + std::to_string(c.code));
        av_frame_info info = SentinelInfo();
        CaptureStdout();
        EXPECT_EQ(0, FetchAVData(c.code, c.serial, &info));
        GetCapturedStdout();
        // Releases return without a reply, so the request may still be on its way when the call is
        // over.
        ASSERT_TRUE(peer.WaitCount(++seen));
        peer_request r = peer.Requests().back();
        EXPECT_EQ(SERVER_MSG_BODY, r.bytes);
        EXPECT_EQ(1, r.msg.mtype);
        EXPECT_EQ(c.command, r.msg.command);
        // A sender of 0 marks a message that wants no answer; a request that is answered carries
        // the client id, to which the reply is addressed.
        EXPECT_EQ(c.wants_reply ? TEST_CLIENT : 0, r.msg.sender);
        EXPECT_EQ(0, r.msg.result);
        unsigned char want[SERVER_MSG_PAYLOAD] = {};
        // Only serial and selector are filled in by the client. The rest of the description and of
        // the payload has to be zero.
        frame_desc d{};
        d.serial = c.sent_serial;
        d.selector = c.selector;
        memcpy(want + FRAME_DESC_PAYLOAD_OFFSET, &d, sizeof d);
        EXPECT_EQ(0, memcmp(want, r.msg.payload, SERVER_MSG_PAYLOAD));
    }
    // A release waits for nothing: no reply is left over, none was consumed.
    server_msg stray;
    EXPECT_FALSE(QueueTake(peer.qid, TEST_CLIENT, &stray));
}

// Which fields of the caller's record a successful answer changes.
TEST_F(FrameAccess, AnswerFillsTheFieldsOfItsCode)
{
    struct {
        int code;
        int32_t serial;
        // "size" stands for width and height as well, and "ss" for all four stream serials. An
        // empty text means the call succeeds and leaves the record alone.
        const char *fields;  // the fields that change; serial from the argument or the reply
    } cases[] = {
        {8, 42, "serial=arg size aux1 kind aux2 aux3 aux4 ss data"},
        {18, 42, "serial=arg size aux1 kind aux2 aux3 aux4 ss data"},
        {9, 0, "serial=reply size aux1 kind aux2 aux3 aux4 ss data"},
        {19, 0, "serial=reply size aux1 kind aux2 aux3 aux4 ss data"},
        {4, 42, "serial=arg size aux1 kind aux3 aux4 ss data"},
        {1, 42, "serial=arg size aux1 kind aux3 ss data"},
        {12, -1, "serial=reply size kind aux3 aux4 ss"},
        {21, -1, "serial=reply size kind aux3 aux4 ss"},
        {13, -1, "serial=reply size aux3 aux4 ss"},
        {11, -1, "serial=reply size aux3 ss"},
        {15, -1, "serial=reply size kind aux4"},
        {22, -1, "serial=reply size kind aux4"},
        {14, -1, "serial=reply size"},
        {23, -1, "serial=reply size"},
        {24, 0, "kind=value"},
        {3, 42, ""},
        {5, 42, ""},
        {10, 42, ""},
        {20, 42, ""},
        {7, 42, ""},
        {17, 42, ""},
    };
    const frame_desc d = ReplyDesc();
    for (const auto &c : cases) {
        SCOPED_TRACE("field code " + std::to_string(c.code));
        // The spaces at both ends make the search match whole words; without them "kind" would
        // also be found in "kind=value".
        const std::string f = std::string(" ") + c.fields + " ";
        auto has = [&](const char *name) { return f.find(std::string(" ") + name + " ") != std::string::npos; };
        av_frame_info info = SentinelInfo();
        ASSERT_EQ(0, FetchAVData(c.code, c.serial, &info));
        // Locks by serial keep the number the caller asked for, 42, even though the reply says
        // 777. The other codes that fill the serial take it from the reply.
        int32_t want_serial = has("serial=arg") ? c.serial : has("serial=reply") ? d.serial : SENTINEL;
        EXPECT_EQ(want_serial, info.serial);
        EXPECT_EQ(has("size") ? d.size : SENTINEL, info.size);
        EXPECT_EQ(has("size") ? d.width : SENTINEL, info.width);
        EXPECT_EQ(has("size") ? d.height : SENTINEL, info.height);
        EXPECT_EQ(has("aux1") ? d.aux1 : SENTINEL, info.aux1);
        // Code 24 asks for a single value, which comes back in the selector word. With the reply
        // above, frame_kind becomes 9 and not 1.
        EXPECT_EQ(has("kind") ? d.frame_kind : has("kind=value") ? d.selector : SENTINEL, info.frame_kind);
        EXPECT_EQ(has("aux2") ? d.aux2 : SENTINEL, info.aux2);
        EXPECT_EQ(has("aux3") ? d.aux3 : SENTINEL, info.aux3);
        EXPECT_EQ(has("aux4") ? d.aux4 : SENTINEL, info.aux4);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(has("ss") ? d.stream_serial[i] : SENTINEL, info.stream_serial[i]) << "element " << i;
        // The reply carries an offset, and the caller receives a pointer: the base of the mapping
        // plus 0x1000.
        EXPECT_EQ(has("data") ? frame_map_base + d.offset : &sentinel_byte, info.data);
    }
}

// A refused lock: the result per stream and the line it prints.
TEST_F(FrameAccess, RefusedLockMapsPerStream)
{
    // The same server result means different things by code: -98 becomes -102 for code 1 but -1
    // for codes 4, 8 and 18. Results without an entry of their own, positive ones included, become
    // -400. Codes 8 and 18 share one mapping and are the ones that print.
    struct {
        int code;
        int32_t server;
        int32_t result;
        const char *line;
    } cases[] = {
        {1, -97, -400, ""},  {1, -98, -102, ""},  {1, -99, -103, ""},
        {1, -100, -400, ""}, {1, -101, -400, ""}, {1, -55, -400, ""},
        {4, -97, -1, ""},    {4, -98, -1, ""},    {4, -99, -103, ""},
        {4, -100, -400, ""}, {4, -101, -400, ""}, {4, 3, -400, ""},
        {8, -97, -400, "RET_UNKNOWN_ERROR\n"},
        {8, -98, -1, ""},
        {8, -99, -102, "RET_OVERWRTE\n"},
        {8, -100, -103, "RET_NO_MEM\n"},
        {8, -101, -104, "RET_ERROR_OP: serial: 42\n"},
        {8, -55, -400, "RET_UNKNOWN_ERROR\n"},
        {18, -97, -400, "RET_UNKNOWN_ERROR\n"},
        {18, -98, -1, ""},
        {18, -99, -102, "RET_OVERWRTE\n"},
        {18, -100, -103, "RET_NO_MEM\n"},
        {18, -101, -104, "RET_ERROR_OP: serial: 42\n"},
        {18, 1, -400, "RET_UNKNOWN_ERROR\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("field code " + std::to_string(c.code) + ", server result " + std::to_string(c.server));
        answer.result = c.server;
        av_frame_info info = SentinelInfo();
        CaptureStdout();
        EXPECT_EQ(c.result, FetchAVData(c.code, 42, &info));
        EXPECT_EQ(c.line, GetCapturedStdout());
        ExpectUntouched(info);
    }
    // Back to success, because the barrier below is itself a fetch and would otherwise be refused.
    answer.result = 0;
    // A refused lock holds nothing: no release went out.
    size_t locks = sizeof cases / sizeof cases[0];
    // One request per case is the lock itself. Any release would make the count larger.
    EXPECT_EQ(locks, SentAfterBarrier().size());
}

TEST_F(FrameAccess, RefusedDescriptionsNameNoFrame)
{
    // The serial is 5 where the server's result alone must refuse, and negative where the result
    // is 0 and the serial must do it. For the server's choice only a result of -1 becomes -1; -6,
    // or a result of 0 with serial -2, becomes -103.
    struct {
        int code;
        int32_t server;
        int32_t reply_serial;
        int32_t result;
    } cases[] = {
        {12, -1, 5, -1},   // newest: any non-zero result
        {11, 7, 5, -1},
        {21, 0, -3, -1},   // newest: a negative serial named
        {15, -2, 5, -1},   // query
        {14, 0, -1, -1},
        {9, -1, 5, -1},    // server's choice: -1 is "none"
        {19, -6, 5, -103}, // any other refusal
        {9, 0, -2, -103},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("field code " + std::to_string(c.code) + ", server result " + std::to_string(c.server));
        answer.result = c.server;
        answer.desc.serial = c.reply_serial;
        av_frame_info info = SentinelInfo();
        // Serial -1 suits all codes in the table: newest and query accept nothing else, and codes
        // 9 and 19 do not look at it.
        EXPECT_EQ(c.result, FetchAVData(c.code, -1, &info));
        ExpectUntouched(info);
    }
}

TEST_F(FrameAccess, ArgumentsAreCheckedBeforeAnythingIsSent)
{
    // The rows go by rule: an unknown code gives -200, a negative serial for a lock or release
    // gives -100, and so does anything but -1 for newest and query codes, even 0. Codes 7 and 17
    // succeed with any serial and send nothing.
    struct {
        int code;
        int32_t serial;
        int32_t result;
    } cases[] = {
        {0, 1, -200},   {2, 1, -200},  {25, 1, -200},  {-3, 1, -200},  {INT32_MIN, 1, -200},
        {8, -1, -100},  {8, -5, -100}, {1, -1, -100},  {4, -1, -100},  {18, INT32_MIN, -100},
        {3, -1, -100},  {5, -2, -100}, {10, -1, -100}, {20, -1, -100},
        {12, 0, -100},  {12, -2, -100}, {11, 5, -100}, {13, 0, -100},  {21, -5, -100},
        {14, 0, -100},  {15, 1, -100},  {22, -2, -100}, {23, 0, -100},
        {7, 5, 0},      {17, -9, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("field code " + std::to_string(c.code) + ", serial " + std::to_string(c.serial));
        av_frame_info info = SentinelInfo();
        EXPECT_EQ(c.result, FetchAVData(c.code, c.serial, &info));
        ExpectUntouched(info);
    }
    // The barrier is needed because a release sent by mistake would not have been waited for and
    // could still be in the queue.
    EXPECT_TRUE(SentAfterBarrier().empty());
}

TEST_F(FrameAccess, NothingIsSentBeforeTheMapping)
{
    testing::internal::CaptureStderr();
    UnmapFrameMemory();
    testing::internal::GetCapturedStderr();
    // The mapping is checked ahead of everything else. Unknown codes 2 and 99 give -104 here and
    // not -200, and codes 7 and 17, which otherwise succeed, fail as well.
    for (int code : {7, 17, 2, 99, 8, 12, 24}) {
        SCOPED_TRACE(code);
        av_frame_info info = SentinelInfo();
        EXPECT_EQ(-104, FetchAVData(code, -1, &info));
        EXPECT_EQ(-104, FetchAVData(code, 0, &info));
        ExpectUntouched(info);
    }
    // SentAfterBarrier cannot be used here, since its own fetch would be refused without a
    // mapping.
    EXPECT_TRUE(Sent().empty());
}

// Sequence headers are copied into the stream's own buffer.
TEST_F(FrameAccess, HeaderIsCopiedIntoItsStreamsBuffer)
{
    const unsigned char one[10] = {0, 0, 1, 0xb0, 1, 2, 3, 4, 5, 6};
    const unsigned char two[4] = {0, 0, 1, 0x67};
    PutFrameBytes(0x2000, one, sizeof one);
    PutFrameBytes(0x3000, two, sizeof two);

    av_frame_info info = SentinelInfo();
    answer.desc.offset = 0x2000;
    answer.desc.size = sizeof one;
    ASSERT_EQ(0, FetchAVData(6, 0, &info));
    EXPECT_EQ(10, info.size);
    unsigned char *buf1 = info.data;
    // The header must be a copy: a pointer into the mapping would change whenever the server
    // reuses that memory.
    EXPECT_TRUE(buf1 < frame_map_base || buf1 >= frame_map_base + frame_map_length);
    EXPECT_EQ(0, memcmp(one, buf1, sizeof one));
    // A header fetch fills size and data only; serial and width keep their sentinels.
    EXPECT_EQ(SENTINEL, info.serial);
    EXPECT_EQ(SENTINEL, info.width);

    answer.desc.offset = 0x3000;
    answer.desc.size = sizeof two;
    ASSERT_EQ(0, FetchAVData(16, 0, &info));
    EXPECT_EQ(4, info.size);
    // Codes 6 and 16 have separate buffers, so a caller can hold both headers at once.
    EXPECT_NE(buf1, info.data);
    EXPECT_EQ(0, memcmp(two, info.data, sizeof two));
    EXPECT_EQ(0, memcmp(one, buf1, sizeof one));  // stream 1's header stays

    // The whole buffer, and no more.
    unsigned char full[MEDIA_VOL_BUF_SIZE];
    for (int i = 0; i < MEDIA_VOL_BUF_SIZE; ++i)
        full[i] = static_cast<unsigned char>(i);
    PutFrameBytes(0x4000, full, sizeof full);
    answer.desc.offset = 0x4000;
    // Exactly the buffer's size is still accepted. One byte more falls under the next test, where
    // nothing is copied.
    answer.desc.size = MEDIA_VOL_BUF_SIZE;
    ASSERT_EQ(0, FetchAVData(6, 0, &info));
    EXPECT_EQ(MEDIA_VOL_BUF_SIZE, info.size);
    EXPECT_EQ(0, memcmp(full, info.data, sizeof full));
}

// A header of no length, of a negative or of too great a length is not
// copied: the result is 0, `size` says what the server said, and the
// buffer keeps what it held.
TEST_F(FrameAccess, HeaderOfUnusableLengthIsNotCopied)
{
    const unsigned char held[6] = {'h', 'e', 'l', 'd', '!', 0};
    PutFrameBytes(0x2000, held, sizeof held);
    // Longer than the 300 tried below and unlike the held text, so even a partial copy would
    // change the buffer.
    unsigned char junk[400];
    memset(junk, 0xee, sizeof junk);
    PutFrameBytes(0x5000, junk, sizeof junk);

    av_frame_info info = SentinelInfo();
    answer.desc.offset = 0x2000;
    answer.desc.size = sizeof held;
    // A valid fetch first puts known bytes into the buffer, which the unusable lengths must then
    // leave in place.
    ASSERT_EQ(0, FetchAVData(6, 0, &info));
    unsigned char *buf = info.data;

    // The length is judged before the position in memory: INT32_MAX bytes from 0x5000 would run
    // far outside the test memory, yet the result is 0 and not MEDIA_FRAME_OUT_OF_RANGE.
    for (int32_t length : {0, -1, -300, MEDIA_VOL_BUF_SIZE + 1, 300, INT32_MAX}) {
        SCOPED_TRACE(length);
        answer.desc.offset = 0x5000;
        answer.desc.size = length;
        av_frame_info again = SentinelInfo();
        EXPECT_EQ(0, FetchAVData(6, 0, &again));
        EXPECT_EQ(length, again.size);
        // The pointer is still filled in, so `data` is valid even when `size` is not a length that
        // can be read from it.
        EXPECT_EQ(buf, again.data);
        EXPECT_EQ(0, memcmp(held, buf, sizeof held));
        EXPECT_EQ(SENTINEL, again.serial);
    }
}

// A frame that does not lie wholly inside the frame memory is never handed
// out; a locked one is given back to the server at once.
TEST_F(FrameAccess, FrameOutsideTheMemoryIsRefusedAndReleased)
{
    const int32_t mem = static_cast<int32_t>(TEST_MEM_SIZE);
    // The cases sit on the edges: 11 bytes from mem - 10 end one byte too far, and an offset past
    // the end is refused even with size 0. In the last case offset plus size is 0xffffffe0, which
    // is -32 as a signed 32-bit number, so a range check that adds them in 32 bits would let it
    // through.
    struct {
        int32_t offset;
        int32_t size;
    } cases[] = {
        {-4, 10}, {0, -1}, {mem - 10, 11}, {mem, 1}, {mem + 4096, 0}, {INT32_MAX, 1}, {0x7ffffff0, 0x7ffffff0},
    };
    for (int code : {1, 4, 8, 18}) {
        for (const auto &c : cases) {
            SCOPED_TRACE("field code " + std::to_string(code) + ", offset " + std::to_string(c.offset) +
                         ", size " + std::to_string(c.size));
            size_t before = peer.Count();
            answer.desc.offset = c.offset;
            answer.desc.size = c.size;
            av_frame_info info = SentinelInfo();
            EXPECT_EQ(MEDIA_FRAME_OUT_OF_RANGE, FetchAVData(code, 42, &info));
            ExpectUntouched(info);
            // Two new requests are expected, the lock and its release. The release is not
            // answered, so it has to be waited for.
            ASSERT_TRUE(peer.WaitCount(before + 2));
            peer_request rel = peer.Requests()[before + 1];
            EXPECT_EQ(CMD_UNLOCK, rel.msg.command);
            EXPECT_EQ(0, rel.msg.sender);
            frame_desc d = GetDesc(rel.msg);
            // The release must name the frame the caller asked for, 42, since the reply's own
            // serial is 777.
            EXPECT_EQ(42, d.serial);
            // It must also go to the stream that was locked, so its selector is compared with that
            // of the lock just before it.
            EXPECT_EQ(GetDesc(peer.Requests()[before].msg).selector, d.selector);
        }
    }
    // The server's choice is refused the same way, but not released.
    answer.desc.offset = mem;
    answer.desc.size = 1;
    av_frame_info info = SentinelInfo();
    size_t before = Sent().size();
    EXPECT_EQ(MEDIA_FRAME_OUT_OF_RANGE, FetchAVData(19, 0, &info));
    ExpectUntouched(info);
    answer.desc = ReplyDesc();
    // The one extra request is the fetch with code 19 itself; a release would make it two.
    EXPECT_EQ(before + 1, SentAfterBarrier().size());

    // Up to the last byte is inside.
    answer.desc.offset = mem - 10;
    // Offset plus size equals the memory's length here, which is allowed because the end is
    // exclusive. Together with the 11-byte case above, this fixes the limit to the byte.
    answer.desc.size = 10;
    ASSERT_EQ(0, FetchAVData(8, 42, &info));
    EXPECT_EQ(frame_map_base + mem - 10, info.data);
}

TEST_F(FrameAccess, HeaderOutsideTheMemoryIsNotRead)
{
    av_frame_info info = SentinelInfo();
    // Ten bytes from four before the end run six bytes too far. The length fits the header buffer,
    // as the copying test shows, so it is the position that causes the refusal.
    answer.desc.offset = static_cast<int32_t>(TEST_MEM_SIZE) - 4;
    answer.desc.size = 10;
    EXPECT_EQ(MEDIA_FRAME_OUT_OF_RANGE, FetchAVData(16, 0, &info));
    answer.desc.offset = -8;
    EXPECT_EQ(MEDIA_FRAME_OUT_OF_RANGE, FetchAVData(6, 0, &info));
    // Unlike a header of unusable length, one outside the memory leaves size and data unwritten as
    // well.
    ExpectUntouched(info);
}
