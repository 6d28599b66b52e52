/* VexLinkWire.h: the wire between a sender and the Vextrel logger.
 *
 * This header is the whole protocol; the VexLink sender and the logger's receiving end both include it,
 * and a peer in another language can be written from it alone.
 *
 * Address
 *   A Unix-domain stream socket named "TVextrel" in the user's runtime folder:
 *     $XDG_RUNTIME_DIR/TVextrel   when XDG_RUNTIME_DIR is an absolute path of a folder that the user
 *                                 owns and that grants nothing to group or others;
 *     /tmp/TVextrel-<uid>/TVextrel otherwise (<uid> in decimal). The logger creates that folder with
 *                                 mode 0700.
 *   "The user" is the effective user id. Both ends refuse a folder that is not owned by the user, is open
 *   to group or others, or is a symbolic link (checked with lstat): a sender then sends nothing, a logger
 *   does not listen. VexLinkSocketPath in VexLink.h applies this rule for the calling process; the
 *   logger's receiving end calls it too.
 *   The socket's name may be a symbolic link, but a sender writes only to a logger of its own user: it
 *   does not connect to a socket file that another user owns, and once connected it checks the user id
 *   of the listening process as the kernel reports it (SO_PEERCRED) before it writes a byte. With another
 *   user's listener it sends nothing and returns as when no logger runs; root is no exception.
 *
 * Frame, sender to logger (all numbers are unsigned 32-bit little-endian)
 *   offset  size    field
 *   0       4       magic: the bytes 'V' 'X' 'L' '1'
 *   4       4       process id of the sender
 *   8       4       data: flags, VEXLINK_DATA_FIELDS or 0; a logger ignores the bits it does not know
 *   12      4       length: number of payload bytes that follow, at most VEXLINK_MAX_TEXT_BYTES
 *   16      length  payload: the text, bytes in the sender's encoding; with VEXLINK_DATA_FIELDS, a zero
 *                   byte and then the fields
 *   The logger ends the text early at its first zero byte, so a logger that knows no fields shows the
 *   text of a frame that carries them, and data 0 (what senders wrote before fields existed) means a
 *   bare text as ever.
 *
 * Fields (with VEXLINK_DATA_FIELDS): what the sender knows about the message, after the text's zero
 * byte, to the end of the payload. Each is a record: type (u16), value length (u16), then the value. A
 * record of an unknown type is skipped by its length, so later fields need no new magic. A type appears
 * at most once. Integers are little-endian; texts are UTF-8, without a terminator and without a zero
 * byte.
 *   type  name         value
 *   1     time         u64: the sender's CLOCK_REALTIME at the call, in nanoseconds since 1970
 *   2     level        u8: 0 debug, 1 info, 2 warning, 3 error, 4 fatal
 *   3     file         text, at most VEXLINK_MAX_FIELD_TEXT bytes: the source file that sent it
 *   4     line         u32: the line in that file
 *   5     function     text, at most VEXLINK_MAX_FIELD_TEXT bytes
 *   6     category     text, at most VEXLINK_MAX_FIELD_TEXT bytes: a logging category or logger name
 *   7     thread id    u64: the sending thread's id as the kernel numbers it (gettid)
 *   8     thread name  text, at most VEXLINK_MAX_FIELD_TEXT bytes
 *   All of the fields together take at most VEXLINK_MAX_FIELDS_BYTES. A logger that finds a record it
 *   cannot read (a length that runs past the payload, a known type of the wrong size, a level above 4,
 *   a text with a zero byte or over its bound, a type twice, more than VEXLINK_MAX_FIELDS_BYTES) ignores
 *   all the fields of that frame and keeps its text; it never drops the message or the connection for
 *   them.
 *
 * Reply, logger to sender
 *   4 bytes, u32 0, written once the logger has handled the frame (shown it, held it, or dropped it
 *   because reception is stopped). There is no time-out.
 *
 * A connection carries any number of frames, one after another. A sender may write further frames
 * before it has read the replies to earlier ones (pipelining): the logger handles the frames of one
 * connection in the order they were sent and writes one reply for each, in the same order, so the n-th
 * reply answers the n-th frame. A sender that pipelines must read its replies as it goes: the logger
 * closes a connection whose replies no longer fit into the socket, and when frames come one at a time,
 * each reply is a write of its own, of which a Linux socket holds only a few hundred unread.
 * SendLogMessage writes one frame and waits for its reply; the vexlink command keeps up to 16384 frames
 * in flight.
 *
 * Half-sent frames: the logger keeps what has arrived of a frame, and memory for at most one further
 * 64 KiB piece, never the declared length up front. When it runs out of descriptors (or of memory)
 * while peers wait, it closes connections to make room: first the one idle longest between frames, then
 * the one whose half-sent frame has stalled longest (no bytes since), and only when neither exists turns
 * the waiting peers away. Complete frames of live senders are served before stalled ones.
 *
 * The logger closes a connection, without reading its text or answering, when the frame's magic is
 * wrong, when it declares more than VEXLINK_MAX_TEXT_BYTES, or when the peer's user id (as the kernel
 * reports it) is not the logger's own. The process id the logger shows is the one the kernel reports
 * for the peer's connection; the one in the frame is not trusted.
 */
#ifndef VEXLINK_WIRE_H
#define VEXLINK_WIRE_H

#include <stdint.h>
#include <string.h>

#define VEXLINK_SOCKET_NAME "TVextrel"
#define VEXLINK_FALLBACK_BASE "/tmp"
#define VEXLINK_FALLBACK_PREFIX "TVextrel-"

#define VEXLINK_MAGIC "VXL1"
#define VEXLINK_MAGIC_SIZE 4u
#define VEXLINK_OFFSET_PROCESS_ID 4u
#define VEXLINK_OFFSET_DATA 8u
#define VEXLINK_OFFSET_LENGTH 12u
#define VEXLINK_HEADER_SIZE 16u
#define VEXLINK_REPLY_SIZE 4u
#define VEXLINK_REPLY_HANDLED 0u

/* MaxTextBytes: the longest payload a frame may declare, 64 MiB. */
#define VEXLINK_MAX_TEXT_BYTES (64u * 1024u * 1024u)

/* The data field's flags. */
#define VEXLINK_DATA_FIELDS 1u

/* Fields: record header size, the types, and their bounds. */
#define VEXLINK_FIELD_HEADER_SIZE 4u
#define VEXLINK_FIELD_TIME 1u
#define VEXLINK_FIELD_LEVEL 2u
#define VEXLINK_FIELD_FILE 3u
#define VEXLINK_FIELD_LINE 4u
#define VEXLINK_FIELD_FUNCTION 5u
#define VEXLINK_FIELD_CATEGORY 6u
#define VEXLINK_FIELD_THREAD_ID 7u
#define VEXLINK_FIELD_THREAD_NAME 8u
#define VEXLINK_MAX_FIELD_TEXT 1024u
#define VEXLINK_MAX_FIELDS_BYTES 8192u

/* Levels, as the level field carries them. */
#define VEXLINK_LEVEL_DEBUG 0
#define VEXLINK_LEVEL_INFO 1
#define VEXLINK_LEVEL_WARNING 2
#define VEXLINK_LEVEL_ERROR 3
#define VEXLINK_LEVEL_FATAL 4

#ifdef __cplusplus
extern "C" {
#endif

static inline void vexlink_put_u32le(unsigned char *out, uint32_t value) {
    out[0] = (unsigned char)(value & 0xffu);
    out[1] = (unsigned char)((value >> 8) & 0xffu);
    out[2] = (unsigned char)((value >> 16) & 0xffu);
    out[3] = (unsigned char)((value >> 24) & 0xffu);
}

static inline uint32_t vexlink_get_u32le(const unsigned char *in) {
    return (uint32_t)in[0] | ((uint32_t)in[1] << 8) | ((uint32_t)in[2] << 16) | ((uint32_t)in[3] << 24);
}

static inline void vexlink_encode_header_with(unsigned char header[VEXLINK_HEADER_SIZE], uint32_t processId,
                                              uint32_t data, uint32_t length) {
    memcpy(header, VEXLINK_MAGIC, VEXLINK_MAGIC_SIZE);
    vexlink_put_u32le(header + VEXLINK_OFFSET_PROCESS_ID, processId);
    vexlink_put_u32le(header + VEXLINK_OFFSET_DATA, data);
    vexlink_put_u32le(header + VEXLINK_OFFSET_LENGTH, length);
}
static inline void vexlink_encode_header(unsigned char header[VEXLINK_HEADER_SIZE], uint32_t processId,
                                         uint32_t length) {
    vexlink_encode_header_with(header, processId, 0, length);
}

/* Appends one field record to out (which holds *used bytes of room bytes); 0 when it does not fit. */
static inline int vexlink_put_field(unsigned char *out, size_t room, size_t *used, uint16_t type,
                                    const void *value, size_t size) {
    if (size > 0xffffu || *used + VEXLINK_FIELD_HEADER_SIZE + size > room)
        return 0;
    out[*used] = (unsigned char)(type & 0xffu);
    out[*used + 1] = (unsigned char)(type >> 8);
    out[*used + 2] = (unsigned char)(size & 0xffu);
    out[*used + 3] = (unsigned char)(size >> 8);
    if (size > 0)
        memcpy(out + *used + VEXLINK_FIELD_HEADER_SIZE, value, size);
    *used += VEXLINK_FIELD_HEADER_SIZE + size;
    return 1;
}

/* Whether a received header may be accepted: right magic and a length within the limit. */
static inline int vexlink_header_acceptable(const unsigned char header[VEXLINK_HEADER_SIZE]) {
    return memcmp(header, VEXLINK_MAGIC, VEXLINK_MAGIC_SIZE) == 0 &&
           vexlink_get_u32le(header + VEXLINK_OFFSET_LENGTH) <= VEXLINK_MAX_TEXT_BYTES;
}

#ifdef __cplusplus
}
#endif

#endif /* VEXLINK_WIRE_H */
