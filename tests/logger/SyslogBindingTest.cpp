#include "tests/logger/VextrelTestSupport.h"
#include "tests/support/LoopbackSupport.h"

#include "logger/SyslogBinding.h"
#include "logger/UserTexts.h"

#include <QtTest>

#include <thread>

using namespace vextrel_test;
using namespace vextrel::test;

// The syslog listeners inside the window's event loop: a burst larger than one turn's slice is carried
// over by the continuation, whole and in order, while local senders still get through.
class SyslogBindingTest : public QObject {
    Q_OBJECT

    const PrivateRuntimeDir m_runtimeDir; // made before any window: every default address here is private

private slots:
    void initTestCase() { QVERIFY(m_runtimeDir.isValid()); }

    void ABurstOverTcpArrivesWholeAndInOrderBesideLocalSenders() {
        TVextrel window;
        QVERIFY(window.startReceiving());
        const auto outcome = window.syslog().listen({vextrel::syslog::Transport::Tcp, "127.0.0.1", 0});
        QVERIFY2(outcome.listening, qPrintable(listenOutcomeText(outcome)));
        const std::uint16_t port = window.syslog().listeners().at(0).endpoint.port;

        const int count = 20000;
        std::string stream;
        for (int i = 0; i < count; ++i) {
            const std::string message = "<14>1 - h a - - - m" + std::to_string(i);
            stream += std::to_string(message.size()) + " " + message;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(port);
        QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        // The writer may block until the window reads, so it runs beside the event loop.
        std::thread writer([fd, &stream] {
            std::size_t done = 0;
            while (done < stream.size()) {
                const ssize_t wrote = ::write(fd, stream.data() + done, stream.size() - done);
                if (wrote <= 0)
                    break;
                done += static_cast<std::size_t>(wrote);
            }
        });
        {
            BackgroundSend local("local during the burst");
            QTRY_VERIFY_WITH_TIMEOUT(local.done(), kDeadlineMs);
        }
        QTRY_VERIFY_WITH_TIMEOUT(window.intake().MessageCount() == count + 1, kDeadlineMs);
        writer.join();
        ::close(fd);

        const std::string view = viewBytes(window);
        std::size_t at = 0;
        for (int i = 0; i < count; ++i) {
            at = view.find(" h a: m" + std::to_string(i) + "\r\n", at);
            QVERIFY2(at != std::string::npos,
                     qPrintable(QStringLiteral("message %1 missing or out of order").arg(i)));
        }
        QVERIFY(view.find("local during the burst") != std::string::npos);
        QCOMPARE(window.syslog().listeners().at(0).received, std::uint64_t(count));
    }
};

QTEST_MAIN(SyslogBindingTest)
#include "SyslogBindingTest.moc"
