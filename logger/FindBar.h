#pragma once

#include "engine/EntryLog.h"
#include "engine/TextSearch.h"

#include <QTimer>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class LogTextView;
class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

// The find bar under the log view, and the owner of the entry log the intake fills: find as you type,
// next and previous with wrap, the count of matches, highlights, and the filters (by pattern and by
// process) over whole entries.
//
// Work that grows with the log (counting matches, building the filtered text) runs in slices on the
// GUI thread between events, so a huge log never stops the window from receiving: typing or Escape
// starts it again or stops it, and the bar shows how far it got. A log of ordinary size is done before
// the first slice returns.
class FindBar : public QWidget {
    Q_OBJECT

public:
    FindBar(LogTextView *view, QWidget *parent = nullptr);
    ~FindBar() override;

    // What the intake appends to; it puts the lines into the view.
    vextrel::EntryLog& log() { return *m_log; }
    const vextrel::EntryLog& log() const { return *m_log; }

    // Shows the bar with the focus in its field (the view's selection, when short, becomes the pattern).
    void open();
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

    // The tooltip for the process id under a position of the view's text.
    QString processToolTip(std::size_t pos) const;

    // State, for the window and for tests.
    std::optional<vextrel::TextSearch::Match> currentMatch() const { return m_current; }
    bool isCounting() const { return !m_countDone; }
    std::size_t matchCount() const { return m_total; }
    std::size_t currentIndex() const { return m_index; }

    QLineEdit *Field = nullptr;
    QCheckBox *MatchCase = nullptr;
    QCheckBox *Regex = nullptr;
    QToolButton *NextButton = nullptr;
    QToolButton *PreviousButton = nullptr;
    QCheckBox *OnlyMatching = nullptr;
    QCheckBox *HideMatching = nullptr;
    QLabel *CountLabel = nullptr;
    QLabel *StatusLabel = nullptr;
    QLabel *ShownLabel = nullptr;
    QToolButton *CloseButton = nullptr;

    // Bytes one slice of work goes through: a count reads them (about 3 ms for 8 MiB), a filter also
    // copies what it shows into fresh memory (about 10 ms for 1 MiB of small entries).
    static constexpr std::size_t kSliceBytes = 8 * 1024 * 1024;
    static constexpr std::size_t kFilterSliceBytes = 1024 * 1024;

signals:
    // The filter was turned on or off (the view is read-only while on).
    void filterChanged(bool filtered);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class Display;

    void patternChanged();
    void patternFilterToggled(QCheckBox *box, bool checked);
    void applyFilter(vextrel::EntryFilter filter);
    void textChanged();
    void textEdited();
    void textReplaced();
    void startCount();
    void work();
    void scheduleWork();
    void select(const vextrel::TextSearch::Match& match);
    void selectFromCaret();
    void updateLabels();
    void updateVisibility();
    void highlights(std::size_t from, std::size_t to,
                    std::vector<std::pair<std::size_t, std::size_t>>& out) const;
    bool searching() const;

    LogTextView *m_view;
    std::unique_ptr<Display> m_display;
    std::unique_ptr<vextrel::EntryLog> m_log;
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
    QTimer m_work;
};
