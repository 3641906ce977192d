// Creating the output file and fixing its stream formats.
//
// The file starts with a header area of AVI_HEADER_SIZE zero bytes, so that
// media chunks can follow at once; every format operation writes a complete
// header image over that area, so a file whose writer never reaches the
// close still begins with a usable header.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "avi_internal.h"

int avi_last_error = avi_ok;
int avi_last_errno = 0;

void avi_fail(int code) {
    avi_last_error = code;
    avi_last_errno = (code >= avi_err_open && code <= avi_err_close) ? errno : 0;
}

// A create that fails leaves errno as the failed call left it.
static avi_file *avi_create_failed(avi_file *avi, int code) {
    avi_fail(code);
    if (avi->fd >= 0) close(avi->fd);
    free(avi);
    errno = avi_last_errno;
    return nullptr;
}

// The one place where the writer calls write(), as writev(): a media chunk
// (head, data, filler) goes out in one call. The system may write less than
// asked (a signal, a nearly full file system); the rest is written by the
// next call, from where the last one stopped. A call interrupted by a signal
// before it wrote anything (EINTR: the recorder's handlers ask for no
// restart) is made again. Any other failed write ends the loop at once:
// the caller treats any result other than the total as a failure,
// and what was written stays behind write_pos, where the next chunk
// overwrites it. The parts in iov are used up on the way.
ssize_t avi_writev_fully(int fd, struct iovec *iov, int parts) {
    size_t total = 0;
    for (int i = 0; i < parts; i++) total += iov[i].iov_len;
    while (parts > 0) {
        if (iov->iov_len == 0) {
            iov++;
            parts--;
            continue;
        }
        ssize_t n = writev(fd, iov, parts);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return n;
        size_t done = static_cast<size_t>(n);
        while (parts > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            iov++;
            parts--;
        }
        if (parts > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return static_cast<ssize_t>(total);
}

ssize_t avi_write_fully(int fd, const void *buf, size_t count) {
    struct iovec part = {const_cast<void *>(buf), count};
    return avi_writev_fully(fd, &part, 1);
}

// The file is the recorder's own from creation to close: an exclusive
// flock held on it tells a repair (or a second recorder) to keep off, and
// the close or discard releases it with the descriptor. The lock is taken
// without waiting, and before the file is cut to nothing, so that a file
// someone else holds is left as it is and the create fails. A file system
// that knows no flock (some network shares) records unlocked.
//
// An existing file of the same name is cut to nothing: a recording that is
// never finished must not carry chunks of the older file behind its own.
avi_file *AVI_create_output_file(const char *path) {
    avi_file *avi = static_cast<avi_file *>(calloc(1, sizeof(avi_file)));
    if (!avi) {
        avi_fail(avi_err_no_memory);
        return nullptr;
    }

    mode_t mask = umask(0);
    umask(mask);
    avi->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644 & ~mask);
    if (avi->fd < 0) return avi_create_failed(avi, avi_err_open);
    if (flock(avi->fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return avi_create_failed(avi, avi_err_open);

    static const unsigned char zeros[AVI_HEADER_SIZE] = {};
    if (ftruncate(avi->fd, 0) != 0 || avi_write_fully(avi->fd, zeros, sizeof zeros) != AVI_HEADER_SIZE)
        return avi_create_failed(avi, avi_err_write);

    avi->write_pos = AVI_HEADER_SIZE;
    avi->audio_track_count = 0;
    avi->current_audio = 0;
    return avi;
}

// "RGB..." means uncompressed frames, which AVI marks with a zero FourCC;
// any other text is copied as it stands ("h264" stays lower case). A text
// shorter than four characters is padded with zeros instead of being read
// past its end.
int AVI_set_video_stream(avi_file *avi, int width, int height, double fps, const char *codec) {
    avi->width = width;
    avi->height = height;
    avi->fps = fps;
    memset(avi->codec, 0, sizeof avi->codec);
    if (strncmp(codec, "RGB", 3) != 0) {
        for (int i = 0; i < 4 && codec[i] != '\0'; i++) avi->codec[i] = codec[i];
    }
    return avi_rewrite_header(avi);
}

// Each call adds a track, and later audio chunks go to the track set last.
int AVI_set_audio_stream(avi_file *avi, int channels, int rate, int bits, int format, int kbps) {
    avi->current_audio = avi->audio_track_count;
    avi->audio_track_count++;
    if (avi->audio_track_count > AVI_AUDIO_TRACK_LIMIT) {
        fprintf(stderr, "error - only %d audio tracks supported\n", AVI_AUDIO_TRACK_LIMIT);
        exit(1);
    }
    avi_audio_track &t = avi->audio[avi->current_audio];
    t.format = format;
    t.channels = channels;
    t.rate = rate;
    t.bits = bits;
    t.kbps = kbps;
    return avi_rewrite_header(avi);
}
