// Storage and memory guards.
//
// The space check keeps the recording from running its file system dry: a
// fixed reserve plus the room the idx1 index will take at the close must
// stay free, and the file must stay below the per-file limit. A file system
// that cannot be read or reports no free block at all counts as gone (a
// card pulled out, a network share that vanished). The memory check reads
// MemFree; the flush cadence keeps the card's page cache small.
#include "recorder.h"

#include <avi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

int storage_gone = 0;
int limit_reached = 0;
int32_t last_flush_pos = 0;

int64_t GetFreeSpaceKB(const char *path)
{
    struct statfs fs;
    if (statfs(path, &fs) != 0)
        return 0;
    // The camera's statfs reports 32-bit block counts and a 32-bit block size.
    int64_t bytes = static_cast<int64_t>(static_cast<uint32_t>(fs.f_bfree)) * static_cast<int32_t>(fs.f_bsize);
    return bytes / 1024;
}

// One kilobyte of index for every 64 entries of 16 bytes.
static int IndexSizeKB(void)
{
    return (audio_frame_count + video_frame_count + 1) / 64;
}

int CheckCardFreeSapce(const avi_file *avi)
{
    int64_t free_kb = GetFreeSpaceKB(storage_root);
    if (free_kb == 0) {
        storage_gone = 1;
        return -1;
    }
    int indexsize = IndexSizeKB();
    if (avi != nullptr) {
        int32_t curfilesize = static_cast<int32_t>(avi->write_pos);
        if (static_cast<int64_t>(curfilesize) + static_cast<int64_t>(indexsize) * 1024 >= file_limit) {
            fprintf(stderr, "1GB limit meet !!!!\n");
            fprintf(stderr, "curfilesize = %d !!!!\n", curfilesize);
            fprintf(stderr, "indexsize = %d !!!!\n", indexsize);
            limit_reached = 1;
            return -1;
        }
    }
    if (space_reserve_kb + indexsize > free_kb) {
        fprintf(stderr, "Space = %ld Kbyte is not enough \n", static_cast<long>(static_cast<int32_t>(free_kb)));
        fprintf(stderr, "audio_frame_count = %d\n", audio_frame_count);
        fprintf(stderr, "video_frame_count = %d\n", video_frame_count);
        return -1;
    }
    return 0;
}

int CheckFlushDue(const avi_file *avi)
{
    if (avi == nullptr)
        return -1;
    int32_t pos = static_cast<int32_t>(avi->write_pos);
    int32_t moved = static_cast<int32_t>(static_cast<uint32_t>(pos) - static_cast<uint32_t>(last_flush_pos));
    if (moved > FLUSH_STEP) {
        last_flush_pos = pos;
        return 0;
    }
    return -1;
}

// MemFree stands in the first lines of /proc/meminfo: 199 bytes hold it.
// The file stays open and each check reads it afresh with one pread from
// its start; when that read fails, the check opens the file again and reads
// once more, as a check that opened it anew would.
static int meminfo_fd = -1;

static ssize_t ReadMeminfoHead(char *text, size_t size)
{
    if (meminfo_fd >= 0) {
        ssize_t got = pread(meminfo_fd, text, size, 0);
        if (got > 0)
            return got;
        close(meminfo_fd);
    }
    meminfo_fd = open(MEMINFO_PATH, O_RDONLY | O_CLOEXEC);
    if (meminfo_fd < 0) {
        printf("CheckCpuSpeed open file fail \n");
        return -1;
    }
    ssize_t got = pread(meminfo_fd, text, size, 0);
    if (got <= 0) {
        printf("read device error !!");
        close(meminfo_fd);
        meminfo_fd = -1;
        return -1;
    }
    return got;
}

int CheckFreeMemory(void)
{
    char text[200];
    ssize_t got = ReadMeminfoHead(text, sizeof text - 1);
    if (got < 0)
        return -1;
    text[got] = '\0';

    static const char delimiters[] = ":\r\n ";
    char *rest = nullptr;
    for (char *token = strtok_r(text, delimiters, &rest); token != nullptr;
         token = strtok_r(nullptr, delimiters, &rest)) {
        if (strcmp(token, "MemFree") != 0)
            continue;
        char *value_text = strtok_r(nullptr, delimiters, &rest);
        long value = value_text != nullptr ? strtol(value_text, nullptr, 10) : 0;
        if (value >= 2048)
            return 0;
        fprintf(stderr, "AVI check free Memory = %ld Kbyte is not enough !!!!!!!!!!!!!\n", value);
        return -1;
    }
    return -1;
}
