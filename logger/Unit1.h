#pragma once

#include "engine/log/Intake.h"
#include "engine/log/LogDocument.h"
#include "engine/log/Options.h"
#include "engine/transport/LogMessage.h"
#include "logger/ColourMarks.h"
#include "logger/LogTextView.h"

#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QPoint>
#include <QRect>

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace vextrel {
class BackgroundSave;
}

class FindBar;
class LogFileBinding;
class LogOpening;
class LogTextView;
class ViewFollowsDocument;
class SourceOpener;
class QAction;
class QFileDialog;
class QMenu;
class QMenuBar;
class QStatusBar;
class QSystemTrayIcon;
class QTimer;
class QLabel;
class ReceiverBinding;
class TAboutFrm;
class SyslogBinding;

// The main window: menu bar, log view and status bar, driven by the fourteen commands. It binds the
// receiving socket to the intake and holds the option states that the intake reads. Each command is
// declared once, in createActions(); the menus list the command objects.
class TVextrel : public QMainWindow {
    Q_OBJECT

public:
    explicit TVextrel(QWidget *parent = nullptr);
    ~TVextrel() override;

    // Starts receiving on the per-user socket (or on `socketPath` when given, for tests). Returns false,
    // and says why in the status bar, when another Vextrel already holds the name or the socket fails;
    // a window that another one's socket keeps from receiving moves away from the default place.
    bool startReceiving(const std::string& socketPath = {});

    // Where a second window goes (the top left of its frame) so that the first one, at `first` (its
    // frame's top left and its size without the frame), stays in sight: below it, else beside it, else
    // a title bar's height lower and to the right.
    static QPoint secondWindowPosition(const QRect& first, const QRect& available);

    QMenuBar *ActionMainMenuBar = nullptr;
    LogTextView *mmInf = nullptr;
    QStatusBar *StatusBar = nullptr;
    QObject *ActionManager = nullptr;
    QAction *Act_About = nullptr;
    QAction *Act_Clear = nullptr;
    QAction *Act_SaveFile = nullptr;
    QAction *Act_Exit = nullptr;
    QAction *Act_Stop = nullptr;
    QAction *Act_Suspend = nullptr;
    QAction *Act_Numbers = nullptr;
    QAction *Act_InsrtTime = nullptr;
    QAction *Act_OnTop = nullptr;
    QAction *Act_Trey = nullptr;
    QAction *Act_TransparentColor = nullptr;
    QAction *Act_ProcId = nullptr;
    QAction *Act_ToCaption = nullptr;
    QAction *Act_Splitter = nullptr;
    QAction *Act_Syslog = nullptr;
    QAction *Act_Find = nullptr;
    QAction *Act_FindNext = nullptr;
    QAction *Act_FindPrev = nullptr;
    QAction *Act_OnlyProcess = nullptr;
    QAction *Act_HideProcess = nullptr;
    QAction *Act_ShowAll = nullptr;
    QAction *Act_OpenSource = nullptr;
    QAction *Act_OpenFile = nullptr;
    QAction *Act_LogToFile = nullptr;
    QAction *Act_TimeMs = nullptr;
    QAction *Act_TimeUs = nullptr;
    QAction *Act_TimeDelta = nullptr;
    QAction *Act_SenderTime = nullptr;
    QAction *Act_InsrtLevel = nullptr;
    QAction *Act_InsrtThread = nullptr;
    QAction *Act_Highlight = nullptr;
    QFileDialog *SaveDlg = nullptr; // made by the first Save
    QList<QIcon> ImgLst;            // 0 exit, 1 save, 2 clear, 3 about
    QSystemTrayIcon *TrayIcon = nullptr;
    QMenu *PopupActionBar = nullptr;

    // The command whose check mark is this option.
    QAction *command(vextrel::Option option) const {
        return m_optionCommands[static_cast<std::size_t>(option)];
    }

    // The About window: made hidden with this window, shown by Act_About, and destroyed with it.
    TAboutFrm *AboutFrm() const { return m_aboutFrm; }

    const vextrel::Intake& intake() const { return *m_intake; }
    // The log: its text, entries and filter.
    vextrel::LogDocument& document() { return *m_document; }
    const vextrel::LogDocument& document() const { return *m_document; }
    // The find bar under the log view; it searches and filters the document.
    FindBar *findBar() const { return m_findBar; }
    // What opens a line's source in the editor; tests give one that records what it is asked.
    void setSourceOpener(std::unique_ptr<SourceOpener> opener);
    bool InTray() const { return m_inTray; }

    // The copy-data handler: hands one received message to the intake through the sink that the
    // receiving ends hand theirs to.
    void GetWMCopyData(const vextrel::LogMessage& message);

    void Act_AboutExecute();
    void Act_ClearExecute();
    void Act_SaveFileExecute();
    void Act_ExitExecute();
    void Act_StopExecute();
    void Act_SuspendExecute();
    void Act_OnTopExecute();
    void Act_TreyExecute();
    void Act_TransparentColorExecute();
    void TrayIconClick();
    void Act_SyslogExecute();

    // The syslog listeners, made on first use; their messages go through the same intake.
    SyslogBinding& syslog();
    void Act_FindExecute();
    void Act_FindNextExecute();
    void Act_FindPrevExecute();
    void Act_OnlyProcessExecute();
    void Act_HideProcessExecute();
    void Act_ShowAllExecute();
    void Act_OpenSourceExecute();
    void Act_HighlightExecute();

    // The user's highlight rules, drawn in the view in order, each over those before it; for the session.
    const std::vector<HighlightRule>& highlightRules() const { return m_highlightRules; }
    void setHighlightRules(std::vector<HighlightRule> rules);

    // Save writes on a thread of its own; meanwhile the command is disabled, and closing the window waits
    // until the file is written.
    bool isSaving() const { return m_save != nullptr; }
    // Called on the saving thread once its file is open, before it writes; tests hold the save there.
    void setSaveGate(std::function<void()> gate) { m_saveGate = std::move(gate); }
    void Act_OpenFileExecute();
    void Act_LogToFileExecute();

    // Writing the log to a file as it grows (Act_LogToFile, --log-file).
    LogFileBinding& logFile() { return *m_logFile; }
    // Opening a saved log (Act_OpenFile, `vextrel FILE`).
    LogOpening& logOpening() { return *m_logOpening; }

    // Whether the desktop has a notification area; tests choose.
    void setTrayAvailableForTest(bool available);
    // Says in the status bar (the label "MemoryStatus") what the log could not keep once the disk under
    // its spool filled; called every kMemoryStatusMs.
    void showMemoryStatus();
    static constexpr int kMemoryStatusMs = 1000;

protected:
    bool event(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // The colour ranges of the view within [from, to): entries by level, then the senders' colours, then
    // the user's highlight rules.
    void markColours(std::size_t from, std::size_t to, std::vector<LogTextView::ColourRange>& ranges);
    std::vector<vextrel::EntryLog::LevelRange> m_levelRanges; // reused from piece to piece
    std::vector<HighlightRule> m_highlightRules;
    // Shows what the intake threw, after the handler that threw has returned.
    void showIntakeError(const std::exception& error);
    struct Command;
    void createActions();
    QAction *addCommand(const Command& command);
    void createMenus();
    QMenu *addMainMenu(const QString& title, std::initializer_list<QAction *> items);
    void createTrayIcon();
    void createSaveDialog();
    void saveFinished();
    void setLogViewColors(const QColor& text, const QColor& base);
    // Runs a handler so that no exception reaches Qt's event loop: it is shown in the error box instead.
    void guarded(const std::function<void()>& handler);
    // The window was minimised or restored by the desktop.
    void windowStateChanged();

    vextrel::Options m_options;
    std::array<QAction *, vextrel::kOptionCount> m_optionCommands{};
    std::unique_ptr<vextrel::LogDocument> m_document;
    std::unique_ptr<ViewFollowsDocument> m_viewFollows;
    std::unique_ptr<vextrel::Intake> m_intake;
    std::unique_ptr<vextrel::IntakeSink> m_intakeSink; // the one way of every message into m_intake
    std::unique_ptr<ReceiverBinding> m_receiver;
    std::unique_ptr<LogFileBinding> m_logFile; // follows the log: goes before it
    std::unique_ptr<LogOpening> m_logOpening;  // and this before both
    TAboutFrm *m_aboutFrm = nullptr;
    SyslogBinding *m_syslog = nullptr;
    FindBar *m_findBar = nullptr;
    QTimer *m_releaseAfterClear = nullptr; // gives back the cleared log's memory that the next did not take
    QLabel *m_memoryStatus = nullptr;
    // Where the process commands look for their entry: the line the context menu was opened on, or
    // the caret when none.
    std::optional<std::size_t> m_processTarget;
    // Added to PopupActionBar while it is open on the log: a separator, Copy and Select All.
    QList<QAction *> m_logTextItems;
    QAction *m_logCopy = nullptr; // disabled without a selection
    std::size_t processTarget();
    // Opens the source that the entry at the position names, and says in the status bar what came of
    // it; false when the entry names none.
    bool openSourceAt(std::size_t pos);
    // What starts the editor; tests give one that records the arguments.
    std::unique_ptr<SourceOpener> m_sourceOpener;
    bool m_inTray = false;
    bool m_trayAvailable = false;
    // The tray icon is shown only because the window is minimised without a taskbar button.
    bool m_trayIconWhileMinimised = false;
    Qt::ScrollBarPolicy m_scrollBarPolicy = Qt::ScrollBarAsNeeded;
    QColor m_viewBase;
    QString m_saveFileName;
    int m_saveFilterIndex = 1;
    std::unique_ptr<vextrel::BackgroundSave> m_save; // the save being written
    std::function<void()> m_saveGate;
    bool m_closeWhenSaved = false;
};

extern TVextrel *Vextrel;
