// Stand-in for the camera's contiguous-memory kit: one device descriptor per
// process. The interface maps the media server's frame memory through it with
// the physical address as file offset and sends the driver's free request
// (CMEM_IOCFREE) on it when a mapping fails.
#include "cmem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// -1 after a failed open; CMEM_NOT_STARTED before the start and after the stop.
constexpr int CMEM_NOT_STARTED = -2;
int cmem_fd = CMEM_NOT_STARTED;

const char *cmem_device_path(void)
{
    const char *path = getenv("CMEM_DEVICE");
    return (path != nullptr && path[0] != '\0') ? path : "/dev/cmem";
}

}  // namespace

int CMEM_init(void)
{
    if (cmem_fd >= 0)
        return 0;
    const char *path = cmem_device_path();
    cmem_fd = open(path, O_RDWR | O_CLOEXEC);
    if (cmem_fd < 0) {
        int err = errno;
        cmem_fd = -1;
        fprintf(stderr, "CMEM Error: init: Failed to open %s: %s\n", path, strerror(err));
        return -1;
    }
    return 0;
}

int CMEM_exit(void)
{
    if (cmem_fd >= 0)
        close(cmem_fd);
    cmem_fd = CMEM_NOT_STARTED;
    return 0;
}

int CMEM_device_fd(void)
{
    return cmem_fd;
}
