// The control family: 67 requests that each send one command with a small
// payload and, but for SendNotice and KelvoPollingMsg, return the server's
// result. Each operation is one row of ctrl_ops (its command code per
// selector, its payload shape and its printed line); CtrlRun builds and
// sends every one of them.
#include "media_if_ctrl.h"

#include <sys/msg.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "media_if_impl.h"

namespace {

// Turns each wrapper call into one server command whose payload layout is picked by a table row. A
// wrapper packs its parameters into ctrl_args, Ctrl finds the row at compile time, and CtrlRun
// fills the message, prints the row's line if it has one and hands the message to MediaExchange.
// SendNotice and KelvoPollingMsg bypass the table and build their messages themselves. The calls
// share client_id, the queue and the exchange lock, so KelvoDrvInit has to succeed first.
enum class ctrl_shape : uint8_t { empty, byte, word, block, counted, string, sel_word, sel_block };
// Selects which arguments CtrlRun passes to printf, so it must agree with the conversions in the
// row's line: value takes one %d, selector_value takes two, plain takes none.
enum class ctrl_line : uint8_t { none, value, selector_value, plain };

struct ctrl_op {
    std::array<int8_t, 4> codes;  // per selector 0, 1, 2, any other; [0] alone for the rest
    ctrl_shape shape;
    // Read for block and sel_block only. The caller's block must hold at least this many bytes, as
    // the wrappers take a bare pointer and no size.
    int16_t length;  // block shapes: bytes copied
    ctrl_line line_kind;
    const char *line;
};

// Repeats the code in all four slots; codes[0] is the one that CtrlRun sends for these shapes.
constexpr ctrl_op Op(int8_t code, ctrl_shape shape, int16_t length = 0)
{
    return {{code, code, code, code}, shape, length, ctrl_line::none, nullptr};
}
constexpr ctrl_op Named(int8_t code, ctrl_shape shape, const char *line)
{
    return {{code, code, code, code}, shape, 0, ctrl_line::value, line};
}
constexpr ctrl_op Sel(std::array<int8_t, 4> codes, ctrl_shape shape, int16_t length = 0,
                      ctrl_line kind = ctrl_line::none, const char *line = nullptr)
{
    return {codes, shape, length, kind, line};
}

using S = ctrl_shape;
// Row order is free, but the first code of each row must be unique, because OpIndex stops at the
// first match. The later codes of a selector row cannot be looked up: 28 is reached only through
// row 27.
constexpr ctrl_op ctrl_ops[] = {
    Op(12, S::byte), Op(13, S::byte), Op(14, S::byte), Op(15, S::byte), Op(16, S::byte),
    Op(17, S::byte), Op(18, S::byte), Op(19, S::byte), Op(31, S::byte), Op(32, S::byte),
    Op(33, S::byte), Op(34, S::byte), Op(35, S::byte), Op(37, S::byte), Op(44, S::byte),
    Op(46, S::byte), Op(52, S::byte), Op(54, S::byte), Op(61, S::byte), Op(62, S::byte),
    Op(66, S::byte), Op(67, S::byte), Op(74, S::byte), Op(75, S::byte), Op(76, S::byte),
    Op(77, S::byte), Op(81, S::byte), Op(84, S::byte), Op(86, S::byte), Op(87, S::byte),
    Op(88, S::byte), Op(89, S::byte), Op(90, S::byte), Op(93, S::byte), Op(99, S::byte),
    Named(83, S::byte, "======SetWdr==============%d======================\n"),
    Named(97, S::byte, "======SetDigitWdr==============%d======================\n"),
    Named(98, S::byte, "======SetSpeexMsg==============%d======================\n"),

    Op(20, S::word), Op(23, S::word), Op(25, S::word), Op(26, S::word), Op(45, S::word), Op(47, S::word),

    Op(92, S::empty),

    Op(24, S::block, 48), Op(36, S::block, 16), Op(40, S::block, 340), Op(68, S::block, 12),
    Op(78, S::block, 36), Op(82, S::block, 64), Op(85, S::block, 12), Op(91, S::block, 8),
    Op(94, S::block, 28), Op(95, S::block, 48),

    Op(48, S::counted), Op(53, S::counted),
    Op(96, S::string),

    Sel({21, 22, 22, 22}, S::sel_word),
    Sel({27, 28, 29, 29}, S::sel_word, 0, ctrl_line::selector_value,
        "===========SetStreamFramerate:(%d, %d)=============\n"),
    Sel({63, 64, 65, 0}, S::sel_word),
    Sel({49, 50, 51, 0}, S::sel_block, 56),
    Sel({55, 56, 57, 0}, S::sel_block, 68, ctrl_line::plain, "=========SetCodecROIMsg=====111111========\n"),
    Sel({58, 59, 60, 0}, S::sel_block, 28),
    Sel({70, 71, 72, 73}, S::sel_block, 24),
};
static_assert(sizeof ctrl_ops / sizeof ctrl_ops[0] == 65, "65 operations besides SendNotice and KelvoPollingMsg");

// The row of an operation, by its code for selector 0.
constexpr int OpIndex(int code)
{
    for (size_t i = 0; i < sizeof ctrl_ops / sizeof ctrl_ops[0]; ++i)
        if (ctrl_ops[i].codes[0] == code)
            return static_cast<int>(i);
    return -1;
}

// Holds the parameters of every wrapper; fields that a shape does not use are 0 or null. The data
// pointer is borrowed and read before the message is sent.
struct ctrl_args {
    int32_t selector;
    int32_t value;
    const void *data;
    int32_t length;
};

// Returns -1 without printing or sending when a counted or string argument is too long. The
// server's own result comes back through the same int, so a -1 from there looks alike.
int CtrlRun(const ctrl_op &op, const ctrl_args &a)
{
    server_msg msg;
    int32_t code = op.codes[0];
    // Selectors outside 0 to 2 share the fourth slot and none is refused: selector 7 gives 22 in
    // the row of 21, 73 in the row of 70, and 0 in the rows that end in 0.
    if (op.shape == S::sel_word || op.shape == S::sel_block)
        code = op.codes[(a.selector >= 0 && a.selector <= 2) ? a.selector : 3];
    MediaRequest(&msg, code, client_id);

    switch (op.shape) {
    case S::empty:
        break;
    case S::byte:
        msg.payload[0] = static_cast<uint8_t>(a.value);
        break;
    case S::word:
    case S::sel_word:
        // Four bytes in the machine's own byte order. For sel_word the selector travels only in
        // the command code, not in the payload.
        memcpy(msg.payload, &a.value, sizeof a.value);
        break;
    case S::block:
    case S::sel_block:
        memcpy(msg.payload, a.data, static_cast<size_t>(op.length));
        break;
    case S::counted:
        // Tested before the casts to size_t, where a negative length would become a huge copy.
        if (a.length < 0 || a.length > CTRL_COUNTED_MAX)
            return -1;
        // The count fills payload bytes 0 to 3 and the data starts at byte 4: length 3 uses seven
        // bytes. With length 0 the data pointer is not touched and may be null.
        memcpy(msg.payload, &a.length, sizeof a.length);
        if (a.length > 0)
            memcpy(msg.payload + 4, a.data, static_cast<size_t>(a.length));
        break;
    case S::string: {
        const char *text = static_cast<const char *>(a.data);
        // Looking one byte past the limit tells a text of exactly CTRL_STRING_MAX characters,
        // which passes, from a longer one, without reading further into it.
        size_t n = strnlen(text, CTRL_STRING_MAX + 1);
        if (n > static_cast<size_t>(CTRL_STRING_MAX))
            return -1;
        // The terminating zero is not copied: "abc" puts three bytes into the payload.
        memcpy(msg.payload, text, n);
        break;
    }
    }

    // Printed ahead of the exchange, so the line appears even when the exchange then fails.
    switch (op.line_kind) {
    case ctrl_line::none:
        break;
    case ctrl_line::value:
        printf(op.line, a.value);
        break;
    case ctrl_line::selector_value:
        printf(op.line, a.selector, a.value);
        break;
    case ctrl_line::plain:
        fputs(op.line, stdout);
        break;
    }

    int rc = MediaExchange(&msg);
    // A failed exchange takes precedence, since msg.result then holds no answer to this request.
    return rc != 0 ? rc : msg.result;
}

// CODE is the row's code for selector 0. A missing row or a wrong shape stops the build instead of
// failing at run time.
template <int CODE, ctrl_shape SHAPE>
int Ctrl(const ctrl_args &a)
{
    constexpr int i = OpIndex(CODE);
    static_assert(i >= 0, "operation has a row");
    // With a mismatch CtrlRun would read a field the wrapper left empty, such as a null data
    // pointer for a block row called through a byte wrapper.
    static_assert(ctrl_ops[i].shape == SHAPE, "wrapper matches its row's shape");
    return CtrlRun(ctrl_ops[i], a);
}

}  // namespace

#define CTRL_BYTE(name, code) \
    int name(uint8_t value) { return Ctrl<code, S::byte>({0, value, nullptr, 0}); }
#define CTRL_WORD(name, code) \
    int name(int32_t value) { return Ctrl<code, S::word>({0, value, nullptr, 0}); }
#define CTRL_BLOCK(name, code) \
    int name(const void *block) { return Ctrl<code, S::block>({0, 0, block, 0}); }
#define CTRL_COUNTED(name, code) \
    int name(const void *data, int32_t length) { return Ctrl<code, S::counted>({0, 0, data, length}); }
// SetStreamFramerate(1, 25) finds row 27, sends command 28 and carries 25 as its payload.
#define CTRL_SEL_WORD(name, code) \
    int name(int32_t selector, int32_t value) { return Ctrl<code, S::sel_word>({selector, value, nullptr, 0}); }
#define CTRL_SEL_BLOCK(name, code) \
    int name(int32_t selector, const void *block) { return Ctrl<code, S::sel_block>({selector, 0, block, 0}); }

CTRL_BYTE(CtrlMsg12, 12)
CTRL_BYTE(CtrlMsg13, 13)
CTRL_BYTE(CtrlMsg14, 14)
CTRL_BYTE(CtrlMsg15, 15)
CTRL_BYTE(CtrlMsg16, 16)
CTRL_BYTE(CtrlMsg17, 17)
CTRL_BYTE(CtrlMsg18, 18)
CTRL_BYTE(CtrlMsg19, 19)
CTRL_BYTE(CtrlMsg31, 31)
CTRL_BYTE(CtrlMsg32, 32)
CTRL_BYTE(CtrlMsg33, 33)
CTRL_BYTE(CtrlMsg34, 34)
CTRL_BYTE(CtrlMsg35, 35)
CTRL_BYTE(CtrlMsg37, 37)
CTRL_BYTE(CtrlMsg44, 44)
CTRL_BYTE(CtrlMsg46, 46)
CTRL_BYTE(CtrlMsg52, 52)
CTRL_BYTE(CtrlMsg54, 54)
CTRL_BYTE(CtrlMsg61, 61)
CTRL_BYTE(CtrlMsg62, 62)
CTRL_BYTE(CtrlMsg66, 66)
CTRL_BYTE(CtrlMsg67, 67)
CTRL_BYTE(CtrlMsg74, 74)
CTRL_BYTE(CtrlMsg75, 75)
CTRL_BYTE(CtrlMsg76, 76)
CTRL_BYTE(CtrlMsg77, 77)
CTRL_BYTE(CtrlMsg81, 81)
CTRL_BYTE(SetWdr, 83)
CTRL_BYTE(CtrlMsg84, 84)
CTRL_BYTE(CtrlMsg86, 86)
CTRL_BYTE(CtrlMsg87, 87)
CTRL_BYTE(CtrlMsg88, 88)
CTRL_BYTE(CtrlMsg89, 89)
CTRL_BYTE(CtrlMsg90, 90)
CTRL_BYTE(CtrlMsg93, 93)
CTRL_BYTE(SetDigitWdr, 97)
CTRL_BYTE(SetSpeexMsg, 98)
CTRL_BYTE(CtrlMsg99, 99)

CTRL_WORD(CtrlMsg20, 20)
CTRL_WORD(CtrlMsg23, 23)
CTRL_WORD(CtrlMsg25, 25)
CTRL_WORD(CtrlMsg26, 26)
CTRL_WORD(CtrlMsg45, 45)
CTRL_WORD(CtrlMsg47, 47)

int CtrlMsg92(void)
{
    return Ctrl<92, S::empty>({0, 0, nullptr, 0});
}

CTRL_BLOCK(CtrlMsg24, 24)
CTRL_BLOCK(CtrlMsg36, 36)
CTRL_BLOCK(CtrlMsg40, 40)
CTRL_BLOCK(CtrlMsg68, 68)
CTRL_BLOCK(CtrlMsg78, 78)
CTRL_BLOCK(CtrlMsg82, 82)
CTRL_BLOCK(CtrlMsg85, 85)
CTRL_BLOCK(CtrlMsg91, 91)
CTRL_BLOCK(CtrlMsg94, 94)
CTRL_BLOCK(CtrlMsg95, 95)

CTRL_COUNTED(CtrlMsg48, 48)
CTRL_COUNTED(CtrlMsg53, 53)

int CtrlMsg96(const char *text)
{
    return Ctrl<96, S::string>({0, 0, text, 0});
}

CTRL_SEL_WORD(CtrlMsg21, 21)
CTRL_SEL_WORD(SetStreamFramerate, 27)
CTRL_SEL_WORD(CtrlMsg63, 63)
CTRL_SEL_BLOCK(CtrlMsg49, 49)
CTRL_SEL_BLOCK(SetCodecROIMsg, 55)
CTRL_SEL_BLOCK(CtrlMsg58, 58)
CTRL_SEL_BLOCK(CtrlMsg70, 70)

void SendNotice(void)
{
    server_msg msg;
    // Sender 0 is outside the ids that KelvoDrvInit accepts (1 to 20), so the notice names no
    // client to reply to.
    MediaRequest(&msg, CMD_NOTICE, 0);
    MediaSendOnly(&msg);
}

// The replies are taken without waiting: whatever the server has answered
// so far, the last answer counting. The lock is held across the print.
int KelvoPollingMsg(void)
{
    server_msg msg;
    MediaRequest(&msg, CMD_POLLING, client_id);
    // Held from the send to the last receive, so that another thread's exchange under the same
    // client id cannot mix its replies with these.
    Sem_Acquire(exchange_lock);
    int answer = MediaSendLocked(&msg);
    if (answer != 0) {
        Sem_Release(exchange_lock);
        return answer;
    }
    if (msgrcv(queue_id, &msg, SERVER_MSG_BODY, client_id, IPC_NOWAIT) < 0) {
        answer = -1;
        // ENOMSG only means that no reply is queued yet and yields -1; any other error marks the
        // server as lost.
        if (errno != ENOMSG) {
            media_server_lost = 1;
            answer = MEDIA_SERVER_LOST;
        }
    } else {
        answer = msg.result;
        // Empties the queue of this client's replies: with results 3, 5 and 7 waiting, 7 is
        // returned.
        while (msgrcv(queue_id, &msg, SERVER_MSG_BODY, client_id, IPC_NOWAIT) >= 0)
            answer = msg.result;
    }
    printf("====KelvoPollingMsg==rcv==%d===%d=====\n", msg.command == CMD_POLLING ? 1 : 0, answer);
    Sem_Release(exchange_lock);
    return answer;
}
