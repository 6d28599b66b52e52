#include "logger/Unit1.h"

#include "common/AppInfo.h"
#include "engine/log/LogSaver.h"
#include "engine/memory/BlockPool.h"
#include "engine/memory/LogMemory.h"
#include "logger/ColourMarks.h"
#include "logger/DesktopWindow.h"
#include "logger/FileDialog.h"
#include "logger/FindBar.h"
#include "logger/HighlightDialog.h"
#include "logger/Icons.h"
#include "logger/LogFileBinding.h"
#include "logger/LogOpening.h"
#include "logger/LogTextView.h"
#include "logger/MessageBox.h"
#include "logger/ReceiverBinding.h"
#include "logger/SenderToolTip.h"
#include "logger/SourceOpener.h"
#include "logger/SyslogBinding.h"
#include "logger/SyslogDialog.h"
#include "logger/Unit2.h"
#include "logger/UserTexts.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QKeySequence>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QRegion>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

TVextrel *Vextrel = nullptr;

namespace {

// The first line of every log. It is part of what Save writes, so it stays the same in every language.
constexpr std::string_view kInitialText = "Debug  message information:\r\n";

// In a menu's list of commands: a separator line.
QAction *const kSeparator = nullptr;

// Act_Trey says what it will do next.
QString trayCaption(bool inTray) {
    return inTray ? QCoreApplication::translate("TVextrel", "Восстановить")
                  : QCoreApplication::translate("TVextrel", "Свернуть в трей");
}

vextrel::TimeFormat systemTimeFormat() {
    const QLocale locale;
    return vextrel::TimeFormat(
        vextrel::LocaleTimeInfo::fromPattern(locale.timeFormat(QLocale::LongFormat).toStdString(),
                                             locale.amText().toStdString(), locale.pmText().toStdString()));
}

} // namespace

TVextrel::TVextrel(QWidget *parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("Vextrel"));
    // The window sits beside the program being debugged, which has the focus; Qt shows tooltips only
    // in the active window unless told otherwise.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    setWindowTitle(appTitle());
    setWindowIcon(applicationIcon());
    setFont(formFont());

    ImgLst = commandImages();

    m_document = std::make_unique<vextrel::LogDocument>(kInitialText);
    mmInf = new LogTextView(m_document->shownText(), this);
    m_viewFollows = std::make_unique<ViewFollowsDocument>(*m_document, *mmInf);
    // A double click on a line that names its source opens it; elsewhere it selects a word.
    mmInf->setDoubleClickHandler([this](std::size_t pos) { return openSourceAt(pos); });
    mmInf->setEditHistory(&m_document->history());
    new SenderToolTip(mmInf, m_document->entries());
    mmInf->setObjectName(QStringLiteral("mmInf"));
    QFont logFont(QStringLiteral("Courier New"), 10, QFont::Bold);
    logFont.setStyleHint(QFont::Monospace);
    logFont.setFixedPitch(true);
    mmInf->setFont(logFont);
    mmInf->setContextMenuPolicy(Qt::CustomContextMenu);
    // The find bar sits under the log view, in one central widget with it.
    auto *central = new QWidget(this);
    auto *centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    centralLayout->setSpacing(0);
    centralLayout->addWidget(mmInf);
    m_findBar = new FindBar(*m_document, mmInf, central);
    centralLayout->addWidget(m_findBar);
    setCentralWidget(central);

    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    StatusBar->setSizeGripEnabled(true);
    setStatusBar(StatusBar);

    createActions();
    createMenus();
    createTrayIcon();
    m_trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    m_scrollBarPolicy = mmInf->verticalScrollBarPolicy();
    m_viewBase = mmInf->palette().color(QPalette::Base);

    // A scroll area reports the click in its viewport's coordinates, not its own.
    connect(mmInf, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        m_processTarget = mmInf->textPositionAt(pos);
        // Opened on the log, the menu also acts on its text; the tray icon's has nothing to copy.
        for (QAction *item : m_logTextItems)
            PopupActionBar->addAction(item);
        m_logCopy->setEnabled(mmInf->hasSelection());
        PopupActionBar->popup(mmInf->viewport()->mapToGlobal(pos));
    });
    // The process commands name the process of the line they were opened on (or of the caret's).
    connect(PopupActionBar, &QMenu::aboutToShow, this, [this] {
        const std::size_t pos = m_processTarget.value_or(mmInf->cursorPosition());
        const bool hasProcess = m_document->entries().processIdAt(pos).has_value();
        Act_OnlyProcess->setEnabled(hasProcess);
        Act_HideProcess->setEnabled(hasProcess);
        const std::optional<vextrel::EntryIndex::Details> details = m_document->entries().detailsAt(pos);
        Act_OpenSource->setEnabled(details && !details->file.empty());
    });
    connect(PopupActionBar, &QMenu::aboutToHide, this, [this] {
        // The chosen command runs after the menu has closed; forget the line after that.
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_processTarget.reset();
                Act_OnlyProcess->setEnabled(true);
                Act_HideProcess->setEnabled(true);
                Act_OpenSource->setEnabled(true);
                for (QAction *item : m_logTextItems)
                    PopupActionBar->removeAction(item);
            },
            Qt::QueuedConnection);
    });

    // Over the desktop the window takes clicks on its text only; an empty log keeps a corner to click.
    connect(mmInf, &LogTextView::textRegionChanged, this, [this](const QRegion& text) {
        const int row = QFontMetrics(mmInf->textFont()).height();
        const QRegion region = text.isEmpty() ? QRegion(0, 0, 4 * row, row) : text;
        setInputRegion(this, region.translated(mmInf->viewport()->mapTo(this, QPoint(0, 0))));
    });

    // Entries are coloured by their level, except over the desktop, where all is red.
    mmInf->setColourMarker(
        [this](std::size_t from, std::size_t to, std::vector<LogTextView::ColourRange>& ranges) {
            if (!Act_TransparentColor->isChecked())
                markColours(from, to, ranges);
        });

    m_intake = std::make_unique<vextrel::Intake>(m_options, m_document->entries(), vextrel::localTimeOfDay,
                                                 systemTimeFormat());
    // Every message comes in through this one sink: the local socket's, the syslog listeners' and those
    // handed to GetWMCopyData.
    m_intakeSink = std::make_unique<vextrel::IntakeSink>(
        *m_intake, [this](const std::exception& error) { showIntakeError(error); });

    // Clear keeps the memory of the log it empties for a while, so that the next build's output goes into
    // memory that is already in; the pools give back what they keep after kKeepSpare, and so does this.
    m_releaseAfterClear = new QTimer(this);
    m_releaseAfterClear->setObjectName(QStringLiteral("releaseAfterClear"));
    m_releaseAfterClear->setSingleShot(true);
    m_releaseAfterClear->setInterval(vextrel::BlockPool::kKeepSpare);
    connect(m_releaseAfterClear, &QTimer::timeout, this, [this] { m_document->releaseSpareMemory(); });

    // Beside the other labels; shown only once messages were dropped for want of room on the disk.
    m_memoryStatus = new QLabel(StatusBar);
    m_memoryStatus->setObjectName(QStringLiteral("MemoryStatus"));
    m_memoryStatus->setTextFormat(Qt::PlainText);
    m_memoryStatus->hide();
    StatusBar->addPermanentWidget(m_memoryStatus);
    auto *memoryStatus = new QTimer(this);
    memoryStatus->setInterval(kMemoryStatusMs);
    connect(memoryStatus, &QTimer::timeout, this, &TVextrel::showMemoryStatus);
    memoryStatus->start();

    m_logFile = std::make_unique<LogFileBinding>(*m_document, *StatusBar, *Act_LogToFile);
    m_logOpening = std::make_unique<LogOpening>(*m_document, *m_intake, m_options, *m_logFile, *StatusBar,
                                                *Act_OpenFile, std::string(kInitialText), this);

    m_aboutFrm = new TAboutFrm(this);

    resize(681, 297);
    move(46, 50);
}

TVextrel::~TVextrel() {
    // A save under way is finished first (its file is what the user asked for) and its snapshot of the
    // log goes before the log does.
    m_save.reset();
    m_logOpening.reset(); // a file still being read is not read on
    // The last lines go into the file being written, and the file is synced and closed.
    m_logFile.reset();
    // The intake fills the log, and the view and the find bar refer to it: they go before it does, and
    // it goes with the members, before the other child widgets.
    m_intake.reset();
    delete m_findBar;
    m_viewFollows.reset();
    delete mmInf;
}

// One command: everything about it that is not a menu's business.
struct TVextrel::Command {
    const char *name; // the object name; tests, and users of the original, know the command by it
    QString caption;
    std::optional<CommandImage> image = {};
    QIcon icon = {}; // a picture that is not in ImgLst, for the commands that came after it
    // A checkable command: its check mark is this option, and starts as the option's default.
    std::optional<vextrel::Option> option = {};
    // Runs when the command is chosen, after its check mark has flipped. None: the check mark is the
    // whole command, read by the intake when the next message arrives.
    void (TVextrel::*handler)() = nullptr;
    QKeySequence shortcut = {};
};

void TVextrel::createActions() {
    ActionManager = new QObject(this);
    ActionManager->setObjectName(QStringLiteral("ActionManager"));

    // One block per command, in the order the window declares them; a new command goes last and into
    // a menu in createMenus().
    Act_About = addCommand({
        .name = "Act_About",
        .caption = tr("О Программе"),
        .image = CommandImage::About,
        .handler = &TVextrel::Act_AboutExecute,
    });
    Act_Clear = addCommand({
        .name = "Act_Clear",
        .caption = tr("Очистить"),
        .image = CommandImage::Clear,
        .handler = &TVextrel::Act_ClearExecute,
    });
    Act_SaveFile = addCommand({
        .name = "Act_SaveFile",
        .caption = tr("Сохранить"),
        .image = CommandImage::Save,
        .handler = &TVextrel::Act_SaveFileExecute,
    });
    Act_Exit = addCommand({
        .name = "Act_Exit",
        .caption = tr("Выход"),
        .image = CommandImage::Exit,
        .handler = &TVextrel::Act_ExitExecute,
    });
    Act_Stop = addCommand({
        .name = "Act_Stop",
        .caption = tr("Остановить"),
        .option = vextrel::Option::Stop,
        .handler = &TVextrel::Act_StopExecute,
    });
    Act_Suspend = addCommand({
        .name = "Act_Suspend",
        .caption = tr("Приостановить"),
        .option = vextrel::Option::Suspend,
        .handler = &TVextrel::Act_SuspendExecute,
    });
    Act_Numbers = addCommand({
        .name = "Act_Numbers",
        .caption = tr("Нумеровать"),
        .option = vextrel::Option::Numbers,
    });
    Act_InsrtTime = addCommand({
        .name = "Act_InsrtTime",
        .caption = tr("Вставлять время"),
        .option = vextrel::Option::InsrtTime,
    });
    Act_OnTop = addCommand({
        .name = "Act_OnTop",
        .caption = tr("Поверх окон"),
        .option = vextrel::Option::OnTop,
        .handler = &TVextrel::Act_OnTopExecute,
    });
    Act_Trey = addCommand({
        .name = "Act_Trey",
        .caption = trayCaption(false),
        .handler = &TVextrel::Act_TreyExecute,
    });
    Act_TransparentColor = addCommand({
        .name = "Act_TransparentColor",
        .caption = tr("Прозрачный"),
        .option = vextrel::Option::TransparentColor,
        .handler = &TVextrel::Act_TransparentColorExecute,
    });
    Act_ProcId = addCommand({
        .name = "Act_ProcId",
        .caption = tr("Вставлять ProcessID"),
        .option = vextrel::Option::ProcId,
    });
    Act_ToCaption = addCommand({
        .name = "Act_ToCaption",
        .caption = tr("Вид заголовком"),
        .option = vextrel::Option::ToCaption,
    });
    Act_Splitter = addCommand({
        .name = "Act_Splitter",
        .caption = tr("Разделитель"),
        .option = vextrel::Option::Splitter,
    });
    Act_Syslog = addCommand({
        .name = "Act_Syslog",
        .caption = tr("Принимать syslog…"),
        .handler = &TVextrel::Act_SyslogExecute,
    });
    Act_Find = addCommand({
        .name = "Act_Find",
        .caption = tr("Найти…"),
        .icon = commandIcon("edit-find", Pictures::FindImage),
        .handler = &TVextrel::Act_FindExecute,
        .shortcut = QKeySequence::Find,
    });
    Act_FindNext = addCommand({
        .name = "Act_FindNext",
        .caption = tr("Найти далее"),
        .handler = &TVextrel::Act_FindNextExecute,
        .shortcut = QKeySequence(Qt::Key_F3),
    });
    Act_FindPrev = addCommand({
        .name = "Act_FindPrev",
        .caption = tr("Найти назад"),
        .handler = &TVextrel::Act_FindPrevExecute,
        .shortcut = QKeySequence(Qt::SHIFT | Qt::Key_F3),
    });
    Act_OnlyProcess = addCommand({
        .name = "Act_OnlyProcess",
        .caption = tr("Только этот процесс"),
        .handler = &TVextrel::Act_OnlyProcessExecute,
    });
    Act_HideProcess = addCommand({
        .name = "Act_HideProcess",
        .caption = tr("Скрыть этот процесс"),
        .handler = &TVextrel::Act_HideProcessExecute,
    });
    Act_ShowAll = addCommand({
        .name = "Act_ShowAll",
        .caption = tr("Показать все"),
        .handler = &TVextrel::Act_ShowAllExecute,
    });
    Act_OpenSource = addCommand({
        .name = "Act_OpenSource",
        //: Opens the source file at the line that sent the message, in the user's editor.
        .caption = tr("Открыть исходный текст"),
        .handler = &TVextrel::Act_OpenSourceExecute,
    });
    Act_OpenFile = addCommand({
        .name = "Act_OpenFile",
        .caption = tr("Открыть…"),
        .handler = &TVextrel::Act_OpenFileExecute,
    });
    Act_LogToFile = addCommand({
        .name = "Act_LogToFile",
        .caption = tr("Записывать в файл…"),
        .handler = &TVextrel::Act_LogToFileExecute,
    });
    // Checked while a file is written; no option of the engine's, so the command keeps its own mark.
    Act_LogToFile->setCheckable(true);
    Act_TimeMs = addCommand({
        .name = "Act_TimeMs",
        .caption = tr("Время с миллисекундами"),
        .option = vextrel::Option::TimeMilliseconds,
    });
    Act_TimeUs = addCommand({
        .name = "Act_TimeUs",
        .caption = tr("Время с микросекундами"),
        .option = vextrel::Option::TimeMicroseconds,
    });
    Act_TimeDelta = addCommand({
        .name = "Act_TimeDelta",
        .caption = tr("Время от предыдущего"),
        .option = vextrel::Option::TimeDelta,
    });
    Act_SenderTime = addCommand({
        .name = "Act_SenderTime",
        .caption = tr("Время отправителя"),
        .option = vextrel::Option::SenderTime,
    });
    Act_InsrtLevel = addCommand({
        .name = "Act_InsrtLevel",
        .caption = tr("Вставлять уровень"),
        .option = vextrel::Option::InsrtLevel,
    });
    Act_InsrtThread = addCommand({
        .name = "Act_InsrtThread",
        .caption = tr("Вставлять поток"),
        .option = vextrel::Option::InsrtThread,
    });
    Act_Highlight = addCommand({
        .name = "Act_Highlight",
        .caption = tr("Подсветка…"),
        .handler = &TVextrel::Act_HighlightExecute,
    });
}

QAction *TVextrel::addCommand(const Command& command) {
    auto *act = new QAction(command.caption, ActionManager);
    act->setObjectName(QLatin1String(command.name));
    if (command.image)
        act->setIcon(ImgLst.at(static_cast<qsizetype>(*command.image)));
    else if (!command.icon.isNull())
        act->setIcon(command.icon);
    act->setIconVisibleInMenu(true);
    act->setShortcut(command.shortcut);
    if (command.option) {
        const vextrel::Option option = *command.option;
        act->setCheckable(true);
        act->setChecked(m_options[option]);
        m_optionCommands[static_cast<std::size_t>(option)] = act;
        // The option follows the check mark, which QAction flips before it emits triggered().
        connect(act, &QAction::toggled, this,
                [this, option](bool checked) { m_options.set(option, checked); });
    }
    if (const auto handler = command.handler)
        connect(act, &QAction::triggered, this,
                [this, handler] { guarded([this, handler] { (this->*handler)(); }); });
    return act;
}

void TVextrel::createMenus() {
    ActionMainMenuBar = new QMenuBar(this);
    ActionMainMenuBar->setObjectName(QStringLiteral("ActionMainMenuBar"));
    setMenuBar(ActionMainMenuBar);

    addMainMenu(tr("Файл"), {Act_SaveFile, kSeparator, Act_Exit, kSeparator, Act_OpenFile, Act_LogToFile});
    addMainMenu(tr("Действия"),
                {Act_Clear, Act_Stop, Act_Suspend, kSeparator, Act_Find, Act_FindNext, Act_FindPrev,
                 Act_OnlyProcess, Act_HideProcess, Act_ShowAll, Act_OpenSource});
    addMainMenu(tr("Вид"), {Act_OnTop, Act_TransparentColor, Act_Trey, kSeparator, Act_Highlight});
    QMenu *options =
        addMainMenu(tr("Параметры"), {Act_Numbers, Act_InsrtTime, Act_ProcId, Act_ToCaption, Act_Splitter,
                                      Act_Syslog, kSeparator, Act_TimeMs, Act_TimeUs, Act_TimeDelta,
                                      Act_SenderTime, Act_InsrtLevel, Act_InsrtThread});
    addMainMenu(tr("Справка"), {Act_About});

    // This menu shows Act_ProcId under a caption of its own, with P as the accelerator, while the
    // command keeps its plain caption. The item mirrors the command and forwards to it.
    auto *procIdItem = new QAction(tr("Вставлять &ProcessID"), options);
    procIdItem->setObjectName(QStringLiteral("Act_ProcIdMenuItem"));
    procIdItem->setCheckable(true);
    procIdItem->setChecked(Act_ProcId->isChecked());
    connect(Act_ProcId, &QAction::toggled, procIdItem, &QAction::setChecked);
    connect(procIdItem, &QAction::triggered, Act_ProcId, [this, procIdItem] {
        // QAction already flipped the item; let the command flip itself and run as if chosen directly.
        procIdItem->setChecked(Act_ProcId->isChecked());
        Act_ProcId->trigger();
    });
    options->insertAction(Act_ProcId, procIdItem);
    options->removeAction(Act_ProcId);

    PopupActionBar = new QMenu(this);
    PopupActionBar->setObjectName(QStringLiteral("PopupActionBar"));
    PopupActionBar->addActions(
        {Act_OnTop, Act_TransparentColor, Act_Trey, Act_Clear, Act_Stop, Act_Suspend, Act_Exit});
    PopupActionBar->addActions({Act_OnlyProcess, Act_HideProcess, Act_ShowAll, Act_OpenSource});

    // What the log's own menu adds (after a separator): not commands of the window but of the text
    // field, whose keys the menu shows, as text fields' menus do.
    const auto logTextItem = [this](const char *name, const QString& caption, QKeySequence::StandardKey key,
                                    LogTextView::Command command) {
        auto *item =
            new QAction(caption + u'\t' + QKeySequence(key).toString(QKeySequence::NativeText), this);
        item->setObjectName(QLatin1String(name));
        connect(item, &QAction::triggered, mmInf, [this, command] { mmInf->runForUser(command); });
        return item;
    };
    auto *separator = new QAction(this);
    separator->setSeparator(true);
    m_logCopy = logTextItem("mmInfCopy", tr("Копировать"), QKeySequence::Copy, LogTextView::Command::Copy);
    m_logTextItems = {separator, m_logCopy,
                      logTextItem("mmInfSelectAll", tr("Выделить всё"), QKeySequence::SelectAll,
                                  LogTextView::Command::SelectAll)};
}

// A drop-down of the main menu. Its title is the category of the commands it lists.
QMenu *TVextrel::addMainMenu(const QString& title, std::initializer_list<QAction *> items) {
    QMenu *menu = ActionMainMenuBar->addMenu(title);
    for (QAction *item : items) {
        if (item == kSeparator) {
            menu->addSeparator();
            continue;
        }
        menu->addAction(item);
        item->setProperty("category", title);
    }
    return menu;
}

void TVextrel::createTrayIcon() {
    TrayIcon = new QSystemTrayIcon(windowIcon(), this);
    TrayIcon->setObjectName(QStringLiteral("TrayIcon"));
    TrayIcon->setToolTip(appTitle());
    TrayIcon->setContextMenu(PopupActionBar);
    connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            guarded([this] { TrayIconClick(); });
    });
}

bool TVextrel::startReceiving(const std::string& socketPath) {
    m_receiver = std::make_unique<ReceiverBinding>(*m_intakeSink, this);
    const vextrel::ListenResult result = m_receiver->start(socketPath);
    if (result.status != vextrel::ListenStatus::Listening) {
        // The only text the status bar ever shows; event() keeps menu hovering from wiping it.
        StatusBar->showMessage(ReceiverBinding::statusText(result));
        // The first window is most likely where every window opens: this one should not hide it.
        if (result.status == vextrel::ListenStatus::NameTaken && !isVisible())
            if (const QScreen *shown = screen())
                move(secondWindowPosition(QRect(pos(), size()), shown->availableGeometry()));
        return false;
    }
    return true;
}

QPoint TVextrel::secondWindowPosition(const QRect& first, const QRect& available) {
    // What the desktop adds around a window: a title bar and borders, on every common desktop at most this.
    constexpr int kFrame = 40;
    constexpr int kGap = 8;
    const QPoint below(first.left(), first.top() + first.height() + kFrame + kGap);
    if (below.y() + first.height() + kFrame <= available.bottom() + 1)
        return below;
    const QPoint beside(first.left() + first.width() + kFrame / 2 + kGap, first.top());
    if (beside.x() + first.width() + kFrame / 2 <= available.right() + 1)
        return beside;
    return first.topLeft() + QPoint(kFrame, kFrame);
}

void TVextrel::markColours(std::size_t from, std::size_t to, std::vector<LogTextView::ColourRange>& ranges) {
    m_levelRanges.clear();
    m_document->entries().levelRanges(from, to, m_levelRanges);
    const QColor base = mmInf->palette().color(QPalette::Base);
    for (const vextrel::EntryLog::LevelRange& range : m_levelRanges) {
        const QColor colour = levelColour(range.level, base);
        if (colour.isValid())
            ranges.push_back({range.first, range.last, colour});
    }
    markSenderColours(m_document->shownText(), from, to, ranges);
    markHighlights(m_document->shownText(), from, to, m_highlightRules, ranges);
}

void TVextrel::setHighlightRules(std::vector<HighlightRule> rules) {
    m_highlightRules = std::move(rules);
    mmInf->viewport()->update();
}

void TVextrel::Act_HighlightExecute() {
    HighlightDialog::showFor(*this);
}

void TVextrel::GetWMCopyData(const vextrel::LogMessage& message) {
    const std::string_view text = message.text;
    m_intakeSink->takeMessages(message.origin(), {.texts = std::span(&text, 1)});
}

void TVextrel::showIntakeError(const std::exception& error) {
    // The sender waits for the handler: show the box after it has returned, so that no nested event
    // loop runs inside the receiver.
    QMetaObject::invokeMethod(
        this,
        [this, text = QString::fromLocal8Bit(error.what())] { MessageBox::error(this, appTitle(), text); },
        Qt::QueuedConnection);
}

void TVextrel::showMemoryStatus() {
    const QString text = spoolStatusText(vextrel::LogMemory::instance().status());
    if (text != m_memoryStatus->text())
        m_memoryStatus->setText(text);
    m_memoryStatus->setVisible(!text.isEmpty());
}

void TVextrel::Act_AboutExecute() {
    m_aboutFrm->showOver(this);
}

void TVextrel::Act_ClearExecute() {
    m_logFile->handOver(); // what the log holds and the file does not yet
    m_intake->clear();
    // The spool goes back with the log: what was dropped before is no longer the news.
    vextrel::LogMemory::instance().resetDropped();
    showMemoryStatus();
    m_releaseAfterClear->start();
}

void TVextrel::createSaveDialog() {
    // Made on the first Save: a file dialog reads its settings, builds a file system model and starts
    // threads, which would add a fifth to the time until the window can receive.
    SaveDlg = new SaveFileDialog(this);
    SaveDlg->setObjectName(QStringLiteral("SaveDlg"));
    SaveDlg->setAcceptMode(QFileDialog::AcceptSave);
    SaveDlg->setFileMode(QFileDialog::AnyFile);
    // Extensions and the overwrite question are the Save command's own business.
    SaveDlg->setOption(QFileDialog::DontConfirmOverwrite);
    SaveDlg->setNameFilters(
        {tr("Текстовые файлы (*.txt)"), tr("Log-файлы (*.log)"), tr("Любые файлы (*.*)")});
}

void TVextrel::Act_SaveFileExecute() {
    if (m_save)
        return; // the command is disabled until the save under way has written its file
    if (!SaveDlg)
        createSaveDialog();
    // The dialog proposes the last name and file type of this run.
    const QStringList filters = SaveDlg->nameFilters();
    SaveDlg->selectNameFilter(filters.value(m_saveFilterIndex - 1, filters.constFirst()));
    SaveDlg->selectFile(m_saveFileName);
    const std::optional<FileDialog::Answer> answer = FileDialog::exec(SaveDlg);
    if (!answer)
        return;
    // A dialog that is not ours (a desktop's own) may hand back a pattern; nothing is written for it.
    if (SaveFileDialog::isPattern(answer->fileName)) {
        MessageBox::error(this, appTitle(), SaveFileDialog::patternRefusal(answer->fileName));
        return;
    }
    m_saveFilterIndex = answer->filterIndex;
    const std::string path =
        vextrel::withDefaultExtension(QFile::encodeName(answer->fileName).toStdString(), m_saveFilterIndex);
    m_saveFileName = QFile::decodeName(QByteArray::fromStdString(path));

    if (vextrel::fileExists(path)) {
        const QString question = overwriteQuestion(m_saveFileName);
        if (MessageBox::question(this, overwriteCaption(), question) != QMessageBox::Yes)
            return;
    }
    // Taken after both boxes have closed, so messages that arrived meanwhile are saved too; what comes
    // after is not. The file is written on a thread of its own while this one goes on receiving.
    const bool paused = Act_Suspend->isChecked();
    m_save = std::make_unique<vextrel::BackgroundSave>(
        path, m_document->wholeText(), paused ? &m_intake->HeldLines() : nullptr,
        [this] { QMetaObject::invokeMethod(this, &TVextrel::saveFinished, Qt::QueuedConnection); },
        vextrel::SaveCalls{}, m_saveGate);
    // One save at a time: a second one into the same file would race the first.
    Act_SaveFile->setEnabled(false);
}

void TVextrel::saveFinished() {
    if (!m_save)
        return;
    const vextrel::SaveResult result = m_save->result();
    m_save.reset();
    Act_SaveFile->setEnabled(true);
    if (!result)
        MessageBox::error(this, appTitle(), systemErrorText(result.errorCode));
    if (m_closeWhenSaved)
        close();
}

void TVextrel::Act_ExitExecute() {
    close();
}

void TVextrel::Act_StopExecute() {
    m_intake->stopChanged();
}

void TVextrel::Act_SuspendExecute() {
    m_intake->pauseChanged();
}

void TVextrel::Act_OnTopExecute() {
    setStayOnTop(this, Act_OnTop->isChecked());
}

void TVextrel::Act_TransparentColorExecute() {
    // The view and the bars change first, then the window itself, so it is shown once in its final form.
    // The find bar is not shown over the desktop, nor is the count of lines below; a filter stays in force.
    m_findBar->setSuppressed(Act_TransparentColor->isChecked());
    mmInf->setArrivalIndicatorEnabled(!Act_TransparentColor->isChecked());
    if (Act_TransparentColor->isChecked()) {
        ActionMainMenuBar->setParent(StatusBar); // parked out of sight with the status bar
        StatusBar->hide();
        setLogViewColors(Qt::red, Qt::transparent);
        mmInf->setFramed(false);
        mmInf->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // No frame, and the view's background lets the desktop through.
        setOverlay(this, true);
        // Clicks go through to the window below but where the text is.
        mmInf->setTextRegionReported(true);
        TrayIcon->show();
        // Without a notification area the taskbar button is the only way back to a frameless window.
        if (m_trayAvailable)
            setTaskbarButtonVisible(this, false);
    } else {
        setMenuBar(ActionMainMenuBar);
        ActionMainMenuBar->show();
        StatusBar->show();
        setLogViewColors(Qt::black, m_viewBase);
        mmInf->setFramed(true);
        mmInf->setVerticalScrollBarPolicy(m_scrollBarPolicy);
        mmInf->setTextRegionReported(false);
        setInputRegion(this, QRegion());
        setOverlay(this, false);
        // While the window is hidden in the tray the icon is the only way back, so it stays; so it
        // does while the window is minimised, as the taskbar button stays hidden.
        if (isVisible() && !isMinimized())
            TrayIcon->hide();
        else if (isMinimized())
            m_trayIconWhileMinimised = true;
        // The taskbar button stays as it is until the window is restored from the tray.
    }
}

void TVextrel::Act_TreyExecute() {
    if (!m_inTray) {
        m_inTray = true;
        if (m_trayAvailable) {
            setTaskbarButtonVisible(this, false);
            hide();
            TrayIcon->show();
        } else {
            // No notification area to hide in: minimise, keeping the taskbar button as the way back.
            showMinimized();
        }
        Act_Trey->setText(trayCaption(true));
    } else {
        m_inTray = false;
        showNormal();
        raise();
        activateWindow();
        if (!Act_TransparentColor->isChecked()) {
            setTaskbarButtonVisible(this, true);
            TrayIcon->hide();
        }
        Act_Trey->setText(trayCaption(false));
    }
}

void TVextrel::TrayIconClick() {
    // InTray and the command's caption stay as they are: the next tray command restores (a no-op for
    // the visible window) and only the one after that hides the window again.
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
    if (!Act_TransparentColor->isChecked()) {
        setTaskbarButtonVisible(this, true);
        TrayIcon->hide();
    }
}

// A window without a taskbar button (after the overlay, until the tray brings it back) can still be
// minimised by the desktop: its title bar's button, a key of the window manager. Nothing would show
// it again, so the tray icon stands in for the button while it is minimised; its click restores.
void TVextrel::windowStateChanged() {
    if (isMinimized()) {
        if (!taskbarButtonVisible(this) && m_trayAvailable && !TrayIcon->isVisible()) {
            TrayIcon->show();
            m_trayIconWhileMinimised = true;
        }
        return;
    }
    if (!m_trayIconWhileMinimised)
        return;
    m_trayIconWhileMinimised = false;
    // Restored by the desktop: the icon goes again, unless the overlay or the tray has its own use for it.
    if (isVisible() && !Act_TransparentColor->isChecked())
        TrayIcon->hide();
}

SyslogBinding& TVextrel::syslog() {
    if (!m_syslog)
        m_syslog = new SyslogBinding(*m_intakeSink, this);
    return *m_syslog;
}

void TVextrel::Act_SyslogExecute() {
    SyslogDialog::showFor(this, syslog());
}

void TVextrel::Act_FindExecute() {
    m_findBar->open();
}

void TVextrel::Act_FindNextExecute() {
    m_findBar->findNext();
}

void TVextrel::Act_FindPrevExecute() {
    m_findBar->findPrevious();
}

void TVextrel::Act_OpenSourceExecute() {
    openSourceAt(processTarget());
}

void TVextrel::setSourceOpener(std::unique_ptr<SourceOpener> opener) {
    m_sourceOpener = std::move(opener);
}

bool TVextrel::openSourceAt(std::size_t pos) {
    const vextrel::EntryLog& log = m_document->entries();
    const std::optional<vextrel::EntryIndex::Details> details = log.detailsAt(pos);
    const std::size_t entry = log.entryAtDisplay(pos);
    SourceOpener::Source source;
    if (details) {
        source.file = QString::fromUtf8(details->file.data(), static_cast<qsizetype>(details->file.size()));
        source.line = details->line;
    }
    // A message that came through syslog names a file of the machine it came from.
    source.remote = log.entries().severity(entry).has_value();
    if (!source.remote && !source.file.isEmpty()) {
        if (const std::optional<std::uint32_t> pid = log.processIdAt(pos))
            source.baseFolder = SourceOpener::workingFolderOf(*pid);
    }
    if (source.file.isEmpty() && !source.remote)
        return false;
    if (!m_sourceOpener)
        m_sourceOpener = std::make_unique<SourceOpener>();
    const int shown = 10000;
    switch (m_sourceOpener->open(source)) {
    case SourceOpener::Outcome::Opened:
        break;
    case SourceOpener::Outcome::OpenedWithoutLine:
        StatusBar->showMessage(tr("Файл открыт приложением по умолчанию. Чтобы открывать его на строке "
                                  "сообщения, задайте редактор в VEXTREL_EDITOR, например: code -g %f:%l"),
                               shown);
        break;
    case SourceOpener::Outcome::NoHandler:
        StatusBar->showMessage(tr("Для файла «%1» нет приложения по умолчанию. Задайте редактор в "
                                  "VEXTREL_EDITOR, например: code -g %f:%l")
                                   .arg(source.file.left(200)),
                               shown);
        break;
    case SourceOpener::Outcome::Remote:
        StatusBar->showMessage(tr("Сообщение пришло по syslog: его файл на другой машине"), shown);
        break;
    case SourceOpener::Outcome::NoFile:
        StatusBar->showMessage(tr("Файл «%1» не найден на этой машине").arg(source.file.left(200)), shown);
        break;
    case SourceOpener::Outcome::BadTemplate:
        StatusBar->showMessage(tr("Не удалось запустить редактор из VEXTREL_EDITOR"), shown);
        break;
    }
    return true;
}

std::size_t TVextrel::processTarget() {
    // Used once: the next command from the main menu or a key takes the caret's line again.
    const std::size_t pos = m_processTarget.value_or(mmInf->cursorPosition());
    m_processTarget.reset();
    return pos;
}

void TVextrel::Act_OnlyProcessExecute() {
    m_findBar->onlyProcess(processTarget());
}

void TVextrel::Act_HideProcessExecute() {
    m_findBar->hideProcess(processTarget());
}

void TVextrel::Act_ShowAllExecute() {
    m_findBar->showAll();
}

void TVextrel::Act_OpenFileExecute() {
    m_logOpening->commandChosen();
}

void TVextrel::Act_LogToFileExecute() {
    m_logFile->commandChosen(this);
}

void TVextrel::setLogViewColors(const QColor& text, const QColor& base) {
    QPalette palette = mmInf->palette();
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Base, base);
    mmInf->setPalette(palette);
}

void TVextrel::setTrayAvailableForTest(bool available) {
    m_trayAvailable = available;
}

bool TVextrel::event(QEvent *event) {
    // Hovering a menu item sends its status tip (empty for every command), and QMainWindow would show
    // it, wiping the one message this status bar carries: why this window receives nothing.
    if (event->type() == QEvent::StatusTip)
        return true;
    return QMainWindow::event(event);
}

void TVextrel::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LocaleChange && m_intake)
        m_intake->setTimeFormat(systemTimeFormat());
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && TrayIcon)
        windowStateChanged();
}

void TVextrel::closeEvent(QCloseEvent *event) {
    // A save under way is let finish, and its error box shown, before the window closes: quitting would
    // leave the file unwritten without a word.
    if (m_save) {
        m_closeWhenSaved = true;
        event->ignore();
        return;
    }
    // Closing the main window ends the program at once, even while the About window is open.
    event->accept();
    QCoreApplication::quit();
}

void TVextrel::guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        MessageBox::error(this, appTitle(), QString::fromLocal8Bit(error.what()));
    } catch (...) {
        MessageBox::error(this, appTitle(), tr("Неизвестная ошибка"));
    }
}
