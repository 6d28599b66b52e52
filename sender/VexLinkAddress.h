/* The address rule with its inputs spelled out, so that tests need not touch the real folders; not
 * installed. VexLinkSocketPath (VexLink.h) is this with the calling process's environment, "/tmp" and its
 * effective user id. */
#ifndef VEXLINK_ADDRESS_H
#define VEXLINK_ADDRESS_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* runtimeDir is the value of XDG_RUNTIME_DIR (or NULL), fallbackBase the folder that holds the fallback
 * folder. Results as VexLinkSocketPath. */
int vexlink_socket_path_in(char *out, size_t size, const char *runtimeDir, const char *fallbackBase,
                           uid_t uid, int create);

#ifdef __cplusplus
}
#endif

#endif /* VEXLINK_ADDRESS_H */
