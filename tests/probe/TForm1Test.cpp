/*
 * Builds the probe's form with two callbacks that record what it sends and what it writes for a
 * debugger, then checks its look and what a press of Button1 produces. Constructing the form
 * already sends one message, so tests that look only at the button clear m_sent after makeForm().
 */
#include "probe/Unit1.h"
#include "tests/logger/MarkingTranslator.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>

// VexProbe's window with its sender and debugger output recorded instead of sent.
class TForm1Test : public QObject {
    Q_OBJECT

    QByteArrayList m_sent;
    // One running text, unlike m_sent with an entry per call: two presses leave the same line
    // twice in a row.
    std::string m_debugText;

    std::unique_ptr<TForm1> makeForm() {
        // The text is copied, since the view may point to a buffer that is gone after the call.
        // Both callbacks hold this object, so the form must not outlive it.
        return std::make_unique<TForm1>(
            [this](std::string_view text) { m_sent.append(QByteArray(text.data(), qsizetype(text.size()))); },
            [this](std::string_view text) { m_debugText.append(text); });
    }

private slots:
    void init() {
        m_sent.clear();
        m_debugText.clear();
    }

    void CreationSendsFormCreateBeforeShowing() {
        auto form = makeForm();
        QCOMPARE(m_sent, QByteArrayList{"TForm1.FormCreate"});
        QVERIFY(!form->isVisible());
        QVERIFY(m_debugText.empty());
    }

    void WindowHasItsCaptionSizesAndInitialText() {
        auto form = makeForm();
        QCOMPARE(form->windowTitle(), QStringLiteral("Form1"));
        QCOMPARE(form->size(), QSize(442, 233));
        // An equal minimum and maximum mean that the user cannot resize the form.
        QCOMPARE(form->minimumSize(), form->maximumSize());
        QCOMPARE(form->mm->geometry(), QRect(0, 8, 441, 185));
        QCOMPARE(form->mm->toPlainText(), QStringLiteral("mm"));
        QVERIFY(!form->mm->isReadOnly());
        QCOMPARE(form->Button1->geometry(), QRect(8, 200, 75, 25));
        QCOMPARE(form->Button1->text(), QStringLiteral("Button1"));
    }

    void EveryVisibleTextGoesThroughTheTranslator() {
        using vextrel_test::MarkingTranslator;
        // Must exist before the form, whose texts are set during construction.
        MarkingTranslator translator;
        auto form = makeForm();
        QCOMPARE(form->windowTitle(), MarkingTranslator::marked("Form1"));
        QCOMPARE(form->Button1->text(), MarkingTranslator::marked("Button1"));
        QCOMPARE(form->mm->toPlainText(), MarkingTranslator::marked("mm"));
    }

    void ButtonSendsTheTextBoxAndWritesDebuggerOutput_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QByteArray>("sent");
        // A null string leaves the box as it was, with "mm". The next row's string is empty but
        // not null, so it does clear the box.
        QTest::newRow("initial") << QString() << QByteArray("mm");
        QTest::newRow("empty") << QStringLiteral("") << QByteArray("");
        QTest::newRow("three lines") << QStringLiteral("one\ntwo\nthree")
                                     << QByteArray("one\r\ntwo\r\nthree");
        QTest::newRow("empty last line") << QStringLiteral("one\n") << QByteArray("one\r\n");
        QTest::newRow("blank lines kept") << QStringLiteral("\n\nx") << QByteArray("\r\n\r\nx");
        // The expected bytes are computed at run time, so the row holds in whatever locale the
        // test runs.
        QTest::newRow("Cyrillic in the locale's encoding")
            << QStringLiteral("Привет") << QStringLiteral("Привет").toLocal8Bit();
        // toPlainText() turns U+00A0 into an ordinary space, so the row fails if the form reads
        // the box that way.
        QTest::newRow("no-break space kept")
            << QStringLiteral("a\u00A0b") << QStringLiteral("a\u00A0b").toLocal8Bit();
    }

    void ButtonSendsTheTextBoxAndWritesDebuggerOutput() {
        QFETCH(QString, typed);
        QFETCH(QByteArray, sent);
        auto form = makeForm();
        if (!typed.isNull())
            form->mm->setPlainText(typed);
        m_sent.clear();

        QTest::mouseClick(form->Button1, Qt::LeftButton);

        QCOMPARE(m_debugText, std::string("OutputDebugString!\n"));
        QCOMPARE(m_sent, QByteArrayList{sent});
    }

    void TypedLineBreakSendsOneMessageWithCrLf() {
        auto form = makeForm();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->mm->setFocus();
        form->mm->moveCursor(QTextCursor::End);
        QTest::keyClick(form->mm, Qt::Key_Return);
        QTest::keyClicks(form->mm, QStringLiteral("second"));
        // Shift+Return puts a line separator inside the paragraph instead of starting a new one;
        // it must be sent as CR LF too.
        QTest::keyClick(form->mm, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(form->mm, QStringLiteral("third"));
        m_sent.clear();

        form->Button1->click();

        QCOMPARE(m_sent, QByteArrayList{"mm\r\nsecond\r\nthird"});
    }

    void EachPressSendsAgain() {
        auto form = makeForm();
        form->Button1->click();
        form->Button1->click();
        // The record is not cleared here, so the message from construction comes first.
        QCOMPARE(m_sent, (QByteArrayList{"TForm1.FormCreate", "mm", "mm"}));
        QCOMPARE(m_debugText, std::string("OutputDebugString!\nOutputDebugString!\n"));
    }
};

QTEST_MAIN(TForm1Test)
#include "TForm1Test.moc"
