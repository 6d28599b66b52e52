// The receiving end inside Qt's event loop: work put aside by one step is taken up without new
// readiness, other events run between the steps of a flooding peer, and start()'s codes become words.

#include "logger/ReceiverBinding.h"
#include "tests/support/RecordingSink.h"
#include "tests/logger/MarkingTranslator.h"
#include "tests/support/WireSupport.h"

#include <QTest>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace vextrel::test;
using vextrel_test::MarkingTranslator;

namespace {

// A source whose one descriptor is a pipe: a byte written into it is a step, after which work is due
// in `dueIn`.
class DueSource final : public vextrel::EventSource {
public:
    // After the binding is made, as every source opens its descriptors.
    bool open() {
        if (::pipe2(m_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
            return false;
        watchChanged(m_pipe[0], true);
        return true;
    }
    ~DueSource() override {
        watchChanged(m_pipe[0], false);
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
    }
    void poke(std::chrono::milliseconds dueIn) {
        m_nextDue = dueIn;
        char byte = 0;
        static_cast<void>(::write(m_pipe[1], &byte, 1));
    }

    void handleReadable(int fd) override {
        char byte;
        while (::read(fd, &byte, 1) > 0) {
        }
        m_due = m_nextDue;
    }
    std::optional<std::chrono::milliseconds> timeUntilDue() const override { return m_due; }
    void handleDueWork() override {
        ++dueWorkDone;
        m_due.reset();
    }
    std::vector<int> watchedDescriptors() const override { return {m_pipe[0]}; }

    int dueWorkDone = 0;

private:
    int m_pipe[2] = {-1, -1};
    std::optional<std::chrono::milliseconds> m_due;
    std::chrono::milliseconds m_nextDue{0};
};

} // namespace

class ReceiverBindingTest : public QObject {
    Q_OBJECT

private slots:
    void FramesAlreadyReadAreHandledWhileOtherEventsAndSendersGoOn() {
        TempFolder folder;
        std::vector<std::string> received;
        int ticks = 0;
        int ticksAtFirst = -1, ticksAtLast = -1;
        std::size_t floodBeforeOther = 0;
        constexpr int kFrames = 8 * vextrel::Receiver::kFramesPerTurn;
        // Each frame takes the receiver 10 us, as on a slow machine: the flood takes many turns on any.
        FrameClock clock;
        RecordingSink sink;
        sink.onMessage = [&](const vextrel::LogMessage& message) {
            clock.advance(std::chrono::microseconds(10));
            if (message.text == "other") {
                floodBeforeOther = received.size();
            } else {
                if (received.empty())
                    ticksAtFirst = ticks;
                received.push_back(message.text);
                if (received.size() == kFrames)
                    ticksAtLast = ticks;
            }
        };
        vextrel::Receiver receiver(sink);
        receiver.setClock(clock.reading());
        ReceiverBinding binding(receiver);
        QCOMPARE(receiver.start(folder.socketPath()).status, vextrel::ListenStatus::Listening);
        // Stands for painting and input: another event source of the same loop.
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start(0);

        RawClient flooder(folder.socketPath());
        RawClient other(folder.socketPath());
        QVERIFY(flooder.connected() && other.connected());
        std::string burst;
        for (int i = 0; i < kFrames; ++i)
            burst += frame(1, std::to_string(i));
        // One write, then silence: after the first step the socket is not readable any more, though most
        // frames wait in the receiver.
        QVERIFY(flooder.write(burst));
        QVERIFY(other.write(frame(1, "other")));

        QTRY_COMPARE_WITH_TIMEOUT(received.size(), static_cast<std::size_t>(kFrames), kDeadlineMs);
        for (int i = 0; i < kFrames; ++i)
            QCOMPARE(received[i], std::to_string(i));
        QVERIFY2(floodBeforeOther < static_cast<std::size_t>(kFrames),
                 "the other sender waited for the flood");
        QVERIFY2(ticksAtLast - ticksAtFirst >= 2, "nothing else ran while the flood was handled");

        pollfd entry{other.fd(), POLLIN, 0};
        QVERIFY(::poll(&entry, 1, static_cast<int>(kDeadline.count())) == 1);
        unsigned char reply[VEXLINK_REPLY_SIZE];
        QCOMPARE(::recv(other.fd(), reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
    }

    // Work a source has due at a time is done once that time has come, with no readiness to wake for; a
    // later step that makes work due again is followed the same way.
    void WorkDueAtATimeIsDoneWhenItsTimeComes() {
        DueSource source;
        ReceiverBinding binding(source);
        QVERIFY(source.open());
        source.poke(std::chrono::milliseconds(20));
        QTRY_COMPARE_WITH_TIMEOUT(source.dueWorkDone, 1, 10000);
        source.poke(std::chrono::milliseconds(0));
        QTRY_COMPARE_WITH_TIMEOUT(source.dueWorkDone, 2, 10000);
    }

    void StatusTextSaysWhatFailedAndWhere() {
        const QString reason = QString::fromLocal8Bit(std::strerror(EACCES));
        // Plain fields, the result made in the loop: for a table of results, GCC 12 warns wrongly in a
        // Release build that their strings may be used uninitialised.
        struct Case {
            vextrel::ListenResult result;
            QString expected;
        };
        const Case cases[] = {
            {{vextrel::ListenStatus::Listening, 0, "/run/user/1000/TVextrel"},
             QStringLiteral("Сообщения принимаются на /run/user/1000/TVextrel")},
            {{vextrel::ListenStatus::NameTaken, 0, "/run/user/1000/TVextrel"},
             QStringLiteral("Сообщения программ получает другой Vextrel; здесь — только syslog "
                            "(Параметры → Принимать syslog…)")},
            {{vextrel::ListenStatus::FolderRefused, EACCES, "/tmp/TVextrel-1000"},
             QStringLiteral("Сообщения не принимаются: папка /tmp/TVextrel-1000 не годится для сокета "
                            "«TVextrel» (%1)")
                 .arg(reason)},
            {{vextrel::ListenStatus::NotASocket, 0, "/run/user/1000/TVextrel"},
             QStringLiteral("Сообщения не принимаются на /run/user/1000/TVextrel: это имя занято файлом, "
                            "который не сокет")},
            {{vextrel::ListenStatus::Failed, EACCES, "/run/user/1000/TVextrel"},
             QStringLiteral("Сообщения не принимаются на /run/user/1000/TVextrel: %1").arg(reason)},
        };
        for (const Case& c : cases)
            QCOMPARE(ReceiverBinding::statusText(c.result), c.expected);
        // Each is made through the translator.
        const MarkingTranslator translator;
        for (const Case& c : cases)
            QVERIFY2(MarkingTranslator::isMarked(ReceiverBinding::statusText(c.result)),
                     qPrintable(ReceiverBinding::statusText(c.result)));
    }
};

QTEST_MAIN(ReceiverBindingTest)
#include "ReceiverBindingTest.moc"
