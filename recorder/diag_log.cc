// The diagnostic log and the signal handlers.
//
// DiagLog writes one time-stamped line per condition that ends a run early,
// to standard output and appended to the log on the flash. The file is
// opened and closed for every line: no descriptor stays open between calls,
// and each line has reached the system when the call returns. SyncDiagLog
// forces the lines to the flash where the next step may be a reboot.
//
// SIGINT asks the recording loop to stop; SIGUSR1 is caught so that it does
// not end the process. Neither asks for restart: a signal cuts a sleep short
// (the media interface repeats an interrupted wait for a reply itself).
#include "recorder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

volatile sig_atomic_t stop_requested = 0;

// The message and the line are cut to their buffers on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"

int DiagLog(const char *file, int line, const char *function, const char *format, ...)
{
    char when[20];
    char message[512];
    char text[512];
    memset(when, 0, sizeof when);
    memset(message, 0, sizeof message);
    memset(text, 0, sizeof text);

    // CLOCK_REALTIME rather than time(): the C library's time() asks the
    // kernel for a coarse clock that kernels before 2.6.32 lack, ignores the
    // error and gives 1970; the plain real-time clock is there on every kernel.
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    snprintf(when, sizeof when, "%4d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    snprintf(text, sizeof text, "[Corvantis] %s  %s:%d in %s: %s\n", when, file, line, function, message);

    // The line as it is: a percent sign from a path is never read as a format.
    size_t length = strlen(text);
    fwrite(text, 1, length, stdout);
    fflush(stdout);

    FILE *log = fopen(LOG_PATH, "a+");
    if (log == nullptr)
        return -1;
    fwrite(text, 1, length, log);
    fclose(log);
    return 0;
}
#pragma GCC diagnostic pop

// fsync of the one file: a sync() of every file system would also wait for
// a network share that has vanished, perhaps for ever.
int SyncDiagLog(void)
{
    int fd = open(LOG_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int result = fsync(fd);
    close(fd);
    return result == 0 ? 0 : -1;
}

void OnInterrupt(int)
{
    static const char text[] = "AVI caught SIGTERM: shutting down\n";
    ssize_t written = write(STDERR_FILENO, text, sizeof text - 1);
    (void)written;
    stop_requested = 1;
}

void OnUser1(int)
{
}

void InstallSignalHandlers(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGUSR1);
    action.sa_flags = 0;  // no SA_RESTART: a signal ends a sleep early

    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);
    stop_requested = 0;
    action.sa_handler = OnUser1;
    sigaction(SIGUSR1, &action, nullptr);
}
