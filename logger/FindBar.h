#pragma once

#include "engine/log/EntryLog.h"
#include "engine/log/LogDocument.h"
#include "engine/search/SearchJobs.h"
#include "engine/search/SearchWorker.h"
#include "engine/search/TextSearch.h"

#include <QTimer>
#include <QWidget>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class LogTextView;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QToolButton;

// The find bar under the log view: find as you type, next and previous with wrap, the count of matches,
// highlights, and the filters (by pattern and by process) over the log's whole entries.
//
// Work that grows with the log (counting matches, a far Find Next, building the filtered text) runs on
// the search worker (engine/search/SearchWorker.h) over a snapshot of the log, so a huge log never stops
// the window from receiving: the GUI thread only hands out the work and takes in its result, a small
// step per turn of the event loop. Typing, Escape, Clear or an edit cancels it (a result that comes back
// under a cancelled ticket is dropped), and the bar shows how far it got. Work over a few hundred
// kilobytes is done at once on the GUI thread, where handing it over would cost more than doing it; but
// what the GUI thread searches itself (there, near the caret, the highlights on screen) is bounded in
// time, and what it does not finish in time goes to the worker, so no pattern can freeze the window.
class FindBar : public QWidget, private vextrel::LogDocument::Observer {
    Q_OBJECT

public:
    // Searches and filters the document, which the view shows.
    FindBar(vextrel::LogDocument& document, LogTextView *view, QWidget *parent = nullptr);
    ~FindBar() override;

    // Shows the bar with the focus in its field (the view's selection, when short, becomes the pattern).
    void open();
    // Narrow enough for the window as the user sized it: the options then take rows of their own.
    QSize minimumSizeHint() const override;
    // Hides the bar, stops its work and gives the focus back to the log; filters stay in force.
    void close();
    bool isOpen() const { return m_open; }
    // In overlay mode the bar is not shown, whatever else happens.
    void setSuppressed(bool suppressed);

    void findNext();
    void findPrevious();
    // The process filters, by the entry at a position of the view's text.
    bool onlyProcess(std::size_t pos);
    bool hideProcess(std::size_t pos);
    // Ends every filter.
    void showAll();

    // State, for the window and for tests.
    std::optional<vextrel::TextSearch::Match> currentMatch() const { return m_current; }
    bool isCounting() const { return !m_countDone; }
    std::size_t matchCount() const { return m_total; }
    std::size_t currentIndex() const { return m_index; }
    // Whether a count, a piece of a filter, a far search or highlights are out on the worker.
    bool isWorkerBusy() const { return m_countTicket || m_filterTicket || m_findTicket || m_highlightTicket; }
    // The worker's threads have nothing to do: no job waits or runs, cancelled ones included.
    bool isWorkerIdle() const { return m_worker->isIdle(); }
    // Lines the count gave up on (a pattern that PCRE2 cannot finish on them), as the bar says.
    std::size_t skippedLines() const { return m_skippedLines + m_lastLineSkipped; }

    // Work over more bytes than inlineBytes goes to the worker thread, a filter in pieces of the given
    // size; tests make them small.
    void setWorkSizes(std::size_t inlineBytes, std::size_t pieceBytes, std::size_t pieceEntries) {
        m_inlineLimit = inlineBytes;
        m_pieceBytes = pieceBytes;
        m_pieceEntries = pieceEntries;
    }
    // Called on the worker before each job it runs; tests hold the worker there.
    void setWorkerGate(std::function<void()> gate) { m_worker->setGate(std::move(gate)); }

    QLineEdit *Field = nullptr;
    QCheckBox *MatchCase = nullptr;
    QCheckBox *Regex = nullptr;
    QToolButton *NextButton = nullptr;
    QToolButton *PreviousButton = nullptr;
    QCheckBox *OnlyMatching = nullptr;
    QCheckBox *HideMatching = nullptr;
    // Every level, warnings and worse, or errors and worse: combines with the other filters.
    QComboBox *LevelFilter = nullptr;
    QLabel *CountLabel = nullptr;
    QLabel *StatusLabel = nullptr;
    QLabel *ShownLabel = nullptr;
    QToolButton *CloseButton = nullptr;

    // Bytes the GUI thread goes through itself: counting 256 KiB takes about 0.1 ms, filtering them a
    // little more; past that the work goes to the worker.
    static constexpr std::size_t kInlineBytes = 256 * 1024;
    // One piece of a filter on the worker: its bytes, and its entries at most. The GUI thread copies
    // where these start and takes in where the shown ones start in the display, about 30 us for 8192;
    // the lists stay under the size malloc maps pages afresh for.
    static constexpr std::size_t kFilterPieceBytes = 1024 * 1024;
    static constexpr std::size_t kFilterPieceEntries = 8192;
    // How often a filter waits to see whether the entry it is left with has arrived whole.
    static constexpr int kWaitForEntry = 50;

signals:
    // The filter was turned on or off (the view is read-only while on).
    void filterChanged(bool filtered);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct FilterJob;
    using Ticket = vextrel::SearchWorker::Ticket;
    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
    // Where a far search found no match to start, and the lines it gave up on there: the count that
    // follows it need not go through them again.
    struct Known {
        Ranges empty;
        std::size_t skipped; // (no initializer here, so that Known{} can be a default argument below)
    };

    void patternChanged();
    void patternFilterToggled(QCheckBox *box, bool checked);
    void applyFilter(vextrel::EntryFilter filter);
    void levelFilterChosen(int index);
    // What the document tells.
    void textAppended() override;
    void textEdited() override;
    void textReplaced() override;
    void textCleared() override { textReplaced(); }
    void entryAdded() override;
    void startCount(Known known = {});
    void work();
    void startCountJob(std::vector<vextrel::CountJob::Range> ranges, std::size_t to);
    void countJobDone(vextrel::CountJob& job);
    // Takes the filter's rebuild a step further: here when little is left, else a piece on the worker.
    void stepFilter();
    void startFilterJob(std::unique_ptr<vextrel::RebuildPiece> piece);
    void filterJobDone(FilterJob& job);
    void seek(bool backwards, bool step, std::size_t from, bool fromCurrent = false);
    void findJobDone(vextrel::FindJob& job);
    void found(std::optional<vextrel::TextSearch::Match> match, bool wrapped, bool backwards, bool step,
               std::size_t from, bool fromCurrent, Known known = {});
    void cancelFind();
    void cancelCount();
    void cancelFilter();
    void cancelHighlights();
    // The one way work goes to the worker: the job runs there, then done(job) here, on the GUI thread,
    // unless its ticket was cancelled meanwhile; either way the job, and the snapshot in it, is dropped
    // here.
    template <typename Job> Ticket submit(std::unique_ptr<Job> job, void (FindBar::*done)(Job&));
    // What the count goes through: [from, split) before the current match, [split, to) after it, less
    // what a far search found empty.
    std::vector<vextrel::CountJob::Range> countRanges(std::size_t from, std::size_t split,
                                                      std::size_t to) const;
    void scheduleWork();
    void select(const vextrel::TextSearch::Match& match);
    void selectFromCaret();
    void updateLabels();
    // The options go on the field's row when the bar is wide enough for all of it, else on a row below,
    // or on two rows when narrower still.
    void arrangeRows();
    std::array<QWidget *, 5> optionWidgets() const;
    void placeOptions(bool twoRows);
    int optionsWidth(bool twoRows) const;
    int fieldRowWidth() const;
    void updateVisibility();
    void beginHighlightFrame();
    void highlights(std::size_t from, std::size_t to, Ranges& out);
    // A piece of a line whose highlights the GUI thread gave up on in this frame, for the worker.
    void queueHighlights(std::size_t from, std::size_t to, std::size_t lo, std::size_t hi);
    void startHighlightJob();
    void highlightJobDone(vextrel::MatchesJob& job);
    bool searching() const;
    // The selection is still the current match: Next and Previous go on from it, not from the caret.
    bool selectionIsCurrentMatch() const;

    static constexpr int kSpacing = 6;
    static constexpr int kFieldMinimumChars = 18;
    // Characters the level filter keeps of its choice in a narrow window; its list shows them whole.
    static constexpr int kLevelFilterChars = 8;

    LogTextView *m_view;
    QWidget *m_options = nullptr; // the check boxes and the filter's count
    QGridLayout *m_optionGrid = nullptr;
    int m_optionRows = 0;
    QHBoxLayout *m_firstRow = nullptr;
    QHBoxLayout *m_secondRow = nullptr;
    vextrel::LogDocument& m_document;
    vextrel::EntryLog *m_log; // the document's entries
    std::shared_ptr<vextrel::TextSearch> m_search;
    bool m_open = false;
    bool m_suppressed = false;
    QString m_wrapNote;

    std::optional<vextrel::TextSearch::Match> m_current;
    // The count runs over the view's text from its start; matches of the last line are added when it
    // is complete (a line still growing is counted again).
    bool m_countDone = true;
    std::size_t m_countedTo = 0;
    std::size_t m_counted = 0;
    std::size_t m_before = 0; // matches before the current one, among those counted
    std::size_t m_total = 0;
    std::size_t m_index = 0; // 1-based place of the current match, 0 when none
    std::uint64_t m_countEditRevision = 0;
    Ranges m_knownEmpty;               // no match starts there (a far search went through them)
    std::size_t m_skippedLines = 0;    // lines the count gave up on
    std::size_t m_lastLineSkipped = 0; // the last line, counted here, given up
    QTimer m_work;

    // The jobs out on the worker, one of each kind at most, by ticket (0: none). Cancelling one forgets
    // its ticket, and what it comes back with is dropped.
    Ticket m_countTicket = 0;
    Ticket m_filterTicket = 0;
    Ticket m_findTicket = 0;
    Ticket m_highlightTicket = 0;
    std::size_t m_countJobTo = 0; // where the count out on the worker ends
    bool m_findStep = false;      // the far search is a Find Next or Previous, not the first of a pattern
    std::size_t m_inlineLimit = kInlineBytes;
    std::size_t m_pieceBytes = kFilterPieceBytes;
    std::size_t m_pieceEntries = kFilterPieceEntries;
    QTimer m_progress; // shows the worker's progress while it counts

    // Highlights the worker found for pieces of lines (by the piece's range), what is waiting for it
    // and what it has; all of the text as it is, for the pattern as it is.
    std::chrono::steady_clock::time_point m_frameDeadline;
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, Ranges>> m_highlightCache;
    Ranges m_highlightPending; // pieces, and beside them the ranges to search
    Ranges m_highlightPendingLines;
    Ranges m_highlightInFlight;
    QTimer m_highlightTimer;

    // Declared last: destroyed first, waiting for the worker before anything a job refers to goes.
    std::unique_ptr<vextrel::SearchWorker> m_worker;
};
