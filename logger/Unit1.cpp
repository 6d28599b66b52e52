#include "logger/Unit1.h"

#include "logger/AppInfo.h"
#include "logger/DesktopWindow.h"
#include "logger/FileDialog.h"
#include "logger/Icons.h"
#include "engine/LogSaver.h"
#include "logger/LogTextView.h"
#include "logger/MessageBox.h"
#include "logger/ReceiverBinding.h"
#include "logger/Unit2.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QSystemTrayIcon>

#include <exception>

TVextrel *Vextrel = nullptr;

namespace {

constexpr char kInitialLine[] = "Debug  message information:\r\n";

struct CommandInfo {
    const char *name;
    const char *category;
    const char *caption;
    int image; // index into ImgLst, or -1
};

// The commands, in the order the window declares them. Whether a command is checkable, and its state at
// start, come from the option table.
constexpr std::array<CommandInfo, 14> kCommands{{
    {"Act_About", "Справка", "О Программе", 3},
    {"Act_Clear", "Действия", "Очистить", 2},
    {"Act_SaveFile", "Файл", "Сохранить", 1},
    {"Act_Exit", "Файл", "Выход", 0},
    {"Act_Stop", "Действия", "Остановить", -1},
    {"Act_Suspend", "Действия", "Приостановить", -1},
    {"Act_Numbers", "Параметры", "Нумеровать", -1},
    {"Act_InsrtTime", "Параметры", "Вставлять время", -1},
    {"Act_OnTop", "Вид", "Поверх окон", -1},
    {"Act_Trey", "Вид", "Свернуть в трей", -1},
    {"Act_TransparentColor", "Вид", "Прозрачный", -1},
    {"Act_ProcId", "Параметры", "Вставлять ProcessID", -1},
    {"Act_ToCaption", "Параметры", "Вид заголовком", -1},
    {"Act_Splitter", "Параметры", "Разделитель", -1},
}};

const vextrel::OptionInfo *optionFor(std::string_view actionName) {
    for (const vextrel::OptionInfo& info : vextrel::kOptionTable)
        if (info.actionName == actionName)
            return &info;
    return nullptr;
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
    setWindowTitle(QStringLiteral("Vextrel"));
    setWindowIcon(applicationIcon());
    setFont(formFont());

    ImgLst = commandImages();

    mmInf = new LogTextView(kInitialLine, this);
    mmInf->setObjectName(QStringLiteral("mmInf"));
    QFont logFont(QStringLiteral("Courier New"), 10, QFont::Bold);
    logFont.setStyleHint(QFont::Monospace);
    logFont.setFixedPitch(true);
    mmInf->setFont(logFont);
    mmInf->setContextMenuPolicy(Qt::CustomContextMenu);
    setCentralWidget(mmInf);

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
    connect(mmInf, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { PopupActionBar->popup(mmInf->viewport()->mapToGlobal(pos)); });

    m_intake =
        std::make_unique<vextrel::Intake>(m_options, *mmInf, vextrel::localTimeOfDay, systemTimeFormat());

    resize(681, 297);
    move(46, 50);
}

TVextrel::~TVextrel() = default;

void TVextrel::createActions() {
    ActionManager = new QObject(this);
    ActionManager->setObjectName(QStringLiteral("ActionManager"));
    for (const CommandInfo& command : kCommands) {
        auto *act = new QAction(QString::fromUtf8(command.caption), ActionManager);
        act->setObjectName(QString::fromLatin1(command.name));
        act->setProperty("category", QString::fromUtf8(command.category));
        if (command.image >= 0)
            act->setIcon(ImgLst[command.image]);
        act->setIconVisibleInMenu(true);
        if (const vextrel::OptionInfo *option = optionFor(command.name)) {
            act->setCheckable(true);
            act->setChecked(option->checkedAtStart);
            // The option state follows the check mark before the command's handler runs.
            const vextrel::Option which = option->option;
            connect(act, &QAction::toggled, this,
                    [this, which](bool checked) { m_options.set(which, checked); });
        }
    }
    Act_About = action("Act_About");
    Act_Clear = action("Act_Clear");
    Act_SaveFile = action("Act_SaveFile");
    Act_Exit = action("Act_Exit");
    Act_Stop = action("Act_Stop");
    Act_Suspend = action("Act_Suspend");
    Act_Numbers = action("Act_Numbers");
    Act_InsrtTime = action("Act_InsrtTime");
    Act_OnTop = action("Act_OnTop");
    Act_Trey = action("Act_Trey");
    Act_TransparentColor = action("Act_TransparentColor");
    Act_ProcId = action("Act_ProcId");
    Act_ToCaption = action("Act_ToCaption");
    Act_Splitter = action("Act_Splitter");

    const auto bind = [this](QAction *act, void (TVextrel::*handler)()) {
        connect(act, &QAction::triggered, this,
                [this, handler] { guarded([this, handler] { (this->*handler)(); }); });
    };
    bind(Act_About, &TVextrel::Act_AboutExecute);
    bind(Act_Clear, &TVextrel::Act_ClearExecute);
    bind(Act_SaveFile, &TVextrel::Act_SaveFileExecute);
    bind(Act_Exit, &TVextrel::Act_ExitExecute);
    bind(Act_Stop, &TVextrel::Act_StopExecute);
    bind(Act_Suspend, &TVextrel::Act_SuspendExecute);
    bind(Act_OnTop, &TVextrel::Act_OnTopExecute);
    bind(Act_Trey, &TVextrel::Act_TreyExecute);
    bind(Act_TransparentColor, &TVextrel::Act_TransparentColorExecute);
    // Act_Numbers, Act_InsrtTime, Act_ProcId, Act_ToCaption and Act_Splitter have no handler: the check
    // mark is the whole command, read by the intake when the next message arrives.
}

QAction *TVextrel::action(const char *name) const {
    return ActionManager->findChild<QAction *>(QLatin1String(name));
}

void TVextrel::createMenus() {
    ActionMainMenuBar = new QMenuBar(this);
    ActionMainMenuBar->setObjectName(QStringLiteral("ActionMainMenuBar"));
    setMenuBar(ActionMainMenuBar);

    QMenu *file = ActionMainMenuBar->addMenu(QStringLiteral("Файл"));
    file->addAction(Act_SaveFile);
    file->addSeparator();
    file->addAction(Act_Exit);

    QMenu *actions = ActionMainMenuBar->addMenu(QStringLiteral("Действия"));
    actions->addActions({Act_Clear, Act_Stop, Act_Suspend});

    QMenu *view = ActionMainMenuBar->addMenu(QStringLiteral("Вид"));
    view->addActions({Act_OnTop, Act_TransparentColor, Act_Trey});

    QMenu *options = ActionMainMenuBar->addMenu(QStringLiteral("Параметры"));
    options->addActions({Act_Numbers, Act_InsrtTime});
    // This menu shows Act_ProcId under a caption of its own, with P as the accelerator, while the
    // command keeps its plain caption. The item mirrors the command and forwards to it.
    auto *procIdItem = new QAction(QStringLiteral("Вставлять &ProcessID"), options);
    procIdItem->setObjectName(QStringLiteral("Act_ProcIdMenuItem"));
    procIdItem->setCheckable(true);
    procIdItem->setChecked(Act_ProcId->isChecked());
    connect(Act_ProcId, &QAction::toggled, procIdItem, &QAction::setChecked);
    connect(procIdItem, &QAction::triggered, Act_ProcId, [this, procIdItem] {
        // QAction already flipped the item; let the command flip itself and run as if chosen directly.
        procIdItem->setChecked(Act_ProcId->isChecked());
        Act_ProcId->trigger();
    });
    options->addAction(procIdItem);
    options->addActions({Act_ToCaption, Act_Splitter});

    QMenu *help = ActionMainMenuBar->addMenu(QStringLiteral("Справка"));
    help->addAction(Act_About);

    PopupActionBar = new QMenu(this);
    PopupActionBar->setObjectName(QStringLiteral("PopupActionBar"));
    PopupActionBar->addActions(
        {Act_OnTop, Act_TransparentColor, Act_Trey, Act_Clear, Act_Stop, Act_Suspend, Act_Exit});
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
    m_receiver = std::make_unique<ReceiverBinding>(
        [this](const vextrel::LogMessage& message) { GetWMCopyData(message); }, this);
    const vextrel::ListenResult result = m_receiver->start(socketPath);
    if (result.status != vextrel::ListenStatus::Listening) {
        // The only text the status bar ever shows; event() keeps menu hovering from wiping it.
        StatusBar->showMessage(QString::fromStdString(result.text));
        return false;
    }
    return true;
}

void TVextrel::GetWMCopyData(const vextrel::LogMessage& message) {
    try {
        m_intake->accept(message);
    } catch (const std::exception& error) {
        // The sender waits for this handler: show the box after it has returned, so that no nested
        // event loop runs inside the receiver.
        QMetaObject::invokeMethod(
            this,
            [this, text = QString::fromLocal8Bit(error.what())] {
                MessageBox::error(this, appTitle(), text);
            },
            Qt::QueuedConnection);
    }
}

void TVextrel::Act_AboutExecute() {
    AboutFrm->showOver(this);
}

void TVextrel::Act_ClearExecute() {
    m_intake->clear();
}

void TVextrel::createSaveDialog() {
    // Made on the first Save: a file dialog reads its settings, builds a file system model and starts
    // threads, which would add a fifth to the time until the window can receive.
    SaveDlg = new QFileDialog(this);
    SaveDlg->setObjectName(QStringLiteral("SaveDlg"));
    SaveDlg->setAcceptMode(QFileDialog::AcceptSave);
    SaveDlg->setFileMode(QFileDialog::AnyFile);
    // Extensions and the overwrite question are the Save command's own business.
    SaveDlg->setOption(QFileDialog::DontConfirmOverwrite);
    SaveDlg->setNameFilters({QStringLiteral("Текстовые файлы (*.txt)"), QStringLiteral("Log-файлы (*.log)"),
                             QStringLiteral("Любые файлы (*.*)")});
}

void TVextrel::Act_SaveFileExecute() {
    if (!SaveDlg)
        createSaveDialog();
    // The dialog proposes the last name and file type of this run.
    const QStringList filters = SaveDlg->nameFilters();
    SaveDlg->selectNameFilter(filters.value(m_saveFilterIndex - 1, filters.constFirst()));
    SaveDlg->selectFile(m_saveFileName);
    const std::optional<FileDialog::Answer> answer = FileDialog::exec(SaveDlg);
    if (!answer)
        return;
    m_saveFilterIndex = answer->filterIndex;
    const std::string path =
        vextrel::withDefaultExtension(QFile::encodeName(answer->fileName).toStdString(), m_saveFilterIndex);
    m_saveFileName = QFile::decodeName(QByteArray::fromStdString(path));

    if (vextrel::fileExists(path)) {
        const QString question =
            QString::fromStdString(vextrel::overwriteQuestion(m_saveFileName.toStdString()));
        if (MessageBox::question(this, QString::fromUtf8(vextrel::kOverwriteCaption), question) !=
            QMessageBox::Yes)
            return;
    }
    // Read after both boxes have closed, so messages that arrived meanwhile are saved too.
    const bool paused = Act_Suspend->isChecked();
    const vextrel::SaveResult result =
        vextrel::saveLog(path, mmInf->logText().spans(), paused ? &m_intake->HeldLines() : nullptr);
    if (!result)
        MessageBox::error(this, appTitle(), QString::fromStdString(result.errorText));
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
    if (Act_TransparentColor->isChecked()) {
        ActionMainMenuBar->setParent(StatusBar); // parked out of sight with the status bar
        StatusBar->hide();
        setLogViewColors(Qt::red, Qt::transparent);
        mmInf->setFramed(false);
        mmInf->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // No frame, and the view's background lets the desktop through.
        setOverlay(this, true);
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
        setOverlay(this, false);
        // While the window is hidden in the tray the icon is the only way back, so it stays.
        if (isVisible())
            TrayIcon->hide();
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
        Act_Trey->setText(QStringLiteral("Восстановить"));
    } else {
        m_inTray = false;
        showNormal();
        raise();
        activateWindow();
        if (!Act_TransparentColor->isChecked()) {
            setTaskbarButtonVisible(this, true);
            TrayIcon->hide();
        }
        Act_Trey->setText(QStringLiteral("Свернуть в трей"));
    }
}

void TVextrel::TrayIconClick() {
    // InTray and the command's caption stay as they are: the next tray command restores (a no-op for
    // the visible window) and only the one after that hides the window again.
    show();
    raise();
    activateWindow();
    if (!Act_TransparentColor->isChecked()) {
        setTaskbarButtonVisible(this, true);
        TrayIcon->hide();
    }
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
}

void TVextrel::closeEvent(QCloseEvent *event) {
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
        MessageBox::error(this, appTitle(), QStringLiteral("Unknown error"));
    }
}
