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

#include <stddef.h>

#ifdef __cplusplus
#include <string_view>
extern "C" {
#endif

/* Sends text up to its first zero byte. A null pointer sends an empty text. */
void SendLogMessage(const char *text);

/* Sends the first size bytes of data, or fewer if a zero byte comes earlier. */
void SendLogMessageN(const char *data, size_t size);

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
