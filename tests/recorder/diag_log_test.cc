// The diagnostic log's lines, the log file on the flash, and the signal
// handlers.
#include "mounts.h"
#include "recorder.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// Each test gets an empty tmpfs on /mnt, so the log file starts out absent and ReadText sees just
// the lines of that test.
class DiagLogFile : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_NAMESPACE();
        ASSERT_TRUE(MountTmpfs("/mnt", 256)) << strerror(errno);
        // The directory has to be made here, after the mount that would hide it, because DiagLog
        // does not create it.
        ASSERT_EQ(mkdir("/mnt/nand", 0755), 0);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped early, so without this check the unmount could hit
        // a /mnt outside the private namespace.
        if (InPrivateNamespace())
            umount2("/mnt", MNT_DETACH);
    }
    // Runs DiagLog with standard output captured and hands back its result: 0 when the line
    // reached the file too, -1 when it did not. The arguments go on as C varargs, so strings are
    // passed as char pointers.
    template <typename... Args>
    int Log(std::string *out, int line, const char *format, Args... args)
    {
        testing::internal::CaptureStdout();
        int result = DiagLog(LOG_SOURCE, line, "", format, args...);
        *out = testing::internal::GetCapturedStdout();
        return result;
    }
};

// Group 1 is the line number. The pattern has no anchors: the tests check position 0 themselves
// and take the message from the match's suffix.
const std::regex stamp_and_place(R"(\[Corvantis\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d  Cv_avi_save:(\d+) in : )");

}  // namespace

TEST_F(DiagLogFile, LineGoesToStandardOutputAndIsAppended)
{
    std::string first, second;
    EXPECT_EQ(Log(&first, 751, "%s", "==============CheckCardFreeSapce< 0==============="), 0);
    EXPECT_EQ(Log(&second, 875, "===NAS=PULL=OUT=PATH:%s====", "/mnt/nas"), 0);

    std::smatch match;
    ASSERT_TRUE(std::regex_search(first, match, stamp_and_place)) << first;
    EXPECT_EQ(match.position(0), 0);
    EXPECT_EQ(match.str(1), "751");
    EXPECT_EQ(match.suffix().str(), "==============CheckCardFreeSapce< 0===============\n");
    ASSERT_TRUE(std::regex_search(second, match, stamp_and_place)) << second;
    EXPECT_EQ(match.suffix().str(), "===NAS=PULL=OUT=PATH:/mnt/nas====\n");

    EXPECT_EQ(ReadText(LOG_PATH), first + second);
}

// The path arrives as an argument and holds conversions itself. Using the finished line as a
// format again would expand them, and %n would write to memory.
TEST_F(DiagLogFile, PercentSignsInTheMessageAreWrittenAsTheyAre)
{
    std::string out;
    EXPECT_EQ(Log(&out, 776, "open file:%s faild.", "/mnt/mmc/%s%n%d.avi"), 0);
    EXPECT_NE(out.find(" in : open file:/mnt/mmc/%s%n%d.avi faild.\n"), std::string::npos) << out;
    EXPECT_EQ(ReadText(LOG_PATH), out);
}

TEST_F(DiagLogFile, LongMessageIsCutAndLosesItsLineFeed)
{
    std::string out;
    const std::string message(600, 'm');
    EXPECT_EQ(Log(&out, 762, "%s", message.c_str()), 0);
    // The limit covers the whole line: 54 characters of stamp and place leave room for 457 of the
    // 600 letters, and none for the line feed.
    EXPECT_EQ(out.size(), 511u);
    EXPECT_EQ(out.back(), 'm');
    EXPECT_EQ(ReadText(LOG_PATH), out);
}

TEST_F(DiagLogFile, WithoutTheLogDirectoryOnlyStandardOutput)
{
    // rmdir needs an empty directory, which holds as nothing was logged yet.
    ASSERT_EQ(rmdir("/mnt/nand"), 0);
    std::string out;
    EXPECT_EQ(Log(&out, 115, "%s", "==============Init_Interface !!====00==========="), -1);
    EXPECT_NE(out.find("Cv_avi_save:115 in : ==============Init_Interface !!====00===========\n"), std::string::npos);
    EXPECT_NE(access("/mnt/nand", F_OK), 0);
}

TEST(Signals, InterruptAsksForAStopWithoutRestartingCalls)
{
    InstallSignalHandlers();
    EXPECT_EQ(stop_requested, 0);

    struct sigaction action;
    for (int sig : {SIGINT, SIGUSR1}) {
        ASSERT_EQ(sigaction(sig, nullptr, &action), 0);
        // Without SA_RESTART a blocked call returns with EINTR, so its caller gets the chance to
        // look at stop_requested.
        EXPECT_EQ(action.sa_flags & (SA_RESTART | SA_SIGINFO), 0) << sig;
        EXPECT_TRUE(sigismember(&action.sa_mask, SIGINT)) << sig;
        EXPECT_TRUE(sigismember(&action.sa_mask, SIGUSR1)) << sig;
    }

    testing::internal::CaptureStderr();
    // raise returns only after the handler ran, so the flag can be read at once.
    raise(SIGUSR1);
    EXPECT_EQ(stop_requested, 0);
    raise(SIGINT);
    EXPECT_EQ(stop_requested, 1);
    raise(SIGINT);
    // Two lines for three signals: SIGUSR1 prints nothing, and the handler stays installed after
    // the first SIGINT.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "AVI caught SIGTERM: shutting down\nAVI caught SIGTERM: shutting down\n");

    // Handlers and flag belong to the process and would carry over into later tests.
    signal(SIGINT, SIG_DFL);
    signal(SIGUSR1, SIG_DFL);
    stop_requested = 0;
}
