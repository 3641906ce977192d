// The control family: the command code and payload of every operation, the
// code chosen per selector, the printed lines, the notice that wants no
// reply and the polling request that takes replies without waiting.
#include <functional>
#include <string>

#include "media_if_ctrl.h"
#include "peer.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// A block whose bytes all differ from zero and from their neighbours, longer
// than any payload, so that a copy of the wrong length shows.
struct pattern {
    unsigned char bytes[SERVER_MSG_PAYLOAD + 16];
    pattern()
    {
        // Neighbouring bytes differ by 7 modulo 256: the block starts 1, 8, 15, and bytes 36 and
        // 37 are 253 and 4. A copy shifted by one byte therefore shows.
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    }
};
const pattern blk;

// The first n bytes of the pattern, as a block operation should send them; n must not exceed the
// pattern's size.
std::vector<unsigned char> Leading(size_t n)
{
    return std::vector<unsigned char>(blk.bytes, blk.bytes + n);
}
// The word in the machine's own byte order, which is how it is expected on the queue. On a
// little-endian machine -2 becomes fe ff ff ff.
std::vector<unsigned char> WordBytes(int32_t v)
{
    std::vector<unsigned char> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

struct op_case {
    const char *name;
    int32_t code;
    std::function<int()> call;
    std::vector<unsigned char> payload;  // leading bytes; the rest must be zero
};

// Each macro builds one op_case and takes the printed name from the function itself. BYTE expects
// a single byte, so a value sent as a wider word with stray bits would show in the zero remainder.
#define BYTE(fn, c) {#fn, c, [] { return fn(0xab); }, {0xab}}
// The four bytes of 0x11223344 all differ, so a truncated or reordered word cannot match.
#define WORD(fn, c) {#fn, c, [] { return fn(0x11223344); }, WordBytes(0x11223344)}
// Passes the whole pattern and expects n bytes of it. Copying more brings in further pattern bytes
// where zeros are expected, and copying less leaves zeros where the pattern is.
#define BLOCK(fn, c, n) {#fn, c, [] { return fn(blk.bytes); }, Leading(n)}

}  // namespace

class Control : public MediaIfTest {
protected:
    // The base fixture gives a fresh queue first, then the peer is started, then the interface.
    // Requests can be answered from the first call on.
    void SetUp() override
    {
        MediaIfTest::SetUp();
        // The server answers everything but the notice, with 1000 + command.
        StartPeer([](const server_msg &req) {
            // Silence here is part of the test: if the notice did wait for a reply, it would get
            // none.
            if (req.command == CMD_NOTICE)
                return std::vector<server_msg>{};
            // The result carries the command, so a return value of 1012 proves both that command
            // 12 was sent and that its own reply was the one taken.
            return std::vector<server_msg>{Reply(req, 1000 + req.command)};
        });
        CaptureStderr();
        ASSERT_EQ(0, KelvoDrvInit(TEST_CLIENT));
        GetCapturedStderr();
    }

    // The newest request received. It needs at least one, and after a call that waits for no reply
    // the test must use WaitCount first.
    peer_request Last(void)
    {
        return peer.Requests().back();
    }

    // Compares a whole message, not just the interesting part. `lead` holds the expected first
    // bytes, must fit the payload, and everything after it has to be zero.
    void ExpectRequest(const peer_request &r, int32_t code, const std::vector<unsigned char> &lead)
    {
        EXPECT_EQ(SERVER_MSG_BODY, r.bytes);
        EXPECT_EQ(1, r.msg.mtype);
        EXPECT_EQ(code, r.msg.command);
        EXPECT_EQ(TEST_CLIENT, r.msg.sender);
        EXPECT_EQ(0, r.msg.result);
        unsigned char want[SERVER_MSG_PAYLOAD] = {};
        if (!lead.empty())
            memcpy(want, lead.data(), lead.size());
        for (size_t i = 0; i < SERVER_MSG_PAYLOAD; ++i)
            if (want[i] != r.msg.payload[i]) {
                // Reports the first differing byte and stops, so that a shifted block gives one
                // message and not hundreds.
                ADD_FAILURE() << "payload byte " << i << ": " << int(r.msg.payload[i]) << ", want " << int(want[i]);
                break;
            }
    }
};

TEST_F(Control, EveryOperationSendsItsCodeAndPayloadAndReturnsTheResult)
{
    // Counted blocks put a count word before the data: CtrlMsg48 with 10 bytes expects 14 leading
    // bytes, and CtrlMsg53 with 384 expects 388. The operations with a selector run here with
    // selector 0; the next test covers the others.
    const op_case cases[] = {
        BYTE(CtrlMsg12, 12), BYTE(CtrlMsg13, 13), BYTE(CtrlMsg14, 14), BYTE(CtrlMsg15, 15),
        BYTE(CtrlMsg16, 16), BYTE(CtrlMsg17, 17), BYTE(CtrlMsg18, 18), BYTE(CtrlMsg19, 19),
        BYTE(CtrlMsg31, 31), BYTE(CtrlMsg32, 32), BYTE(CtrlMsg33, 33), BYTE(CtrlMsg34, 34),
        BYTE(CtrlMsg35, 35), BYTE(CtrlMsg37, 37), BYTE(CtrlMsg44, 44), BYTE(CtrlMsg46, 46),
        BYTE(CtrlMsg52, 52), BYTE(CtrlMsg54, 54), BYTE(CtrlMsg61, 61), BYTE(CtrlMsg62, 62),
        BYTE(CtrlMsg66, 66), BYTE(CtrlMsg67, 67), BYTE(CtrlMsg74, 74), BYTE(CtrlMsg75, 75),
        BYTE(CtrlMsg76, 76), BYTE(CtrlMsg77, 77), BYTE(CtrlMsg81, 81), BYTE(SetWdr, 83),
        BYTE(CtrlMsg84, 84), BYTE(CtrlMsg86, 86), BYTE(CtrlMsg87, 87), BYTE(CtrlMsg88, 88),
        BYTE(CtrlMsg89, 89), BYTE(CtrlMsg90, 90), BYTE(CtrlMsg93, 93), BYTE(SetDigitWdr, 97),
        BYTE(SetSpeexMsg, 98), BYTE(CtrlMsg99, 99),
        WORD(CtrlMsg20, 20), WORD(CtrlMsg23, 23), WORD(CtrlMsg25, 25), WORD(CtrlMsg26, 26),
        WORD(CtrlMsg45, 45), WORD(CtrlMsg47, 47),
        {"CtrlMsg92", 92, [] { return CtrlMsg92(); }, {}},
        BLOCK(CtrlMsg24, 24, 48), BLOCK(CtrlMsg36, 36, 16), BLOCK(CtrlMsg40, 40, 340),
        BLOCK(CtrlMsg68, 68, 12), BLOCK(CtrlMsg78, 78, 36), BLOCK(CtrlMsg82, 82, 64),
        BLOCK(CtrlMsg85, 85, 12), BLOCK(CtrlMsg91, 91, 8), BLOCK(CtrlMsg94, 94, 28),
        BLOCK(CtrlMsg95, 95, 48),
        {"CtrlMsg48", 48, [] { return CtrlMsg48(blk.bytes, 10); },
         [] { auto b = WordBytes(10); auto d = Leading(10); b.insert(b.end(), d.begin(), d.end()); return b; }()},
        {"CtrlMsg53", 53, [] { return CtrlMsg53(blk.bytes, 384); },
         [] { auto b = WordBytes(384); auto d = Leading(384); b.insert(b.end(), d.begin(), d.end()); return b; }()},
        {"CtrlMsg96", 96, [] { return CtrlMsg96("night mode"); },
         {'n', 'i', 'g', 'h', 't', ' ', 'm', 'o', 'd', 'e'}},
        {"CtrlMsg21", 21, [] { return CtrlMsg21(0, -2); }, WordBytes(-2)},
        {"SetStreamFramerate", 27, [] { return SetStreamFramerate(0, 25); }, WordBytes(25)},
        {"CtrlMsg63", 63, [] { return CtrlMsg63(0, 9); }, WordBytes(9)},
        {"CtrlMsg49", 49, [] { return CtrlMsg49(0, blk.bytes); }, Leading(56)},
        {"SetCodecROIMsg", 55, [] { return SetCodecROIMsg(0, blk.bytes); }, Leading(68)},
        {"CtrlMsg58", 58, [] { return CtrlMsg58(0, blk.bytes); }, Leading(28)},
        {"CtrlMsg70", 70, [] { return CtrlMsg70(0, blk.bytes); }, Leading(24)},
    };
    // Pins the table's length, so a case that is dropped or added by accident is noticed. Update
    // it together with the table.
    ASSERT_EQ(65u, sizeof cases / sizeof cases[0]);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Some operations print a line of their own; it is discarded here and checked in
        // NamedOperationsPrintTheirLines.
        CaptureStdout();
        EXPECT_EQ(1000 + c.code, c.call());
        GetCapturedStdout();
        ExpectRequest(Last(), c.code, c.payload);
    }
}

// The selector picks the code; an unknown selector sends code 0 where the
// operation has no code for it, and its reply is still awaited.
TEST_F(Control, SelectorChoosesTheCommandCode)
{
    struct {
        const char *name;
        std::function<int(int32_t)> call;
        // The last entry shows three habits: reuse the code of selector 2 (22 or 29), send code 0,
        // or send a code of its own (73 for CtrlMsg70).
        int32_t codes[4];  // selectors 0, 1, 2, any other
        size_t block;      // 0: a word
    } cases[] = {
        {"CtrlMsg21", [](int32_t s) { return CtrlMsg21(s, 77); }, {21, 22, 22, 22}, 0},
        {"SetStreamFramerate", [](int32_t s) { return SetStreamFramerate(s, 77); }, {27, 28, 29, 29}, 0},
        {"CtrlMsg63", [](int32_t s) { return CtrlMsg63(s, 77); }, {63, 64, 65, 0}, 0},
        {"CtrlMsg49", [](int32_t s) { return CtrlMsg49(s, blk.bytes); }, {49, 50, 51, 0}, 56},
        {"SetCodecROIMsg", [](int32_t s) { return SetCodecROIMsg(s, blk.bytes); }, {55, 56, 57, 0}, 68},
        {"CtrlMsg58", [](int32_t s) { return CtrlMsg58(s, blk.bytes); }, {58, 59, 60, 0}, 28},
        {"CtrlMsg70", [](int32_t s) { return CtrlMsg70(s, blk.bytes); }, {70, 71, 72, 73}, 24},
    };
    for (const auto &c : cases) {
        for (int32_t sel : {0, 1, 2, 3, 5, 7, -1}) {
            SCOPED_TRACE(std::string(c.name) + " selector " + std::to_string(sel));
            // Selectors outside 0 to 2, negative ones included, use the fourth entry. For
            // CtrlMsg63, selector 5 gives code 0, so the expected return value is 1000; for
            // CtrlMsg70 it gives 73 and 1073.
            int32_t code = c.codes[(sel >= 0 && sel <= 2) ? sel : 3];
            CaptureStdout();
            EXPECT_EQ(1000 + code, c.call(sel));
            GetCapturedStdout();
            ExpectRequest(Last(), code, c.block ? Leading(c.block) : WordBytes(77));
        }
    }
}

TEST_F(Control, NamedOperationsPrintTheirLines)
{
    // The values are chosen for their printing: 200 must appear as 200 and not as a negative char,
    // and selector 7 is printed as given although it has no code of its own. CtrlMsg88 stands for
    // the operations that print nothing.
    struct {
        std::function<int()> call;
        const char *line;
    } cases[] = {
        {[] { return SetDigitWdr(5); }, "======SetDigitWdr==============5======================\n"},
        {[] { return SetSpeexMsg(200); }, "======SetSpeexMsg==============200======================\n"},
        {[] { return SetWdr(0); }, "======SetWdr==============0======================\n"},
        {[] { return SetStreamFramerate(7, 25); }, "===========SetStreamFramerate:(7, 25)=============\n"},
        {[] { return SetCodecROIMsg(1, blk.bytes); }, "=========SetCodecROIMsg=====111111========\n"},
        {[] { return CtrlMsg88(1); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        CaptureStdout();
        c.call();
        EXPECT_EQ(c.line, GetCapturedStdout());
    }
}

TEST_F(Control, EmptyStringAndEmptyCountedBlockSendZeros)
{
    EXPECT_EQ(1096, CtrlMsg96(""));
    ExpectRequest(Last(), 96, {});
    EXPECT_EQ(1048, CtrlMsg48(blk.bytes, 0));
    ExpectRequest(Last(), 48, {});
    // With a count of 0 the data pointer may be null. The payload is then all zeros, because the
    // count word itself is zero.
    EXPECT_EQ(1053, CtrlMsg53(nullptr, 0));
    ExpectRequest(Last(), 53, {});

    // The longest string keeps a zero byte after it.
    std::string longest(CTRL_STRING_MAX, 'x');
    EXPECT_EQ(1096, CtrlMsg96(longest.c_str()));
    // ExpectRequest checks the zeros after the text too, which is how the terminating byte is
    // verified.
    ExpectRequest(Last(), 96, std::vector<unsigned char>(longest.begin(), longest.end()));
}

// More than the payload holds is refused before anything is sent.
TEST_F(Control, OverlongInputIsRefused)
{
    size_t before = peer.Count();
    std::string too_long(CTRL_STRING_MAX + 1, 'y');
    EXPECT_EQ(-1, CtrlMsg96(too_long.c_str()));
    EXPECT_EQ(-1, CtrlMsg48(blk.bytes, CTRL_COUNTED_MAX + 1));
    EXPECT_EQ(-1, CtrlMsg53(blk.bytes, -1));
    // A valid exchange closes the test. The queue delivers messages of one type in order, so
    // anything sent by the refused calls would have reached the peer before this request, and the
    // count would have grown by more than one.
    EXPECT_EQ(1092, CtrlMsg92());
    EXPECT_EQ(before + 1, peer.Count());
}

TEST_F(Control, NoticeIsSentWithoutSenderAndWaitsForNothing)
{
    long start = NowMs();
    SendNotice();
    // The bound is generous; it separates returning at once from waiting for a reply that the
    // script does not send.
    EXPECT_LT(NowMs() - start, 1000);
    // The notice returns without any sign that it was received, so the test has to wait for the
    // peer. The count is 1 because SetUp sends no request.
    ASSERT_TRUE(peer.WaitCount(1));
    peer_request r = Last();
    EXPECT_EQ(SERVER_MSG_BODY, r.bytes);
    EXPECT_EQ(CMD_NOTICE, r.msg.command);
    EXPECT_EQ(0, r.msg.sender);
    static const unsigned char zero[SERVER_MSG_PAYLOAD] = {};
    EXPECT_EQ(0, memcmp(zero, r.msg.payload, sizeof zero));
    EXPECT_EQ(1092, CtrlMsg92());  // the exchange after it is unaffected
}

// Polling takes what has been answered so far, without waiting. These
// tests run without the peer: the replies are put into the queue first.
class ControlPolling : public MediaIfTest {};

TEST_F(ControlPolling, TakesNoneOneOrSeveralRepliesWithoutWaiting)
{
    struct {
        const char *name;
        // The third case ends with a reply to another command, 12. It is taken like the rest, and
        // its result 7 is the answer because it was the last in the queue.
        std::vector<std::pair<int32_t, int32_t>> replies;  // command, result
        int32_t answer;
        // The rcv figure is 1 with no reply or one reply and 0 with several; the second figure is
        // the returned value.
        const char *line;
    } cases[] = {
        {"none", {}, -1, "====KelvoPollingMsg==rcv==1===-1=====\n"},
        {"one", {{69, 5}}, 5, "====KelvoPollingMsg==rcv==1===5=====\n"},
        {"several", {{69, 5}, {69, 6}, {12, 7}}, 7, "====KelvoPollingMsg==rcv==0===7=====\n"},
    };
    int qid = msgget(MEDIA_QUEUE_KEY, IPC_CREAT | 0666);
    CaptureStderr();
    ASSERT_EQ(0, KelvoDrvInit(TEST_CLIENT));
    GetCapturedStderr();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [command, result] : c.replies) {
            server_msg r;
            memset(&r, 0, sizeof r);
            // Replies are addressed by message type: the type is the id of the client that is to
            // receive them, while requests use type 1.
            r.mtype = TEST_CLIENT;
            r.command = command;
            r.result = result;
            QueuePut(qid, r);
        }
        CaptureStdout();
        long start = NowMs();
        EXPECT_EQ(c.answer, KelvoPollingMsg());
        EXPECT_LT(NowMs() - start, 1000);
        EXPECT_EQ(c.line, GetCapturedStdout());
        server_msg left;
        // Nothing typed for this client may remain, so the call emptied the queue of its replies
        // rather than taking just one.
        EXPECT_FALSE(QueueTake(qid, TEST_CLIENT, &left));
        long bytes = 0;
        // With no peer running, the polling request is still in the queue. Taking it here checks
        // it and also leaves a clean queue for the next case.
        ASSERT_TRUE(QueueTake(qid, 1, &left, &bytes));
        EXPECT_EQ(SERVER_MSG_BODY, bytes);
        EXPECT_EQ(CMD_POLLING, left.command);
        EXPECT_EQ(TEST_CLIENT, left.sender);
    }
}
