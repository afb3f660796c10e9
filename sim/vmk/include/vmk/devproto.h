// Wire protocol between the host's device server and client processes.
//
// One Unix stream socket connection is one open file of a node. After
// connecting, the client reads OPENED (value: the open result). Then it sends
// IOCTL (value: command, addr: argument) or POLL (value: timeout in ms) and
// serves the server's COPY_IN / COPY_OUT requests against its own memory
// until RESULT (value: the request's result) arrives. Closing the connection
// releases the file.
#pragma once

#include <stdint.h>

enum {
  VMK_DEVPROTO_OPENED = 1,
  VMK_DEVPROTO_IOCTL = 2,
  VMK_DEVPROTO_POLL = 3,
  VMK_DEVPROTO_COPY_IN = 4,   // server wants len bytes at addr: DATA follows
  VMK_DEVPROTO_COPY_OUT = 5,  // len bytes for addr follow the header
  VMK_DEVPROTO_DATA = 6,      // client's answer: len = bytes it could copy
  VMK_DEVPROTO_RESULT = 7,
};

// Largest COPY_IN / COPY_OUT chunk.
#define VMK_DEVPROTO_CHUNK 65536u

struct vmk_devproto_msg {
  uint32_t type;
  uint32_t len;
  uint64_t addr;
  int64_t value;
};

// Directory of the node sockets: $VLX_DEV_DIR when set, else "/dev".
#define VMK_DEVPROTO_DIR_ENV "VLX_DEV_DIR"
#define VMK_DEVPROTO_DIR_DEFAULT "/dev"
