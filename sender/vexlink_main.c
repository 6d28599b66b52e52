/* vexlink: sends its arguments, or each line of standard input, to a running Vextrel. */
#define _GNU_SOURCE

#include "VexLink.h"
#include "VexLinkWire.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>

static void printHelp(void) {
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    const int err = VexLinkSocketPath(path, sizeof path, 0);

    printf("Usage: vexlink [--] TEXT...\n"
           "       COMMAND 2>&1 | vexlink\n"
           "\n"
           "Sends TEXT (the arguments joined by single spaces) to a running Vextrel as one message.\n"
           "Without arguments, sends each line of standard input as one message, without its line\n"
           "break. Always exits 0, whether or not a Vextrel runs.\n"
           "\n"
           "Vextrel listens on the socket \"" VEXLINK_SOCKET_NAME "\" in the user's runtime folder:\n"
           "$XDG_RUNTIME_DIR/" VEXLINK_SOCKET_NAME " when XDG_RUNTIME_DIR is an absolute path of a folder\n"
           "that you own and that is closed to group and others, else /tmp/" VEXLINK_FALLBACK_PREFIX
           "<uid>/" VEXLINK_SOCKET_NAME ".\n"
           "A folder that is not yours or is open to others is refused and nothing is sent.\n"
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

static int sendArguments(int argc, char **argv) {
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
    *end = '\0';
    SendLogMessageN(text, (size_t)(end - text));
    free(text);
    return 0;
}

static int sendLines(void) {
    char *line = NULL;
    size_t capacity = 0;
    ssize_t length;

    while ((length = getline(&line, &capacity, stdin)) >= 0) {
        if (length > 0 && line[length - 1] == '\n')
            --length;
        if (length > 0 && line[length - 1] == '\r')
            --length;
        SendLogMessageN(line, (size_t)length);
    }
    free(line);
    return 0;
}

int main(int argc, char **argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printHelp();
        return 0;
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
