// Storage and memory guards against real small file systems and a bound
// /proc/meminfo.
#include "mounts.h"
#include "recorder.h"

#include <avi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// /mnt is private to the test: the storage under test is mounted below it.
class Guards : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_NAMESPACE();
        ASSERT_TRUE(MountTmpfs("/mnt", 256)) << strerror(errno);
        mkdir("/mnt/card", 0755);
        storage_gone = 0;
        limit_reached = 0;
        audio_frame_count = 0;
        video_frame_count = 0;
        file_limit = FileLimitBytes(1024);
        snprintf(storage_root, sizeof storage_root, "/mnt/card");
    }
    void TearDown() override
    {
        if (InPrivateNamespace()) {
            umount2("/mnt/card", MNT_DETACH);
            umount2("/mnt", MNT_DETACH);
        }
    }
    void MountCard(int size_kb)
    {
        ASSERT_TRUE(MountTmpfs("/mnt/card", size_kb)) << strerror(errno);
    }
    // Runs the check with standard error captured: the check of a pass, or
    // with bytes in chunks still to come.
    int Check(const avi_file *avi, std::string *printed, int64_t bytes = 0, int chunks = 0)
    {
        testing::internal::CaptureStderr();
        int result = chunks == 0 ? CheckCardFreeSapce(avi) : CheckStorageRoom(avi, bytes, chunks);
        *printed = testing::internal::GetCapturedStderr();
        return result;
    }
};

avi_file FileAt(uint32_t write_pos)
{
    avi_file avi = {};
    avi.fd = -1;
    avi.write_pos = write_pos;
    return avi;
}

}  // namespace

TEST_F(Guards, FreeSpaceOfASmallFileSystem)
{
    MountCard(6000);
    EXPECT_EQ(ReadFreeSpaceKB("/mnt/card"), 6000);
    EXPECT_EQ(ReadFreeSpaceKB("/mnt/card/no/such/dir"), -1);
}

TEST(FreeSpace, BlockCountsBeyond32BitsAreKept)
{
    const uint64_t two32 = uint64_t(1) << 32;
    struct {
        uint64_t blocks;
        int64_t block_size;
        int64_t kb;
    } cases[] = {
        {6000, 1024, 6000},
        {3, 512, 1},                                   // 1536 bytes: truncated
        {two32 - 1, 4096, int64_t(two32 - 1) * 4},
        {two32, 4096, int64_t(two32) * 4},             // 32 bits made this 0: "gone"
        {two32 + 5, 4096, int64_t(two32 + 5) * 4},     // and this 20 kB: "full"
        {5 * two32 + 7, 512, (int64_t(5 * two32 + 7) * 512) / 1024},
        {two32, 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FreeSpaceKB(c.blocks, c.block_size), c.kb) << c.blocks << " x " << c.block_size;
}

// A large share, as statfs reports it: tmpfs promises any size.
TEST_F(Guards, LargeFileSystemIsNeitherFullNorGone)
{
    struct {
        const char *size;
        int64_t kb;
    } cases[] = {{"size=16t", int64_t(1) << 34}, {"size=20t", int64_t(20) << 30}};
    for (const auto &c : cases) {
        ASSERT_EQ(mount("tmpfs", "/mnt/card", "tmpfs", 0, c.size), 0) << strerror(errno);
        EXPECT_EQ(ReadFreeSpaceKB("/mnt/card"), c.kb) << c.size;
        std::string printed;
        EXPECT_EQ(Check(nullptr, &printed), 0) << c.size;
        EXPECT_EQ(storage_gone, 0) << c.size;
        umount2("/mnt/card", MNT_DETACH);
    }
}

// The rule's root (the parent of the file's directory) is kept only where
// it lies on the file's own file system.
TEST_F(Guards, StorageRootIsOnTheFilesOwnFileSystem)
{
    MountCard(6000);
    mkdir("/mnt/card/rec", 0755);
    mkdir("/mnt/rec", 0755);
    struct {
        const char *path;
        const char *rule;
        const char *root;
    } cases[] = {
        {"/mnt/card/rec/clip.avi", "/mnt/card", "/mnt/card"},  // same file system: the rule stands
        {"/mnt/card/clip.avi", "/mnt", "/mnt/card"},           // the card's root: /mnt is another one
        {"/mnt/clip.avi", "", "/mnt"},                         // "/" is another one
        {"/mnt/rec/clip.avi", "/mnt", "/mnt"},
        {"/clip.avi", "", "/"},
        {"/mnt/card/none/clip.avi", "/mnt/card", "/mnt/card"}, // no directory: nothing to compare
    };
    for (const auto &c : cases) {
        char root[STORAGE_ROOT_SIZE];
        ASSERT_EQ(ChooseStorageRoot(c.path, 1, root, sizeof root), 0) << c.path;
        EXPECT_STREQ(root, c.rule) << c.path;
        EXPECT_EQ(SettleStorageRoot(c.path, root, sizeof root), 0) << c.path;
        EXPECT_STREQ(root, c.root) << c.path;
    }

    // The file's own directory is needed but does not fit: refused, the
    // root untouched.
    const std::string deep = "/mnt/card/" + std::string(120, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", deep.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    char root[STORAGE_ROOT_SIZE] = "/mnt/card";
    EXPECT_EQ(SettleStorageRoot((deep + "/clip.avi").c_str(), root, sizeof root), -1);
    EXPECT_STREQ(root, "/mnt/card");
    umount2(deep.c_str(), MNT_DETACH);
}

TEST_F(Guards, SpaceReserveBeforeTheStart)
{
    struct {
        int size_kb, chunks;
        int result;
        const char *printed;
    } cases[] = {
        {6000, 0, 0, ""},
        {5120, 0, 0, ""},   // exactly the reserve
        {5120, 63, -1,      // 64 entries: one kilobyte of index more
         "Space = 5120 Kbyte is not enough \naudio_frame_count = 20\nvideo_frame_count = 43\n"},
        {5124, 62, 0, ""},  // 63 entries round down to no kilobyte
        {5000, 0, -1, "Space = 5000 Kbyte is not enough \naudio_frame_count = 0\nvideo_frame_count = 0\n"},
    };
    for (const auto &c : cases) {
        MountCard(c.size_kb);
        audio_frame_count = c.chunks > 20 ? 20 : 0;
        video_frame_count = c.chunks - audio_frame_count;
        std::string printed;
        EXPECT_EQ(Check(nullptr, &printed), c.result) << c.size_kb << " kB, " << c.chunks << " chunks";
        EXPECT_EQ(printed, c.printed) << c.size_kb << " kB, " << c.chunks << " chunks";
        EXPECT_EQ(storage_gone, 0);
        umount2("/mnt/card", MNT_DETACH);
    }
}

TEST_F(Guards, VanishedStorageCountsAsGone)
{
    std::string printed;
    snprintf(storage_root, sizeof storage_root, "/mnt/pulled-out");
    EXPECT_EQ(Check(nullptr, &printed), -1);
    EXPECT_EQ(storage_gone, 1);
    EXPECT_EQ(printed, "");
    // The check before silence and empty chunks (a hold during which the
    // share vanished) ends the run as the check of a pass does.
    storage_gone = 0;
    avi_file avi = FileAt(2048);
    EXPECT_EQ(Check(&avi, &printed, 30 * 328, 30), -1);
    EXPECT_EQ(storage_gone, 1);
    EXPECT_EQ(printed, "");
}

// The bytes and chunks still to come count as written: against the limit
// with their index entries, and against the free space rounded up to whole
// kilobytes, with the messages of the check of a pass.
TEST_F(Guards, ChunksStillToComeCount)
{
    MountCard(6000);
    const int64_t free_kb = ReadFreeSpaceKB("/mnt/card");
    ASSERT_GT(free_kb, space_reserve_kb + 2);
    const int64_t room = (free_kb - space_reserve_kb) * 1024;  // bytes that fit with no index
    struct {
        const char *what;
        int limit_mb;
        uint32_t write_pos;
        int64_t bytes;
        int chunks;
        int result;
        int limit;
        const char *printed;
    } cases[] = {
        {"fits", 1024, 2048, 1000, 10, 0, 0, ""},
        {"the space to the last kilobyte", 1024, 2048, room, 1, 0, 0, nullptr},
        {"a byte beyond the space", 1024, 2048, room + 1, 1, -1, 0, nullptr},
        {"their index entries tip the space", 1024, 2048, room, 63, -1, 0, nullptr},
        {"the limit with their index entries", 1, 1046552, 1000, 63, -1, 1,
         "1GB limit meet !!!!\ncurfilesize = 1047552 !!!!\nindexsize = 1 !!!!\n"},
        {"below the limit", 1, 1046552, 1000, 62, 0, 0, ""},
    };
    for (const auto &c : cases) {
        limit_reached = 0;
        file_limit = FileLimitBytes(c.limit_mb);
        avi_file avi = FileAt(c.write_pos);
        std::string printed;
        EXPECT_EQ(Check(&avi, &printed, c.bytes, c.chunks), c.result) << c.what;
        EXPECT_EQ(limit_reached, c.limit) << c.what;
        if (c.printed) {
            EXPECT_EQ(printed, c.printed) << c.what;
        } else if (c.result != 0) {
            EXPECT_EQ(printed.rfind("Space = ", 0), 0u) << c.what << ": " << printed;
        }
        EXPECT_EQ(storage_gone, 0) << c.what;
    }
}

// A file system with no free block is full, not gone, as long as the
// storage root still lies on the file's own file system; where the root
// now names another file system (the mount went away beneath a path that
// still exists), the storage is gone.
TEST_F(Guards, FullStorageIsNotGone)
{
    MountCard(64);
    int card_fd = open("/mnt/card/clip.avi", O_RDWR | O_CREAT, 0644);
    int other_fd = open("/mnt/elsewhere.avi", O_RDWR | O_CREAT, 0644);
    ASSERT_GE(card_fd, 0);
    ASSERT_GE(other_fd, 0);
    FILE *filler = fopen("/mnt/card/filler", "w");
    ASSERT_NE(filler, nullptr);
    static char block[4096];
    while (fwrite(block, 1, sizeof block, filler) == sizeof block && fflush(filler) == 0) {
    }
    fclose(filler);
    ASSERT_EQ(ReadFreeSpaceKB("/mnt/card"), 0);

    struct {
        const char *what;
        int fd;       // the recording's file; -1: the check before the start
        int gone;
        const char *printed;
    } cases[] = {
        {"before the start", -1, 0, "Space = 0 Kbyte is not enough \naudio_frame_count = 0\nvideo_frame_count = 0\n"},
        {"the file on the full card", card_fd, 0,
         "Space = 0 Kbyte is not enough \naudio_frame_count = 0\nvideo_frame_count = 0\n"},
        {"the file on another file system", other_fd, 1, ""},
    };
    for (const auto &c : cases) {
        storage_gone = 0;
        avi_file avi = FileAt(2048);
        avi.fd = c.fd;
        std::string printed;
        EXPECT_EQ(Check(c.fd < 0 ? nullptr : &avi, &printed), -1) << c.what;
        EXPECT_EQ(storage_gone, c.gone) << c.what;
        EXPECT_EQ(printed, c.printed) << c.what;
    }
    close(card_fd);
    close(other_fd);
}

TEST_F(Guards, FileLimitCountsTheIndexStillToCome)
{
    MountCard(6000);
    struct {
        int limit_mb;
        uint32_t write_pos;
        int chunks;
        int result;
        const char *printed;
    } cases[] = {
        {1024, 1073741000, 63, -1, "1GB limit meet !!!!\ncurfilesize = 1073741000 !!!!\nindexsize = 1 !!!!\n"},
        {1024, 1073741000, 62, 0, ""},
        {1024, 1073741824, 0, -1, "1GB limit meet !!!!\ncurfilesize = 1073741824 !!!!\nindexsize = 0 !!!!\n"},
        {0, 2048, 0, -1, "1GB limit meet !!!!\ncurfilesize = 2048 !!!!\nindexsize = 0 !!!!\n"},
        {1, 2048, 0, 0, ""},
        // Beyond 2 GiB: the position is not read as a negative number.
        {4096, 3000000000u, 0, 0, ""},
        {4096, 4261410815u, 0, -1, "1GB limit meet !!!!\ncurfilesize = 4261410815 !!!!\nindexsize = 0 !!!!\n"},
        {2048, 2147483000u, 63, -1, "1GB limit meet !!!!\ncurfilesize = 2147483000 !!!!\nindexsize = 1 !!!!\n"},
    };
    for (const auto &c : cases) {
        limit_reached = 0;
        file_limit = FileLimitBytes(c.limit_mb);
        video_frame_count = c.chunks;
        avi_file avi = FileAt(c.write_pos);
        std::string printed;
        EXPECT_EQ(Check(&avi, &printed), c.result) << c.limit_mb << " MiB at " << c.write_pos;
        EXPECT_EQ(printed, c.printed) << c.limit_mb << " MiB at " << c.write_pos;
        EXPECT_EQ(limit_reached, c.result == -1 ? 1 : 0);
    }
}

TEST(FlushCadence, EveryTwoMebibytesWritten)
{
    last_flush_pos = 0;
    EXPECT_EQ(CheckFlushDue(nullptr), -1);
    struct {
        uint32_t write_pos;
        int due;
    } steps[] = {
        {2048, -1},
        {2097152, -1},  // moved by exactly 2 MiB: not yet
        {2097153, 0},
        {4194305, -1},
        {4194306, 0},
        {4194306 + 2097153, 0},
    };
    for (const auto &step : steps) {
        avi_file avi = FileAt(step.write_pos);
        EXPECT_EQ(CheckFlushDue(&avi), step.due) << step.write_pos;
    }
    EXPECT_EQ(last_flush_pos, 4194306 + 2097153);
}

namespace {

class FreeMemory : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_NAMESPACE();
        ASSERT_TRUE(MountTmpfs("/mnt", 256)) << strerror(errno);
    }
    void TearDown() override
    {
        if (InPrivateNamespace()) {
            umount2(MEMINFO_PATH, MNT_DETACH);
            umount2("/mnt", MNT_DETACH);
        }
    }
    int CheckWith(const std::string &meminfo, std::string *out, std::string *err)
    {
        WriteText("/mnt/meminfo", meminfo);
        umount2(MEMINFO_PATH, MNT_DETACH);
        if (mount("/mnt/meminfo", MEMINFO_PATH, nullptr, MS_BIND, nullptr) != 0) {
            ADD_FAILURE() << "bind /proc/meminfo: " << strerror(errno);
            return -2;
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int result = CheckFreeMemory();
        fflush(stdout);
        *out = testing::internal::GetCapturedStdout();
        *err = testing::internal::GetCapturedStderr();
        return result;
    }
};

}  // namespace

TEST_F(FreeMemory, MemFreeAgainstTwoMebibytes)
{
    const std::string head = "MemTotal:         507904 kB\n";
    struct {
        std::string meminfo;
        int result;
        const char *err;
        const char *out;
    } cases[] = {
        {head + "MemFree:            2048 kB\nBuffers: 0 kB\n", 0, "", ""},
        {head + "MemFree:            2047 kB\nBuffers: 0 kB\n", -1,
         "AVI check free Memory = 2047 Kbyte is not enough !!!!!!!!!!!!!\n", ""},
        {head + "MemFree:\r\n  300000 kB\n", 0, "", ""},
        {head + "MemFree: lots\n", -1, "AVI check free Memory = 0 Kbyte is not enough !!!!!!!!!!!!!\n", ""},
        // MemFree beyond the first 199 bytes is not looked at.
        {std::string(199, ' ') + "MemFree: 9000 kB\n", -1, "", ""},
        {"MemAvailable: 9000 kB\n", -1, "", ""},
        {"", -1, "", "read device error !!"},
    };
    for (const auto &c : cases) {
        std::string out, err;
        EXPECT_EQ(CheckWith(c.meminfo, &out, &err), c.result) << c.meminfo;
        EXPECT_EQ(err, c.err) << c.meminfo;
        EXPECT_EQ(out, c.out) << c.meminfo;
    }
}

TEST_F(FreeMemory, MissingMeminfo)
{
    // An empty /proc hides it.
    ASSERT_TRUE(MountTmpfs("/proc", 16)) << strerror(errno);
    testing::internal::CaptureStdout();
    int result = CheckFreeMemory();
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    umount2("/proc", MNT_DETACH);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "CheckCpuSpeed open file fail \n");
}
