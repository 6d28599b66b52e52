#include "logger/FindBar.h"

#include "logger/LogTextView.h"

#include "engine/syslog/SyslogMessage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <QThread>

#include <algorithm>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

using vextrel::EntryFilter;
using vextrel::LogText;
using vextrel::TextSearch;

namespace {
// A selection longer than this, or over a line break, does not become the pattern when the bar opens.
constexpr std::size_t kMaxSeedBytes = 256;
// Around a piece being drawn, this much of its line is searched too, so a match cut by the piece's
// edge is still found (a piece is all of an ordinary line).
constexpr std::size_t kHighlightMargin = 256;
// Messages arrive many times a second and each one updates the labels: a label whose text is the same
// is left alone, so the bar is not laid out and painted again for nothing.
void showText(QLabel *label, const QString& text) {
    if (label->text() != text)
        label->setText(text);
}

// A plain-text label that, given less room than its text needs, ends what it shows with "…" instead of
// cutting it off mid-word; its text stays whole, for the tooltip and for whoever reads it.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        const QRect room = contentsRect();
        painter.drawText(room, static_cast<int>(alignment()),
                         fontMetrics().elidedText(text(), Qt::ElideRight, room.width()));
    }
};
} // namespace

// What a search on the worker reads: a snapshot of the view's text and the pattern, and the text's
// edit revision, by which a result that an edit has made stale is told apart.
struct FindBar::SearchJob {
    LogText text;
    std::string pattern;
    TextSearch::Options options;
    std::uint64_t editRevision = 0;
};

// A count over a snapshot of the view's text, run on the worker: matches in [from, split) and in
// [split, to), split being where the current match starts.
struct FindBar::CountJob : SearchJob {
    std::size_t from = 0;
    std::size_t split = 0;
    std::size_t to = 0;
    std::size_t before = 0;
    std::size_t after = 0;
    bool completed = false;
    std::atomic<bool> cancel{false};
    std::atomic<std::size_t> done{0}; // bytes counted so far

    void run() {
        TextSearch search; // its own: match data is not for two threads at once
        search.setPattern(pattern, options);
        for (std::size_t at = from; at < to;) {
            std::size_t end = std::min(to, at + kSliceBytes);
            if (end < to)
                end = text.lineBreakEnd(text.lineOf(end));
            const std::size_t mid = std::clamp(split, at, end);
            before += search.count(text, at, mid);
            after += search.count(text, mid, end);
            at = end;
            done.store(at - from, std::memory_order_relaxed);
            if (cancel.load(std::memory_order_relaxed))
                return;
        }
        completed = true;
    }
};

// Find Next or Previous that has to go far from where it starts, run on the worker: forwards the first
// match at or after `from`, else the first from the start; backwards the last before `from`, else the
// last of all.
struct FindBar::FindJob : SearchJob {
    bool backwards = false;
    bool step = false; // Find Next/Previous (rather than the first match of a new pattern)
    std::size_t from = 0;
    std::optional<TextSearch::Match> match;
    bool wrapped = false;

    void run() {
        TextSearch search;
        search.setPattern(pattern, options);
        match = backwards ? search.findPrevious(text, from) : search.findNext(text, from);
        if (!match) {
            match = backwards ? search.findPrevious(text, text.size()) : search.findNext(text, 0);
            wrapped = match.has_value();
        }
    }
};

// A piece of a filter's rebuild, run on the worker.
struct FindBar::FilterJob {
    std::unique_ptr<vextrel::RebuildPiece> piece;
    std::atomic<bool> cancel{false};

    void run() { piece->run(&cancel); }
};

// The view as the entry log sees it; it also tells the bar when the text changes.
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
    // As narrow as a short choice, so that the field's row keeps room; the list shows all.
    LevelFilter->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    LevelFilter->setMinimumContentsLength(kLevelFilterChars);
    // No taller than the field, so that the row of options beside it keeps its height.
    LevelFilter->setMaximumHeight(Field->sizeHint().height());
    CountLabel = new QLabel(this);
    CountLabel->setObjectName(QStringLiteral("FindCount"));
    StatusLabel = new ElidedLabel(this);
    StatusLabel->setTextFormat(Qt::PlainText);
    StatusLabel->setObjectName(QStringLiteral("FindStatus"));
    ShownLabel = new QLabel(this);
    ShownLabel->setObjectName(QStringLiteral("FilterShown"));
    CloseButton = new QToolButton(this);
    CloseButton->setObjectName(QStringLiteral("FindClose"));
    CloseButton->setIcon(QIcon::fromTheme(QStringLiteral("window-close")));
    if (CloseButton->icon().isNull())
        CloseButton->setText(QStringLiteral("✕"));
    CloseButton->setAutoRaise(true);
    CloseButton->setToolTip(tr("Закрыть (Esc)"));

    // The status (an error in the pattern can be long) takes what room is left, shortened with "…" where
    // it does not fit, and shows all of itself in its tooltip: it never widens the window.
    StatusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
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
    m_firstRow->addWidget(Field, 2);
    m_firstRow->addWidget(PreviousButton);
    m_firstRow->addWidget(NextButton);
    m_firstRow->addWidget(CountLabel);
    m_firstRow->addWidget(LevelFilter);
    m_firstRow->addWidget(m_options);
    m_firstRow->addWidget(StatusLabel, 1);
    m_firstRow->addWidget(CloseButton);
    m_secondRow = new QHBoxLayout;
    m_secondRow->setSpacing(kSpacing);
    rows->addLayout(m_firstRow);
    rows->addLayout(m_secondRow);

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
    // One thread: a search reads memory as fast as one core can, and a second would take the core
    // the window and the senders need.
    m_worker.setMaxThreadCount(1);
    m_view->installEventFilter(this);

    m_view->setHighlighter(
        [this](std::size_t from, std::size_t to, auto& out) { highlights(from, to, out); });
    m_view->setToolTipProvider([this](std::size_t pos) { return processToolTip(pos); });
    hide();
}

FindBar::~FindBar() {
    cancelFind();
    cancelCount();
    cancelFilter();
    m_worker.waitForDone();
    m_view->removeEventFilter(this);
    m_view->setHighlighter({});
    m_view->setToolTipProvider({});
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
    updateVisibility();
    m_view->viewport()->update();
    m_view->setFocus(Qt::OtherFocusReason);
}

void FindBar::patternChanged() {
    m_wrapNote.clear();
    cancelFind();
    auto search = std::make_shared<TextSearch>();
    const QByteArray pattern = Field->text().toUtf8();
    search->setPattern(std::string_view(pattern.constData(), static_cast<std::size_t>(pattern.size())),
                       {MatchCase->isChecked(), Regex->isChecked()});
    m_search = search;
    const std::size_t origin =
        m_current ? m_current->start : std::min(m_view->cursorPosition(), m_view->anchorPosition());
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
    m_view->setCursorPosition(match.start);
    m_view->setCursorPosition(match.end, true);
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
// reading the whole log takes).
void FindBar::seek(bool backwards, bool step, std::size_t from, bool fromCurrent) {
    cancelFind();
    const LogText& text = m_view->logText();
    std::optional<TextSearch::Match> match;
    bool wrapped = false;
    if (text.size() <= m_inlineLimit) {
        match = backwards ? m_search->findPrevious(text, from) : m_search->findNext(text, from);
        if (!match) {
            match = backwards ? m_search->findPrevious(text, text.size()) : m_search->findNext(text, 0);
            wrapped = match.has_value();
        }
    } else {
        const std::size_t lo = backwards ? from - std::min(from, m_inlineLimit) : from;
        const std::size_t hi = backwards ? from : std::min(text.size(), from + m_inlineLimit);
        m_search->forEach(text, lo, hi, [&match, backwards](const TextSearch::Match& found) {
            match = found;
            return backwards ? found.end : TextSearch::kStop;
        });
        if (!match) {
            auto job = std::make_shared<FindJob>();
            takeSearch(*job);
            job->backwards = backwards;
            job->step = step;
            job->from = from;
            m_findJob = job;
            cancelCount();
            m_countDone = false; // counted once the match is known
            updateLabels();
            runJob(std::move(job), &FindBar::findJobDone);
            return;
        }
    }
    found(match, wrapped, backwards, step, from, fromCurrent);
}

void FindBar::findJobDone(const std::shared_ptr<FindJob>& job) {
    job->text = LogText();
    if (job != m_findJob)
        return; // cancelled
    m_findJob.reset();
    found(job->match, job->wrapped, job->backwards, job->step, job->from, false);
}

void FindBar::found(std::optional<TextSearch::Match> match, bool wrapped, bool backwards, bool step,
                    std::size_t from, bool fromCurrent) {
    if (step && wrapped)
        m_wrapNote = backwards ? tr("Достигнуто начало журнала, продолжено с конца")
                               : tr("Достигнут конец журнала, продолжено с начала");
    if (!match) {
        if (!step)
            m_view->setCursorPosition(from); // nothing found: no stale selection either
        startCount();
        m_view->viewport()->update();
        updateLabels();
        return;
    }
    // Stepping from the current match with the count done: its place is known without counting again.
    const bool known = step && fromCurrent && m_countDone && m_index > 0;
    select(*match);
    if (known && !backwards) {
        m_index = wrapped ? 1 : std::min(m_index + 1, m_total);
        m_before = m_index - 1;
    } else if (known) {
        m_index = wrapped ? m_total : std::max<std::size_t>(m_index - 1, 1);
        m_before = m_index - 1;
    } else {
        startCount();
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
    if (m_log->rebuildRemaining() <= m_inlineLimit && m_log->takeRebuildPiece(0, 1))
        m_log->rebuildStep();
    else if (m_log->isRebuilding())
        startFilterJob();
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
    if (m_findJob) {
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
    m_current.reset();
    m_wrapNote.clear();
    m_countedTo = m_counted = m_before = m_total = m_index = 0;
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

void FindBar::startCount() {
    cancelCount();
    m_countedTo = 0;
    m_counted = 0;
    m_before = 0;
    m_total = 0;
    m_index = 0;
    m_countEditRevision = m_view->logText().editRevision();
    m_countDone = !searching();
    if (!m_countDone)
        work();
}

void FindBar::scheduleWork() {
    if (!m_work.isActive())
        m_work.start();
}

// Takes the work a step further: the filter being built first, then the count. What is small is done
// here; the rest goes to the worker, whose result comes back to countJobDone() or filterJobDone().
void FindBar::work() {
    if (m_log->isRebuilding()) {
        if (!m_filterJob) {
            if (m_log->rebuildRemaining() <= m_inlineLimit && m_log->takeRebuildPiece(0, 1))
                m_log->rebuildStep();
            else
                startFilterJob();
        }
        if (m_log->isRebuilding()) {
            updateLabels();
            return;
        }
        selectFromCaret();
    }
    if (!m_countDone && searching() && m_open && !m_countJob && !m_findJob) {
        const LogText& text = m_view->logText();
        if (text.editRevision() != m_countEditRevision) {
            m_countEditRevision = text.editRevision();
            m_countedTo = m_counted = m_before = 0;
        }
        // Whole lines only: the last one may still grow.
        const std::size_t limit = text.lineStart(text.lineCount() - 1);
        const std::size_t split = m_current ? std::clamp(m_current->start, m_countedTo, limit) : limit;
        if (limit - std::min(limit, m_countedTo) > m_inlineLimit) {
            startCountJob(m_countedTo, split, limit);
        } else {
            if (m_countedTo < limit) {
                const std::size_t before = m_search->count(text, m_countedTo, split);
                m_before += m_current ? before : 0;
                m_counted += before + m_search->count(text, split, limit);
                m_countedTo = limit;
            }
            m_countDone = true;
            m_total = m_counted + m_search->count(text, limit, text.size());
            m_index = m_current ? m_before + 1 : 0;
        }
    }
    updateLabels();
}

void FindBar::runOnWorker(std::function<void()> job) {
    m_worker.start([gate = m_workerGate, job = std::move(job)] {
        static thread_local const bool niced =
            (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10), true);
        (void)niced;
        if (gate)
            gate();
        job();
    });
}

// The job travels to the worker and back; a snapshot in it is dropped here, on the thread that owns the
// text, never on the worker.
template <typename Job>
void FindBar::runJob(std::shared_ptr<Job> job, void (FindBar::*done)(const std::shared_ptr<Job>&)) {
    runOnWorker([this, done, job = std::move(job)]() mutable {
        job->run();
        QMetaObject::invokeMethod(
            this, [this, done, job = std::move(job)] { (this->*done)(job); }, Qt::QueuedConnection);
    });
}

void FindBar::takeSearch(SearchJob& job) const {
    const LogText& text = m_view->logText();
    job.text = text.snapshot();
    job.pattern = m_search->pattern();
    job.options = m_search->options();
    job.editRevision = text.editRevision();
}

void FindBar::startCountJob(std::size_t from, std::size_t split, std::size_t to) {
    auto job = std::make_shared<CountJob>();
    takeSearch(*job);
    job->from = from;
    job->split = split;
    job->to = to;
    m_countJob = job;
    m_progress.start();
    runJob(std::move(job), &FindBar::countJobDone);
}

void FindBar::countJobDone(const std::shared_ptr<CountJob>& job) {
    job->text = LogText();
    if (job != m_countJob)
        return; // cancelled
    m_countJob.reset();
    m_progress.stop();
    if (!job->completed || job->editRevision != m_view->logText().editRevision()) {
        startCount();
        return;
    }
    m_before += m_current ? job->before : 0;
    m_counted += job->before + job->after;
    m_countedTo = job->to;
    // The text grew meanwhile: the rest is counted from here.
    work();
}

void FindBar::startFilterJob() {
    auto job = std::make_shared<FilterJob>();
    job->piece = m_log->takeRebuildPiece(m_pieceBytes, m_pieceEntries);
    if (!job->piece) {
        // Only an entry still gathering its parts is left: look again once it may be whole.
        QTimer::singleShot(kWaitForEntry, this, &FindBar::work);
        return;
    }
    m_filterJob = job;
    runJob(std::move(job), &FindBar::filterJobDone);
}

void FindBar::filterJobDone(const std::shared_ptr<FilterJob>& job) {
    const bool current = job == m_filterJob;
    // Finishing a piece also drops its snapshot, here on the thread that owns the text.
    const bool taken = m_log->finishRebuildPiece(std::move(*job->piece)) && current;
    job->piece.reset();
    if (!current)
        return;
    m_filterJob.reset();
    if (taken && !m_log->isRebuilding()) {
        selectFromCaret();
        updateLabels();
    } else if (m_log->isRebuilding()) {
        work();
    }
}

void FindBar::cancelCount() {
    if (m_countJob)
        m_countJob->cancel = true;
    m_countJob.reset();
    m_progress.stop();
}

void FindBar::cancelFind() {
    m_findJob.reset();
}

void FindBar::cancelFilter() {
    if (m_filterJob)
        m_filterJob->cancel = true;
    m_filterJob.reset();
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

// The field's row without the options: the field at its narrowest, the status left out (it takes what
// is left).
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
        const std::size_t counted =
            m_countedTo + (m_countJob ? m_countJob->done.load(std::memory_order_relaxed) : 0);
        showText(CountLabel, tr("Поиск… %1%")
                                 .arg(static_cast<int>(100.0 * static_cast<double>(std::min(counted, size)) /
                                                       static_cast<double>(size))));
    } else if (m_total == 0)
        showText(CountLabel, tr("Не найдено"));
    else
        showText(CountLabel, tr("%1 из %2").arg(m_index).arg(m_total));

    if (m_search && !m_search->isValid())
        showText(StatusLabel, tr("Ошибка в выражении: %1 (позиция %2)")
                                  .arg(QString::fromStdString(m_search->error()))
                                  .arg(m_search->errorOffset()));
    else
        showText(StatusLabel, m_wrapNote);

    if (m_log->isRebuilding())
        showText(ShownLabel, tr("Фильтр… %1%").arg(static_cast<int>(100.0 * m_log->rebuildProgress())));
    else if (m_log->isFiltered())
        showText(ShownLabel,
                 tr("показано %1 из %2").arg(m_log->shownMessageCount()).arg(m_log->messageCount()));
    else
        showText(ShownLabel, {});
    if (StatusLabel->toolTip() != StatusLabel->text())
        StatusLabel->setToolTip(StatusLabel->text());
    arrangeRows();
}

void FindBar::highlights(std::size_t from, std::size_t to,
                         std::vector<std::pair<std::size_t, std::size_t>>& out) const {
    if (!m_open || m_suppressed || !searching() || from >= to)
        return;
    const LogText& text = m_view->logText();
    const std::size_t line = text.lineOf(from);
    const std::size_t lo =
        std::max(text.lineStart(line), from > kHighlightMargin ? from - kHighlightMargin : 0);
    const std::size_t hi = std::min(text.lineEnd(line), to + kHighlightMargin);
    if (hi <= lo)
        return;
    const std::string bytes = text.copy(lo, hi - lo);
    for (std::optional<TextSearch::Match> match = m_search->findIn(bytes); match;
         match = m_search->findIn(bytes, match->end)) {
        const std::size_t start = lo + match->start;
        const std::size_t end = lo + match->end;
        if (end > from && start < to)
            out.emplace_back(start, end);
        if (start >= to)
            break;
    }
}

QString FindBar::processToolTip(std::size_t pos) const {
    const vextrel::ProcessInfo *info = m_log->processInfoAt(pos);
    if (!info)
        return {};
    // Only over the process id of the line, as the line shows it.
    const LogText& text = m_view->logText();
    const std::size_t line = text.lineOf(pos);
    const std::size_t start = text.lineStart(line);
    const std::string content = text.line(line);
    const std::string token = "PID: " + std::to_string(info->pid);
    bool over = false;
    for (std::size_t at = content.find(token); at != std::string::npos && !over;
         at = content.find(token, at + 1)) {
        const std::size_t end = at + token.size();
        const bool whole = end == content.size() || content[end] < '0' || content[end] > '9';
        over = whole && pos >= start + at && pos < start + end;
    }
    if (!over)
        return {};
    if (info->remote) {
        // A syslog sender: what the message said of itself, nothing from this machine's /proc.
        const vextrel::EntryIndex& entries = m_log->entries();
        const std::size_t entry = m_log->entryAtDisplay(pos);
        const std::optional<std::uint8_t> severity = entries.severity(entry);
        const std::string_view level = severity ? vextrel::syslog::severityName(*severity) : "";
        const std::string_view structured = entries.structuredData(entry);
        QString tip = tr("Процесс %1 (syslog), важность: %2")
                          .arg(info->pid)
                          .arg(QString::fromLatin1(level.data(), static_cast<qsizetype>(level.size())));
        if (!structured.empty())
            tip += QLatin1Char('\n') +
                   QString::fromUtf8(structured.data(), static_cast<qsizetype>(structured.size()));
        return tip;
    }
    if (!info->known)
        return tr("Процесс %1: сведений о нём нет").arg(info->pid);
    // One pass: a program's name or arguments may hold "%3".
    return tr("Процесс %1: %2\n%3")
        .arg(QString::number(info->pid),
             QString::fromUtf8(info->program.data(), static_cast<qsizetype>(info->program.size())),
             QString::fromUtf8(info->commandLine.data(), static_cast<qsizetype>(info->commandLine.size())));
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
