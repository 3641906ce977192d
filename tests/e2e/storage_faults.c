/* Storage faults for the end-to-end cases: loaded with LD_PRELOAD into the
 * recorder (dynamic builds only), it makes the calls on one file fail as a
 * failing memory card would. A real full file system serves where it can;
 * this covers what no tmpfs does: EIO, a failing fdatasync, an index that
 * alone cannot be written, a write cut short by a signal.
 *
 *   CV_FAULT_PATH   the file: a descriptor whose path ends in this text
 *   CV_FAULT_OP     write      every write from byte CV_FAULT_AFTER on fails
 *                              (the write that crosses it is cut short there)
 *                   fdatasync  fdatasync and fsync fail once CV_FAULT_AFTER
 *                              bytes have been written
 *                   index      the write of the idx1 chunk fails, nothing else
 *                   eintr      every other write fails with EINTR before
 *                              writing anything; the rest write at most half
 *                              of what they are asked (no failure at all)
 *                   nth-write  the write call number CV_FAULT_AFTER (from 1)
 *                              and every later one fail: a card pulled at
 *                              that write
 *                   slow-sync  the first fdatasync or fsync once CV_FAULT_AFTER
 *                              bytes have been written takes CV_FAULT_DELAY
 *                              seconds (default 2) and then succeeds: a card
 *                              that stalls in a flush
 *   CV_FAULT_AFTER  bytes (default 0)
 *   CV_FAULT_ERRNO  EIO, ENOSPC, EDQUOT, EROFS or a number (default EIO)
 *   CV_FAULT_LOG    a file that gets one line "<realtime seconds> <op>" at
 *                   the first fault made (to time the recorder's end, and to
 *                   show that the faults were made at all)
 */
/* pwrite and pwrite64 are each replaced: neither may be renamed to the other. */
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum fault_op { op_none, op_write, op_fdatasync, op_index, op_eintr, op_nth_write, op_slow_sync };

static enum fault_op op = op_none;
static const char *fault_path;
static long long after;
static int fault_errno = EIO;
static long long written;  /* bytes written to the file so far */
static int calls;          /* op_eintr, op_nth_write: writes seen */
static double delay = 2;   /* op_slow_sync: seconds */
static int logged;

static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_writev)(int, const struct iovec *, int);
static ssize_t (*real_pwrite64)(int, const void *, size_t, off_t);
static int (*real_fdatasync)(int);
static int (*real_fsync)(int);

__attribute__((constructor)) static void setup(void)
{
    real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    real_writev = (ssize_t(*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "writev");
    real_pwrite64 = (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
    real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");

    static const struct { const char *name; enum fault_op op; } ops[] = {
        {"write", op_write}, {"fdatasync", op_fdatasync}, {"index", op_index}, {"eintr", op_eintr},
        {"nth-write", op_nth_write}, {"slow-sync", op_slow_sync},
    };
    static const struct { const char *name; int value; } errnos[] = {
        {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EROFS", EROFS},
    };
    const char *text = getenv("CV_FAULT_OP");
    fault_path = getenv("CV_FAULT_PATH");
    if (text == NULL || fault_path == NULL || *fault_path == '\0')
        return;
    for (size_t i = 0; i < sizeof ops / sizeof ops[0]; i++)
        if (strcmp(text, ops[i].name) == 0)
            op = ops[i].op;
    if (op == op_none) {
        fprintf(stderr, "storage_faults: unknown CV_FAULT_OP '%s'\n", text);
        abort();
    }
    if ((text = getenv("CV_FAULT_AFTER")) != NULL)
        after = atoll(text);
    if ((text = getenv("CV_FAULT_DELAY")) != NULL)
        delay = atof(text);
    if ((text = getenv("CV_FAULT_ERRNO")) != NULL) {
        fault_errno = atoi(text);
        for (size_t i = 0; i < sizeof errnos / sizeof errnos[0]; i++)
            if (strcmp(text, errnos[i].name) == 0)
                fault_errno = errnos[i].value;
    }
}

static int is_target(int fd)
{
    char link[64], path[4096];
    if (op == op_none)
        return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0)
        return 0;
    path[n] = '\0';
    size_t want = strlen(fault_path);
    return (size_t)n >= want && strcmp(path + n - want, fault_path) == 0;
}

static void note_failure(const char *what)
{
    if (logged)
        return;
    logged = 1;
    const char *log = getenv("CV_FAULT_LOG");
    if (log == NULL)
        return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char line[128];
    int len = snprintf(line, sizeof line, "%lld.%09ld %s\n", (long long)now.tv_sec, now.tv_nsec, what);
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        real_write(fd, line, (size_t)len);
        close(fd);
    }
}

static ssize_t fail_with(int err, const char *what)
{
    note_failure(what);
    errno = err;
    return -1;
}

/* How many of count bytes (first bytes `head`) the call may write: count,
 * fewer, or -1 with errno set. */
static ssize_t allowed(const unsigned char *head, size_t head_len, size_t count)
{
    int is_index = head_len >= 4 && memcmp(head, "idx1", 4) == 0;
    switch (op) {
    case op_write:
        if (written >= after)
            return fail_with(fault_errno, "write");
        if (written + (long long)count > after)
            return (ssize_t)(after - written);
        return (ssize_t)count;
    case op_index:
        return is_index ? fail_with(fault_errno, "index") : (ssize_t)count;
    case op_nth_write:
        return ++calls >= after ? fail_with(fault_errno, "nth-write") : (ssize_t)count;
    case op_eintr:
        if (calls++ % 2 == 0)
            return fail_with(EINTR, "eintr");
        return count > 1 ? (ssize_t)(count / 2) : (ssize_t)count;
    default:
        return (ssize_t)count;
    }
}

ssize_t write(int fd, const void *buf, size_t count)
{
    if (count == 0 || !is_target(fd))
        return real_write(fd, buf, count);
    ssize_t n = allowed(buf, count, count);
    if (n <= 0)
        return n;
    n = real_write(fd, buf, (size_t)n);
    if (n > 0)
        written += n;
    return n;
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset)
{
    if (count == 0 || !is_target(fd))
        return real_pwrite64(fd, buf, count, offset);
    ssize_t n = allowed(buf, count, count);
    if (n <= 0)
        return n;
    n = real_pwrite64(fd, buf, (size_t)n, offset);
    if (n > 0)
        written += n;
    return n;
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    return pwrite64(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec *iov, int parts)
{
    size_t count = 0;
    for (int i = 0; i < parts; i++)
        count += iov[i].iov_len;
    if (count == 0 || !is_target(fd))
        return real_writev(fd, iov, parts);
    int first = 0;
    while (first < parts && iov[first].iov_len == 0)
        first++;
    ssize_t n = allowed(iov[first].iov_base, iov[first].iov_len, count);
    if (n <= 0)
        return n;
    if ((size_t)n < count) {
        /* A short write: the parts that fit, the last one cut. */
        struct iovec cut[16];
        int k = 0;
        size_t left = (size_t)n;
        for (int i = first; i < parts && left > 0 && k < 16; i++, k++) {
            cut[k] = iov[i];
            if (cut[k].iov_len > left)
                cut[k].iov_len = left;
            left -= cut[k].iov_len;
        }
        n = real_writev(fd, cut, k);
    } else {
        n = real_writev(fd, iov, parts);
    }
    if (n > 0)
        written += n;
    return n;
}

static int sync_call(int fd, int (*real)(int), const char *what)
{
    if (((op == op_fdatasync && written >= after) || (op == op_nth_write && calls >= after)) && is_target(fd))
        return (int)fail_with(fault_errno, what);
    if (op == op_slow_sync && !logged && written >= after && is_target(fd)) {
        note_failure("slow-sync");
        struct timespec t = {(time_t)delay, (long)((delay - (double)(time_t)delay) * 1e9)};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }
    return real(fd);
}

int fdatasync(int fd)
{
    return sync_call(fd, real_fdatasync, "fdatasync");
}

int fsync(int fd)
{
    return sync_call(fd, real_fsync, "fsync");
}
