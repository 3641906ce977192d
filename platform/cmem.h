// Stand-in for the camera's contiguous-memory kit.
//
// The camera's kit opens its device and lets a process map physical memory
// through it, with the physical address as the file offset. Ours opens the
// device named by the environment variable CMEM_DEVICE (default "/dev/cmem"),
// which on a workstation is a (sparse) file whose offsets stand for physical
// addresses, shared with the media server simulator.
#pragma once

// Opens the device read-write. Negative on failure, with an error line.
int CMEM_init(void);
// Closes the device. 0.
int CMEM_exit(void);
// The kit's device descriptor: the open descriptor while started, -1 after a
// failed open, another negative value before the start or after the stop.
int CMEM_device_fd(void);

// The driver's free request, sent with a pointer to a 32-bit physical address.
constexpr unsigned long CMEM_IOCFREE = 3;
