/* VexLink: send debug texts to a running Vextrel log viewer.
 *
 * Compile VexLink.c into your program (or link the static library `vexlink`) and call
 * SendLogMessage("text"). The call waits until Vextrel has handled the text and returns at once,
 * doing nothing, when no Vextrel runs. It prints nothing, throws nothing, leaves errno as it was,
 * never raises SIGPIPE and may be called from any thread; it has no time-out.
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

#ifdef __cplusplus
}

/* Sends the text up to its first zero byte, like the C form. */
inline void SendLogMessage(std::string_view text) {
    SendLogMessageN(text.data(), text.size());
}
#endif

#endif /* VEXLINK_H */
