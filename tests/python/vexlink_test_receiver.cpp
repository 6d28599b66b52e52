// Vextrel's receiving end for the Python module's tests: listens on the socket path given as its argument
// and prints one line per message, "<process id> <size> <text as hex>" (the hex is "-" for texts over
// 64 KiB, which only the size test sends). Prints "listening" once it receives; ends on SIGTERM or SIGINT.
#include "engine/transport/Receiver.h"
#include "tests/support/RecordingSink.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void stop(int) {
    g_stop = 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SOCKET-PATH\n", argv[0]);
        return 2;
    }
    vextrel::test::RecordingSink sink;
    sink.onMessage = [](const vextrel::LogMessage& message) {
        std::printf("%u %zu ", message.processId, message.text.size());
        if (message.text.size() > 64 * 1024)
            std::fputs("-", stdout);
        for (std::size_t i = 0; i < message.text.size() && message.text.size() <= 64 * 1024; ++i)
            std::printf("%02x", static_cast<unsigned char>(message.text[i]));
        std::fputs("\n", stdout);
        // Flushed before the reply goes out, so the line is there when the sender's call returns.
        std::fflush(stdout);
    };
    vextrel::Receiver receiver(sink);
    const auto result = receiver.start(argv[1]);
    if (result.status != vextrel::ListenStatus::Listening) {
        std::fprintf(stderr, "cannot listen on %s: status %d, %s\n", result.path.c_str(),
                     static_cast<int>(result.status), std::strerror(result.error));
        return 1;
    }
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    std::puts("listening");
    std::fflush(stdout);
    while (!g_stop)
        receiver.pollOnce(100);
    return 0;
}
