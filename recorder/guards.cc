// Storage and memory guards.
//
// The space check keeps the recording from running its file system dry: a
// fixed reserve plus the room the idx1 index will take at the close must
// stay free, and the file must stay below the per-file limit. A file system
// that cannot be read counts as gone (a card pulled out, a network share
// that vanished), and so does one that reports no free block where the
// storage root no longer lies on the file's own file system (its mount is
// gone and the path now names what lay beneath it). A file system that
// still answers for the file but has no free block is only full: the run
// ends as for too little space, and the file is finished as far as the
// storage still takes it; a share that stays full must not restart the
// camera over and over. The storage measured is
// settled once at the start: the rule's root where it shares the file's own
// file system, else the file's directory, so that a file at the top of the
// card is watched on the card. One routine serves the check of every pass
// and the check before silence and empty chunks are written (many at once
// after a long hold), which counts the bytes and chunks still to come: one
// reading of the free space, one set of messages, and a storage that
// vanished is gone for both. Free space is counted in 64 bits: a large
// share has more than 2^32 free blocks. The memory check reads MemFree; the
// flush cadence keeps the card's page cache small.
#include "recorder.h"

#include <avi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <climits>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

int storage_gone = 0;
int limit_reached = 0;
int32_t last_flush_pos = 0;

int64_t FreeSpaceKB(uint64_t free_blocks, int64_t block_size)
{
    if (block_size <= 0)
        return 0;
    // Whole kilobytes first, so that no count that statfs can report
    // overflows: blocks x (size / 1024) + blocks x (size % 1024) / 1024.
    const uint64_t size = static_cast<uint64_t>(block_size);
    const uint64_t whole = free_blocks / 1024 * size + free_blocks % 1024 * size / 1024;
    return whole > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(whole);
}

int64_t ReadFreeSpaceKB(const char *path)
{
    struct statfs fs;
    if (statfs(path, &fs) != 0)
        return -1;
    // With 64-bit file offsets f_bfree is 64 bits wide even on the camera:
    // a large share has more than 2^32 free blocks.
    return FreeSpaceKB(static_cast<uint64_t>(fs.f_bfree), static_cast<int64_t>(fs.f_bsize));
}

bool HoldsOpenFile(const char *path, int fd)
{
    struct stat path_st, file_st;
    return stat(path, &path_st) == 0 && fstat(fd, &file_st) == 0 && path_st.st_dev == file_st.st_dev;
}

int SettleStorageRoot(const char *path, char *root, size_t root_size)
{
    const char *last = strrchr(path, '/');
    if (last == nullptr)
        return 0;  // no directory named: the rule's fallback stands
    if (root[0] == '\0') {
        if (root_size < 2)
            return -1;
        memcpy(root, "/", 2);
    }
    // The file's own directory ("/" for a file in the root directory).
    const size_t dir_length = last == path ? 1 : static_cast<size_t>(last - path);
    char dir[PATH_MAX];
    if (dir_length >= sizeof dir)
        return -1;
    memcpy(dir, path, dir_length);
    dir[dir_length] = '\0';

    struct stat root_st, dir_st;
    if (stat(dir, &dir_st) != 0)
        return 0;  // the file cannot be created there anyway
    if (stat(root, &root_st) == 0 && root_st.st_dev == dir_st.st_dev)
        return 0;
    if (dir_length + 1 > root_size)
        return -1;
    memcpy(root, dir, dir_length + 1);
    return 0;
}

// One kilobyte of index for every 64 entries of 16 bytes, those of the
// chunks still to come included.
static int IndexSizeKB(int chunks)
{
    return (audio_frame_count + video_frame_count + chunks + 1) / 64;
}

int CheckStorageRoom(const avi_file *avi, int64_t bytes, int chunks)
{
    // Only a file system without a free block is asked whether it still
    // holds the file: the common pass costs the one statfs.
    const int64_t free_kb = ReadFreeSpaceKB(storage_root);
    if (free_kb < 0 || (free_kb == 0 && avi != nullptr && !HoldsOpenFile(storage_root, avi->fd))) {
        storage_gone = 1;
        return -1;
    }
    int indexsize = IndexSizeKB(chunks);
    if (avi != nullptr) {
        // The writer's length is unsigned: a file beyond 2 GiB stays positive.
        int64_t curfilesize = static_cast<int64_t>(avi->write_pos) + bytes;
        if (curfilesize + static_cast<int64_t>(indexsize) * 1024 >= file_limit) {
            fprintf(stderr, "1GB limit meet !!!!\n");
            fprintf(stderr, "curfilesize = %lld !!!!\n", static_cast<long long>(curfilesize));
            fprintf(stderr, "indexsize = %d !!!!\n", indexsize);
            limit_reached = 1;
            return -1;
        }
    }
    if (space_reserve_kb + indexsize + (bytes + 1023) / 1024 > free_kb) {
        fprintf(stderr, "Space = %ld Kbyte is not enough \n", static_cast<long>(static_cast<int32_t>(free_kb)));
        fprintf(stderr, "audio_frame_count = %d\n", audio_frame_count);
        fprintf(stderr, "video_frame_count = %d\n", video_frame_count);
        return -1;
    }
    return 0;
}

int CheckCardFreeSapce(const avi_file *avi)
{
    return CheckStorageRoom(avi, 0, 0);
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
