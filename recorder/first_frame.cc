// The codec of the stream, told from its first frame.
//
// The stream_id table says which codec each of the server's two coded
// streams carries, but the camera's configuration decides: a stream set to
// H.264 and recorded as stream 0 or 1 would give a file labelled MPEG-4 that
// no player decodes (and the reverse). The first frame written carries the
// stream's sequence header behind the recorder's prefix, and its start code
// tells the two codecs apart; where it is plainly the other codec, the file
// takes that codec's FourCC. A frame that fits neither (or both) leaves the
// label as the table gives it.
#include "recorder.h"

#include <frames.h>

#include <cstdio>

namespace {

struct coded_stream {
    key_rule rule;
    const char *fourcc;
    const char *name;
};

constexpr coded_stream coded_streams[] = {
    {key_mpeg4_intra, "FMP4", "MPEG-4"},
    {key_h264_idr, "h264", "H.264"},
};

}  // namespace

void CheckFirstFrameCodec(avi_file *avi, const unsigned char *data, int size)
{
    key_rule labelled;
    if (data == nullptr || size <= 0 || !KeyRuleForCodec(avi->codec, &labelled))
        return;
    const size_t n = static_cast<size_t>(size) < frame_start_bytes ? static_cast<size_t>(size) : frame_start_bytes;
    const coded_stream *said = nullptr;
    const coded_stream *seen = nullptr;
    for (const coded_stream &c : coded_streams) {
        if (c.rule == labelled)
            said = &c;
        else if (FrameStartFits(c.rule, data, n))
            seen = &c;
    }
    if (said == nullptr || seen == nullptr || FrameStartFits(said->rule, data, n))
        return;
    fprintf(stderr, "cv_avi_save: warning: the stream carries %s, not %s: recorded as %s\n", seen->name, said->name,
            seen->fourcc);
    DiagLog(LOG_SOURCE, LOG_LINE_CODEC_MISMATCH, "", "==============Stream carries %s, not %s: recorded as %s !!===============",
            seen->name, said->name, seen->fourcc);
    AVI_set_video_stream(avi, avi->width, avi->height, avi->fps, seen->fourcc);
}
