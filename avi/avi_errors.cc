// Error codes and their texts.
//
// Codes 2 to 6 follow a failed system call, so their texts are completed by
// the system's description of errno; the other codes stand alone.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "avi_internal.h"

namespace {

constexpr std::array<const char *, avi_err_fallback + 1> avi_error_texts = {
    "avi-writer - No Error",
    "avi-writer - AVI file size limit reached",
    "avi-writer - Error opening AVI file",
    "avi-writer - Error reading from AVI file",
    "avi-writer - Error writing to AVI file",
    "avi-writer - Error writing index (file may still be useable)",
    "avi-writer - Error closing AVI file",
    "avi-writer - Operation (read/write) not permitted",
    "avi-writer - Out of memory (malloc failed)",
    "avi-writer - Not an AVI file",
    "avi-writer - AVI file has no header list (corrupted?)",
    "avi-writer - AVI file has no MOVI list (corrupted?)",
    "avi-writer - AVI file has no video data",
    "avi-writer - operation needs an index",
    "avi-writer - Unkown Error",
};

int current_code() {
    int code = avi_last_error;
    return (code < 0 || code > avi_err_fallback) ? avi_err_fallback : code;
}

bool follows_system_call(int code) { return code >= avi_err_open && code <= avi_err_close; }

}  // namespace

// The combined text lives in one buffer and stays valid until the next call.
const char *AVI_error_text(void) {
    static char text[256];
    int code = current_code();
    if (!follows_system_call(code)) return avi_error_texts[code];
    snprintf(text, sizeof text, "%s - %s", avi_error_texts[code], strerror(errno));
    return text;
}

void AVI_report_error(const char *prefix) {
    int code = current_code();
    int saved = errno;  // fprintf may change errno before perror reads it
    fprintf(stderr, "%s: %s\n", prefix, avi_error_texts[code]);
    if (follows_system_call(code)) {
        errno = saved;
        perror("REASON");
    }
}
