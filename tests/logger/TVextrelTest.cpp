/*
 * Checks the main window from outside: its commands and menus, the lines it adds to the log, its
 * behaviour with a second window, the tray, translation and closing. Messages come in two ways:
 * handed straight to GetWMCopyData(), after which the view is compared at once, or sent by real
 * senders after startReceiving(), in which case the test has to keep the event loop turning until
 * the reply is out. The log is compared as exact bytes, line ends included, starting from the
 * initial line. The test that closes the window stays last, because closing also asks the
 * application to quit.
 */
#include "engine/log/Options.h"
#include "logger/LogFileBinding.h"
#include "logger/MessageBox.h"
#include "logger/Unit1.h"
#include "logger/Unit2.h"
#include "tests/logger/MarkingTranslator.h"
#include "tests/logger/VextrelTestSupport.h"

#include <QClipboard>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>

#include <memory>
#include <string>

using namespace vextrel_test;

namespace {

// One item of a menu as the table describes it: the command it carries (or "-" for a separator) and
// the text the item shows.
struct Item {
    // The object name under which findAction() looks the command up.
    QString command;
    // Compared character for character, so a mnemonic's & counts. For a separator it stays empty
    // and is not looked at.
    QString text;
};

// Used for the failure message when a menu has the wrong number of items; the result reads like
// "Сохранить | - | Выход".
QString describe(const QList<QAction *>& items) {
    QStringList names;
    for (const QAction *item : items)
        names << (item->isSeparator() ? QStringLiteral("-") : item->text());
    return names.join(QStringLiteral(" | "));
}

// Converts to UTF-8, so that expected texts kept as QString in the data tables can be compared
// with the bytes of the view.
std::string bytesOf(const QString& text) {
    return text.toStdString();
}

// Counts the close events the window accepted (its handler ends the program on them).
class CloseCounter : public QObject {
public:
    int accepted = 0;
    // Whether a close is accepted is known only after the window's handler has run, so the filter
    // delivers the event itself and reads the answer afterwards. Other events pass through
    // untouched.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Close) {
            // Let the window handle it first, then see what it decided.
            watched->removeEventFilter(this);
            // With the filter still installed this call would come straight back here and recurse
            // without end.
            QCoreApplication::sendEvent(watched, event);
            watched->installEventFilter(this);
            accepted += event->isAccepted() ? 1 : 0;
            // The window has had the event already; returning false would make Qt deliver it a
            // second time.
            return true;
        }
        return false;
    }
};

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data fills
// the table for the slot of the same name without the suffix, which then runs once for each row.
class TVextrelTest : public QObject {
    Q_OBJECT

    const PrivateRuntimeDir m_runtimeDir; // made before any window: every default address here is private

    // The sender's process id in messages handed straight to the window. Several expected texts
    // below spell it out as "812", so a change here has to be made there too. Real senders appear
    // under their actual process ids.
    static constexpr std::uint32_t kPid = 812;

private slots:
    void initTestCase() { QVERIFY(m_runtimeDir.isValid()); }
    // Runs before every test and every data row, so what MessageBox keeps from one does not reach
    // the next.
    void init() { MessageBox::resetForTest(); }

    void StartsWithTheInitialLineAndDefaultOptions() {
        TVextrel window;
        QCOMPARE(viewBytes(window), std::string(kInitialView));
        QCOMPARE(window.windowTitle(), QStringLiteral("Vextrel"));
        QVERIFY(window.StatusBar->currentMessage().isEmpty());
        QCOMPARE(window.intake().MessageCount(), 0);
        QVERIFY(window.intake().HeldLines().empty());
        QVERIFY(!window.InTray());
        QVERIFY(!window.TrayIcon->isVisible());

        const QList<QAction *> commands = window.ActionManager->findChildren<QAction *>();
        // The fourteen commands, the syslog dialog's, the six of finding and filtering, opening the
        // source, opening a file and writing to one, which starts off (nothing is written anywhere unless
        // asked for), then the six options of the head and the highlight rules'.
        QCOMPARE(commands.size(), 31);
        // Checked apart from the options below: this command is checkable, but it has no entry in
        // the option table.
        QVERIFY(window.Act_LogToFile->isCheckable());
        QVERIFY(!window.Act_LogToFile->isChecked());
        QVERIFY(!window.logFile().isWriting());
        // Each option is the check mark of its command and starts from its default.
        struct OptionCommand {
            vextrel::Option option;
            QString name;
            bool checkedAtStart;
        };
        // Numbers and ProcId are the two that start on, which is why a line with default options
        // looks like "1. PID: 812 a".
        const QList<OptionCommand> optionCommands = {
            {vextrel::Option::Numbers, "Act_Numbers", true},
            {vextrel::Option::InsrtTime, "Act_InsrtTime", false},
            {vextrel::Option::ProcId, "Act_ProcId", true},
            {vextrel::Option::ToCaption, "Act_ToCaption", false},
            {vextrel::Option::Splitter, "Act_Splitter", false},
            {vextrel::Option::Stop, "Act_Stop", false},
            {vextrel::Option::Suspend, "Act_Suspend", false},
            {vextrel::Option::OnTop, "Act_OnTop", false},
            {vextrel::Option::TransparentColor, "Act_TransparentColor", false},
            {vextrel::Option::TimeMilliseconds, "Act_TimeMs", false},
            {vextrel::Option::TimeMicroseconds, "Act_TimeUs", false},
            {vextrel::Option::TimeDelta, "Act_TimeDelta", false},
            {vextrel::Option::SenderTime, "Act_SenderTime", false},
            {vextrel::Option::InsrtLevel, "Act_InsrtLevel", false},
            {vextrel::Option::InsrtThread, "Act_InsrtThread", false},
        };
        // Forces a new option to get a row in the table; without this a missing row would go
        // unnoticed.
        QCOMPARE(std::size_t(optionCommands.size()), vextrel::kOptionCount);
        for (const OptionCommand& option : optionCommands) {
            QAction *act = findAction(window, option.name);
            QVERIFY2(act != nullptr, qPrintable(option.name));
            // The window's lookup by option and the lookup by name have to end at the same action
            // object, not at two that look alike.
            QCOMPARE(window.command(option.option), act);
            QVERIFY2(act->isCheckable(), qPrintable(option.name));
            QVERIFY2(act->isChecked() == option.checkedAtStart, qPrintable(option.name));
            // A freshly made Options has to agree with the check marks, or the menu would show one
            // state while the log used another.
            QVERIFY2(vextrel::Options()[option.option] == option.checkedAtStart, qPrintable(option.name));
        }
        for (QAction *act :
             {window.Act_About, window.Act_Clear, window.Act_SaveFile, window.Act_Exit, window.Act_Trey})
            QVERIFY2(!act->isCheckable(), qPrintable(act->objectName()));
        // Commands that are not in this map must have no shortcut: value() gives an empty key
        // sequence for them in the loop below.
        const QMap<QString, QKeySequence> shortcuts = {
            {"Act_Find", QKeySequence(QKeySequence::Find)},
            {"Act_FindNext", QKeySequence(Qt::Key_F3)},
            {"Act_FindPrev", QKeySequence(Qt::SHIFT | Qt::Key_F3)}};
        for (QAction *act : commands) {
            QVERIFY2(act->isEnabled(), qPrintable(act->objectName()));
            QVERIFY2(act->shortcut() == shortcuts.value(act->objectName()), qPrintable(act->objectName()));
        }
    }

    void MainMenuHasItsMenusAndItems() {
        TVextrel window;
        // The order of menus and items matters, since both are compared by position. A separator
        // is given as "-" with an empty text.
        const QList<std::pair<QString, QList<Item>>> table = {
            {"Файл",
             {{"Act_SaveFile", "Сохранить"},
              {"-", ""},
              {"Act_Exit", "Выход"},
              {"-", ""},
              {"Act_OpenFile", "Открыть…"},
              {"Act_LogToFile", "Записывать в файл…"}}},
            {"Действия",
             {{"Act_Clear", "Очистить"},
              {"Act_Stop", "Остановить"},
              {"Act_Suspend", "Приостановить"},
              {"-", ""},
              {"Act_Find", "Найти…"},
              {"Act_FindNext", "Найти далее"},
              {"Act_FindPrev", "Найти назад"},
              {"Act_OnlyProcess", "Только этот процесс"},
              {"Act_HideProcess", "Скрыть этот процесс"},
              {"Act_ShowAll", "Показать все"},
              {"Act_OpenSource", "Открыть исходный текст"}}},
            {"Вид",
             {{"Act_OnTop", "Поверх окон"},
              {"Act_TransparentColor", "Прозрачный"},
              {"Act_Trey", "Свернуть в трей"},
              {"-", ""},
              {"Act_Highlight", "Подсветка…"}}},
            {"Параметры",
             {{"Act_Numbers", "Нумеровать"},
              {"Act_InsrtTime", "Вставлять время"},
              {"Act_ProcId", "Вставлять &ProcessID"},
              {"Act_ToCaption", "Вид заголовком"},
              {"Act_Splitter", "Разделитель"},
              {"Act_Syslog", "Принимать syslog…"},
              {"-", ""},
              {"Act_TimeMs", "Время с миллисекундами"},
              {"Act_TimeUs", "Время с микросекундами"},
              {"Act_TimeDelta", "Время от предыдущего"},
              {"Act_SenderTime", "Время отправителя"},
              {"Act_InsrtLevel", "Вставлять уровень"},
              {"Act_InsrtThread", "Вставлять поток"}}},
            {"Справка", {{"Act_About", "О Программе"}}},
        };

        const QList<QAction *> titles = window.ActionMainMenuBar->actions();
        QCOMPARE(titles.size(), table.size());
        for (qsizetype m = 0; m < table.size(); ++m) {
            const auto& [title, items] = table[m];
            QCOMPARE(titles[m]->text(), title);
            QMenu *menu = titles[m]->menu();
            QVERIFY(menu != nullptr);
            const QList<QAction *> shown = menu->actions();
            // The counts are compared before the loop, which indexes both lists with the same i.
            // On a mismatch the message lists what the menu really holds.
            QVERIFY2(shown.size() == items.size(), qPrintable(title + ": " + describe(shown)));
            for (qsizetype i = 0; i < items.size(); ++i) {
                QAction *item = shown[i];
                const QString where = title + " item " + QString::number(i);
                if (items[i].command == QLatin1String("-")) {
                    QVERIFY2(item->isSeparator(), qPrintable(where));
                    continue;
                }
                QAction *cmd = findAction(window, items[i].command);
                QVERIFY2(cmd != nullptr, qPrintable(items[i].command));
                QCOMPARE(item->text(), items[i].text);
                // Each command also carries the title of its menu as a property, which has to
                // agree with the place where the command is shown.
                QCOMPARE(cmd->property("category").toString(), title);
                // The ProcessID item is an action of its own, because its caption has a mnemonic
                // that the command's lacks. The others are the command itself. The check marks are
                // compared for both kinds.
                if (cmd != window.Act_ProcId)
                    QVERIFY2(item == cmd, qPrintable(where + " is not the command itself"));
                // The check mark the menu shows is the command's.
                QCOMPARE(item->isCheckable(), cmd->isCheckable());
                QCOMPARE(item->isChecked(), cmd->isChecked());
            }
        }
    }

    void ProcIdItemHasItsOwnCaptionAndFlipsTheCommand() {
        TVextrel window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QMenu *options = mainMenu(window, QStringLiteral("Параметры"));
        QVERIFY(options != nullptr);
        // The third item of the menu. value() gives null when the menu is shorter, so the next
        // check fails cleanly instead of reading past the end.
        QAction *item = options->actions().value(2);
        QVERIFY(item != nullptr);
        QCOMPARE(item->text(), QStringLiteral("Вставлять &ProcessID"));
        QCOMPARE(window.Act_ProcId->text(), QStringLiteral("Вставлять ProcessID"));
        // The separate item belongs to the main menu; the context menu has neither it nor the
        // command.
        QCOMPARE(window.PopupActionBar->actions().contains(window.Act_ProcId), false);

        QVERIFY(window.Act_ProcId->isChecked());
        // Clicking the item has to reach the command and come back: the command's state changes,
        // and the item's own mark follows it.
        QVERIFY(chooseFromMainMenu(window, QStringLiteral("Параметры"), item));
        QVERIFY(!window.Act_ProcId->isChecked());
        QVERIFY(!item->isChecked());
        window.GetWMCopyData({kPid, "a"});
        QVERIFY(chooseFromMainMenu(window, QStringLiteral("Параметры"), item));
        QVERIFY(window.Act_ProcId->isChecked());
        QVERIFY(item->isChecked());
        window.GetWMCopyData({kPid, "b"});
        // "a" came while the process id was off and "b" after it was on again, so only the second
        // line has a PID part. The numbering runs on through both changes.
        QCOMPARE(viewBytes(window), kInitialView + std::string("1. a\r\n") + defaultLine(2, kPid, "b"));

        // The command used elsewhere moves the item's check mark too.
        QVERIFY(triggerAction(window, "Act_ProcId"));
        QVERIFY(!item->isChecked());
    }

    void ImagesOnlyOnSaveExitClearAbout() {
        TVextrel window;
        // The numbers are positions in ImgLst.
        const QMap<QString, int> images = {
            {"Act_Exit", 0}, {"Act_SaveFile", 1}, {"Act_Clear", 2}, {"Act_About", 3}};
        QCOMPARE(window.ImgLst.size(), 4);
        for (const QIcon& image : window.ImgLst)
            QVERIFY(!image.isNull());
        for (QAction *act : window.ActionManager->findChildren<QAction *>()) {
            const QString name = act->objectName();
            if (name == QLatin1String("Act_Find"))
                continue; // the desktop theme's edit-find icon, where the theme has one
            if (images.contains(name)) {
                QVERIFY2(!act->icon().isNull(), qPrintable(name));
                // Equal cache keys mean that the command uses the very icon from the list, not a
                // copy loaded separately.
                QVERIFY2(act->icon().cacheKey() == window.ImgLst[images[name]].cacheKey(), qPrintable(name));
            } else {
                // An icon on a command outside the map fails here, so adding one means adding it
                // to the map.
                QVERIFY2(act->icon().isNull(), qPrintable(name));
            }
        }
    }

    void ContextMenuHasSevenCommandsOfTheMainMenu() {
        TVextrel window;
        // The list is compared as a whole, so the order of the items counts along with their
        // presence.
        const QList<QAction *> expected = {
            window.Act_OnTop, window.Act_TransparentColor, window.Act_Trey, window.Act_Clear, window.Act_Stop,
            window.Act_Suspend, window.Act_Exit,
            // then the process filters and opening a line's source
            window.Act_OnlyProcess, window.Act_HideProcess, window.Act_ShowAll, window.Act_OpenSource};
        QCOMPARE(window.PopupActionBar->actions(), expected);
        QList<QAction *> inMainMenu;
        for (QAction *title : window.ActionMainMenuBar->actions())
            inMainMenu += title->menu()->actions();
        // Both menus hold the same action objects, so check marks and enabled states cannot differ
        // between them.
        for (QAction *act : expected)
            QVERIFY2(inMainMenu.contains(act), qPrintable(act->objectName()));
        // One menu object serves the tray icon and the log view; a change made to it for one shows
        // in the other unless it is undone.
        QCOMPARE(window.TrayIcon->contextMenu(), window.PopupActionBar);
        // With this policy the view does not open a menu of its own but signals the request, which
        // lets the window show its menu.
        QCOMPARE(window.mmInf->contextMenuPolicy(), Qt::CustomContextMenu);
    }

    void RightClickInTheViewOpensTheContextMenuAtTheMouse() {
        TVextrel window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QWidget *viewport = window.mmInf->viewport();
        const QPoint at(30, 40);
        // Carries the position twice: relative to the viewport, and on the screen, where the menu
        // has to open.
        QContextMenuEvent click(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &click);
        QTRY_VERIFY_WITH_TIMEOUT(window.PopupActionBar->isVisible(), kDeadlineMs);
        QCOMPARE(window.PopupActionBar->pos(), viewport->mapToGlobal(at));
        window.PopupActionBar->hide();
    }

    // The menu opened on the log ends with what a text field's menu offers, acting on the log; the tray
    // icon's menu (the same menu) and the menu's list of commands stay as they are.
    void TheLogsMenuAlsoCopiesAndSelectsAll_data() {
        QTest::addColumn<bool>("selected"); // "PID: 812" selected before the right click
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<std::string>("selection");
        // "before" is what the clipboard holds ahead of the right click. Rows that expect it again
        // require the clipboard to be left alone.
        QTest::newRow("copy the selection")
            << true << "mmInfCopy" << true << "PID: 812" << std::string("PID: 812");
        QTest::newRow("nothing to copy") << false << "mmInfCopy" << false << "before" << std::string();
        // Selecting all takes in the initial line too, not just the messages.
        QTest::newRow("select all") << false << "mmInfSelectAll" << true << "before"
                                    << kInitialView + defaultLine(1, kPid, "a");
    }

    void TheLogsMenuAlsoCopiesAndSelectsAll() {
        QFETCH(bool, selected);
        QFETCH(QString, item);
        QFETCH(bool, enabled);
        QFETCH(QString, clipboard);
        QFETCH(std::string, selection);
        TVextrel window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.GetWMCopyData({kPid, "a"});
        // Noted before the menu opens on the log, to compare both with the longer menu and with
        // the state after it closes.
        const QList<QAction *> commands = window.PopupActionBar->actions();
        QApplication::clipboard()->setText(QStringLiteral("before"));
        if (selected) {
            const std::size_t pid = viewBytes(window).find("PID: 812");
            window.mmInf->setCursorPosition(pid);
            // The second argument extends the selection from the cursor's last place; 8 is the
            // length of "PID: 812".
            window.mmInf->setCursorPosition(pid + 8, true);
        }

        QWidget *viewport = window.mmInf->viewport();
        QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(20, 20),
                                viewport->mapToGlobal(QPoint(20, 20)));
        QApplication::sendEvent(viewport, &click);
        QTRY_VERIFY_WITH_TIMEOUT(window.PopupActionBar->isVisible(), 5000);
        QAction *copy = findAction(window, "mmInfCopy");
        QAction *selectAll = findAction(window, "mmInfSelectAll");
        const QList<QAction *> shown = window.PopupActionBar->actions();
        QCOMPARE(shown.mid(0, commands.size()), commands);
        // Three more than the commands: a separator, then copy and select all.
        QCOMPARE(shown.size(), commands.size() + 3);
        QVERIFY(shown.at(commands.size())->isSeparator());
        QCOMPARE(shown.mid(commands.size() + 1), (QList<QAction *>{copy, selectAll}));
        // A menu shows what follows the tab in its shortcut column. It is part of the text and
        // does not by itself bind a key.
        QCOMPARE(copy->text(), QStringLiteral("Копировать\tCtrl+C"));
        QCOMPARE(selectAll->text(), QStringLiteral("Выделить всё\tCtrl+A"));

        QAction *chosen = findAction(window, item.toLatin1().constData());
        QCOMPARE(chosen->isEnabled(), enabled);
        if (enabled) {
            // A disabled item cannot be chosen, so that row only closes the menu and then checks
            // that nothing has changed.
            QVERIFY(clickItem(window.PopupActionBar, chosen));
        } else {
            window.PopupActionBar->hide();
        }
        // The added items have to go again once the menu has closed. This may take another turn of
        // the event loop, hence the wait.
        QTRY_COMPARE_WITH_TIMEOUT(window.PopupActionBar->actions(), commands, kDeadlineMs);
        QCOMPARE(QApplication::clipboard()->text(), clipboard);
        QCOMPARE(window.mmInf->selectedBytes(), selection);
        // The tray icon's menu is the commands alone.
        window.TrayIcon->contextMenu()->popup(QPoint(100, 100));
        QTRY_VERIFY_WITH_TIMEOUT(window.PopupActionBar->isVisible(), 5000);
        QCOMPARE(window.PopupActionBar->actions(), commands);
        window.PopupActionBar->hide();
    }

    void TheLogsMenuItemsGoThroughTheTranslator() {
        MarkingTranslator translator;
        TVextrel window;
        for (const char *name : {"mmInfCopy", "mmInfSelectAll"}) {
            // Both actions can be found without the menu having been opened.
            const QString text = findAction(window, name)->text();
            // The mark is looked for before the tab only; the name of the key after it is not part
            // of the translated text.
            QVERIFY2(MarkingTranslator::isMarked(text.section(u'\t', 0, 0)), qPrintable(text));
        }
    }

    void OptionFromTheMenuChangesTheNextLineOnly_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("secondLine");
        QTest::newRow("numbers off") << "Act_Numbers"
                                     << "PID: 812 b\r\n";
        // In this layout an empty line comes first, then the head on a line of its own, then the
        // text.
        QTest::newRow("header layout on") << "Act_ToCaption"
                                          << "\r\n2. PID: 812 \r\nb\r\n";
        // The separator is 80 dashes on their own line after the message, not before it.
        QTest::newRow("separator on")
            << "Act_Splitter" << QString("2. PID: 812 b\r\n" + QString(80, '-') + "\r\n");
    }

    void OptionFromTheMenuChangesTheNextLineOnly() {
        QFETCH(QString, option);
        QFETCH(QString, secondLine);
        TVextrel window;
        // The window has to be really on screen, because the menus are worked through it.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.GetWMCopyData({kPid, "a"});
        const std::string before = viewBytes(window);
        QCOMPARE(before, kInitialView + defaultLine(1, kPid, "a"));

        QAction *act = findAction(window, option);
        const bool wasChecked = act->isChecked();
        QVERIFY(chooseFromMainMenu(window, QStringLiteral("Параметры"), act));
        // Compared with the state before the click, as some of the options start on and others
        // off.
        QCOMPARE(act->isChecked(), !wasChecked);
        // Lines already in the log keep the form they were added with; an option applies from the
        // next message on.
        QCOMPARE(viewBytes(window), before);

        window.GetWMCopyData({kPid, "b"});
        QCOMPARE(viewBytes(window), before + bytesOf(secondLine));
    }

    // A message with fields, after a plain one: each option of the head from the menu shows its part.
    void HeadOptionFromTheMenuShowsItsPart_data() {
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<QString>("secondLine");
        // The hour may have one digit or two, since the time format follows the locale.
        const QString time = QStringLiteral("\\d\\d?:\\d\\d:\\d\\d");
        QTest::newRow("milliseconds") << QStringList{"Act_TimeMs"} << "2\\. " + time + "\\.\\d{3} PID: 812 b";
        QTest::newRow("microseconds") << QStringList{"Act_TimeUs"} << "2\\. " + time + "\\.\\d{6} PID: 812 b";
        // The time since the previous message, in seconds with six decimals. It needs an earlier
        // message, which the test provides with "a".
        QTest::newRow("delta") << QStringList{"Act_TimeDelta"}
                               << QStringLiteral("2\\. \\+\\d+\\.\\d{6} PID: 812 b");
        // Two commands: one puts a time into the line, the other makes it the sender's.
        QTest::newRow("sender's time")
            << QStringList{"Act_SenderTime", "Act_InsrtTime"} << "2\\. " + time + " PID: 812 b";
        // Both spaces after WARN are part of the expected line.
        QTest::newRow("level") << QStringList{"Act_InsrtLevel"} << QStringLiteral("2\\. PID: 812 WARN  b");
        QTest::newRow("thread") << QStringList{"Act_InsrtThread"}
                                << QStringLiteral("2\\. PID: 812 \\[main\\] b");
    }

    void HeadOptionFromTheMenuShowsItsPart() {
        QFETCH(QStringList, commands);
        QFETCH(QString, secondLine);
        TVextrel window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.GetWMCopyData({kPid, "a"});
        const std::string before = viewBytes(window);
        for (const QString& name : commands)
            QVERIFY(chooseFromMainMenu(window, QStringLiteral("Параметры"), findAction(window, name)));
        QCOMPARE(viewBytes(window), before);

        vextrel::LogMessage message(kPid, "b");
        vextrel::MessageFields fields;
        fields.level = 2;
        fields.threadName = "main";
        // The patterns check the form of a time and not its value, so the result does not depend
        // on the time zone of the machine.
        fields.time = 1'699'957'230'123'456'789u;
        message.fields = fields;
        window.GetWMCopyData(message);
        // Cuts off what was there before the message, so the pattern sees the new line alone.
        const QString added = QString::fromStdString(viewBytes(window).substr(before.size()));
        // Anchored at both ends, so a part that should not be in the head fails the match just as
        // a missing one does.
        const QRegularExpression line(QRegularExpression::anchoredPattern(secondLine + "\r\n"));
        QVERIFY2(line.match(added).hasMatch(), qPrintable(added));
    }

    void StopPauseClearFromBothMenus_data() {
        QTest::addColumn<QString>("commandName");
        QTest::addColumn<bool>("fromContextMenu");
        // Two rows for each of the three commands, six runs in all.
        for (const char *name : {"Act_Stop", "Act_Suspend", "Act_Clear"}) {
            QTest::addRow("%s, main menu", name) << name << false;
            QTest::addRow("%s, context menu", name) << name << true;
        }
    }

    void StopPauseClearFromBothMenus() {
        QFETCH(QString, commandName);
        QFETCH(bool, fromContextMenu);
        TVextrel window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QAction *act = findAction(window, commandName);
        QMenu *actions = mainMenu(window, QStringLiteral("Действия"));
        // Takes the route the row asks for; the expectations below are the same for both routes.
        const auto choose = [&] {
            return fromContextMenu ? chooseFromContextMenu(window, act)
                                   : chooseFromMainMenu(window, QStringLiteral("Действия"), act);
        };
        // The item of the other menu shows the same check mark.
        const auto otherMenuItem = [&] {
            // indexOf() gives -1 for a command the menu lacks, and value() turns that into null.
            // This is why the first use in each branch tests the pointer before the check mark.
            const QList<QAction *> items =
                fromContextMenu ? actions->actions() : window.PopupActionBar->actions();
            return items.value(items.indexOf(act));
        };

        window.GetWMCopyData({kPid, "a"});
        const std::string withA = kInitialView + defaultLine(1, kPid, "a");

        if (act == window.Act_Stop) {
            QVERIFY(choose());
            QVERIFY(act->isChecked());
            QVERIFY(otherMenuItem() && otherMenuItem()->isChecked());
            // A stopped log drops the message for good, and it takes no number: after the restart
            // "b" is number 2.
            window.GetWMCopyData({kPid, "dropped"});
            QCOMPARE(viewBytes(window), withA);
            QCOMPARE(window.intake().MessageCount(), 1);
            QVERIFY(choose());
            QVERIFY(!act->isChecked());
            QVERIFY(!otherMenuItem()->isChecked());
            window.GetWMCopyData({kPid, "b"});
            QCOMPARE(viewBytes(window), withA + defaultLine(2, kPid, "b"));
        } else if (act == window.Act_Suspend) {
            QVERIFY(choose());
            QVERIFY(act->isChecked());
            QVERIFY(otherMenuItem() && otherMenuItem()->isChecked());
            window.GetWMCopyData({kPid, "b"});
            window.GetWMCopyData({kPid, "c"});
            QCOMPARE(viewBytes(window), withA);
            // Suspended, the log holds messages back instead of dropping them. "b" and "c" get the
            // numbers 2 and 3 and come out in that order on resuming, with nothing left held.
            QCOMPARE(window.intake().HeldLines().size(), std::size_t{2});
            QVERIFY(choose());
            QVERIFY(!otherMenuItem()->isChecked());
            QCOMPARE(viewBytes(window), withA + defaultLine(2, kPid, "b") + defaultLine(3, kPid, "c"));
            QVERIFY(window.intake().HeldLines().empty());
        } else {
            QVERIFY(choose());
            // Clearing removes the initial line too and sets the count back to 0, so the next
            // message is number 1 with nothing before it.
            QCOMPARE(viewBytes(window), std::string());
            QCOMPARE(window.intake().MessageCount(), 0);
            window.GetWMCopyData({kPid, "b"});
            QCOMPARE(viewBytes(window), defaultLine(1, kPid, "b"));
        }
    }

    // A text of megabytes goes in over several turns of the loop: it arrives byte for byte and a message
    // sent meanwhile comes after it. A Clear while it goes in drops it; its sender still gets its reply.
    void LongMessageGoesInOverTurnsWholeAndFirst() {
        TVextrel window;
        QVERIFY(window.startReceiving());
        // 3 << 20 is 3,145,728 bytes, enough to need several turns of the loop.
        std::string text(3 << 20, 'x');
        // The step is odd, so i alternates between even and odd: offset 0 gets a line break and a
        // space, 4099 a three-byte character, 8198 a line break again. Since 4099 is 4096 + 3, the
        // pieces drift against round block sizes, and the edge of a slice can fall inside one of
        // them. Each replacement is three bytes for three, so the length stays the same.
        for (std::size_t i = 0; i + 3 < text.size(); i += 4099)
            text.replace(i, 3, i % 2 ? "\xE2\x82\xAC" : "\r\n ");
        // Runs the action once, at a moment when the window is in the middle of a message. A timer
        // with interval 0 looks on each turn of the loop. The result is false when no such moment
        // came before the deadline, so a message that went in at a single stroke fails the test.
        const auto whileItGoesIn = [&window](const std::function<void()>& action) {
            QTimer watch;
            watch.setInterval(0);
            QObject::connect(&watch, &QTimer::timeout, [&] {
                if (window.intake().isMidMessage()) {
                    // Stopped first, so that the action cannot be started again if it turns the
                    // event loop itself.
                    watch.stop();
                    action();
                }
            });
            watch.start();
            return QTest::qWaitFor([&] { return !watch.isActive(); }, kDeadlineMs);
        };
        const std::uint32_t pid = ownProcessId();
        {
            BackgroundSend big(text);
            // Lives outside the callback, because the second sender has to stay until its reply
            // has come, long after the callback has returned.
            std::unique_ptr<BackgroundSend> after;
            QVERIFY(whileItGoesIn([&] { after = std::make_unique<BackgroundSend>("after"); }));
            QTRY_VERIFY_WITH_TIMEOUT(big.done() && after->done(), kDeadlineMs);
        }
        // The large message keeps number 1 and stays in one piece, although the second was sent
        // before it had gone in completely.
        QVERIFY(viewBytes(window) == kInitialView + defaultLine(1, pid, text) + defaultLine(2, pid, "after"));

        {
            BackgroundSend big(text);
            QVERIFY(whileItGoesIn([&] { QVERIFY(triggerAction(window, "Act_Clear")); }));
            // The sender waits for a reply even though its text has been dropped; without one it
            // would hang.
            QTRY_VERIFY_WITH_TIMEOUT(big.done(), kDeadlineMs);
        }
        QCOMPARE(viewBytes(window), std::string());
        {
            // Number 1 on an otherwise empty view shows that neither the rest of the dropped text
            // nor its count came back after the Clear.
            BackgroundSend next("next");
            QTRY_COMPARE_WITH_TIMEOUT(viewBytes(window), defaultLine(1, pid, "next"), kDeadlineMs);
        }
    }

    // The window answers senders from its own event loop, so a modal box must not stop it.
    void MessageArrivesWhileAModalBoxIsOpen() {
        TVextrel window;
        QVERIFY(window.startReceiving());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        const std::string expected = kInitialView + defaultLine(1, ownProcessId(), "while the box is open");
        bool boxWasOpen = false;
        bool lineArrived = false;
        std::unique_ptr<BackgroundSend> send;
        // Set up before the box opens, because MessageBox::error() does not return while the box
        // is up. The callback runs from the box's own event loop.
        whenModalIsOpen([&](QWidget *modal) {
            boxWasOpen = qobject_cast<QMessageBox *>(modal) != nullptr;
            send = std::make_unique<BackgroundSend>("while the box is open");
            // The wait is inside the callback, so the line has to arrive while the box is still
            // open.
            lineArrived = QTest::qWaitFor([&] { return viewBytes(window) == expected; }, kDeadlineMs);
            // Looked at again after the wait: a box that had closed meanwhile would make the
            // arrival prove nothing.
            boxWasOpen = boxWasOpen && modal->isVisible();
        });
        MessageBox::error(&window, QStringLiteral("Vextrel"), QStringLiteral("A box that stays open"));
        QVERIFY(boxWasOpen);
        QVERIFY(lineArrived);
        send.reset();
        QCOMPARE(viewBytes(window), expected);
    }

    void RealVexprobeAndVexlinkAddTheirLines() {
        TVextrel window;
        QVERIFY(window.startReceiving());
        // The child processes get the same private runtime directory as this one; with another
        // they would look for the window at a different address. The offscreen platform lets them
        // run without a display.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(m_runtimeDir.path()));

        QProcess probe;
        probe.setProcessEnvironment(environment);
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // VEXPROBE_PROGRAM, like VEXLINK_COMMAND below, has to be defined by the build as a string
        // literal, as QStringLiteral accepts nothing else.
        probe.start(QStringLiteral(VEXPROBE_PROGRAM), {});
        QVERIFY(probe.waitForStarted());
        const auto probePid = static_cast<std::uint32_t>(probe.processId());
        const std::string probeLine = defaultLine(1, probePid, "TForm1.FormCreate");
        // Waiting for this line before starting vexlink fixes the numbers: the probe's message is
        // 1 and vexlink's is 2.
        QTRY_COMPARE_WITH_TIMEOUT(viewBytes(window), kInitialView + probeLine, kDeadlineMs);
        probe.kill();
        QVERIFY(probe.waitForFinished());

        QProcess vexlink;
        vexlink.setProcessEnvironment(environment);
        vexlink.start(QStringLiteral(VEXLINK_COMMAND), {QStringLiteral("hello")});
        QVERIFY(vexlink.waitForStarted());
        const auto vexlinkPid = static_cast<std::uint32_t>(vexlink.processId());
        // vexlink waits for the window's reply, which comes from this thread's event loop.
        QTRY_COMPARE_WITH_TIMEOUT(vexlink.state(), QProcess::NotRunning, kDeadlineMs);
        // Comes before the exit code, which means something only for a process that ended
        // normally.
        QCOMPARE(vexlink.exitStatus(), QProcess::NormalExit);
        QCOMPARE(vexlink.exitCode(), 0);
        QCOMPARE(viewBytes(window), kInitialView + probeLine + defaultLine(2, vexlinkPid, "hello"));
    }

    void SecondWindowOnTheSameAddressSaysSoAndDoesNotReceive() {
        TVextrel first;
        QVERIFY(first.startReceiving());
        TVextrel second;
        // The address already belongs to the first window. The second still opens and works, but
        // it has to say in its status bar why it gets no messages.
        QVERIFY(!second.startReceiving());
        QVERIFY(!second.StatusBar->currentMessage().isEmpty());
        QVERIFY(first.StatusBar->currentMessage().isEmpty());
        // The second opens away from where the first opened, so that both are seen.
        QCOMPARE(first.pos(), QPoint(46, 50));
        // The expected place comes from the same function the window uses, fed with the first
        // window's geometry; the function itself is checked with fixed numbers in the next test.
        QCOMPARE(second.pos(), TVextrel::secondWindowPosition(QRect(first.pos(), first.size()),
                                                              second.screen()->availableGeometry()));
        QVERIFY(second.pos() != first.pos());

        {
            BackgroundSend send("to the first");
            QTRY_COMPARE_WITH_TIMEOUT(
                viewBytes(first), kInitialView + defaultLine(1, ownProcessId(), "to the first"), kDeadlineMs);
        }
        // The message went to one window alone.
        QCOMPARE(viewBytes(second), std::string(kInitialView));

        // The reason stays while the user goes through the menus (their items have no status texts).
        const QString reason = second.StatusBar->currentMessage();
        second.show();
        QVERIFY(QTest::qWaitForWindowExposed(&second));
        QMenu *file = mainMenu(second, QStringLiteral("Файл"));
        // Goes through the menu with the mouse, since moving over an item makes Qt send its status
        // text, and an empty one would wipe the message from the status bar.
        QTest::mouseClick(second.ActionMainMenuBar, Qt::LeftButton, Qt::NoModifier,
                          second.ActionMainMenuBar->actionGeometry(file->menuAction()).center());
        QTRY_VERIFY_WITH_TIMEOUT(file->isVisible(), kDeadlineMs);
        QTest::mouseMove(file, file->actionGeometry(second.Act_SaveFile).center());
        // Waits until the item is active before moving on, so that both items have really been
        // passed over.
        QTRY_COMPARE_WITH_TIMEOUT(file->activeAction(), second.Act_SaveFile, kDeadlineMs);
        QTest::mouseMove(file, file->actionGeometry(second.Act_Exit).center());
        QTRY_COMPARE_WITH_TIMEOUT(file->activeAction(), second.Act_Exit, kDeadlineMs);
        file->hide();
        QCOMPARE(second.StatusBar->currentMessage(), reason);
    }

    void SecondWindowKeepsTheFirstInSight_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QPoint>("position");
        // The first window at its default place, 681 x 297 without its frame.
        QTest::newRow("room below") << QRect(0, 0, 1280, 800) << QPoint(46, 395);
        // At y = 395 the second window's 297 pixels and 40 of frame end at 732, which fits into
        // 740 but not into the 730 of the last row.
        QTest::newRow("a panel at the bottom") << QRect(0, 0, 1280, 740) << QPoint(46, 395);
        // 732 does not fit into a height of 600, so the window goes beside the first: it starts at
        // 755, past the first one's right edge at 46 + 681 = 727, and ends at 1436, within 1600.
        QTest::newRow("room beside only") << QRect(0, 0, 1600, 600) << QPoint(755, 50);
        // Below would end at 732 and beside at 1436, both outside the area. What remains is a step
        // of 40 pixels right and down from (46, 50).
        QTest::newRow("no room") << QRect(0, 0, 1280, 730) << QPoint(86, 90);
    }

    void SecondWindowKeepsTheFirstInSight() {
        QFETCH(QRect, available);
        QFETCH(QPoint, position);
        const QRect first(46, 50, 681, 297);
        const QPoint at = TVextrel::secondWindowPosition(first, available);
        QCOMPARE(at, position);
        // What the desktop adds (at most 40 pixels of title bar and borders) keeps the frames apart.
        const QRect firstFrame = first.adjusted(0, 0, 0, 40);
        const QRect secondFrame(at, firstFrame.size());
        // An x of 46 + 40 = 86 marks the stepped place, where the windows overlap by necessity. In
        // the other rows the frames must not touch.
        if (at.x() != first.x() + 40)
            QVERIFY(!secondFrame.intersects(firstFrame));
        // The top left corner has to be on the screen even where the rest does not fit, so that
        // the title bar can be reached.
        QVERIFY(available.contains(secondFrame.topLeft()));
    }

    void AboutShowsTheAboutWindowWithoutBlocking() {
        TVextrel window;
        // The window exists from the start, hidden, as a child of the main one; the command merely
        // shows it.
        TAboutFrm *about = window.AboutFrm();
        QVERIFY(about != nullptr);
        QCOMPARE(about->objectName(), QStringLiteral("AboutFrm"));
        QCOMPARE(about->parentWidget(), &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!about->isVisible());
        QVERIFY(triggerAction(window, "Act_About"));
        QVERIFY(about->isVisible());
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        QVERIFY(!about->isModal());
        // Messages still reach the window while it shows.
        window.GetWMCopyData({kPid, "a"});
        QCOMPARE(viewBytes(window), kInitialView + defaultLine(1, kPid, "a"));
        // Closed, it is only hidden: the next Act_About shows the same window.
        QVERIFY(about->close());
        QVERIFY(!about->isVisible());
        QVERIFY(triggerAction(window, "Act_About"));
        // The same pointer as before: closing must not delete the window, or the one held by the
        // main window would dangle.
        QCOMPARE(window.AboutFrm(), about);
        QVERIFY(about->isVisible());
    }

    // Every text the window shows comes through the translator, so a translation needs no change of code.
    void EveryVisibleTextGoesThroughTheTranslator() {
        // Has to exist before the window, whose texts are set while it is being built.
        MarkingTranslator translator;
        TVextrel window;
        // Makes the tray count as present, so that Act_Trey can be tested on a desktop without
        // one.
        window.setTrayAvailableForTest(true);
        QCOMPARE(window.windowTitle(), MarkingTranslator::marked("Vextrel"));
        QCOMPARE(window.TrayIcon->toolTip(), MarkingTranslator::marked("Vextrel"));
        // The log's first line is data that Save writes, not a text of the window: never translated.
        QCOMPARE(viewBytes(window), std::string("Debug  message information:\r\n"));

        QList<QAction *> shown = window.ActionManager->findChildren<QAction *>();
        // The main menu is walked as well as the commands, because the menu titles and the
        // separate ProcessID item are not among the commands. Actions met twice are simply checked
        // twice.
        for (QAction *title : window.ActionMainMenuBar->actions())
            shown << title << title->menu()->actions();
        shown += window.PopupActionBar->actions();
        for (QAction *item : shown)
            if (!item->isSeparator())
                QVERIFY2(MarkingTranslator::isMarked(item->text()), qPrintable(item->text()));
        QCOMPARE(window.Act_ProcId->text(), MarkingTranslator::marked("Вставлять ProcessID"));

        // The caption changes with the state, so each new text has to go through the translator at
        // the moment it is set, not just at the start.
        QVERIFY(triggerAction(window, "Act_Trey"));
        QCOMPARE(window.Act_Trey->text(), MarkingTranslator::marked("Восстановить"));
        QVERIFY(triggerAction(window, "Act_Trey"));
        QCOMPARE(window.Act_Trey->text(), MarkingTranslator::marked("Свернуть в трей"));
    }

    void LocaleChangeRebuildsTheTimeFormat() {
        const QLocale original;
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        // A failing check leaves the function at once, so the locale is put back by a guard;
        // otherwise the tests that follow would run with the wrong one.
        auto restore = qScopeGuard([&] { QLocale::setDefault(original); });
        TVextrel window;
        QVERIFY(triggerAction(window, "Act_InsrtTime"));
        window.GetWMCopyData({kPid, "x"});

        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // Setting the default locale does not notify a window, so the test sends the event itself.
        // This is what makes the window rebuild its format.
        QEvent change(QEvent::LocaleChange);
        QCoreApplication::sendEvent(&window, &change);
        window.GetWMCopyData({kPid, "y"});

        const QString view = QString::fromStdString(viewBytes(window));
        // The first line keeps its 24-hour form after the change. The second has an hour from 1 to
        // 12 without a leading zero, followed by AM or PM.
        const QRegularExpression expected(
            QStringLiteral("^Debug  message information:\r\n"
                           "1\\. \\d{2}:\\d{2}:\\d{2} PID: 812 x\r\n"
                           "2\\. (1[0-2]|[1-9]):\\d{2}:\\d{2} (AM|PM) PID: 812 y\r\n$"));
        QVERIFY2(expected.match(view).hasMatch(), qPrintable(view));
    }

    // Last: closing the main window also asks the application to quit.
    void ExitClosesTheWindow_data() {
        QTest::addColumn<bool>("hiddenInTray");
        // Both rows must end alike: leaving has to work from the tray, where the window is already
        // hidden and closing it is less direct.
        QTest::newRow("shown") << false;
        QTest::newRow("hidden in the tray") << true;
    }

    void ExitClosesTheWindow() {
        QFETCH(bool, hiddenInTray);
        TVextrel window;
        window.setTrayAvailableForTest(true);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (hiddenInTray) {
            QVERIFY(triggerAction(window, "Act_Trey"));
            QVERIFY(!window.isVisible());
        }
        CloseCounter closes;
        // Installed after the window has gone to the tray, so that what gets counted comes from
        // Act_Exit.
        window.installEventFilter(&closes);
        QVERIFY(triggerAction(window, "Act_Exit"));
        // Exactly one: 0 would mean that the window refused to close, 2 that its handler had run
        // twice.
        QCOMPARE(closes.accepted, 1);
        QVERIFY(!window.isVisible());
    }
};

QTEST_MAIN(TVextrelTest)
#include "TVextrelTest.moc"
