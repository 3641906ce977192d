// Error texts: the fixed text of each code, the errno description that codes
// 2 to 6 carry, and the out-of-range fallback.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "avi_test_util.h"

namespace {

// One row of the table that both per-code tests walk. with_errno marks the codes whose errno
// description is expected too: after " - " in AVI_error_text, on a line of its own in
// AVI_report_error.
struct text_case {
    int code;
    const char *text;
    bool with_errno;
};

// The last four rows share the fallback text, so codes below and above the known range are both
// tried.
const text_case text_cases[] = {
    {0, "avi-writer - No Error", false},
    {1, "avi-writer - AVI file size limit reached", false},
    {2, "avi-writer - Error opening AVI file", true},
    {3, "avi-writer - Error reading from AVI file", true},
    {4, "avi-writer - Error writing to AVI file", true},
    {5, "avi-writer - Error writing index (file may still be useable)", true},
    {6, "avi-writer - Error closing AVI file", true},
    {7, "avi-writer - Operation (read/write) not permitted", false},
    {8, "avi-writer - Out of memory (malloc failed)", false},
    {9, "avi-writer - Not an AVI file", false},
    {10, "avi-writer - AVI file has no header list (corrupted?)", false},
    {11, "avi-writer - AVI file has no MOVI list (corrupted?)", false},
    {12, "avi-writer - AVI file has no video data", false},
    {13, "avi-writer - operation needs an index", false},
    {14, "avi-writer - Unkown Error", false},
    {15, "avi-writer - Unkown Error", false},
    {-1, "avi-writer - Unkown Error", false},
    {1000, "avi-writer - Unkown Error", false},
};

// Runs f with standard error sent to a file and returns what it printed.
template <typename F> std::string capture_stderr(F f) {
    // Text buffered before the switch must reach the real standard error, or it would end up in
    // the capture.
    fflush(stderr);
    FILE *tmp = tmpfile();
    // The redirection is made on descriptor 2 itself, so it catches stdio and direct writes alike;
    // saved keeps the original open for the way back.
    int saved = dup(2);
    dup2(fileno(tmp), 2);
    f();
    // Flushed while descriptor 2 still points at the file; after the switch back, buffered text
    // would miss the capture.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    // Descriptor 2 shared its file offset with tmp, which now stands behind the captured text.
    rewind(tmp);
    for (int c; (c = fgetc(tmp)) != EOF;) out += char(c);
    fclose(tmp);
    return out;
}

class ErrorText : public ::testing::Test {
protected:
    void TearDown() override { avi_last_error = saved_code; }
    // Taken when the fixture is constructed, before a test body changes the global, so TearDown
    // can put it back even after a failed check.
    int saved_code = avi_last_error;
};

TEST_F(ErrorText, TextPerCode) {
    for (const text_case &c : text_cases) {
        avi_last_error = c.code;
        errno = EACCES;
        std::string want = c.text;
        if (c.with_errno) want += std::string(" - ") + strerror(EACCES);
        EXPECT_EQ(AVI_error_text(), want) << "code " << c.code;
    }
}

// One line with the prefix; codes that follow a failed system call add a
// "REASON" line with errno's description.
TEST_F(ErrorText, ReportPerCode) {
    for (const text_case &c : text_cases) {
        avi_last_error = c.code;
        std::string got = capture_stderr([] {
            // Set inside the callback because the flush, tmpfile and dup calls in capture_stderr
            // may change errno.
            errno = ENOSPC;
            AVI_report_error("cv");
        });
        // Code 4 gives "cv: avi-writer - Error writing to AVI file" and then a REASON line; code 7
        // gives the first line alone.
        std::string want = std::string("cv: ") + c.text + "\n";
        if (c.with_errno) want += std::string("REASON: ") + strerror(ENOSPC) + "\n";
        EXPECT_EQ(got, want) << "code " << c.code;
    }
}

// The writer's own failure leaves the code, and the text names the cause.
TEST_F(ErrorText, FailedOpenNamesTheCause) {
    struct open_case {
        const char *path;
        int err;
    };
    scratch_dir dir;
    // open_case holds bare pointers, so these strings must outlive the loop.
    std::string existing_dir = dir.path();
    std::string missing = dir.file("no/such/dir.avi");
    std::string through_file = dir.file("plain/clip.avi");
    // A regular file used as a directory in through_file makes the open fail with ENOTDIR, not
    // ENOENT.
    write_file(dir.file("plain"), bytes(1));
    for (const open_case &c : {open_case{missing.c_str(), ENOENT},
                               open_case{existing_dir.c_str(), EISDIR},
                               open_case{through_file.c_str(), ENOTDIR}, open_case{"", ENOENT}}) {
        // Both are cleared for each path, so values left by the previous failure cannot satisfy
        // the checks.
        avi_last_error = avi_ok;
        errno = 0;
        EXPECT_EQ(AVI_create_output_file(c.path), nullptr) << c.path;
        EXPECT_EQ(avi_last_error, avi_err_open) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_EQ(std::string(AVI_error_text()),
                  std::string("avi-writer - Error opening AVI file - ") + strerror(c.err));
    }
}

}  // namespace
