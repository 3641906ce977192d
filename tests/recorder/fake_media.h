// A scripted media server behind the interface's frame access, for the
// stream reader's tests: it answers FetchAVData as the interface would for
// a server that keeps a ring of numbered frames per stream, and records
// every call and which frames are locked.
#pragma once

#include <media_if.h>

#include <map>
#include <set>
#include <vector>

struct fake_call {
    int code;
    int serial;
    int result;
};

struct fake_media {
    int newest[4] = {0, 0, 0, 0};  // by selector: MJPEG, video 1, video 2, audio
    int newest_step = 0;           // newest serial grows by this at every newest-frame query
    int gop = 30;                  // video 1 and 2: key frame when serial % gop == 0; 0: never
    int audio_shift = 0;           // a video frame of serial n names the audio frame n + audio_shift
    int frame_size = 100;
    int vol_size = 12;
    int header_result = 0;
    bool lost = false;
    int lose_after_calls = -1;  // the server is lost once this many calls were made
    std::set<int> overwritten[4];
    std::set<int> out_of_range[4];
    std::set<int> not_yet_once[4];  // answered "not there yet" once
    std::set<int> not_yet_ever[4];  // answered "not there yet" for ever (audio: the server's -97)
    std::vector<fake_call> calls;
    std::map<int, int> held[4];  // serial -> locks less releases
    int bad_releases = 0;        // releases of frames not held

    int LockCount(int sel) const;
    int HeldCount(int sel) const;
    int CallsOf(int code) const;
};

extern fake_media fake;
// The frame memory the fake's frames lie in, and the header bytes.
unsigned char *FakeFrameData(int sel, int serial);
extern unsigned char fake_vol[MEDIA_VOL_BUF_SIZE];
void ResetFake(void);
