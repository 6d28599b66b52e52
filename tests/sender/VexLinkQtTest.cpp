#include "sender/VexLinkQt.h"
#include "engine/transport/Receiver.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QStringList>
#include <QTest>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The test links with --wrap=SendLogMessageWith, so every send of the handler passes through here. A
// test can then make a send fail the way a careless sender would: by reporting it through Qt's own
// logging.
extern "C" void __real_SendLogMessageWith(const VexLinkContext *context, const char *data, std::size_t size);
static std::atomic<bool> g_sendReportsFailure{false};
static std::atomic<int> g_sendCalls{0};
extern "C" void __wrap_SendLogMessageWith(const VexLinkContext *context, const char *data, std::size_t size) {
    ++g_sendCalls;
    if (g_sendReportsFailure) {
        qWarning("send failed");
        return;
    }
    __real_SendLogMessageWith(context, data, size);
}

namespace {

Q_LOGGING_CATEGORY(lcProbe, "probe.category")

// The formatting the tests expect; Qt reads the variable when the first message is formatted.
constexpr char kPattern[] = "[%{type}] %{if-category}%{category}: %{endif}%{message}";

// A real receiving end on its own thread, so that a message sent from the test's thread (which waits for
// the reply) is answered.
class ReceivingEnd {
public:
    explicit ReceivingEnd(const std::string& socketPath) {
        m_sink.onMessage = [this](const vextrel::LogMessage& message) {
            const std::lock_guard lock(m_mutex);
            m_received.push_back(message);
        };
        m_listening = m_receiver.start(socketPath).status == vextrel::ListenStatus::Listening;
        if (m_listening)
            m_pump = std::thread([this] {
                while (!m_stop)
                    m_receiver.pollOnce(20);
            });
    }
    ~ReceivingEnd() {
        m_stop = true;
        if (m_pump.joinable())
            m_pump.join();
    }
    ReceivingEnd(const ReceivingEnd&) = delete;
    ReceivingEnd& operator=(const ReceivingEnd&) = delete;

    bool listening() const { return m_listening; }
    std::vector<vextrel::LogMessage> received() const {
        const std::lock_guard lock(m_mutex);
        return m_received;
    }
    QStringList texts() const {
        QStringList result;
        for (const auto& message : received())
            result.append(QString::fromStdString(message.text));
        return result;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<vextrel::LogMessage> m_received;
    vextrel::test::RecordingSink m_sink; // on the pump's thread; the test reads m_received
    vextrel::Receiver m_receiver{m_sink};
    bool m_listening = false;
    std::atomic<bool> m_stop{false};
    std::thread m_pump;
};

// What reached the handler that was installed before vexlink's: what the terminal would have shown.
struct Passed {
    QtMsgType type;
    QString message;
};
std::mutex g_passedMutex;
std::vector<Passed> g_passed;

void recordingHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const std::lock_guard lock(g_passedMutex);
    g_passed.push_back({type, message});
}

std::vector<Passed> passed() {
    const std::lock_guard lock(g_passedMutex);
    return g_passed;
}

void logAs(QtMsgType type, const char *text) {
    switch (type) {
    case QtDebugMsg:
        qDebug("%s", text);
        break;
    case QtInfoMsg:
        qInfo("%s", text);
        break;
    case QtWarningMsg:
        qWarning("%s", text);
        break;
    case QtCriticalMsg:
        qCritical("%s", text);
        break;
    case QtFatalMsg:
        qFatal("%s", text);
    }
}

} // namespace

class VexLinkQtTest : public QObject {
    Q_OBJECT

    const vextrel::test::PrivateRuntimeDir m_runtime;
    QtMessageHandler m_testlibHandler = nullptr;
    std::unique_ptr<ReceivingEnd> m_end;

    std::string socketPath() const { return m_runtime.socketPath(); }

private slots:
    void initTestCase() { QVERIFY(m_runtime.isValid()); }

    void init() {
        {
            const std::lock_guard lock(g_passedMutex);
            g_passed.clear();
        }
        g_sendReportsFailure = false;
        m_testlibHandler = qInstallMessageHandler(recordingHandler);
        vexlink::installQtMessageHandler();
        m_end = std::make_unique<ReceivingEnd>(socketPath());
        QVERIFY(m_end->listening());
    }

    void cleanup() {
        qInstallMessageHandler(m_testlibHandler);
        m_end.reset();
    }

    void eachMessageGoesToVextrelFormattedAndOnToThePreviousHandler_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("level"); // what the message carries as its level
        QTest::newRow("qDebug") << int(QtDebugMsg) << QStringLiteral("[debug] Init done")
                                << VEXLINK_LEVEL_DEBUG;
        QTest::newRow("qInfo") << int(QtInfoMsg) << QStringLiteral("[info] Init done") << VEXLINK_LEVEL_INFO;
        QTest::newRow("qWarning") << int(QtWarningMsg) << QStringLiteral("[warning] Init done")
                                  << VEXLINK_LEVEL_WARNING;
        QTest::newRow("qCritical") << int(QtCriticalMsg) << QStringLiteral("[critical] Init done")
                                   << VEXLINK_LEVEL_ERROR;
    }
    void eachMessageGoesToVextrelFormattedAndOnToThePreviousHandler() {
        QFETCH(int, type);
        QFETCH(QString, expected);
        logAs(QtMsgType(type), "Init done");
        // The send waits for Vextrel's reply, so the message is there when the call returns.
        QCOMPARE(m_end->texts(), QStringList{expected});
        QCOMPARE(m_end->received()[0].processId, static_cast<std::uint32_t>(::getpid()));
        // The type is the level; the context (this test is built with QT_MESSAGELOGCONTEXT) the place.
        QFETCH(int, level);
        const std::optional<vextrel::MessageFields> fields = m_end->received()[0].fields;
        QVERIFY(fields);
        QCOMPARE(int(fields->level.value_or(99)), level);
        QCOMPARE(QString::fromStdString(fields->file), QStringLiteral(__FILE__));
        QVERIFY(fields->line > 0);
        QVERIFY(QString::fromStdString(fields->function).contains(QStringLiteral("logAs")));
        QVERIFY(fields->time && fields->threadId);
        const auto toPrevious = passed();
        QCOMPARE(toPrevious.size(), std::size_t(1));
        QCOMPARE(int(toPrevious[0].type), type);
        QCOMPARE(toPrevious[0].message, QStringLiteral("Init done"));
    }

    void categoriesAndNonAsciiTextArriveAsUtf8() {
        qCWarning(lcProbe) << "Сообщение" << 42;
        QCOMPARE(m_end->texts(), QStringList{QStringLiteral("[warning] probe.category: Сообщение 42")});
        QCOMPARE(m_end->received()[0].fields->category, std::string("probe.category"));
    }

    void qFatalArrivesBeforeTheProgramAborts() {
        const pid_t child = ::fork();
        if (child == 0) {
            // Die of the abort as a program would, without the test library's crash report or a core file.
            ::signal(SIGABRT, SIG_DFL);
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            logAs(QtFatalMsg, "last words");
            ::_exit(0);
        }
        QVERIFY(child > 0);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGABRT);
        QCOMPARE(m_end->texts(), QStringList{QStringLiteral("[fatal] last words")});
        QCOMPARE(m_end->received()[0].processId, static_cast<std::uint32_t>(child));
    }

    void aSendThatLogsItsFailureDoesNotRecurse() {
        g_sendCalls = 0;
        g_sendReportsFailure = true;
        qDebug("first");
        QCOMPARE(g_sendCalls.load(), 1);
        QCOMPARE(m_end->texts(), QStringList{});
        // The report was not sent (Qt 6 prints a message raised inside a handler on its own; were it handed
        // back to the handler, the handler would pass it on without sending). The message still went on.
        const auto toPrevious = passed();
        QVERIFY(!toPrevious.empty() && toPrevious.size() <= 2);
        QCOMPARE(toPrevious.back().message, QStringLiteral("first"));

        g_sendReportsFailure = false;
        qDebug("second");
        QCOMPARE(m_end->texts(), QStringList{QStringLiteral("[debug] second")});
    }

    void withoutVextrelMessagesStillReachThePreviousHandler() {
        m_end.reset(); // the socket file goes with it
        for (int i = 0; i < 3; ++i)
            qWarning("nobody listens %d", i);
        const auto toPrevious = passed();
        QCOMPARE(toPrevious.size(), std::size_t(3));
        QCOMPARE(toPrevious[2].message, QStringLiteral("nobody listens 2"));

        // A Vextrel that starts later receives the next message.
        m_end = std::make_unique<ReceivingEnd>(socketPath());
        QVERIFY(m_end->listening());
        qWarning("now someone does");
        QCOMPARE(m_end->texts(), QStringList{QStringLiteral("[warning] now someone does")});
    }

    void messagesFromOtherThreadsArriveWholeAndInOrder() {
        constexpr int kThreads = 4;
        constexpr int kMessages = 100;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int m = 0; m < kMessages; ++m)
                    qInfo("%d:%d", t, m);
            });
        for (auto& thread : threads)
            thread.join();
        const auto received = m_end->received();
        QCOMPARE(received.size(), std::size_t(kThreads * kMessages));
        std::map<int, int> next;
        for (const auto& message : received) {
            const int t = message.text[7] - '0';
            QCOMPARE(message.text, "[info] " + std::to_string(t) + ":" + std::to_string(next[t]));
            QCOMPARE(message.processId, static_cast<std::uint32_t>(::getpid()));
            ++next[t];
        }
        QCOMPARE(passed().size(), std::size_t(kThreads * kMessages));
    }

    void installingTwiceSendsEachMessageOnce() {
        vexlink::installQtMessageHandler();
        qDebug("once");
        QCOMPARE(m_end->texts(), QStringList{QStringLiteral("[debug] once")});
        QCOMPARE(passed().size(), std::size_t(1));
    }
};

int main(int argc, char **argv) {
    qputenv("QT_MESSAGE_PATTERN", kPattern);
    QCoreApplication app(argc, argv);
    VexLinkQtTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "VexLinkQtTest.moc"
