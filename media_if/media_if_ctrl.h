// Control requests to the media server: one command each, with a small
// payload, answered by the server's result. The requests' meaning is the
// server's; the client builds them and hands back the answer.
//
// Every operation returns the reply's `result`, or MEDIA_SERVER_LOST when the
// exchange failed (see media_if.h). Operations named by their command code
// (CtrlMsgNN) follow the payload shape of their group below. Over-long
// input is refused with -1 and nothing is sent: a counted block over
// CTRL_COUNTED_MAX bytes (or a negative length), a string over
// CTRL_STRING_MAX characters.
#pragma once

#include <cstdint>

#include "media_if.h"

constexpr int CTRL_COUNTED_MAX = SERVER_MSG_PAYLOAD - 4;  // 384
constexpr int CTRL_STRING_MAX = SERVER_MSG_PAYLOAD - 1;   // 387, zero byte after it

// Byte shape: payload byte 0 holds the value.
int CtrlMsg12(uint8_t value);
int CtrlMsg13(uint8_t value);
int CtrlMsg14(uint8_t value);
int CtrlMsg15(uint8_t value);
int CtrlMsg16(uint8_t value);
int CtrlMsg17(uint8_t value);
int CtrlMsg18(uint8_t value);
int CtrlMsg19(uint8_t value);
int CtrlMsg31(uint8_t value);
int CtrlMsg32(uint8_t value);
int CtrlMsg33(uint8_t value);
int CtrlMsg34(uint8_t value);
int CtrlMsg35(uint8_t value);
int CtrlMsg37(uint8_t value);
int CtrlMsg44(uint8_t value);
int CtrlMsg46(uint8_t value);
int CtrlMsg52(uint8_t value);
int CtrlMsg54(uint8_t value);
int CtrlMsg61(uint8_t value);
int CtrlMsg62(uint8_t value);
int CtrlMsg66(uint8_t value);
int CtrlMsg67(uint8_t value);
int CtrlMsg74(uint8_t value);
int CtrlMsg75(uint8_t value);
int CtrlMsg76(uint8_t value);
int CtrlMsg77(uint8_t value);
int CtrlMsg81(uint8_t value);
int SetWdr(uint8_t value);  // 83
int CtrlMsg84(uint8_t value);
int CtrlMsg86(uint8_t value);
int CtrlMsg87(uint8_t value);
int CtrlMsg88(uint8_t value);
int CtrlMsg89(uint8_t value);
int CtrlMsg90(uint8_t value);
int CtrlMsg93(uint8_t value);
int SetDigitWdr(uint8_t value);  // 97
int SetSpeexMsg(uint8_t value);  // 98
int CtrlMsg99(uint8_t value);

// Word shape: payload bytes 0 to 3 hold the value.
int CtrlMsg20(int32_t value);
int CtrlMsg23(int32_t value);
int CtrlMsg25(int32_t value);
int CtrlMsg26(int32_t value);
int CtrlMsg45(int32_t value);
int CtrlMsg47(int32_t value);

// Empty payload.
int CtrlMsg92(void);

// Block shape: the block's bytes (length in the comment) copied to offset 0.
int CtrlMsg24(const void *block);  // 48
int CtrlMsg36(const void *block);  // 16
int CtrlMsg40(const void *block);  // 340
int CtrlMsg68(const void *block);  // 12
int CtrlMsg78(const void *block);  // 36
int CtrlMsg82(const void *block);  // 64
int CtrlMsg85(const void *block);  // 12
int CtrlMsg91(const void *block);  // 8
int CtrlMsg94(const void *block);  // 28
int CtrlMsg95(const void *block);  // 48

// Counted block: bytes 0 to 3 hold the length, the bytes follow at offset 4.
int CtrlMsg48(const void *data, int32_t length);
int CtrlMsg53(const void *data, int32_t length);

// String: its characters, without the terminator, at offset 0.
int CtrlMsg96(const char *text);

// Selector operations: the selector picks the command code (a code of 0 is
// sent for a selector that the operation does not know).
int CtrlMsg21(int32_t selector, int32_t value);           // 21, 22, 22, 22
int SetStreamFramerate(int32_t selector, int32_t value);  // 27, 28, 29, 29
int CtrlMsg63(int32_t selector, int32_t value);           // 63, 64, 65, 0
int CtrlMsg49(int32_t selector, const void *block);       // 49, 50, 51, 0; 56 bytes
int SetCodecROIMsg(int32_t selector, const void *block);  // 55, 56, 57, 0; 68 bytes
int CtrlMsg58(int32_t selector, const void *block);       // 58, 59, 60, 0; 28 bytes
int CtrlMsg70(int32_t selector, const void *block);       // 70, 71, 72, 73; 24 bytes

// Command 2, sent with sender 0; no reply is awaited.
void SendNotice(void);

// Command 69; replies are taken without waiting: the last one's result,
// -1 when none was there yet, MEDIA_SERVER_LOST when the send failed.
int KelvoPollingMsg(void);
