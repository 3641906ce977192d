// Internals shared by the files of the media server interface: the one
// exchange routine that every request goes through, and the system calls
// that tests may replace where no real fault can show a behaviour.
#pragma once

#include "media_if.h"

// Zeroes the record and sets mtype 1, the command and the sender.
void MediaRequest(server_msg *msg, int32_t command, int32_t sender);

// Request and reply under exchange_lock: one send of the 400-byte body, one
// receive of the reply typed client_id into the same record. 0, or
// MEDIA_SERVER_LOST when the server is lost (the record then holds no reply).
// Messages of client_id's type already in the queue are dropped first.
int MediaExchange(server_msg *msg);

// A message that wants no reply: the send alone under exchange_lock.
// 0, or MEDIA_SERVER_LOST. Sent without waiting also while the server is
// lost; MEDIA_SERVER_LOST then when the queue is gone or full.
int MediaSendOnly(server_msg *msg);

// Pieces of the exchange for KelvoPollingMsg, which receives without
// waiting while it holds the lock. The caller holds exchange_lock.
// MediaSendLocked: the bounded send; 0 or MEDIA_SERVER_LOST (and marks the
// server lost).
int MediaSendLocked(server_msg *msg);

// Drops every message typed with client_id that is still in the queue;
// nothing for client 1, whose replies share the type of the requests.
void MediaDrainReplies(void);

// The driver's free request goes through this pointer so that a test can
// see it; nothing else can observe it on a stand-in device.
extern int (*media_cmem_ioctl)(int fd, unsigned long request, void *arg);
