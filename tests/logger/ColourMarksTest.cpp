/*
 * Checks the colours drawn over the log text: those from a message's level or syslog severity,
 * from colour sequences the sender put in it, and from the user's highlight rules. The colour
 * tests feed messages to a window through GetWMCopyData(), then ask the view for its colour ranges
 * and compare them with byte spans of the text from viewBytes(). Two of them also lay out a line
 * with LineLayoutCache to see what is shown in place of the bytes. Each test builds its own
 * window, so entry numbers start again at 1.
 */
#include "logger/ColourMarks.h"
#include "engine/text/AnsiColours.h"
#include "logger/FindBar.h"
#include "logger/HighlightDialog.h"
#include "logger/LineLayoutCache.h"
#include "logger/LogTextView.h"
#include "logger/Unit1.h"
#include "tests/logger/MarkingTranslator.h"
#include "tests/logger/VextrelTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace vextrel_test;
using namespace std::string_literals;

namespace {

// Leaves severity alone, so the colour comes from the level. fields must be given a value before
// the arrow can reach into it. Levels rise with gravity: 0 is debug, 4 is fatal.
vextrel::LogMessage withLevel(const char *text, std::uint8_t level) {
    vextrel::LogMessage message(812, text);
    message.fields = vextrel::MessageFields{};
    message.fields->level = level;
    return message;
}

// Severity runs the opposite way to a level: 2 is critical and 7 is debug. fields is not touched
// here, so the severity is what decides the colour.
vextrel::LogMessage withSeverity(const char *text, std::uint8_t severity) {
    vextrel::LogMessage message(812, text);
    message.severity = severity;
    return message;
}

// Each colour range the view is given over its whole text, as the text it covers and its colour.
struct Coloured {
    QByteArray text;
    QColor colour;
    // QCOMPARE on the vectors needs equality for their elements.
    bool operator==(const Coloured&) const = default;
};

// Ranges are byte offsets with last one past the end, so they index the string from viewBytes()
// directly. Only the foreground is kept; the background that a highlight rule sets is not seen
// here.
std::vector<Coloured> colouredText(const TVextrel& window) {
    const std::string bytes = viewBytes(window);
    std::vector<Coloured> coloured;
    for (const LogTextView::ColourRange& range : window.mmInf->colourRanges(0, bytes.size()))
        coloured.push_back(
            {QByteArray(bytes.data() + range.first, static_cast<qsizetype>(range.last - range.first)),
             range.foreground});
    return coloured;
}

// QCOMPARE describes a mismatch through this overload. Qt Test frees the result with delete[], so
// it has to come from qstrdup().
char *toString(const std::vector<Coloured>& coloured) {
    QString text;
    for (const Coloured& c : coloured)
        text += QString::fromUtf8(c.text) + " in " + c.colour.name() + "; ";
    return qstrdup(qPrintable(text));
}

} // namespace

class ColourMarksTest : public QObject {
    Q_OBJECT

private slots:
    // Error and worse in the alert colour, warning in amber, debug dimmer, info and messages without a
    // level as the text; a syslog severity on the same scale.
    void EntriesAreColouredByTheirLevel() {
        TVextrel window;
        // The colours are worked out for the background they are drawn on, so it is read from the
        // view instead of being assumed light or dark.
        const QColor base = window.mmInf->palette().color(QPalette::Base);
        const QColor alert = LogTextView::alertColor(base);
        const QColor amber = levelColour(2, base);
        const QColor grey = levelColour(0, base);
        QVERIFY(amber.isValid() && grey.isValid() && amber != alert && grey != amber);
        // An invalid colour stands for none: such an entry gets no range and keeps the view's text
        // colour.
        QVERIFY(!levelColour(1, base).isValid());

        // Ten entries give seven ranges. Numbers 1, 3 and 9 are absent below: the first has no
        // level, info is level 1, and severity 5 counts like info. Severities 2, 4 and 7 come out
        // as alert, amber and grey.
        window.GetWMCopyData({812, "plain"});
        window.GetWMCopyData(withLevel("debug", 0));
        window.GetWMCopyData(withLevel("info", 1));
        window.GetWMCopyData(withLevel("warning", 2));
        window.GetWMCopyData(withLevel("error", 3));
        window.GetWMCopyData(withLevel("fatal", 4));
        window.GetWMCopyData(withSeverity("syslog crit", 2));
        window.GetWMCopyData(withSeverity("syslog warning", 4));
        window.GetWMCopyData(withSeverity("syslog notice", 5));
        window.GetWMCopyData(withSeverity("syslog debug", 7));
        // A range covers the whole line, from the entry number to the line break.
        const std::vector<Coloured> expected = {
            {"2. PID: 812 debug\r\n", grey},         {"4. PID: 812 warning\r\n", amber},
            {"5. PID: 812 error\r\n", alert},        {"6. PID: 812 fatal\r\n", alert},
            {"7. PID: 812 syslog crit\r\n", alert},  {"8. PID: 812 syslog warning\r\n", amber},
            {"10. PID: 812 syslog debug\r\n", grey},
        };
        QCOMPARE(colouredText(window), expected);

        // Over the desktop all text is red: no colours of its own.
        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        QCOMPARE(colouredText(window), std::vector<Coloured>{});
        // The action is a toggle, so this second trigger goes back to the normal background and
        // the same ranges return.
        QVERIFY(triggerAction(window, "Act_TransparentColor"));
        QCOMPARE(colouredText(window), expected);
    }

    // In the filtered view the ranges are those of the entries it shows, where it shows them.
    void TheFilteredViewIsColouredByItsOwnEntries() {
        TVextrel window;
        // The filter below goes by level, whatever the words say: "drop error" has level 3 and
        // stays, while "keep warning" has level 2 and goes.
        window.GetWMCopyData(withLevel("keep warning", 2));
        window.GetWMCopyData(withLevel("drop error", 3));
        window.GetWMCopyData(withLevel("keep error", 3));
        vextrel::EntryFilter filter;
        filter.minimumLevel = std::uint8_t{3};
        window.document().entries().setFilter(filter);
        // The filtered view is built in steps. The loop runs until a step returns false, so that
        // the ranges are read from a finished view.
        while (!window.document().entries().rebuildStep()) {
        }
        const QColor alert = LogTextView::alertColor(window.mmInf->palette().color(QPalette::Base));
        // Entries keep the numbers 2 and 3 they have in the full log, but the offsets are those of
        // the filtered text, where entry 2 comes first.
        const std::vector<Coloured> expected = {{"2. PID: 812 drop error\r\n", alert},
                                                {"3. PID: 812 keep error\r\n", alert}};
        QCOMPARE(colouredText(window), expected);
    }

    // A sender's colour sequences are drawn as colours, not as their bytes, which the log keeps as sent;
    // other controls show as escapes.
    void SenderColoursAreDrawnAndTheirBytesKept() {
        TVextrel window;
        // Bold with 34 selects bright blue, 4 + 8 = 12 in the indexed palette, while 38;2 gives
        // red, green and blue directly. The reset after "dir" ends its range, so the two spaces
        // have no colour.
        window.GetWMCopyData({812, "\x1b[0m\x1b[01;34mdir\x1b[0m  \x1b[38;2;10;20;30mfile\x1b[2Kend"});
        const std::string bytes = viewBytes(window);
        QVERIFY(bytes.ends_with(
            "1. PID: 812 \x1b[0m\x1b[01;34mdir\x1b[0m  \x1b[38;2;10;20;30mfile\x1b[2Kend\r\n"));
        const std::vector<Coloured> expected = {{"dir", QColor::fromRgb(vextrel::indexedColour(12))},
                                                {"file\x1b[2Kend", QColor(10, 20, 30)}};
        QCOMPARE(colouredText(window), expected);

        LineLayoutCache layouts(window.mmInf->logText());
        layouts.setFont(window.mmInf->font());
        layouts.setWidth(2000);
        const LineLayoutCache::Piece& piece = layouts.piece(1, 0);
        QCOMPARE(piece.text, QStringLiteral("1. PID: 812 dir  file\\x1B[2Kend"));
        // Positions map to the characters shown: the first of "dir" is where its sequence begins.
        const std::size_t start = bytes.find("\x1b[0m\x1b[01");
        // The prefix "1. PID: 812 " has 12 characters, so index 12 is the "d" of "dir". A byte in
        // a hidden sequence maps forward to the next character shown, while position() gives the
        // byte of the character itself.
        QCOMPARE(piece.textIndex(start), 12);
        QCOMPARE(piece.position(12), bytes.find("dir"));
        // Index 15 is the first space after "dir"; adding 4 steps over the four hidden bytes of
        // the reset.
        QCOMPARE(piece.position(15), bytes.find("\x1b[0m  ") + 4);
    }

    // gcc's diagnostics: each colour change is followed by an erase to the end of the line, which shows
    // nothing either; the bytes stay as sent.
    void CompilerColoursShowWithoutTheirErases() {
        TVextrel window;
        const char *const line =
            "\x1b[01m\x1b[Kb.c:9:9:\x1b[m\x1b[K \x1b[01;35m\x1b[Kwarning: \x1b[m\x1b[Kunused";
        window.GetWMCopyData({812, line});
        QVERIFY(viewBytes(window).ends_with("1. PID: 812 "s + line + "\r\n"));
        // Bold with 35 is bright magenta, 5 + 8 = 13. The range starts right after the colour
        // sequence, so the erase lies inside it though it shows nothing. Bold alone, before "b.c",
        // sets no colour and gives no range.
        const std::vector<Coloured> expected = {
            {"\x1b[Kwarning: ", QColor::fromRgb(vextrel::indexedColour(13))}};
        QCOMPARE(colouredText(window), expected);

        LineLayoutCache layouts(window.mmInf->logText());
        layouts.setFont(window.mmInf->font());
        layouts.setWidth(2000);
        QCOMPARE(layouts.piece(1, 0).text, QStringLiteral("1. PID: 812 b.c:9:9: warning: unused"));
    }

    // The user's rules: each rule's matches on its colour, over the level's colour, later rules over
    // earlier ones; the dialog adds and removes them.
    void HighlightRulesColourTheirMatches() {
        TVextrel window;
        window.GetWMCopyData(withLevel("disk error on sda", 3));
        const QColor alert = LogTextView::alertColor(window.mmInf->palette().color(QPalette::Base));
        QVERIFY(triggerAction(window, "Act_Highlight"));
        auto *dialog = window.findChild<HighlightDialog *>();
        QVERIFY(dialog != nullptr && dialog->isVisible());
        QVERIFY(!dialog->RemoveButton->isEnabled());
        // MatchCase is not touched, and the capitals must still find "error" in the entry.
        dialog->PatternEdit->setText(QStringLiteral("ERROR"));
        dialog->ColourBox->setCurrentIndex(0);
        dialog->AddButton->click();
        dialog->PatternEdit->setText(QStringLiteral("s[a-z]+"));
        dialog->Regex->setChecked(true);
        dialog->ColourBox->setCurrentIndex(2);
        dialog->AddButton->click();
        // Regex is still checked, so the open bracket makes the pattern invalid: an error appears
        // and the rules stay at two.
        dialog->PatternEdit->setText(QStringLiteral("(unclosed"));
        dialog->AddButton->click();
        QVERIFY(!dialog->ErrorLabel->text().isEmpty());
        QCOMPARE(dialog->RuleList->count(), 2);
        QCOMPARE(window.highlightRules().size(), std::size_t{2});

        const QColor yellow = dialog->ColourBox->itemData(0).value<QColor>();
        const QColor blue = dialog->ColourBox->itemData(2).value<QColor>();
        const std::string bytes = viewBytes(window);
        std::vector<std::pair<QByteArray, QColor>> got;
        // A level colours the text and a rule the background behind it, so the background is taken
        // where there is one.
        for (const LogTextView::ColourRange& range : window.mmInf->colourRanges(0, bytes.size()))
            got.emplace_back(
                QByteArray(bytes.data() + range.first, static_cast<qsizetype>(range.last - range.first)),
                range.background.isValid() ? range.background : range.foreground);
        // The level's range comes first and the rules' matches follow in text order. The second
        // rule also matches in the line above the entry, hence "ssage"; in "disk" it takes only
        // "sk".
        const std::vector<std::pair<QByteArray, QColor>> expected = {
            {"1. PID: 812 disk error on sda\r\n", alert},
            {"ssage", blue},
            {"error", yellow},
            {"sk", blue},
            {"sda", blue}};
        QCOMPARE(got, expected);

        // A part of the line alone: only what lies in it.
        const std::size_t at = bytes.find("rror");
        // Asks for just the two bytes "rr". The level's range and the yellow one both reach
        // further, and part[1] is the yellow one cut to the bounds asked for.
        const std::vector<LogTextView::ColourRange> part = window.mmInf->colourRanges(at, at + 2);
        QCOMPARE(part.size(), std::size_t{2});
        QCOMPARE(part[1].first, at);
        QCOMPARE(part[1].last, at + 2);

        // Removing a row must take the same rule out of the window's own list, leaving the regular
        // expression.
        dialog->RuleList->setCurrentRow(0);
        dialog->RemoveButton->click();
        QCOMPARE(window.highlightRules().size(), std::size_t{1});
        QCOMPARE(window.highlightRules()[0].pattern, QStringLiteral("s[a-z]+"));
    }

    // The dialog's texts and the level filter's choices go through the translator.
    void TheNewTextsAreTranslated() {
        MarkingTranslator translator;
        TVextrel window;
        HighlightDialog *dialog = HighlightDialog::showFor(window);
        QVERIFY(MarkingTranslator::isMarked(dialog->windowTitle()));
        for (const QString& text :
             {dialog->AddButton->text(), dialog->RemoveButton->text(), dialog->MatchCase->text(),
              dialog->Regex->text(), dialog->PatternEdit->placeholderText()})
            QVERIFY2(MarkingTranslator::isMarked(text), qPrintable(text));
        for (int i = 0; i < dialog->ColourBox->count(); ++i)
            QVERIFY(MarkingTranslator::isMarked(dialog->ColourBox->itemText(i)));
        // No pattern has been typed, so Add brings up an error text, which must be translated too.
        dialog->AddButton->click();
        QVERIFY(MarkingTranslator::isMarked(dialog->ErrorLabel->text()));
        QComboBox *levels = window.findBar()->LevelFilter;
        for (int i = 0; i < levels->count(); ++i)
            QVERIFY(MarkingTranslator::isMarked(levels->itemText(i)));
    }
};

QTEST_MAIN(ColourMarksTest)
#include "ColourMarksTest.moc"
