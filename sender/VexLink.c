/* VexLink sender: libc only, see VexLink.h for the contract and VexLinkWire.h for the wire. */
#define _GNU_SOURCE

#include "VexLink.h"
#include "VexLinkAddress.h"
#include "VexLinkConnect.h"
#include "VexLinkWire.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

/* 0 when path is a folder (not a symbolic link to one) owned by uid with no access for group or others;
 * otherwise an errno value: ENOENT, ENOTDIR, or EPERM for a folder that is someone else's or open. */
static int checkFolder(const char *path, uid_t uid) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno ? errno : ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    if (st.st_uid != uid || (st.st_mode & 077) != 0)
        return EPERM;
    return 0;
}

int vexlink_socket_path_in(char *out, size_t size, const char *runtimeDir, const char *fallbackBase,
                           uid_t uid, int create) {
    const size_t maxPath = sizeof(((struct sockaddr_un *)0)->sun_path);
    char folder[sizeof(((struct sockaddr_un *)0)->sun_path)];
    int n, err;

    if (runtimeDir && runtimeDir[0] == '/' && strlen(runtimeDir) < sizeof folder &&
        checkFolder(runtimeDir, uid) == 0) {
        n = snprintf(folder, sizeof folder, "%s", runtimeDir);
    } else {
        n = snprintf(folder, sizeof folder, "%s/" VEXLINK_FALLBACK_PREFIX "%lu", fallbackBase,
                     (unsigned long)uid);
        if (n < 0 || (size_t)n >= sizeof folder)
            return ENAMETOOLONG;
        err = checkFolder(folder, uid);
        if (err == ENOENT && create) {
            /* mkdir fails with EEXIST when someone raced us to the name; the check below then judges
             * whatever is there. */
            if (mkdir(folder, 0700) != 0 && errno != EEXIST)
                err = errno;
            else
                err = checkFolder(folder, uid);
        }
        if (err != 0) {
            if (size > 0)
                snprintf(out, size, "%s", folder);
            return err;
        }
    }
    if (n < 0 || (size_t)n >= sizeof folder)
        return ENAMETOOLONG;
    n = snprintf(out, size, "%s/" VEXLINK_SOCKET_NAME, folder);
    if (n < 0 || (size_t)n >= size || (size_t)n >= maxPath)
        return ENAMETOOLONG;
    return 0;
}

int VexLinkSocketPath(char *buf, size_t size, int create) {
    const int savedErrno = errno;
    const int result = vexlink_socket_path_in(buf, size, getenv("XDG_RUNTIME_DIR"), VEXLINK_FALLBACK_BASE,
                                              geteuid(), create);
    errno = savedErrno;
    return result;
}

/* Each thread keeps its own connection to the logger: connecting per call costs a second round trip
 * through the logger's event loop (measured in bench/transport_bench), and per-thread connections can
 * never interleave two threads' frames without a lock. The connection belongs to the process that made
 * it: after fork the child sees a different pid and connects afresh instead of writing into its parent's
 * connection. The key's destructor closes a thread's connection when the thread ends. */
static _Thread_local int t_fd = -1;
static _Thread_local pid_t t_owner = 0;

static pthread_key_t s_closeKey;
static pthread_once_t s_closeKeyOnce = PTHREAD_ONCE_INIT;
static int s_closeKeyReady = 0;

static void closeAtThreadExit(void *value) {
    /* The key holds fd + 1 so that descriptor 0 is not mistaken for "no value". */
    const int fd = (int)((intptr_t)value - 1);
    if (fd >= 0 && t_owner == getpid())
        close(fd);
    t_fd = -1;
}

static void createCloseKey(void) {
    s_closeKeyReady = pthread_key_create(&s_closeKey, closeAtThreadExit) == 0;
}

static void forget(void) {
    t_fd = -1;
    if (s_closeKeyReady)
        pthread_setspecific(s_closeKey, NULL);
}

static void disconnect(void) {
    if (t_fd >= 0)
        close(t_fd);
    forget();
}

enum vexlink_reach vexlink_connect_to(const char *path, uid_t uid, int *fd) {
    struct sockaddr_un addr;
    struct stat st;
    struct ucred peer;
    socklen_t peerSize = sizeof peer;
    const size_t length = strlen(path);
    int s, rc;

    *fd = -1;
    if (length >= sizeof addr.sun_path)
        return VEXLINK_NOBODY_LISTENS;
    /* The socket file first (through a symbolic link, if the name is one): another user's is not even
     * connected to, so a listener of theirs that never accepts cannot hold the sender in connect once
     * its backlog is full. */
    if (stat(path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return VEXLINK_NOBODY_LISTENS;
    if (st.st_uid != uid)
        return VEXLINK_OTHER_USER;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, length);
    s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return VEXLINK_NOBODY_LISTENS;
    do
        rc = connect(s, (const struct sockaddr *)&addr, sizeof addr);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(s);
        return VEXLINK_NOBODY_LISTENS;
    }
    /* What decides is who listens, as the kernel reports it: the file may have been given to the user,
     * or replaced since it was looked at. A peer the kernel cannot tell about is not trusted either.
     * Root is no exception: its texts do not go to a user's logger. */
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 || peerSize != sizeof peer ||
        peer.uid != uid) {
        close(s);
        return VEXLINK_OTHER_USER;
    }
    *fd = s;
    return VEXLINK_REACHED;
}

/* Opens this thread's connection; 0 when no logger of this user answers (or its folder is refused). */
static int connectToLogger(void) {
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    int fd;

    if (VexLinkSocketPath(path, sizeof path, 0) != 0)
        return 0;
    if (vexlink_connect_to(path, geteuid(), &fd) != VEXLINK_REACHED)
        return 0;
    pthread_once(&s_closeKeyOnce, createCloseKey);
    t_fd = fd;
    t_owner = getpid();
    if (s_closeKeyReady)
        pthread_setspecific(s_closeKey, (void *)(intptr_t)(fd + 1));
    return 1;
}

enum SendResult {
    Sent,         /* whole frame written */
    BrokenUnsent, /* the connection had already ended: the logger cannot have handled the frame */
    Failed        /* anything else: give up on this message */
};

static enum SendResult writeFrame(const unsigned char *header, const char *text, size_t length) {
    struct iovec iov[2];
    struct msghdr msg;
    size_t index = 0, count = length > 0 ? 2 : 1;

    iov[0].iov_base = (void *)header;
    iov[0].iov_len = VEXLINK_HEADER_SIZE;
    iov[1].iov_base = (void *)text;
    iov[1].iov_len = length;
    while (index < count) {
        ssize_t written;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = iov + index;
        msg.msg_iovlen = count - index;
        written = sendmsg(t_fd, &msg, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            /* Even after part of the frame went out the logger has not handled it: it handles only
             * whole frames, so sending the frame again on a new connection cannot show it twice. */
            return (errno == EPIPE || errno == ECONNRESET) ? BrokenUnsent : Failed;
        }
        while (index < count && (size_t)written >= iov[index].iov_len) {
            written -= (ssize_t)iov[index].iov_len;
            ++index;
        }
        if (index < count) {
            iov[index].iov_base = (char *)iov[index].iov_base + written;
            iov[index].iov_len -= (size_t)written;
        }
    }
    return Sent;
}

/* Waits for the reply. Whatever the outcome the call is over: a connection that ended after the whole
 * frame went out may have been handled, so the frame is never sent again. */
static void awaitReply(void) {
    unsigned char reply[VEXLINK_REPLY_SIZE];
    size_t have = 0;
    while (have < sizeof reply) {
        ssize_t got = recv(t_fd, reply + have, sizeof reply - have, 0);
        if (got > 0) {
            have += (size_t)got;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            disconnect();
            return;
        }
    }
}

void SendLogMessageN(const char *data, size_t size) {
    const int savedErrno = errno;
    unsigned char header[VEXLINK_HEADER_SIZE];
    const void *zero;
    size_t length = 0;
    int attempt;
    /* Asked once per call: getpid is a system call (about 1 us on a virtual machine), and a second one
     * per message cost a fifth of the rate of four senders sharing two cores (bench/transport_bench). */
    const pid_t self = getpid();

    if (data && size > 0) {
        zero = memchr(data, '\0', size);
        length = zero ? (size_t)((const char *)zero - data) : size;
    }
    /* The logger refuses longer frames outright; its first MaxTextBytes are worth more than nothing. */
    if (length > VEXLINK_MAX_TEXT_BYTES)
        length = VEXLINK_MAX_TEXT_BYTES;
    if (!data)
        data = "";

    if (t_fd >= 0 && t_owner != self)
        forget(); /* the parent's connection, inherited through fork: leave it to the parent */

    /* A kept connection may lead to a logger that has ended since; one new connection is tried then. */
    for (attempt = 0; attempt < 2; ++attempt) {
        const int reused = t_fd >= 0;
        enum SendResult result;
        if (!reused && !connectToLogger())
            break;
        vexlink_encode_header(header, (uint32_t)self, (uint32_t)length);
        result = writeFrame(header, data, length);
        if (result == Sent) {
            awaitReply();
            break;
        }
        disconnect();
        if (result != BrokenUnsent || !reused)
            break;
    }
    errno = savedErrno;
}

void SendLogMessage(const char *text) {
    SendLogMessageN(text, text ? strlen(text) : 0);
}
