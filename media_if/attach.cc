// Attachment to the media server and its frame memory: the client id, the
// contiguous-memory kit, the exchange lock and the queue (KelvoDrvInit,
// KelvoDrvExit), and the one mapping of the server's frame memory through
// the kit's device, with the physical address as file offset.
#include "media_if_impl.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "cmem.h"

int client_id = 1;
int queue_id = -1;
pthread_mutex_t *exchange_lock = nullptr;
int cmem_started = 0;
unsigned char *frame_map_base = nullptr;
size_t frame_map_length = 0;

constexpr int CLIENT_ID_MIN = 1;
constexpr int CLIENT_ID_MAX = 20;

int KelvoDrvInit(int id)
{
    if (id < CLIENT_ID_MIN || id > CLIENT_ID_MAX) {
        client_id = 1;
        return -1;
    }
    client_id = id;
    fprintf(stderr, "%s: %d\n", "KelvoDrvInit", id);

    if (cmem_started == 0 && CMEM_init() < 0) {
        client_id = 1;
        return -1;
    }
    cmem_started = 1;

    if (exchange_lock == nullptr) {
        exchange_lock = Sem_Creat();
        if (exchange_lock == nullptr) {
            CMEM_exit();
            cmem_started = 0;
            client_id = 1;
            return -1;
        }
    }

    queue_id = Queue_Open(MEDIA_QUEUE_KEY);
    if (queue_id < 0) {
        Sem_kill(exchange_lock);
        exchange_lock = nullptr;
        CMEM_exit();
        cmem_started = 0;
        client_id = 1;
        return -1;
    }

    // Replies of an earlier, abandoned exchange of this id must not answer
    // the next request.
    MediaDrainReplies();
    media_server_lost = 0;
    return 0;
}

int KelvoDrvExit(void)
{
    fprintf(stderr, "%s: %d\n", "KelvoDrvExit", client_id);
    client_id = 1;
    Sem_kill(exchange_lock);
    exchange_lock = nullptr;
    if (cmem_started)
        CMEM_exit();
    cmem_started = 0;
    return 0;
}

frame_mem_info *QueryFrameMemory(frame_mem_info *info)
{
    server_msg msg;
    MediaRequest(&msg, CMD_FRAME_MEMORY, client_id);
    if (MediaExchange(&msg) != 0) {
        info->phys_addr = 0;
        info->size = 0;
        return info;
    }
    uint32_t words[2];
    memcpy(words, msg.payload, sizeof words);
    info->phys_addr = msg.result == 0 ? words[0] : 0;
    info->size = words[1];
    return info;
}

int MapFrameMemory(void)
{
    frame_mem_info info;
    QueryFrameMemory(&info);
    if (info.phys_addr == 0) {
        fprintf(stderr, "Error: Memory return Invalid\n");
        return -1;
    }
    if (frame_map_length != 0 || frame_map_base != nullptr) {
        fprintf(stderr, "Warning: Memory map have been done before\n");
        return 0;
    }
    frame_map_base = static_cast<unsigned char *>(MapPhysRange(info.phys_addr, info.size));
    if (frame_map_base == nullptr)
        return -1;
    frame_map_length = info.size;
    return 0;
}

void *MapPhysRange(uint32_t phys_addr, size_t length)
{
    int fd = CMEM_device_fd();
    if (fd == -1) {
        printf("allocPool: You must initialize CMEM before making API calls.\n");
        return nullptr;
    }
    // The offset is unsigned and 64 bits wide: frame memory above 2 GiB must
    // not turn into a negative offset on the 32-bit camera.
    void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(phys_addr));
    if (p == MAP_FAILED) {
        printf("allocPool: Failed to mmap buffer at physical address %#lx\n", static_cast<unsigned long>(phys_addr));
        uint32_t addr = phys_addr;
        media_cmem_ioctl(fd, CMEM_IOCFREE, &addr);
        return nullptr;
    }
    return p;
}

int UnmapFrameMemory(void)
{
    if (frame_map_length != 0)
        munmap(frame_map_base, frame_map_length);
    else
        fprintf(stderr, "Error: Maping size is zero!!\n");
    frame_map_length = 0;
    frame_map_base = nullptr;
    return KelvoDrvExit();
}
