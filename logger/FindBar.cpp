#include "logger/FindBar.h"

#include "logger/LogTextView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <QStringList>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

using vextrel::EntryFilter;
using vextrel::LogText;
using vextrel::TextSearch;

namespace {
// A selection longer than this, or over a line break, does not become the pattern when the bar opens.
constexpr std::size_t kMaxSeedBytes = 256;
// Around a piece being drawn, this much of its line is searched too, so a match cut by the piece's
// edge is still found (a piece is all of an ordinary line).
constexpr std::size_t kHighlightMargin = 256;
// What the GUI thread gives a search of its own (near the caret, a small count, a small piece of a
// filter) before the work goes to the worker instead, and the highlights of one frame: a pattern that
// backtracks without end costs the window this, not seconds.
constexpr auto kScreenTime = std::chrono::milliseconds(10);
constexpr auto kFrameTime = std::chrono::milliseconds(10);
// Pieces of lines whose highlights the worker found, kept for the frames to come.
constexpr std::size_t kHighlightCacheSize = 1024;

vextrel::SearchControl screenControl() {
    vextrel::SearchControl control(nullptr, vextrel::SearchControl::kScreenWork);
    control.setDeadline(vextrel::SearchControl::Clock::now() + kScreenTime);
    return control;
}

// A search made here went through all it was given: not out of time, no line given up.
bool settled(const vextrel::SearchControl& control) {
    return !control.stopped() && control.skippedLines() == 0;
}
// Messages arrive many times a second and each one updates the labels: a label whose text is the same
// is left alone, so the bar is not laid out and painted again for nothing.
void showText(QLabel *label, const QString& text) {
    if (label->text() != text)
        label->setText(text);
}

} // namespace

// A piece of a filter's rebuild, as a job of the worker.
struct FindBar::FilterJob final : vextrel::SearchWorker::Job {
    explicit FilterJob(std::unique_ptr<vextrel::RebuildPiece> rebuild) : piece(std::move(rebuild)) {}
    void run(vextrel::SearchWorker::Context& context) override {
        vextrel::SearchControl control = context.control();
        piece->run(control);
    }
    std::unique_ptr<vextrel::RebuildPiece> piece;
};

FindBar::FindBar(vextrel::LogDocument& document, LogTextView *view, QWidget *parent)
    : QWidget(parent), m_view(view), m_document(document), m_log(&document.entries()) {
    setObjectName(QStringLiteral("FindBar"));
    m_document.addObserver(*this);

    Field = new QLineEdit(this);
    Field->setObjectName(QStringLiteral("FindField"));
    Field->setClearButtonEnabled(true);
    //: The find bar's text field, before anything is typed.
    Field->setPlaceholderText(tr("Найти в журнале"));
    PreviousButton = new QToolButton(this);
    PreviousButton->setObjectName(QStringLiteral("FindPrevious"));
    PreviousButton->setArrowType(Qt::UpArrow);
    PreviousButton->setToolTip(tr("Предыдущее совпадение (Shift+F3)"));
    NextButton = new QToolButton(this);
    NextButton->setObjectName(QStringLiteral("FindNext"));
    NextButton->setArrowType(Qt::DownArrow);
    NextButton->setToolTip(tr("Следующее совпадение (F3)"));
    MatchCase = new QCheckBox(tr("Учитывать регистр"), this);
    MatchCase->setObjectName(QStringLiteral("MatchCase"));
    Regex = new QCheckBox(tr("Регулярное выражение"), this);
    Regex->setObjectName(QStringLiteral("Regex"));
    OnlyMatching = new QCheckBox(tr("Только совпадения"), this);
    OnlyMatching->setObjectName(QStringLiteral("OnlyMatching"));
    //: The filter that hides the entries holding a match: the reverse of "only matches".
    HideMatching = new QCheckBox(tr("Кроме совпадений"), this);
    HideMatching->setObjectName(QStringLiteral("HideMatching"));
    LevelFilter = new QComboBox(this);
    LevelFilter->setObjectName(QStringLiteral("LevelFilter"));
    // Each item's data is the least level it shows (EntryIndex::level); none for every level.
    LevelFilter->addItem(tr("Все уровни"));
    LevelFilter->addItem(tr("Предупреждения и ошибки"), 2);
    LevelFilter->addItem(tr("Только ошибки"), 3);
    // As wide as its longest choice where the row has room, so that the choice reads whole; in a
    // narrow window it gives way down to a few characters, so that the field keeps its room.
    LevelFilter->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    LevelFilter->setMinimumContentsLength(kLevelFilterChars);
    LevelFilter->setMinimumWidth(LevelFilter->minimumSizeHint().width());
    LevelFilter->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // No taller than the field, so that the row of options beside it keeps its height.
    LevelFilter->setMaximumHeight(Field->sizeHint().height());
    CountLabel = new QLabel(this);
    CountLabel->setObjectName(QStringLiteral("FindCount"));
    StatusLabel = new QLabel(this);
    StatusLabel->setTextFormat(Qt::PlainText);
    StatusLabel->setObjectName(QStringLiteral("FindStatus"));
    // The status (an error in the pattern can be long) has a row of its own under the field, shown
    // while there is something to say; in a window narrower than its text it wraps, so that it is read
    // whole and never widens the window.
    StatusLabel->setWordWrap(true);
    StatusLabel->hide();
    ShownLabel = new QLabel(this);
    ShownLabel->setObjectName(QStringLiteral("FilterShown"));
    CloseButton = new QToolButton(this);
    CloseButton->setObjectName(QStringLiteral("FindClose"));
    CloseButton->setIcon(QIcon::fromTheme(QStringLiteral("window-close")));
    if (CloseButton->icon().isNull())
        CloseButton->setText(QStringLiteral("✕"));
    CloseButton->setAutoRaise(true);
    CloseButton->setToolTip(tr("Закрыть (Esc)"));

    Field->setMinimumWidth(Field->fontMetrics().averageCharWidth() * kFieldMinimumChars);

    m_options = new QWidget(this);
    m_optionGrid = new QGridLayout(m_options);
    m_optionGrid->setContentsMargins(0, 0, 0, 0);
    m_optionGrid->setHorizontalSpacing(kSpacing);
    m_optionGrid->setVerticalSpacing(2);
    placeOptions(false);

    auto *rows = new QVBoxLayout(this);
    rows->setContentsMargins(4, 2, 4, 2);
    rows->setSpacing(2);
    m_firstRow = new QHBoxLayout;
    m_firstRow->setSpacing(kSpacing);
    // The field takes whatever room the row has; buttons and options keep their size.
    m_firstRow->addWidget(Field, 1);
    m_firstRow->addWidget(PreviousButton);
    m_firstRow->addWidget(NextButton);
    m_firstRow->addWidget(CountLabel);
    m_firstRow->addWidget(LevelFilter);
    m_firstRow->addWidget(m_options);
    m_firstRow->addWidget(CloseButton);
    m_secondRow = new QHBoxLayout;
    m_secondRow->setSpacing(kSpacing);
    rows->addLayout(m_firstRow);
    rows->addLayout(m_secondRow);
    rows->addWidget(StatusLabel);

    for (QWidget *child : findChildren<QWidget *>())
        child->installEventFilter(this);

    connect(Field, &QLineEdit::textChanged, this, &FindBar::patternChanged);
    connect(MatchCase, &QCheckBox::toggled, this, &FindBar::patternChanged);
    connect(Regex, &QCheckBox::toggled, this, &FindBar::patternChanged);
    connect(NextButton, &QToolButton::clicked, this, &FindBar::findNext);
    connect(PreviousButton, &QToolButton::clicked, this, &FindBar::findPrevious);
    connect(OnlyMatching, &QCheckBox::toggled, this,
            [this](bool checked) { patternFilterToggled(OnlyMatching, checked); });
    connect(HideMatching, &QCheckBox::toggled, this,
            [this](bool checked) { patternFilterToggled(HideMatching, checked); });
    connect(LevelFilter, &QComboBox::currentIndexChanged, this, &FindBar::levelFilterChosen);
    connect(CloseButton, &QToolButton::clicked, this, &FindBar::close);

    m_work.setSingleShot(true);
    m_work.setInterval(0);
    connect(&m_work, &QTimer::timeout, this, &FindBar::work);
    m_progress.setInterval(100);
    connect(&m_progress, &QTimer::timeout, this, &FindBar::updateLabels);
    m_highlightTimer.setSingleShot(true);
    m_highlightTimer.setInterval(0);
    connect(&m_highlightTimer, &QTimer::timeout, this, &FindBar::startHighlightJob);
    m_worker = std::make_unique<vextrel::SearchWorker>();
    m_view->installEventFilter(this);

    m_view->setHighlighter([this](std::size_t from, std::size_t to, auto& out) { highlights(from, to, out); },
                           [this] { beginHighlightFrame(); });
    hide();
}

FindBar::~FindBar() {
    cancelFind();
    cancelCount();
    cancelFilter();
    cancelHighlights();
    // Waits for the worker's threads; jobs that come back meanwhile are dropped with this object's
    // posted events, here.
    m_worker.reset();
    m_view->removeEventFilter(this);
    m_view->setHighlighter({});
    m_document.removeObserver(*this);
}

bool FindBar::searching() const {
    return m_search && m_search->isValid() && !m_search->isEmpty();
}

void FindBar::updateVisibility() {
    setVisible(m_open && !m_suppressed);
}

void FindBar::setSuppressed(bool suppressed) {
    m_suppressed = suppressed;
    updateVisibility();
    m_view->viewport()->update();
}

void FindBar::open() {
    const bool wasOpen = m_open;
    m_open = true;
    updateVisibility();
    if (m_suppressed)
        return;
    // A short selection of one line, other than the current match, is what the user wants to find.
    const bool selectionIsMatch = m_current && m_view->anchorPosition() == m_current->start &&
                                  m_view->cursorPosition() == m_current->end;
    const std::string selected =
        m_view->hasSelection() && !selectionIsMatch ? m_view->selectedBytes() : std::string();
    if (!selected.empty() && selected.size() <= kMaxSeedBytes &&
        selected.find_first_of("\r\n") == std::string::npos)
        Field->setText(QString::fromUtf8(selected.data(), static_cast<qsizetype>(selected.size())));
    else if (!wasOpen)
        patternChanged();
    Field->setFocus(Qt::ShortcutFocusReason);
    Field->selectAll();
}

void FindBar::close() {
    // A filter still being built is what Escape cancels; filters already in force stay.
    if (m_log->isRebuilding() && (OnlyMatching->isChecked() || HideMatching->isChecked())) {
        const QSignalBlocker blockOnly(OnlyMatching);
        const QSignalBlocker blockHide(HideMatching);
        OnlyMatching->setChecked(false);
        HideMatching->setChecked(false);
        EntryFilter filter = m_log->filter();
        filter.pattern = EntryFilter::Pattern::Off;
        applyFilter(filter);
    }
    m_open = false;
    m_countDone = true;
    cancelCount();
    cancelFind();
    cancelHighlights();
    updateVisibility();
    m_view->viewport()->update();
    m_view->setFocus(Qt::OtherFocusReason);
}

void FindBar::patternChanged() {
    m_wrapNote.clear();
    // A new pattern ends whatever the last one still has on the worker.
    cancelFind();
    cancelCount();
    cancelHighlights();
    auto search = std::make_shared<TextSearch>();
    const QByteArray pattern = Field->text().toUtf8();
    search->setPattern(std::string_view(pattern.constData(), static_cast<std::size_t>(pattern.size())),
                       {MatchCase->isChecked(), Regex->isChecked()});
    m_search = search;
    // Typing on from a match looks again from where it starts; once the user placed the caret, from there.
    const std::size_t origin = selectionIsCurrentMatch()
                                   ? m_current->start
                                   : std::min(m_view->cursorPosition(), m_view->anchorPosition());
    m_current.reset();
    if (m_log->filter().pattern != EntryFilter::Pattern::Off) {
        EntryFilter filter = m_log->filter();
        filter.search = m_search;
        applyFilter(filter);
    } else if (searching()) {
        seek(false, false, origin);
    } else {
        startCount();
    }
    m_view->viewport()->update();
    updateLabels();
}

void FindBar::select(const TextSearch::Match& match) {
    m_current = match;
    m_view->selectCentred(match.start, match.end);
}

bool FindBar::selectionIsCurrentMatch() const {
    // Once the caret moved away from the current match, the search goes on from the caret.
    return m_current && m_view->anchorPosition() == m_current->start &&
           m_view->cursorPosition() == m_current->end;
}

void FindBar::findNext() {
    if (!m_open)
        open();
    if (!searching() || m_suppressed)
        return;
    const bool fromCurrent = selectionIsCurrentMatch();
    m_wrapNote.clear();
    seek(false, true, fromCurrent ? m_current->end : m_view->cursorPosition(), fromCurrent);
}

void FindBar::findPrevious() {
    if (!m_open)
        open();
    if (!searching() || m_suppressed)
        return;
    const bool fromCurrent = selectionIsCurrentMatch();
    m_wrapNote.clear();
    seek(true, true,
         fromCurrent ? m_current->start : std::min(m_view->cursorPosition(), m_view->anchorPosition()),
         fromCurrent);
}

// Looks for the match next to `from` within a short distance here; beyond it the search goes to the
// worker (a pattern that is rare, or not there at all, would otherwise stop the window for as long as
// reading the whole log takes), and so does a search that did not finish here in its time.
void FindBar::seek(bool backwards, bool step, std::size_t from, bool fromCurrent) {
    cancelFind();
    const LogText& text = m_view->logText();
    std::optional<TextSearch::Match> match;
    bool wrapped = false;
    vextrel::SearchControl control = screenControl();
    bool answered = false;
    if (text.size() <= m_inlineLimit) {
        match = backwards ? m_search->findPrevious(text, from, &control)
                          : m_search->findNext(text, from, &control);
        if (!match && settled(control)) {
            match = backwards ? m_search->findPrevious(text, text.size(), &control)
                              : m_search->findNext(text, 0, &control);
            wrapped = match.has_value();
        }
        answered = settled(control);
    } else {
        const std::size_t lo = backwards ? from - std::min(from, m_inlineLimit) : from;
        const std::size_t hi = backwards ? from : std::min(text.size(), from + m_inlineLimit);
        m_search->forEach(
            text, lo, hi,
            [&match, backwards](const TextSearch::Match& hit) {
                match = hit;
                return backwards ? hit.end : TextSearch::kStop;
            },
            &control);
        answered = match && settled(control);
    }
    if (!answered) {
        m_findStep = step;
        m_findTicket = submit(std::make_unique<vextrel::FindJob>(m_search, text.snapshot(), from, backwards),
                              &FindBar::findJobDone);
        cancelCount();
        m_countDone = false; // counted once the match is known
        m_progress.start();
        updateLabels();
        return;
    }
    found(match, wrapped, backwards, step, from, fromCurrent);
}

void FindBar::findJobDone(vextrel::FindJob& job) {
    m_findTicket = 0;
    // Going forwards the far search went through [from, the match) finding nothing, or through all of
    // the text: the count after it goes through the rest only. What a line still growing holds is
    // counted again.
    Known known{};
    const std::size_t whole = job.text.lineStart(job.text.lineCount() - 1);
    if (!job.backwards) {
        known.skipped = job.skippedLines;
        if (!job.match)
            known.empty = {{0, whole}};
        else if (!job.wrapped)
            known.empty = {{job.from, job.match->start}};
        else
            known.empty = {{0, job.match->start}, {std::min(job.from, whole), whole}};
    }
    found(job.match, job.wrapped, job.backwards, m_findStep, job.from, false, std::move(known));
}

void FindBar::found(std::optional<TextSearch::Match> match, bool wrapped, bool backwards, bool step,
                    std::size_t from, bool fromCurrent, Known known) {
    if (step && wrapped)
        m_wrapNote = backwards ? tr("Достигнуто начало журнала, продолжено с конца")
                               : tr("Достигнут конец журнала, продолжено с начала");
    if (!match) {
        if (!step)
            m_view->setCursorPosition(from); // nothing found: no stale selection either
        startCount(std::move(known));
        m_view->viewport()->update();
        updateLabels();
        return;
    }
    // Stepping from the current match with the count done: its place is known without counting again.
    const bool placed = step && fromCurrent && m_countDone && m_index > 0;
    select(*match);
    if (placed && !backwards) {
        m_index = wrapped ? 1 : std::min(m_index + 1, m_total);
        m_before = m_index - 1;
    } else if (placed) {
        m_index = wrapped ? m_total : std::max<std::size_t>(m_index - 1, 1);
        m_before = m_index - 1;
    } else {
        startCount(std::move(known));
    }
    m_view->viewport()->update();
    updateLabels();
}

void FindBar::patternFilterToggled(QCheckBox *box, bool checked) {
    QCheckBox *other = box == OnlyMatching ? HideMatching : OnlyMatching;
    if (checked) {
        const QSignalBlocker block(other);
        other->setChecked(false);
    }
    EntryFilter filter = m_log->filter();
    filter.search = m_search;
    filter.pattern = !checked              ? EntryFilter::Pattern::Off
                     : box == OnlyMatching ? EntryFilter::Pattern::OnlyMatching
                                           : EntryFilter::Pattern::HideMatching;
    applyFilter(filter);
}

void FindBar::levelFilterChosen(int index) {
    EntryFilter filter = m_log->filter();
    const QVariant least = LevelFilter->itemData(index);
    if (least.isValid())
        filter.minimumLevel = static_cast<std::uint8_t>(least.toUInt());
    else
        filter.minimumLevel.reset();
    applyFilter(filter);
}

void FindBar::applyFilter(EntryFilter filter) {
    const bool wasFiltered = m_log->isFiltered();
    const std::size_t wholePos = m_log->wholePosition(m_view->cursorPosition());
    cancelFilter();
    cancelCount();
    m_log->setFilter(std::move(filter));
    stepFilter();
    if (wasFiltered && !m_log->isFiltered())
        // Back in the whole log, at the place the caret was in the filtered one.
        m_view->setCursorPosition(wholePos);
    m_view->setReadOnly(m_log->isFiltered());
    if (m_log->isFiltered() && !m_open) {
        m_open = true;
        updateVisibility();
    }
    if (!m_log->isRebuilding())
        selectFromCaret();
    if (wasFiltered != m_log->isFiltered())
        emit filterChanged(m_log->isFiltered());
    updateLabels();
}

bool FindBar::onlyProcess(std::size_t pos) {
    const std::optional<std::uint32_t> pid = m_log->processIdAt(pos);
    if (!pid)
        return false;
    EntryFilter filter = m_log->filter();
    filter.onlyProcess = *pid;
    applyFilter(filter);
    return true;
}

bool FindBar::hideProcess(std::size_t pos) {
    const std::optional<std::uint32_t> pid = m_log->processIdAt(pos);
    if (!pid)
        return false;
    EntryFilter filter = m_log->filter();
    if (std::find(filter.hiddenProcesses.begin(), filter.hiddenProcesses.end(), *pid) ==
        filter.hiddenProcesses.end())
        filter.hiddenProcesses.push_back(*pid);
    applyFilter(filter);
    return true;
}

void FindBar::showAll() {
    {
        const QSignalBlocker blockOnly(OnlyMatching);
        const QSignalBlocker blockHide(HideMatching);
        const QSignalBlocker blockLevel(LevelFilter);
        OnlyMatching->setChecked(false);
        HideMatching->setChecked(false);
        LevelFilter->setCurrentIndex(0);
    }
    applyFilter({});
}

void FindBar::entryAdded() {
    if (m_log->isFiltered())
        scheduleWork(); // the count of shown entries, at the next turn of the event loop
}

void FindBar::textAppended() {
    if (!searching())
        return;
    m_countDone = false;
    scheduleWork();
}

void FindBar::textEdited() {
    if (!searching())
        return;
    cancelHighlights(); // they are of the text before the edit
    if (m_findTicket) {
        // The positions it would find are of the text before the edit: look again.
        cancelFind();
        seek(false, false, m_view->cursorPosition());
        return;
    }
    startCount();
}

void FindBar::textReplaced() {
    // Called from inside the entry log: the count starts again at the next slice, not here.
    cancelCount();
    cancelFilter();
    cancelFind();
    cancelHighlights();
    m_current.reset();
    m_wrapNote.clear();
    m_countedTo = m_counted = m_before = m_total = m_index = 0;
    m_skippedLines = m_lastLineSkipped = 0;
    m_knownEmpty.clear();
    m_countEditRevision = m_view->logText().editRevision();
    m_countDone = !searching();
    if (!m_countDone)
        scheduleWork();
}

// After the text was exchanged: the first match from the caret becomes the current one.
void FindBar::selectFromCaret() {
    if (!searching() || m_current)
        return;
    seek(false, false, m_view->cursorPosition());
}

void FindBar::startCount(Known known) {
    cancelCount();
    m_countedTo = 0;
    m_counted = 0;
    m_before = 0;
    m_total = 0;
    m_index = 0;
    m_skippedLines = known.skipped;
    m_lastLineSkipped = 0;
    m_knownEmpty = std::move(known.empty);
    std::sort(m_knownEmpty.begin(), m_knownEmpty.end());
    m_countEditRevision = m_view->logText().editRevision();
    m_countDone = !searching();
    if (!m_countDone)
        work();
}

void FindBar::scheduleWork() {
    if (!m_work.isActive())
        m_work.start();
}

std::vector<vextrel::CountJob::Range> FindBar::countRanges(std::size_t from, std::size_t split,
                                                           std::size_t to) const {
    std::vector<vextrel::CountJob::Range> ranges;
    const auto add = [&](std::size_t lo, std::size_t hi, bool before) {
        for (const auto& [emptyFrom, emptyTo] : m_knownEmpty) {
            if (emptyTo <= lo || emptyFrom >= hi)
                continue;
            if (emptyFrom > lo)
                ranges.push_back({lo, emptyFrom, before});
            lo = std::max(lo, emptyTo);
        }
        if (lo < hi)
            ranges.push_back({lo, hi, before});
    };
    add(from, split, true);
    add(split, to, false);
    return ranges;
}

// Takes the work a step further: the filter being built first, then the count. What is small is done
// here; the rest goes to the worker, whose result comes back to countJobDone() or filterJobDone().
void FindBar::work() {
    if (m_log->isRebuilding()) {
        if (!m_filterTicket)
            stepFilter();
        if (m_log->isRebuilding()) {
            updateLabels();
            return;
        }
        selectFromCaret();
    }
    if (!m_countDone && searching() && m_open && !m_countTicket && !m_findTicket) {
        const LogText& text = m_view->logText();
        if (text.editRevision() != m_countEditRevision) {
            m_countEditRevision = text.editRevision();
            m_countedTo = m_counted = m_before = m_skippedLines = 0;
            m_knownEmpty.clear();
        }
        // Whole lines only: the last one may still grow.
        const std::size_t limit = text.lineStart(text.lineCount() - 1);
        const std::size_t split = m_current ? std::clamp(m_current->start, m_countedTo, limit) : limit;
        std::vector<vextrel::CountJob::Range> ranges = countRanges(m_countedTo, split, limit);
        std::size_t bytes = 0;
        for (const vextrel::CountJob::Range& range : ranges)
            bytes += range.to - range.from;
        bool counted = bytes == 0;
        if (!counted && bytes <= m_inlineLimit) {
            vextrel::SearchControl control = screenControl();
            std::size_t before = 0;
            std::size_t after = 0;
            for (const vextrel::CountJob::Range& range : ranges)
                (range.before ? before : after) += m_search->count(text, range.from, range.to, &control);
            counted = settled(control);
            if (counted) {
                m_before += m_current ? before : 0;
                m_counted += before + after;
            }
        }
        if (!counted) {
            startCountJob(std::move(ranges), limit);
            updateLabels();
            return;
        }
        m_countedTo = std::max(m_countedTo, limit);
        vextrel::SearchControl control = screenControl();
        const std::size_t lastLine = m_search->count(text, limit, text.size(), &control);
        m_lastLineSkipped = settled(control) ? 0 : 1;
        m_countDone = true;
        m_total = m_counted + lastLine;
        m_index = m_current ? m_before + 1 : 0;
    }
    updateLabels();
}

template <typename Job>
FindBar::Ticket FindBar::submit(std::unique_ptr<Job> job, void (FindBar::*done)(Job&)) {
    return m_worker->submit(
        std::move(job), [this, done](Ticket ticket, std::unique_ptr<vextrel::SearchWorker::Job> back) {
            QMetaObject::invokeMethod(
                this,
                [this, done, ticket, job = std::shared_ptr<vextrel::SearchWorker::Job>(std::move(back))] {
                    if (m_worker && m_worker->take(ticket))
                        (this->*done)(static_cast<Job&>(*job));
                },
                Qt::QueuedConnection);
        });
}

void FindBar::startCountJob(std::vector<vextrel::CountJob::Range> ranges, std::size_t to) {
    m_countJobTo = to;
    m_countTicket =
        submit(std::make_unique<vextrel::CountJob>(m_search, m_view->logText().snapshot(), std::move(ranges)),
               &FindBar::countJobDone);
    m_progress.start();
}

void FindBar::countJobDone(vextrel::CountJob& job) {
    m_countTicket = 0;
    if (!m_findTicket)
        m_progress.stop();
    if (!job.completed) {
        startCount();
        return;
    }
    m_before += m_current ? job.before : 0;
    m_counted += job.before + job.after;
    m_skippedLines += job.skippedLines;
    m_countedTo = m_countJobTo;
    // The text grew meanwhile: the rest is counted from here.
    work();
}

void FindBar::stepFilter() {
    if (!m_log->isRebuilding())
        return;
    std::unique_ptr<vextrel::RebuildPiece> piece;
    if (m_log->rebuildRemaining() <= m_inlineLimit &&
        (piece = m_log->takeRebuildPiece(static_cast<std::size_t>(-1), static_cast<std::size_t>(-1)))) {
        vextrel::SearchControl control = screenControl();
        piece->run(control);
        // Not done in its time here, or with a line given up that the worker's bound may yet decide.
        if (piece->completed() && settled(control)) {
            m_log->finishRebuildPiece(std::move(*piece));
            return;
        }
    } else {
        piece = m_log->takeRebuildPiece(m_pieceBytes, m_pieceEntries);
    }
    startFilterJob(std::move(piece));
}

void FindBar::startFilterJob(std::unique_ptr<vextrel::RebuildPiece> piece) {
    if (!piece) {
        // Only an entry still gathering its parts is left: look again once it may be whole.
        QTimer::singleShot(kWaitForEntry, this, &FindBar::work);
        return;
    }
    m_filterTicket = submit(std::make_unique<FilterJob>(std::move(piece)), &FindBar::filterJobDone);
}

void FindBar::filterJobDone(FilterJob& job) {
    m_filterTicket = 0;
    // Finishing a piece also drops its snapshot, here on the thread that owns the text.
    const bool taken = m_log->finishRebuildPiece(std::move(*job.piece));
    if (taken && !m_log->isRebuilding()) {
        selectFromCaret();
        updateLabels();
    } else if (m_log->isRebuilding()) {
        work();
    }
}

void FindBar::cancelCount() {
    if (m_countTicket)
        m_worker->cancel(m_countTicket);
    m_countTicket = 0;
    if (!m_findTicket)
        m_progress.stop();
}

void FindBar::cancelFind() {
    if (m_findTicket)
        m_worker->cancel(m_findTicket);
    m_findTicket = 0;
    if (!m_countTicket)
        m_progress.stop();
}

void FindBar::cancelFilter() {
    if (m_filterTicket)
        m_worker->cancel(m_filterTicket);
    m_filterTicket = 0;
}

void FindBar::cancelHighlights() {
    if (m_highlightTicket)
        m_worker->cancel(m_highlightTicket);
    m_highlightTicket = 0;
    m_highlightTimer.stop();
    m_highlightCache.clear();
    m_highlightPending.clear();
    m_highlightPendingLines.clear();
    m_highlightInFlight.clear();
}

namespace {
// Where an option goes in the options' grid: all on one row, or the two check boxes of the pattern over
// the two of the filter, followed by its count.
QPoint optionCell(int index, bool twoRows) {
    if (!twoRows)
        return {index, 0};
    return index < 2 ? QPoint(index, 0) : QPoint(index - 2, 1);
}
} // namespace

std::array<QWidget *, 5> FindBar::optionWidgets() const {
    return {MatchCase, Regex, OnlyMatching, HideMatching, ShownLabel};
}

void FindBar::placeOptions(bool twoRows) {
    m_optionRows = twoRows ? 2 : 1;
    int index = 0;
    for (QWidget *option : optionWidgets()) {
        const QPoint cell = optionCell(index++, twoRows);
        m_optionGrid->removeWidget(option);
        m_optionGrid->addWidget(option, cell.y(), cell.x(), Qt::AlignLeft);
    }
}

// The options' width as placeOptions() would place them.
int FindBar::optionsWidth(bool twoRows) const {
    std::vector<int> columns;
    int index = 0;
    for (const QWidget *option : optionWidgets()) {
        const auto column = static_cast<std::size_t>(optionCell(index++, twoRows).x());
        columns.resize(std::max(columns.size(), column + 1), 0);
        columns[column] = std::max(columns[column], option->isHidden() ? 0 : option->sizeHint().width());
    }
    int width = static_cast<int>(columns.size() - 1) * kSpacing;
    for (const int widest : columns)
        width += widest;
    return width;
}

// The field's row without the options, the field at its narrowest.
int FindBar::fieldRowWidth() const {
    int width = 0;
    int items = 0;
    const std::initializer_list<const QWidget *> row = {Field,      PreviousButton, NextButton,
                                                        CountLabel, LevelFilter,    CloseButton};
    for (const QWidget *item : row) {
        if (item->isHidden())
            continue;
        width += std::max(item->minimumWidth(), item->minimumSizeHint().width());
        ++items;
    }
    const QMargins margins = layout()->contentsMargins();
    return width + (items - 1) * kSpacing + margins.left() + margins.right();
}

QSize FindBar::minimumSizeHint() const {
    // What the bar needs with the options in two columns on rows of their own: with all on one row it
    // would make the window wider than the user left it.
    if (!m_secondRow)
        return QWidget::minimumSizeHint(); // asked while being made
    const QMargins margins = layout()->contentsMargins();
    return {std::max(optionsWidth(true) + margins.left() + margins.right(), fieldRowWidth()),
            QWidget::minimumSizeHint().height()};
}

void FindBar::arrangeRows() {
    if (!m_secondRow)
        return;
    const QMargins margins = layout()->contentsMargins();
    const int optionsOnOneRow = optionsWidth(false);
    const bool oneRow = width() >= fieldRowWidth() + kSpacing + optionsOnOneRow;
    const int optionRows = oneRow || width() - margins.left() - margins.right() >= optionsOnOneRow ? 1 : 2;
    if (optionRows != m_optionRows)
        placeOptions(optionRows == 2);
    if (oneRow == (m_firstRow->indexOf(m_options) >= 0))
        return;
    if (oneRow) {
        m_secondRow->removeWidget(m_options);
        m_firstRow->insertWidget(m_firstRow->indexOf(LevelFilter) + 1, m_options);
    } else {
        m_firstRow->removeWidget(m_options);
        m_secondRow->addWidget(m_options, 0, Qt::AlignLeft);
    }
}

void FindBar::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    arrangeRows();
}

void FindBar::updateLabels() {
    if (!searching() || !m_open)
        showText(CountLabel, {});
    else if (!m_countDone) {
        const std::size_t size = std::max<std::size_t>(1, m_view->logText().size());
        const std::size_t counted = m_countedTo + (m_countTicket ? m_worker->progress(m_countTicket) : 0) +
                                    (m_findTicket ? m_worker->progress(m_findTicket) : 0);
        showText(CountLabel, tr("Поиск… %1%")
                                 .arg(static_cast<int>(100.0 * static_cast<double>(std::min(counted, size)) /
                                                       static_cast<double>(size))));
    } else if (m_total == 0)
        showText(CountLabel, tr("Не найдено"));
    else if (m_index == 0)
        //: Matches counted while none of them is the current one: they arrived after the pattern found
        //: none. Next or Previous goes to one.
        showText(CountLabel,
                 tr("%n совпадений", nullptr, static_cast<int>(std::min<std::size_t>(m_total, INT_MAX))));
    else
        showText(CountLabel, tr("%1 из %2").arg(m_index).arg(m_total));

    if (m_search && !m_search->isValid())
        showText(StatusLabel, tr("Ошибка в выражении: %1 (позиция %2)")
                                  .arg(QString::fromStdString(m_search->error()))
                                  .arg(m_search->errorOffset()));
    else {
        QStringList notes;
        if (!m_wrapNote.isEmpty())
            notes << m_wrapNote;
        if (searching() && m_open && m_countDone && skippedLines() > 0)
            //: Lines on which the pattern needs more work than a search may give it: their matches,
            //: if any, are not counted.
            notes << tr("Поиск неполон, пропущено строк: %1").arg(skippedLines());
        if (m_log->isFiltered() && m_log->undecidedEntries() > 0)
            //: Entries the filter shows because the pattern could not be tried on them to the end.
            notes << tr("Фильтр неполон, показаны непроверенные записи: %1").arg(m_log->undecidedEntries());
        showText(StatusLabel, notes.join(QStringLiteral("; ")));
    }

    if (m_log->isRebuilding())
        showText(ShownLabel, tr("Фильтр… %1%").arg(static_cast<int>(100.0 * m_log->rebuildProgress())));
    else if (m_log->isFiltered())
        showText(ShownLabel,
                 tr("показано %1 из %2").arg(m_log->shownMessageCount()).arg(m_log->messageCount()));
    else
        showText(ShownLabel, {});
    StatusLabel->setVisible(!StatusLabel->text().isEmpty());
    arrangeRows();
}

void FindBar::beginHighlightFrame() {
    m_frameDeadline = std::chrono::steady_clock::now() + kFrameTime;
}

// The matches on screen, found here within the frame's time; a piece of a line that takes longer, or
// has a line given up at the window's bound, is left without them for this frame and goes to the worker,
// whose answer is drawn when it comes.
void FindBar::highlights(std::size_t from, std::size_t to, Ranges& out) {
    if (!m_open || m_suppressed || !searching() || from >= to)
        return;
    const auto piece = std::pair{from, to};
    for (const auto& [key, matches] : m_highlightCache) {
        if (key == piece) {
            out.insert(out.end(), matches.begin(), matches.end());
            return;
        }
    }
    const LogText& text = m_view->logText();
    const std::size_t line = text.lineOf(from);
    const std::size_t lo =
        std::max(text.lineStart(line), from > kHighlightMargin ? from - kHighlightMargin : 0);
    const std::size_t hi = std::min(text.lineEnd(line), to + kHighlightMargin);
    if (hi <= lo)
        return;
    if (std::chrono::steady_clock::now() >= m_frameDeadline) {
        queueHighlights(from, to, lo, hi);
        return;
    }
    vextrel::SearchControl control(nullptr, vextrel::SearchControl::kScreenWork);
    control.setDeadline(m_frameDeadline);
    const std::string bytes = text.copy(lo, hi - lo);
    Ranges found;
    for (std::optional<TextSearch::Match> match = m_search->findIn(bytes, 0, &control); match;
         match = m_search->findIn(bytes, match->end, &control)) {
        const std::size_t start = lo + match->start;
        const std::size_t end = lo + match->end;
        if (end > from && start < to)
            found.emplace_back(start, end);
        if (start >= to)
            break;
    }
    if (!settled(control)) {
        queueHighlights(from, to, lo, hi);
        return;
    }
    out.insert(out.end(), found.begin(), found.end());
}

void FindBar::queueHighlights(std::size_t from, std::size_t to, std::size_t lo, std::size_t hi) {
    const auto piece = std::pair{from, to};
    if (std::find(m_highlightPending.begin(), m_highlightPending.end(), piece) != m_highlightPending.end() ||
        std::find(m_highlightInFlight.begin(), m_highlightInFlight.end(), piece) != m_highlightInFlight.end())
        return;
    m_highlightPending.push_back(piece);
    m_highlightPendingLines.emplace_back(lo, hi);
    if (!m_highlightTicket)
        m_highlightTimer.start(); // after the frame, all of its pieces in one job
}

void FindBar::startHighlightJob() {
    if (m_highlightTicket || m_highlightPending.empty() || !searching() || !m_open)
        return;
    m_highlightInFlight = std::move(m_highlightPending);
    m_highlightPending.clear();
    m_highlightTicket = submit(std::make_unique<vextrel::MatchesJob>(m_search, m_view->logText().snapshot(),
                                                                     std::move(m_highlightPendingLines)),
                               &FindBar::highlightJobDone);
    m_highlightPendingLines.clear();
}

void FindBar::highlightJobDone(vextrel::MatchesJob& job) {
    m_highlightTicket = 0;
    if (m_highlightCache.size() + m_highlightInFlight.size() > kHighlightCacheSize)
        m_highlightCache.clear();
    for (std::size_t i = 0; i < m_highlightInFlight.size() && i < job.matches.size(); ++i) {
        const auto [from, to] = m_highlightInFlight[i];
        Ranges shown;
        for (const auto& [start, end] : job.matches[i])
            if (end > from && start < to)
                shown.emplace_back(start, end);
        m_highlightCache.emplace_back(m_highlightInFlight[i], std::move(shown));
    }
    m_highlightInFlight.clear();
    m_view->viewport()->update();
    if (!m_highlightPending.empty())
        m_highlightTimer.start();
}

bool FindBar::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_view) {
        // Escape in the log closes the bar when it is open; otherwise the key is the view's.
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape &&
            static_cast<QKeyEvent *>(event)->modifiers() == Qt::NoModifier && m_open && !m_suppressed) {
            close();
            return true;
        }
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape) {
            close();
            return true;
        }
        if (watched == Field && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            if (key->modifiers() & Qt::ShiftModifier)
                findPrevious();
            else
                findNext();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
