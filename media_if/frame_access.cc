// Frame access: FetchAVData turns a field code (stream and action) and a
// serial into at most one request to the media server and fills the
// caller's av_frame_info from the reply. Locked frames are handed out as
// pointers into the mapped frame memory, never copied; only a stream's
// sequence header is copied, into a static buffer of its own.
//
// The behaviour of each code is one row of field_codes: its stream
// selector, its action, the serial it accepts, how the server's answer to a
// lock maps onto our result, and which fields of the caller's record the
// answer fills.
#include "media_if_impl.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

enum class fetch_action : uint8_t { invalid, lock, release, describe, chosen, header, server_value, nothing };
enum class serial_rule : uint8_t { any, non_negative, minus_one };

// What a lock's non-zero server result becomes, per stream.
struct lock_outcome {
    int32_t result;
    const char *line;  // printed on standard output, or null
    bool with_serial;  // the line is a format taking the serial argument
};
// Rows: server result -97, -98, -99, -100, -101, any other non-zero value.
using lock_map = std::array<lock_outcome, 6>;
constexpr lock_map LOCK_MJPEG = {{{-400, nullptr, false},
                                  {-102, nullptr, false},
                                  {-103, nullptr, false},
                                  {-400, nullptr, false},
                                  {-400, nullptr, false},
                                  {-400, nullptr, false}}};
constexpr lock_map LOCK_AUDIO = {{{-1, nullptr, false},
                                  {-1, nullptr, false},
                                  {-103, nullptr, false},
                                  {-400, nullptr, false},
                                  {-400, nullptr, false},
                                  {-400, nullptr, false}}};
constexpr lock_map LOCK_VIDEO = {{{-400, "RET_UNKNOWN_ERROR\n", false},
                                  {-1, nullptr, false},
                                  {-102, "RET_OVERWRTE\n", false},
                                  {-103, "RET_NO_MEM\n", false},
                                  {-104, "RET_ERROR_OP: serial: %d\n", true},
                                  {-400, "RET_UNKNOWN_ERROR\n", false}}};

// Fields of av_frame_info that an answer fills.
enum : uint16_t {
    F_SERIAL_ARG = 1u << 0,    // serial := the serial argument
    F_SERIAL_REPLY = 1u << 1,  // serial := the reply's serial
    F_SIZE = 1u << 2,          // size, width, height
    F_AUX1 = 1u << 3,
    F_KIND = 1u << 4,
    F_AUX2 = 1u << 5,
    F_AUX3 = 1u << 6,
    F_AUX4 = 1u << 7,
    F_STREAM_SERIAL = 1u << 8,
    F_DATA = 1u << 9,  // data := frame_map_base + offset
};
constexpr uint16_t FILL_LOCK_VIDEO = F_SERIAL_ARG | F_SIZE | F_AUX1 | F_KIND | F_AUX2 | F_AUX3 | F_AUX4 | F_STREAM_SERIAL | F_DATA;
constexpr uint16_t FILL_CHOSEN = F_SERIAL_REPLY | F_SIZE | F_AUX1 | F_KIND | F_AUX2 | F_AUX3 | F_AUX4 | F_STREAM_SERIAL | F_DATA;
constexpr uint16_t FILL_LOCK_AUDIO = F_SERIAL_ARG | F_SIZE | F_AUX1 | F_KIND | F_AUX3 | F_AUX4 | F_STREAM_SERIAL | F_DATA;
constexpr uint16_t FILL_LOCK_MJPEG = F_SERIAL_ARG | F_SIZE | F_AUX1 | F_KIND | F_AUX3 | F_STREAM_SERIAL | F_DATA;
constexpr uint16_t FILL_NEWEST_VIDEO = F_SERIAL_REPLY | F_SIZE | F_KIND | F_AUX3 | F_AUX4 | F_STREAM_SERIAL;
constexpr uint16_t FILL_NEWEST_AUDIO = F_SERIAL_REPLY | F_SIZE | F_AUX3 | F_AUX4 | F_STREAM_SERIAL;
constexpr uint16_t FILL_NEWEST_MJPEG = F_SERIAL_REPLY | F_SIZE | F_AUX3 | F_STREAM_SERIAL;
constexpr uint16_t FILL_QUERY_VIDEO = F_SERIAL_REPLY | F_SIZE | F_KIND | F_AUX4;
constexpr uint16_t FILL_QUERY_OTHER = F_SERIAL_REPLY | F_SIZE;

struct field_code_row {
    int8_t selector;
    fetch_action action;
    int8_t command;
    serial_rule serial;
    const lock_map *locks;
    uint16_t fill;
};

constexpr field_code_row INVALID = {-1, fetch_action::invalid, 0, serial_rule::any, nullptr, 0};
constexpr field_code_row NOTHING = {-1, fetch_action::nothing, 0, serial_rule::any, nullptr, 0};

constexpr field_code_row Lock(int8_t sel, const lock_map *locks, uint16_t fill)
{
    return {sel, fetch_action::lock, CMD_LOCK, serial_rule::non_negative, locks, fill};
}
constexpr field_code_row Release(int8_t sel)
{
    return {sel, fetch_action::release, CMD_UNLOCK, serial_rule::non_negative, nullptr, 0};
}
// Commands 5 (the newest frame) and 10 (a frame the server picks) differ
// only in their code and in what the answer fills.
constexpr field_code_row Describe(int8_t command, int8_t sel, uint16_t fill)
{
    return {sel, fetch_action::describe, command, serial_rule::minus_one, nullptr, fill};
}
constexpr field_code_row Newest(int8_t sel, uint16_t fill)
{
    return Describe(CMD_NEWEST, sel, fill);
}
constexpr field_code_row Query(int8_t sel, uint16_t fill)
{
    return Describe(CMD_QUERY, sel, fill);
}
constexpr field_code_row Chosen(int8_t sel)
{
    return {sel, fetch_action::chosen, CMD_LOCK_CHOSEN, serial_rule::any, nullptr, FILL_CHOSEN};
}
constexpr field_code_row Header(int8_t sel)
{
    return {sel, fetch_action::header, CMD_VOL_HEADER, serial_rule::any, nullptr, 0};
}
constexpr field_code_row SERVER_VALUE = {-1, fetch_action::server_value, CMD_SERVER_VALUE, serial_rule::any, nullptr, 0};

constexpr int FIELD_CODE_MAX = 24;
constexpr std::array<field_code_row, FIELD_CODE_MAX + 1> field_codes = {{
    INVALID,                                           // 0
    Lock(SEL_MJPEG, &LOCK_MJPEG, FILL_LOCK_MJPEG),     // 1
    INVALID,                                           // 2
    Release(SEL_MJPEG),                                // 3
    Lock(SEL_AUDIO, &LOCK_AUDIO, FILL_LOCK_AUDIO),     // 4
    Release(SEL_AUDIO),                                // 5
    Header(SEL_VIDEO1),                                // 6
    NOTHING,                                           // 7
    Lock(SEL_VIDEO1, &LOCK_VIDEO, FILL_LOCK_VIDEO),    // 8
    Chosen(SEL_VIDEO1),                                // 9
    Release(SEL_VIDEO1),                               // 10
    Newest(SEL_MJPEG, FILL_NEWEST_MJPEG),              // 11
    Newest(SEL_VIDEO1, FILL_NEWEST_VIDEO),             // 12
    Newest(SEL_AUDIO, FILL_NEWEST_AUDIO),              // 13
    Query(SEL_MJPEG, FILL_QUERY_OTHER),                // 14
    Query(SEL_VIDEO1, FILL_QUERY_VIDEO),               // 15
    Header(SEL_VIDEO2),                                // 16
    NOTHING,                                           // 17
    Lock(SEL_VIDEO2, &LOCK_VIDEO, FILL_LOCK_VIDEO),    // 18
    Chosen(SEL_VIDEO2),                                // 19
    Release(SEL_VIDEO2),                               // 20
    Newest(SEL_VIDEO2, FILL_NEWEST_VIDEO),             // 21
    Query(SEL_VIDEO2, FILL_QUERY_VIDEO),               // 22
    Query(SEL_AUDIO, FILL_QUERY_OTHER),                // 23
    SERVER_VALUE,                                      // 24
}};

// The sequence headers of streams 1 and 2.
unsigned char vol_buf[2][MEDIA_VOL_BUF_SIZE];

// ---- one routine per command -------------------------------------------------
// Each sends the fields already set in `d` (the rest of it is zero) and
// reads its part of the answer back into `d`. 0, or MEDIA_SERVER_LOST.

int AskFrame(int32_t command, frame_desc *d, int32_t *result)
{
    server_msg msg;
    MediaRequest(&msg, command, client_id);
    PutDesc(&msg, *d);
    int rc = MediaExchange(&msg);
    if (rc != 0)
        return rc;
    *result = msg.result;
    *d = GetDesc(msg);
    return 0;
}

// Commands 5 and 10: the whole description; serial -1 when refused.
int DescribeFrame(int32_t command, frame_desc *d)
{
    int32_t result = 0;
    int rc = AskFrame(command, d, &result);
    if (rc == 0 && result != 0)
        d->serial = -1;
    return rc;
}

int LockFrame(frame_desc *d, int32_t *result)
{
    const int32_t serial = d->serial;
    const int32_t selector = d->selector;
    int rc = AskFrame(CMD_LOCK, d, result);
    d->serial = serial;
    d->selector = selector;
    return rc;
}

int UnlockFrame(int32_t serial, int32_t selector)
{
    frame_desc d{};
    d.serial = serial;
    d.selector = selector;
    server_msg msg;
    MediaRequest(&msg, CMD_UNLOCK, 0);
    PutDesc(&msg, d);
    return MediaSendOnly(&msg);
}

// Command 11: serial -1 for "none", -2 for any other refusal.
int LockChosenFrame(frame_desc *d)
{
    const int32_t selector = d->selector;
    int32_t result = 0;
    int rc = AskFrame(CMD_LOCK_CHOSEN, d, &result);
    d->selector = selector;
    if (rc == 0 && result != 0)
        d->serial = result == -1 ? -1 : -2;
    return rc;
}

int GetVolHeader(frame_desc *d)
{
    frame_desc answer = *d;
    int32_t result = 0;
    int rc = AskFrame(CMD_VOL_HEADER, &answer, &result);
    d->offset = answer.offset;
    d->size = answer.size;
    return rc;
}

int GetServerValue(frame_desc *d)
{
    frame_desc answer{};
    int32_t result = 0;
    int rc = AskFrame(CMD_SERVER_VALUE, &answer, &result);
    d->selector = answer.selector;
    return rc;
}

// ---- from the answer to the caller's record -----------------------------------

// A frame or header is handed out only when it lies wholly inside the
// mapped frame memory.
bool InFrameMemory(int32_t offset, int32_t size)
{
    return offset >= 0 && size >= 0 &&
           static_cast<uint64_t>(offset) + static_cast<uint64_t>(size) <= frame_map_length;
}

void FillInfo(av_frame_info *info, const frame_desc &d, uint16_t fill, int32_t serial_arg)
{
    if (fill & F_SERIAL_ARG)
        info->serial = serial_arg;
    if (fill & F_SERIAL_REPLY)
        info->serial = d.serial;
    if (fill & F_SIZE) {
        info->size = d.size;
        info->width = d.width;
        info->height = d.height;
    }
    if (fill & F_AUX1)
        info->aux1 = d.aux1;
    if (fill & F_KIND)
        info->frame_kind = d.frame_kind;
    if (fill & F_AUX2)
        info->aux2 = d.aux2;
    if (fill & F_AUX3)
        info->aux3 = d.aux3;
    if (fill & F_AUX4)
        info->aux4 = d.aux4;
    if (fill & F_STREAM_SERIAL)
        memcpy(info->stream_serial, d.stream_serial, sizeof info->stream_serial);
    if (fill & F_DATA)
        info->data = frame_map_base + d.offset;
}

const lock_outcome &LockOutcome(const lock_map &map, int32_t server_result)
{
    if (server_result <= SRV_UNKNOWN && server_result >= SRV_ERROR_OP)
        return map[static_cast<size_t>(SRV_UNKNOWN - server_result)];
    return map[5];
}

int32_t FetchLock(const field_code_row &row, int32_t serial, av_frame_info *info)
{
    frame_desc d{};
    d.serial = serial;
    d.selector = row.selector;
    int32_t result = 0;
    if (LockFrame(&d, &result) != 0)
        return MEDIA_SERVER_LOST;
    if (result != 0) {
        const lock_outcome &out = LockOutcome(*row.locks, result);
        if (out.line != nullptr) {
            if (out.with_serial)
                printf(out.line, serial);
            else
                fputs(out.line, stdout);
        }
        return out.result;
    }
    if (!InFrameMemory(d.offset, d.size)) {
        // Never hand it out; give it back to the server at once.
        UnlockFrame(serial, row.selector);
        return MEDIA_FRAME_OUT_OF_RANGE;
    }
    FillInfo(info, d, row.fill, serial);
    return 0;
}

int32_t FetchHeader(const field_code_row &row, av_frame_info *info)
{
    frame_desc d{};
    d.selector = row.selector;
    if (GetVolHeader(&d) != 0)
        return MEDIA_SERVER_LOST;
    unsigned char *buf = vol_buf[row.selector - SEL_VIDEO1];
    const int32_t n = d.size;
    if (n > 0 && n <= MEDIA_VOL_BUF_SIZE) {
        if (!InFrameMemory(d.offset, n))
            return MEDIA_FRAME_OUT_OF_RANGE;
        memcpy(buf, frame_map_base + d.offset, static_cast<size_t>(n));
    }
    info->size = n;
    info->data = buf;
    return 0;
}

}  // namespace

int32_t FetchAVData(int32_t field_code, int32_t serial, av_frame_info *info)
{
    if (frame_map_base == nullptr)
        return -104;
    if (field_code < 1 || field_code > FIELD_CODE_MAX)
        return -200;
    const field_code_row &row = field_codes[static_cast<size_t>(field_code)];
    if (row.action == fetch_action::invalid)
        return -200;
    if (row.serial == serial_rule::non_negative && serial < 0)
        return -100;
    if (row.serial == serial_rule::minus_one && serial != -1)
        return -100;

    frame_desc d{};
    d.selector = row.selector;
    switch (row.action) {
    case fetch_action::lock:
        return FetchLock(row, serial, info);
    case fetch_action::release:
        return UnlockFrame(serial, row.selector);
    case fetch_action::describe:
        if (DescribeFrame(row.command, &d) != 0)
            return MEDIA_SERVER_LOST;
        if (d.serial < 0)
            return -1;
        FillInfo(info, d, row.fill, serial);
        return 0;
    case fetch_action::chosen:
        if (LockChosenFrame(&d) != 0)
            return MEDIA_SERVER_LOST;
        if (d.serial == -1)
            return -1;
        if (d.serial == -2)
            return -103;
        if (!InFrameMemory(d.offset, d.size))
            return MEDIA_FRAME_OUT_OF_RANGE;
        FillInfo(info, d, row.fill, serial);
        return 0;
    case fetch_action::header:
        return FetchHeader(row, info);
    case fetch_action::server_value:
        if (GetServerValue(&d) != 0)
            return MEDIA_SERVER_LOST;
        info->frame_kind = d.selector;
        return 0;
    case fetch_action::nothing:
    case fetch_action::invalid:
        break;
    }
    return 0;
}
