/* VexLink sender: libc only, see VexLink.h for the contract and VexLinkWire.h for the wire. */
#define _GNU_SOURCE

#include "VexLink.h"
#include "VexLinkAddress.h"
#include "VexLinkConnect.h"
#include "VexLinkWire.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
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

/* Writes the frame's parts (header first) in as many calls as the socket takes. */
static enum SendResult writeFrame(struct iovec *iov, size_t count) {
    struct msghdr msg;
    size_t index = 0;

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

/* Sends one frame: the text, and the fields after a zero byte when there are any. `self` is the caller's
 * getpid(), asked once per call: it is a system call (about 1 us on a virtual machine), and a second one
 * per message cost a fifth of the rate of four senders sharing two cores (bench/transport_bench). */
static void sendFrame(const char *data, size_t size, const unsigned char *fields, size_t fieldsSize,
                      pid_t self) {
    const int savedErrno = errno;
    unsigned char header[VEXLINK_HEADER_SIZE];
    static const char zeroByte = '\0';
    const void *zero;
    size_t length = 0;
    int attempt;

    if (data && size > 0) {
        zero = memchr(data, '\0', size);
        length = zero ? (size_t)((const char *)zero - data) : size;
    }
    /* The logger refuses longer frames outright; its first MaxTextBytes are worth more than nothing. */
    if (length > VEXLINK_MAX_TEXT_BYTES - (fieldsSize > 0 ? fieldsSize + 1 : 0))
        length = VEXLINK_MAX_TEXT_BYTES - (fieldsSize > 0 ? fieldsSize + 1 : 0);
    if (!data)
        data = "";

    if (t_fd >= 0 && t_owner != self)
        forget(); /* the parent's connection, inherited through fork: leave it to the parent */

    /* A kept connection may lead to a logger that has ended since; one new connection is tried then. */
    for (attempt = 0; attempt < 2; ++attempt) {
        const int reused = t_fd >= 0;
        enum SendResult result;
        struct iovec iov[4];
        size_t count = 0;
        if (!reused && !connectToLogger())
            break;
        iov[count].iov_base = header;
        iov[count++].iov_len = VEXLINK_HEADER_SIZE;
        if (length > 0) {
            iov[count].iov_base = (void *)data;
            iov[count++].iov_len = length;
        }
        if (fieldsSize > 0) {
            iov[count].iov_base = (void *)&zeroByte;
            iov[count++].iov_len = 1;
            iov[count].iov_base = (void *)fields;
            iov[count++].iov_len = fieldsSize;
            vexlink_encode_header_with(header, (uint32_t)self, VEXLINK_DATA_FIELDS,
                                       (uint32_t)(length + 1 + fieldsSize));
        } else {
            vexlink_encode_header(header, (uint32_t)self, (uint32_t)length);
        }
        result = writeFrame(iov, count);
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

void SendLogMessageN(const char *data, size_t size) {
    sendFrame(data, size, NULL, 0, getpid());
}

void SendLogMessage(const char *text) {
    SendLogMessageN(text, text ? strlen(text) : 0);
}

/* A text field, cut to its bound at a UTF-8 character's start and at a zero byte it may hold. */
static void putTextField(unsigned char *out, size_t room, size_t *used, uint16_t type, const char *text) {
    size_t size;
    if (!text || !*text)
        return;
    size = strnlen(text, VEXLINK_MAX_FIELD_TEXT + 1);
    if (size > VEXLINK_MAX_FIELD_TEXT) {
        size = VEXLINK_MAX_FIELD_TEXT;
        while (size > 0 && ((unsigned char)text[size] & 0xC0u) == 0x80u)
            --size;
    }
    vexlink_put_field(out, room, used, type, text, size);
}

/* The calling thread's name, asked again once kThreadNameAge has passed since it was last asked: asking
 * is a system call, which a message at every call would cost as much as a tenth of its round trip. */
enum { kThreadNameAge = 100 * 1000 * 1000 /* ns */ };

static const char *threadName(pid_t self, uint64_t now) {
    static _Thread_local char t_name[17];
    static _Thread_local pid_t t_nameOwner = 0;
    static _Thread_local uint64_t t_nameAsked = 0;
    if (t_nameOwner != self || now - t_nameAsked >= kThreadNameAge || now < t_nameAsked) {
        memset(t_name, 0, sizeof t_name);
        if (prctl(PR_GET_NAME, t_name, 0, 0, 0) != 0)
            t_name[0] = '\0';
        t_nameOwner = self;
        t_nameAsked = now;
    }
    return t_name;
}

void SendLogMessageWith(const VexLinkContext *context, const char *data, size_t size) {
    const int savedErrno = errno;
    unsigned char fields[VEXLINK_MAX_FIELDS_BYTES];
    unsigned char value[8];
    size_t used = 0;
    struct timespec now;
    uint64_t ns = 0;
    /* The kernel's thread id, asked once per thread. */
    static _Thread_local pid_t t_tid = 0;
    static _Thread_local pid_t t_tidOwner = 0;
    const pid_t self = getpid();

    if (t_tidOwner != self) { /* a child after fork is another thread of another process */
        t_tid = (pid_t)syscall(SYS_gettid);
        t_tidOwner = self;
    }
    if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
        ns = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
        vexlink_put_u32le(value, (uint32_t)(ns & 0xffffffffu));
        vexlink_put_u32le(value + 4, (uint32_t)(ns >> 32));
        vexlink_put_field(fields, sizeof fields, &used, VEXLINK_FIELD_TIME, value, 8);
    }
    if (context && context->level >= VEXLINK_LEVEL_DEBUG && context->level <= VEXLINK_LEVEL_FATAL) {
        value[0] = (unsigned char)context->level;
        vexlink_put_field(fields, sizeof fields, &used, VEXLINK_FIELD_LEVEL, value, 1);
    }
    if (context) {
        putTextField(fields, sizeof fields, &used, VEXLINK_FIELD_FILE, context->file);
        if (context->line > 0) {
            vexlink_put_u32le(value, (uint32_t)context->line);
            vexlink_put_field(fields, sizeof fields, &used, VEXLINK_FIELD_LINE, value, 4);
        }
        putTextField(fields, sizeof fields, &used, VEXLINK_FIELD_FUNCTION, context->function);
        putTextField(fields, sizeof fields, &used, VEXLINK_FIELD_CATEGORY, context->category);
    }
    vexlink_put_u32le(value, (uint32_t)t_tid);
    vexlink_put_u32le(value + 4, 0);
    vexlink_put_field(fields, sizeof fields, &used, VEXLINK_FIELD_THREAD_ID, value, 8);
    putTextField(fields, sizeof fields, &used, VEXLINK_FIELD_THREAD_NAME, threadName(self, ns));
    errno = savedErrno;
    sendFrame(data, size, fields, used, self);
}

void SendLogMessageAt(int level, const char *file, int line, const char *function, const char *text) {
    VexLinkContext context;
    memset(&context, 0, sizeof context);
    context.level = level;
    context.file = file;
    context.line = line;
    context.function = function;
    SendLogMessageWith(&context, text, text ? strlen(text) : 0);
}

void SendLogMessageFormat(int level, const char *file, int line, const char *function, const char *format,
                          ...) {
    char text[VEXLINK_FORMAT_BYTES];
    const int savedErrno = errno;
    va_list args;
    int written;
    va_start(args, format);
    written = format ? vsnprintf(text, sizeof text, format, args) : 0;
    va_end(args);
    if (written < 0)
        text[0] = '\0';
    errno = savedErrno;
    SendLogMessageAt(level, file, line, function, text);
}
