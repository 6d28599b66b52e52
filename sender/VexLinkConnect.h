/* Connecting to a logger, shared by the library and the vexlink command so both trust the same
 * listeners; not installed. */
#ifndef VEXLINK_CONNECT_H
#define VEXLINK_CONNECT_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum vexlink_reach {
    VEXLINK_REACHED,        /* connected to a logger that runs as the user */
    VEXLINK_NOBODY_LISTENS, /* no socket at the path, or nobody accepts there */
    VEXLINK_OTHER_USER      /* the socket file, or the process listening on it, is another user's */
};

/* Connects to the socket at path (an address from VexLinkSocketPath) for a sender running as uid. Only a
 * logger of that same user is kept: *fd is then a connected stream socket (close-on-exec) and nothing
 * has been written to it; otherwise *fd is -1 and no byte went anywhere. May change errno. */
enum vexlink_reach vexlink_connect_to(const char *path, uid_t uid, int *fd);

#ifdef __cplusplus
}
#endif

#endif /* VEXLINK_CONNECT_H */
