// A Qt program whose own messages go to Vextrel: qDebug, qInfo, qWarning and qCritical in two logging
// categories, from the main thread and two named worker threads. Built with QT_MESSAGELOGCONTEXT (see
// CMakeLists.txt), so every message also carries its file, line and function, and Vextrel can open the
// source at the line that wrote it.
//
//     vexlink-qt-example            # with a Vextrel running; the terminal gets the same messages
#include <VexLinkQt.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QThread>

#include <memory>

Q_LOGGING_CATEGORY(lcNet, "example.net")
Q_LOGGING_CATEGORY(lcCache, "example.cache")

namespace {

// Pretends to fetch a few files; one is slow, one fails.
void fetchFiles() {
    const char *const files[] = {"index.json", "logo.png", "styles.css", "data.bin"};
    for (int i = 0; i < 4; ++i) {
        qCDebug(lcNet) << "GET" << files[i];
        QThread::msleep(20);
        if (i == 2)
            qCWarning(lcNet) << "slow answer for" << files[i] << "after" << 1800 << "ms, retrying";
        else if (i == 3)
            qCCritical(lcNet) << "GET" << files[i] << "failed: connection reset by peer";
        else
            qCInfo(lcNet) << "got" << files[i];
    }
}

// Pretends to fill a cache that runs short of room.
void fillCache() {
    for (int percent = 40; percent <= 100; percent += 20) {
        qCDebug(lcCache, "cache at %d%%", percent);
        QThread::msleep(25);
        if (percent == 80)
            qCWarning(lcCache, "cache at %d%%: evicting the oldest entries", percent);
    }
    qCCritical(lcCache) << "cache full, dropping new entries";
}

std::unique_ptr<QThread> startThread(const char *name, void (*work)()) {
    std::unique_ptr<QThread> thread(QThread::create(work));
    // Qt gives the system thread this name, which Vextrel shows with Вставлять поток.
    thread->setObjectName(QString::fromLatin1(name));
    thread->start();
    return thread;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    vexlink::installQtMessageHandler();

    qInfo() << "starting" << QCoreApplication::applicationName() << "with two workers";
    const auto net = startThread("net-worker", &fetchFiles);
    const auto cache = startThread("cache-worker", &fillCache);
    net->wait();
    cache->wait();
    qDebug() << "both workers done";
    qInfo() << "finished";
    return 0;
}
