/* VexLink: send debug texts to a running Vextrel log viewer.
 *
 * Compile VexLink.c into your program (or link the static library `vexlink`) and call
 * SendLogMessage("text"). The call waits until Vextrel has handled the text and returns at once,
 * doing nothing, when no Vextrel runs, or when what listens at the address runs as another user (the
 * text goes only to a Vextrel of the same effective user). It prints nothing, throws nothing, leaves errno as
 * it was, never raises SIGPIPE and may be called from any thread; it has no time-out.
 *
 * Each thread keeps one connection to Vextrel, closed when the thread ends; a child process after fork
 * makes its own. A text longer than MaxTextBytes (64 MiB, see VexLinkWire.h) is sent cut to that length.
 * Vextrel finds the sender's process id itself. */
#ifndef VEXLINK_H
#define VEXLINK_H

#include "VexLinkWire.h"

#include <stddef.h>

#ifdef __cplusplus
#include <string_view>
extern "C" {
#endif

/* Sends text up to its first zero byte. A null pointer sends an empty text. */
void SendLogMessage(const char *text);

/* Sends the first size bytes of data, or fewer if a zero byte comes earlier. */
void SendLogMessageN(const char *data, size_t size);

/* Levels of a message (VexLinkWire.h): VEXLINK_LEVEL_DEBUG, _INFO, _WARNING, _ERROR, _FATAL. */

/* What a message may carry beside its text. Zero it (memset, or = {0}) and set what is known: a level
 * below 0 (or above 4) is none, a null text is none, a line of 0 is none. */
typedef struct VexLinkContext {
    int level;
    const char *file;
    int line;
    const char *function;
    const char *category; /* a logging category or logger name */
} VexLinkContext;

/* Sends the text (as SendLogMessageN does) with what the context gives, the time of the call
 * (CLOCK_REALTIME) and the calling thread's id and name (the name as it was at most 0.1 s before the
 * call: a thread that renames itself shows its new name within 0.1 s). Texts of the context longer than
 * 1024 bytes are cut. A Vextrel that knows no such fields shows the text alone. */
void SendLogMessageWith(const VexLinkContext *context, const char *data, size_t size);

/* Sends text with its level and where in the source it was sent from; file and function may be null,
 * line 0. */
void SendLogMessageAt(int level, const char *file, int line, const char *function, const char *text);

/* The same with a text formatted as printf does, into a buffer of VEXLINK_FORMAT_BYTES on the stack:
 * a longer text is cut. The VEXLOG_ macros below fill in the place in the source. */
#define VEXLINK_FORMAT_BYTES 4096
void SendLogMessageFormat(int level, const char *file, int line, const char *function, const char *format,
                          ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

#define VEXLOG_DEBUG(...) SendLogMessageFormat(VEXLINK_LEVEL_DEBUG, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define VEXLOG_INFO(...) SendLogMessageFormat(VEXLINK_LEVEL_INFO, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define VEXLOG_WARNING(...)                                                                                  \
    SendLogMessageFormat(VEXLINK_LEVEL_WARNING, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define VEXLOG_ERROR(...) SendLogMessageFormat(VEXLINK_LEVEL_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define VEXLOG_FATAL(...) SendLogMessageFormat(VEXLINK_LEVEL_FATAL, __FILE__, __LINE__, __func__, __VA_ARGS__)

/* The address rule of VexLinkWire.h for the calling process (its XDG_RUNTIME_DIR, /tmp and its effective
 * user id): writes the socket path to buf and returns 0, or returns an errno value: ENAMETOOLONG when the
 * path does not fit buf or a socket address, ENOENT when the fallback folder is missing (and create is
 * 0), ENOTDIR or EPERM when the folder is not a private folder of the user. On failure buf holds the
 * refused folder when it fits. With create non-zero a missing fallback folder is made with mode 0700, as
 * the logger does; a sender passes 0. Leaves errno as it was. */
int VexLinkSocketPath(char *buf, size_t size, int create);

#ifdef __cplusplus
}

/* Sends the text up to its first zero byte, like the C form. */
inline void SendLogMessage(std::string_view text) {
    SendLogMessageN(text.data(), text.size());
}
#endif

#endif /* VEXLINK_H */
