// The receiving end inside Qt's event loop: work put aside by one step is taken up without new
// readiness, other events run between the steps of a flooding peer, and start()'s codes become words.

#include "logger/ReceiverBinding.h"
#include "tests/logger/MarkingTranslator.h"
#include "tests/support/WireSupport.h"

#include <QTest>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

using namespace vextrel::test;
using vextrel_test::MarkingTranslator;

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
        ReceiverBinding binding([&](const vextrel::LogMessage& message) {
            if (message.text == "other") {
                floodBeforeOther = received.size();
            } else {
                if (received.empty())
                    ticksAtFirst = ticks;
                received.push_back(message.text);
                if (received.size() == kFrames)
                    ticksAtLast = ticks;
            }
        });
        QCOMPARE(binding.start(folder.socketPath()).status, vextrel::ListenStatus::Listening);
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

        QTRY_COMPARE_WITH_TIMEOUT(received.size(), static_cast<std::size_t>(kFrames), 30000);
        for (int i = 0; i < kFrames; ++i)
            QCOMPARE(received[i], std::to_string(i));
        QVERIFY2(floodBeforeOther < static_cast<std::size_t>(kFrames),
                 "the other sender waited for the flood");
        QVERIFY2(ticksAtLast - ticksAtFirst >= 2, "nothing else ran while the flood was handled");

        pollfd entry{other.fd(), POLLIN, 0};
        QVERIFY(::poll(&entry, 1, 5000) == 1);
        unsigned char reply[VEXLINK_REPLY_SIZE];
        QCOMPARE(::recv(other.fd(), reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
    }

    void StatusTextSaysWhatFailedAndWhere() {
        const QString reason = QString::fromLocal8Bit(std::strerror(EACCES));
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
