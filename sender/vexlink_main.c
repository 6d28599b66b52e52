/* vexlink: sends its arguments, or each line of standard input, to a running Vextrel. */
#define _GNU_SOURCE

#include "VexLink.h"
#include "VexLinkConnect.h"
#include "VexLinkWire.h"
#include "generated/Version.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static void printHelp(void) {
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    const int err = VexLinkSocketPath(path, sizeof path, 0);

    printf("Usage: vexlink [--level LEVEL] [--] TEXT...\n"
           "       COMMAND 2>&1 | vexlink [--level LEVEL]\n"
           "\n"
           "Sends TEXT (the arguments joined by single spaces) to a running Vextrel as one message.\n"
           "Without arguments, sends each line of standard input as one message, without its line\n"
           "break, and returns once the last one is in the log. Always exits 0, whether or not a\n"
           "Vextrel runs; when none listens and standard error is a terminal, says so there.\n"
           "\n"
           "--level LEVEL   send the messages at LEVEL (debug, info, warning, error or fatal), with the\n"
           "                time each was sent; without it they go as bare texts.\n"
           "\n"
           "Vextrel listens on the socket \"" VEXLINK_SOCKET_NAME "\" in the user's runtime folder:\n"
           "$XDG_RUNTIME_DIR/" VEXLINK_SOCKET_NAME " when XDG_RUNTIME_DIR is an absolute path of a folder\n"
           "that you own and that is closed to group and others, else /tmp/" VEXLINK_FALLBACK_PREFIX
           "<uid>/" VEXLINK_SOCKET_NAME ".\n"
           "A folder that is not yours or is open to others is refused and nothing is sent, and so is\n"
           "a socket that is another user's or on which another user's program listens.\n"
           "\n");
    if (err == 0)
        printf("Address now: %s\n", path);
    else if (err == ENOENT)
        printf("Address now: %s/" VEXLINK_SOCKET_NAME
               " (the folder does not exist yet: no Vextrel has started)\n",
               path);
    else
        printf("Address now: none; the folder %s is refused (%s)\n", path, strerror(err));
}

/* Standard input is sent pipelined: frames go out in batches while the replies to earlier ones are still
 * on their way, at most kWindow frames ahead of the last reply read, so memory stays small however long
 * the input. The command ends only after the last reply: every line is then in the log. */
enum {
    kWindow = 16384,     /* frames written but not yet answered, at most */
    kBatchFrames = 1024, /* frames gathered before one write */
    kBatchBytes = 65536, /* or this many bytes */
    kInputChunk = 65536  /* bytes read from standard input at once */
};

struct Link {
    int fd;           /* -1 while no logger answers */
    size_t inFlight;  /* frames written whose reply has not been read */
    size_t replyHave; /* bytes of the next reply read so far */
    int told;         /* whether the terminal has been told that no Vextrel listens */
};

struct Batch {
    unsigned char *data;
    size_t size, capacity, frames;
    uint32_t processId; /* asked once: getpid is a system call, and this runs for every line */
};

/* On a terminal, says once per run why nothing reaches a Vextrel, with the address it tried. Standard
 * error that is a pipe or a file gets nothing, as from the library: a script's log stays clean. */
static void tellNobodyListens(struct Link *link, const char *where, int addressError,
                              enum vexlink_reach reach) {
    if (link->told || !isatty(2))
        return;
    link->told = 1;
    if (addressError == ENOENT)
        fprintf(stderr,
                "vexlink: no Vextrel listens at %s/" VEXLINK_SOCKET_NAME " (the folder does not exist yet)\n",
                where);
    else if (addressError == ENAMETOOLONG)
        fprintf(stderr, "vexlink: no Vextrel listens: the address %s... is too long\n", where);
    else if (addressError != 0)
        fprintf(stderr, "vexlink: no Vextrel listens: the folder %s is refused (%s)\n", where,
                strerror(addressError));
    else if (reach == VEXLINK_OTHER_USER)
        fprintf(stderr, "vexlink: no Vextrel listens at %s (the socket there is another user's)\n", where);
    else
        fprintf(stderr, "vexlink: no Vextrel listens at %s\n", where);
}

static void linkOpen(struct Link *link) {
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    enum vexlink_reach reach = VEXLINK_NOBODY_LISTENS;
    int err;

    path[0] = '\0';
    err = VexLinkSocketPath(path, sizeof path, 0);
    link->inFlight = link->replyHave = 0;
    link->fd = -1;
    if (err == 0)
        reach = vexlink_connect_to(path, geteuid(), &link->fd);
    if (link->fd < 0)
        tellNobodyListens(link, path, err, reach);
}

/* The logger has gone (or refused a frame): the frames in flight may or may not have been shown, and are
 * not sent again; later lines go to a logger that answers by then, if any. */
static void linkClose(struct Link *link) {
    if (link->fd >= 0)
        close(link->fd);
    link->fd = -1;
    link->inFlight = link->replyHave = 0;
}

/* Reads replies until at most `limit` frames are in flight, waiting for them when `wait`, else only those
 * that have come; 0 when the connection ended. The logger closes a connection whose replies pile up
 * unread, so the ones that have come are read after every write, also when the input comes a line at a
 * time and the window is far from full. */
static int readReplies(struct Link *link, size_t limit, int wait) {
    unsigned char replies[4096];
    while (link->inFlight > limit) {
        const size_t owed = link->inFlight * VEXLINK_REPLY_SIZE - link->replyHave;
        const ssize_t got =
            recv(link->fd, replies, owed < sizeof replies ? owed : sizeof replies, wait ? 0 : MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 1;
        if (got <= 0)
            return 0;
        link->replyHave += (size_t)got;
        link->inFlight -= link->replyHave / VEXLINK_REPLY_SIZE;
        link->replyHave %= VEXLINK_REPLY_SIZE;
    }
    return 1;
}

static int writeAll(int fd, const unsigned char *data, size_t size) {
    while (size > 0) {
        const ssize_t written = send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return 0;
        data += written;
        size -= (size_t)written;
    }
    return 1;
}

/* Writes the gathered frames once the window has room for them. */
static void flush(struct Link *link, struct Batch *batch) {
    if (batch->frames == 0)
        return;
    if (link->fd < 0)
        linkOpen(link);
    if (link->fd >= 0) {
        const size_t room = kWindow > batch->frames ? kWindow - batch->frames : 0;
        if (readReplies(link, room, 1) && writeAll(link->fd, batch->data, batch->size)) {
            link->inFlight += batch->frames;
            if (!readReplies(link, 0, 0))
                linkClose(link);
        } else {
            linkClose(link);
        }
    }
    batch->size = batch->frames = 0;
}

/* The level of --level, or -1 for bare texts. */
static int s_level = -1;

/* The fields of a message at s_level: the level and the time it is sent. */
static size_t levelFields(unsigned char *out, size_t room) {
    size_t used = 0;
    unsigned char value[8];
    struct timespec now;
    if (s_level < 0)
        return 0;
    if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
        const uint64_t ns = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
        vexlink_put_u32le(value, (uint32_t)(ns & 0xffffffffu));
        vexlink_put_u32le(value + 4, (uint32_t)(ns >> 32));
        vexlink_put_field(out, room, &used, VEXLINK_FIELD_TIME, value, 8);
    }
    value[0] = (unsigned char)s_level;
    vexlink_put_field(out, room, &used, VEXLINK_FIELD_LEVEL, value, 1);
    return used;
}

/* Adds one frame: the text up to its first zero byte, at most MaxTextBytes, and the fields of --level. */
static int addFrame(struct Link *link, struct Batch *batch, const char *text, size_t length) {
    const void *zero = memchr(text, '\0', length);
    unsigned char fields[32];
    const size_t fieldsSize = levelFields(fields, sizeof fields);
    const size_t extra = fieldsSize > 0 ? fieldsSize + 1 : 0;
    size_t need;

    if (zero)
        length = (size_t)((const char *)zero - text);
    if (length > VEXLINK_MAX_TEXT_BYTES - extra)
        length = VEXLINK_MAX_TEXT_BYTES - extra;
    need = batch->size + VEXLINK_HEADER_SIZE + length + extra;
    if (need > batch->capacity) {
        size_t capacity = batch->capacity ? batch->capacity : kBatchBytes;
        unsigned char *grown;
        while (capacity < need)
            capacity *= 2;
        grown = realloc(batch->data, capacity);
        if (!grown)
            return 0;
        batch->data = grown;
        batch->capacity = capacity;
    }
    vexlink_encode_header_with(batch->data + batch->size, batch->processId,
                               fieldsSize > 0 ? VEXLINK_DATA_FIELDS : 0, (uint32_t)(length + extra));
    memcpy(batch->data + batch->size + VEXLINK_HEADER_SIZE, text, length);
    if (fieldsSize > 0) {
        batch->data[batch->size + VEXLINK_HEADER_SIZE + length] = 0;
        memcpy(batch->data + batch->size + VEXLINK_HEADER_SIZE + length + 1, fields, fieldsSize);
    }
    batch->size = need;
    ++batch->frames;
    if (batch->frames >= kBatchFrames || batch->size >= kBatchBytes)
        flush(link, batch);
    return 1;
}

/* A line without its CR. */
static int addLine(struct Link *link, struct Batch *batch, const char *line, size_t length) {
    if (length > 0 && line[length - 1] == '\r')
        --length;
    return addFrame(link, batch, line, length);
}

/* Waits for the replies still owed, then lets the connection go. */
static void finish(struct Link *link, struct Batch *batch) {
    flush(link, batch);
    if (link->fd >= 0 && !readReplies(link, 0, 1))
        linkClose(link);
    linkClose(link);
    free(batch->data);
}

/* The arguments, joined by single spaces, as one message. */
static int sendArguments(int argc, char **argv) {
    struct Link link = {-1, 0, 0, 0};
    struct Batch batch = {NULL, 0, 0, 0, 0};
    size_t total = 0;
    char *text, *end;
    int i;

    for (i = 0; i < argc; ++i)
        total += strlen(argv[i]) + 1;
    text = malloc(total + 1);
    if (!text)
        return 0;
    end = text;
    for (i = 0; i < argc; ++i) {
        const size_t length = strlen(argv[i]);
        if (i > 0)
            *end++ = ' ';
        memcpy(end, argv[i], length);
        end += length;
    }
    batch.processId = (uint32_t)getpid();
    linkOpen(&link);
    if (link.fd >= 0)
        addFrame(&link, &batch, text, (size_t)(end - text));
    finish(&link, &batch);
    free(text);
    return 0;
}

static int sendLines(void) {
    struct Link link = {-1, 0, 0, 0};
    struct Batch batch = {NULL, 0, 0, 0, 0};
    char *input = malloc(kInputChunk);
    char *partial = NULL; /* a line whose break has not come yet */
    size_t partialSize = 0, partialCapacity = 0;
    int ok = input != NULL;

    batch.processId = (uint32_t)getpid();
    linkOpen(&link);
    while (ok) {
        const ssize_t got = read(0, input, kInputChunk);
        const char *at = input, *end, *brk;
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        end = input + got;
        while (ok && (brk = memchr(at, '\n', (size_t)(end - at))) != NULL) {
            if (partialSize > 0) {
                /* The line began in an earlier read: gather it first. */
                const size_t rest = (size_t)(brk - at);
                if (partialSize + rest > partialCapacity) {
                    char *grown = realloc(partial, partialSize + rest);
                    ok = grown != NULL;
                    if (!ok)
                        break;
                    partial = grown;
                    partialCapacity = partialSize + rest;
                }
                memcpy(partial + partialSize, at, rest);
                ok = addLine(&link, &batch, partial, partialSize + rest);
                partialSize = 0;
            } else {
                ok = addLine(&link, &batch, at, (size_t)(brk - at));
            }
            at = brk + 1;
        }
        if (ok && at < end) {
            const size_t rest = (size_t)(end - at);
            if (partialSize + rest > partialCapacity) {
                size_t capacity = partialCapacity ? partialCapacity : 4096;
                char *grown;
                while (capacity < partialSize + rest)
                    capacity *= 2;
                grown = realloc(partial, capacity);
                ok = grown != NULL;
                if (!ok)
                    break;
                partial = grown;
                partialCapacity = capacity;
            }
            memcpy(partial + partialSize, at, rest);
            partialSize += rest;
        }
        /* What came so far goes out now, not when the next input comes: a build may pause for minutes. */
        flush(&link, &batch);
    }
    if (ok && partialSize > 0)
        ok = addLine(&link, &batch, partial, partialSize);
    finish(&link, &batch);
    free(partial);
    free(input);
    return 0;
}

int main(int argc, char **argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printHelp();
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("vexlink " VEXTREL_VERSION "\n");
        return 0;
    }
    if (argc > 1 && strncmp(argv[1], "--level", 7) == 0 && (argv[1][7] == '\0' || argv[1][7] == '=')) {
        static const char *const names[] = {"debug", "info", "warning", "error", "fatal"};
        const char *name = argv[1][7] == '=' ? argv[1] + 8 : (argc > 2 ? argv[2] : NULL);
        int level;
        for (level = 0; name && level < 5; ++level)
            if (strcasecmp(name, names[level]) == 0)
                break;
        if (!name || level == 5) {
            fprintf(stderr, "vexlink: --level takes debug, info, warning, error or fatal%s%s\n",
                    name ? ", not " : "", name ? name : "");
            return 2;
        }
        const int used = argv[1][7] == '=' ? 1 : 2;
        char *const program = argv[0];
        s_level = level;
        argc -= used;
        argv += used;
        argv[0] = program; /* the program's name stays first */
    }
    if (argc > 1 && strcmp(argv[1], "--") == 0) {
        --argc;
        ++argv;
        if (argc == 1)
            return sendLines();
    }
    if (argc > 1)
        return sendArguments(argc - 1, argv + 1);
    return sendLines();
}
