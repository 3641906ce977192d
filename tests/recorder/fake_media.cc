// The scripted media server of fake_media.h.
#include "fake_media.h"

#include <cstring>

// State shared by all tests in the process; ResetFake has to run before each script, or calls and
// locks of the last one are counted again.
fake_media fake;
unsigned char fake_vol[MEDIA_VOL_BUF_SIZE];

// 2 MiB and a little: room for a frame larger than the first-frame buffer.
static unsigned char frame_memory[(2 << 20) + 65536];

void ResetFake(void)
{
    fake = fake_media();
    for (int i = 0; i < MEDIA_VOL_BUF_SIZE; ++i)
        fake_vol[i] = static_cast<unsigned char>(0x40 + i);
}

// Each selector has 8 slots of 1024 bytes, picked by the low three bits of the serial: selector 1,
// serial 9 lies at (8 + 1) * 1024 = 9216. Frames 8 serials apart share a slot, and a frame over
// 1024 bytes reaches into the slots after it.
unsigned char *FakeFrameData(int sel, int serial)
{
    return frame_memory + (sel * 8 + (serial & 7)) * 1024;
}

// Counts successful locks from the call record, whether released since or not. The codes are in
// selector order and must agree with RowOf.
int fake_media::LockCount(int sel) const
{
    int count = 0;
    for (const fake_call &call : calls) {
        static const int lock_codes[4] = {1, 8, 18, 4};
        if (call.code == lock_codes[sel] && call.result == 0)
            ++count;
    }
    return count;
}

// Locks still open; 0 means every successful lock was given back.
int fake_media::HeldCount(int sel) const
{
    int count = 0;
    for (const auto &entry : held[sel])
        count += entry.second;
    return count;
}

int fake_media::CallsOf(int code) const
{
    int count = 0;
    for (const fake_call &call : calls)
        if (call.code == code)
            ++count;
    return count;
}

namespace {

enum action { LOCK, RELEASE, NEWEST, HEADER, NOOP, OTHER };
// sel is -1 where the code belongs to no stream, so Answer must not index with it for NOOP and
// OTHER.
struct code_row {
    action act;
    int sel;
};

code_row RowOf(int code)
{
    switch (code) {
    case 1: return {LOCK, 0};
    case 4: return {LOCK, 3};
    case 8: return {LOCK, 1};
    case 18: return {LOCK, 2};
    case 3: return {RELEASE, 0};
    case 5: return {RELEASE, 3};
    case 10: return {RELEASE, 1};
    case 20: return {RELEASE, 2};
    case 11: return {NEWEST, 0};
    case 12: return {NEWEST, 1};
    case 13: return {NEWEST, 3};
    case 21: return {NEWEST, 2};
    case 15: return {NEWEST, 1};  // frame query: the same description here
    case 22: return {NEWEST, 2};
    case 6: return {HEADER, 1};
    case 16: return {HEADER, 2};
    case 7:
    case 17: return {NOOP, -1};
    default: return {OTHER, -1};
    }
}

// With a gop of 30, serial 60 is a key frame and 61 is not. The test for 0 comes first to avoid
// dividing by it.
int KindOf(int sel, int serial)
{
    if (sel == 1 || sel == 2)
        return fake.gop != 0 && serial % fake.gop == 0 ? 1 : 0;
    return sel == 0 ? 1 : 0;
}

void Describe(int sel, int serial, av_frame_info *info)
{
    info->serial = serial;
    info->size = fake.frame_size;
    info->width = 320;
    info->height = 240;
    info->frame_kind = KindOf(sel, serial);
    for (int i = 0; i < 4; ++i)
        info->stream_serial[i] = sel == 3 ? serial : serial + fake.audio_shift;
    // Has to follow the loop, which gave the frame's own entry the audio shift as well: with a
    // shift of 5, video serial 10 keeps 10 and names audio 15.
    info->stream_serial[sel] = serial;
}

int32_t Answer(int32_t code, int32_t serial, av_frame_info *info)
{
    code_row row = RowOf(code);
    // The current call is not in the record yet, so a limit of 3 answers three calls and loses the
    // fourth. The loss then stays, and releases fail too, leaving their locks held.
    if (fake.lose_after_calls >= 0 && static_cast<int>(fake.calls.size()) >= fake.lose_after_calls)
        fake.lost = true;
    if (fake.lost)
        return MEDIA_SERVER_LOST;
    switch (row.act) {
    case LOCK: {
        if (serial < 0)
            return -100;
        if (fake.out_of_range[row.sel].count(serial))
            return MEDIA_FRAME_OUT_OF_RANGE;
        // The interface's mapping of the server's answers per stream.
        if (fake.overwritten[row.sel].count(serial))
            return row.sel == 1 || row.sel == 2 ? -102 : -103;
        // erase both tests and uses up the one refusal, so the next ask succeeds. A serial beyond
        // the newest is refused before that and keeps its refusal for later.
        if (serial > fake.newest[row.sel] || fake.not_yet_once[row.sel].erase(serial) ||
            fake.not_yet_ever[row.sel].count(serial))
            return row.sel == 0 ? -102 : -1;
        Describe(row.sel, serial, info);
        info->data = FakeFrameData(row.sel, serial);
        if (fake.frame_size <= 65536)
            memset(info->data, 0xA0 + row.sel, static_cast<size_t>(fake.frame_size));
        // Locks are counted, so a frame locked twice needs two releases.
        fake.held[row.sel][serial]++;
        return 0;
    }
    case RELEASE:
        // A release too many still answers 0; bad_releases is its only trace.
        if (fake.held[row.sel][serial] <= 0)
            fake.bad_releases++;
        else
            fake.held[row.sel][serial]--;
        return 0;
    case NEWEST:
        // The step is added before the answer: newest 10 with a step of 2 reports 12. No data
        // pointer is set and nothing is locked.
        fake.newest[row.sel] += fake.newest_step;
        Describe(row.sel, fake.newest[row.sel], info);
        return 0;
    case HEADER:
        if (fake.header_result != 0)
            return fake.header_result;
        info->size = fake.vol_size;
        info->data = fake_vol;
        return 0;
    case NOOP:
        return 0;
    case OTHER:
        break;
    }
    return -200;
}

}  // namespace

int32_t FetchAVData(int32_t code, int32_t serial, av_frame_info *info)
{
    // Answer runs before the call is recorded, as its loss limit counts earlier calls only.
    int32_t result = Answer(code, serial, info);
    fake.calls.push_back({code, serial, result});
    return result;
}

// This and the three functions below succeed without doing anything and leave no entry in
// fake.calls.
int KelvoDrvInit(int)
{
    return 0;
}

int KelvoDrvExit(void)
{
    return 0;
}

int MapFrameMemory(void)
{
    return 0;
}

int UnmapFrameMemory(void)
{
    return 0;
}
