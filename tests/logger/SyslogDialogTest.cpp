/*
 * Works the syslog dialog as a user would: opens it through the window's command, fills in
 * address, port and transport, and clicks Start or Stop. The results are then checked twice, in
 * what the dialog shows and in what the window's syslog binding or the port itself says. Port 0
 * lets the system choose a free port, so the real number has to be read back from the binding
 * before anything is sent to it or compared with it. Waits poll with the event loop turning,
 * because the window receives datagrams and answers local senders from that loop.
 */
#include "tests/logger/MarkingTranslator.h"
#include "tests/logger/VextrelTestSupport.h"
#include "tests/support/LoopbackSupport.h"

#include "logger/SyslogBinding.h"
#include "logger/SyslogDialog.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

using namespace vextrel_test;
using namespace vextrel::test;

// Every test makes its own TVextrel, so list row 0 and a count of 1 refer to the listener started
// in that test.
class SyslogDialogTest : public QObject {
    Q_OBJECT

    const PrivateRuntimeDir m_runtimeDir; // made before any window: every default address here is private

    // Gives null both when the command could not be triggered and when the window has no child of
    // that name, so callers check the result before using it. The search is by object name:
    // renaming the dialog breaks every test here.
    static SyslogDialog *openDialog(TVextrel& window) {
        if (!triggerAction(window, "Act_Syslog"))
            return nullptr;
        return window.findChild<SyslogDialog *>(QStringLiteral("SyslogDialog"));
    }

    // Takes the last listener's port, which is the port actually bound and not the 0 that was
    // typed. Without listeners it returns 0, a number no bound socket has.
    static std::uint16_t boundPort(TVextrel& window) {
        const auto listeners = window.syslog().listeners();
        return listeners.empty() ? 0 : listeners.back().endpoint.port;
    }

private slots:
    // When this check fails, Qt Test runs none of the tests, so no window gets made without the
    // private directory.
    void initTestCase() { QVERIFY(m_runtimeDir.isValid()); }

    void StartListensWhileTheLogKeepsReceiving() {
        TVextrel window;
        QVERIFY(window.startReceiving());
        window.show();
        SyslogDialog *dialog = openDialog(window);
        QVERIFY(dialog != nullptr);
        QVERIFY(dialog->isVisible());
        QVERIFY2(QApplication::activeModalWidget() == nullptr, "the dialog does not block the window");
        QCOMPARE(dialog->AddressEdit->text(), QStringLiteral("127.0.0.1"));

        dialog->PortEdit->setValue(0);
        // Index 0 is udp and index 1 is tcp, as the list texts compared in these tests show.
        dialog->TransportBox->setCurrentIndex(0);
        QTest::mouseClick(dialog->StartButton, Qt::LeftButton);
        QVERIFY(dialog->ErrorLabel->isHidden());
        QCOMPARE(dialog->ListenerList->count(), 1);
        const std::uint16_t port = boundPort(window);
        QVERIFY(port != 0);
        QVERIFY(
            dialog->ListenerList->item(0)->text().startsWith(QStringLiteral("udp 127.0.0.1:%1").arg(port)));

        // The fields of the message supply the parts of the line: 77 becomes the PID, then come
        // the host far.example and the name app. The dashes are empty fields and leave nothing in
        // the line.
        sendDatagram(port, "<11>1 - far.example app 77 - - hello from afar");
        QTRY_VERIFY_WITH_TIMEOUT(viewBytes(window).find("1. PID: 77 far.example app: hello from afar\r\n") !=
                                     std::string::npos,
                                 kDeadlineMs);
        // A local sender still gets through with the dialog open; numbering is shared.
        {
            BackgroundSend send("local line");
            QTRY_VERIFY_WITH_TIMEOUT(send.done(), kDeadlineMs);
        }
        QVERIFY(viewBytes(window).find(defaultLine(2, ownProcessId(), "local line")) != std::string::npos);
        // Polled, since the count in the list may be refreshed later than the view.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->ListenerList->item(0)->text().contains(QStringLiteral("принято 1")),
                                 kDeadlineMs);

        // The command again brings back the same dialog.
        dialog->hide();
        QCOMPARE(openDialog(window), dialog);
        QVERIFY(dialog->isVisible());
    }

    void StopClosesTheListenerAndFreesItsPort() {
        TVextrel window;
        SyslogDialog *dialog = openDialog(window);
        QVERIFY(dialog != nullptr);
        dialog->PortEdit->setValue(0);
        dialog->TransportBox->setCurrentIndex(1);
        QTest::mouseClick(dialog->StartButton, Qt::LeftButton);
        QCOMPARE(dialog->ListenerList->count(), 1);
        const std::uint16_t port = boundPort(window);
        QVERIFY(
            dialog->ListenerList->item(0)->text().startsWith(QStringLiteral("tcp 127.0.0.1:%1").arg(port)));
        // Taken while the listener is up, so that the same check after Stop proves a change.
        QVERIFY(!tcpPortFree(port));

        dialog->ListenerList->setCurrentRow(0);
        QVERIFY(dialog->StopButton->isEnabled());
        QTest::mouseClick(dialog->StopButton, Qt::LeftButton);
        QCOMPARE(dialog->ListenerList->count(), 0);
        QVERIFY(window.syslog().listeners().empty());
        QVERIFY(!dialog->StopButton->isEnabled());
        // An empty list would not show that the socket is closed; the port being free again does.
        QVERIFY(tcpPortFree(port));
    }

    void APortInUseShowsAClearErrorAndTheProgramGoesOn() {
        TVextrel window;
        QVERIFY(window.startReceiving());
        BusyPort busy;
        // A port of 0 here would make the dialog ask for any free port, and the expected error
        // could not appear.
        QVERIFY(busy.port() != 0);
        SyslogDialog *dialog = openDialog(window);
        QVERIFY(dialog != nullptr);
        dialog->PortEdit->setValue(busy.port());
        dialog->TransportBox->setCurrentIndex(1);
        QTest::mouseClick(dialog->StartButton, Qt::LeftButton);

        QVERIFY(dialog->ErrorLabel->isVisible());
        // The end of the text is the system's own wording for the failed bind, placed after the
        // window's translated part.
        QCOMPARE(dialog->ErrorLabel->text(),
                 QStringLiteral("Не удаётся принимать syslog на tcp 127.0.0.1:%1: Address already in use")
                     .arg(busy.port()));
        QCOMPARE(dialog->ListenerList->count(), 0);
        QVERIFY(dialog->isVisible());

        // Another port works, and the error goes.
        dialog->PortEdit->setValue(0);
        // The transport is still tcp from the failed attempt; only the port differs.
        QTest::mouseClick(dialog->StartButton, Qt::LeftButton);
        QVERIFY(dialog->ErrorLabel->isHidden());
        QCOMPARE(dialog->ListenerList->count(), 1);
        BackgroundSend send("still here");
        QTRY_VERIFY_WITH_TIMEOUT(send.done(), kDeadlineMs);
    }

    void ABadAddressIsExplainedInTheDialog() {
        TVextrel window;
        SyslogDialog *dialog = openDialog(window);
        QVERIFY(dialog != nullptr);
        // A host name, where a numeric address is required. The port keeps the dialog's initial
        // value, since the address alone has to cause the error.
        dialog->AddressEdit->setText(QStringLiteral("my.host"));
        QTest::mouseClick(dialog->StartButton, Qt::LeftButton);
        QVERIFY(dialog->ErrorLabel->isVisible());
        QVERIFY2(dialog->ErrorLabel->text().contains(QStringLiteral("не числовой адрес IPv4")),
                 qPrintable(dialog->ErrorLabel->text()));
        // What was typed is shown as it is, never as markup.
        dialog->AddressEdit->setText(QStringLiteral("<b>my.host"));
        QTest::mouseClick(dialog->StartButton, Qt::LeftButton);
        // For rich text the selection would hold the rendered words without the tag, while text()
        // would still return "<b>". The two are equal only when the label shows plain text.
        dialog->ErrorLabel->setSelection(0, static_cast<int>(dialog->ErrorLabel->text().size()));
        QCOMPARE(dialog->ErrorLabel->selectedText(), dialog->ErrorLabel->text());
        // An IPv6 address may be typed without brackets.
        dialog->AddressEdit->setText(QStringLiteral("::1"));
        dialog->PortEdit->setValue(0);
        QTest::mouseClick(dialog->StartButton, Qt::LeftButton);
        // Both outcomes prove that the address was understood: on a host without IPv6 the
        // complaint has to be about listening, not about the form of the address.
        if (dialog->ErrorLabel->isVisible())
            QVERIFY2(dialog->ErrorLabel->text().startsWith(QStringLiteral("Не удаётся принимать syslog")),
                     qPrintable(dialog->ErrorLabel->text())); // a host without IPv6
        else
            QVERIFY(dialog->ListenerList->item(0)->text().startsWith(QStringLiteral("udp [::1]:")));
    }

    // The dialog's errors are worded by the window, through the translator, like its other texts.
    void ErrorsGoThroughTheTranslator() {
        // Made before the window, so that texts set during its construction pass through it as
        // well.
        MarkingTranslator translator;
        TVextrel window;
        SyslogDialog *dialog = openDialog(window);
        QVERIFY(dialog != nullptr);
        dialog->AddressEdit->setText(QStringLiteral("my.host"));
        QTest::mouseClick(dialog->StartButton, Qt::LeftButton);
        // The message quotes address and port joined by a colon, so the port is read from the
        // dialog instead of being assumed.
        const QString value = QStringLiteral("my.host:%1").arg(dialog->PortEdit->value());
        QCOMPARE(
            dialog->ErrorLabel->text(),
            MarkingTranslator::marked(QStringLiteral("«%1»: «my.host» — не числовой адрес IPv4").arg(value)));

        // The second kind of error: the address is good and listening itself fails. Its exact
        // wording is compared in APortInUseShowsAClearErrorAndTheProgramGoesOn; here the mark is
        // enough.
        BusyPort busy;
        QVERIFY(busy.port() != 0);
        dialog->AddressEdit->setText(QStringLiteral("127.0.0.1"));
        dialog->PortEdit->setValue(busy.port());
        dialog->TransportBox->setCurrentIndex(1);
        QTest::mouseClick(dialog->StartButton, Qt::LeftButton);
        QVERIFY2(MarkingTranslator::isMarked(dialog->ErrorLabel->text()),
                 qPrintable(dialog->ErrorLabel->text()));
    }
};

// The Q_OBJECT class lives in this .cpp, so its generated moc code has to be included after it.
QTEST_MAIN(SyslogDialogTest)
#include "SyslogDialogTest.moc"
