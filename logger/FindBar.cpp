#include "logger/FindBar.h"

#include "logger/LogTextView.h"

#include "engine/SyslogMessage.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QToolButton>

#include <algorithm>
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
} // namespace

// The view as the entry log sees it; it also tells the bar when the text changes.
class FindBar::Display final : public vextrel::LogDisplay {
public:
    Display(LogTextView *view, FindBar *bar) : m_view(view), m_bar(bar) {}

    LogText& displayText() override { return m_view->logText(); }
    void displayAppended() override {
        m_view->textAppended();
        m_bar->textChanged();
    }
    void displayReplaced() override {
        m_view->textReplaced();
        m_bar->textReplaced();
    }
    void displayCleared() override {
        m_view->clear();
        m_bar->textReplaced();
    }
    void displayEdited() override { m_bar->textEdited(); }
    void entryAdded() override {
        if (m_bar->m_log && m_bar->m_log->isFiltered())
            m_bar->scheduleWork(); // the count of shown entries, at the next turn of the event loop
    }

private:
    LogTextView *m_view;
    FindBar *m_bar;
};

FindBar::FindBar(LogTextView *view, QWidget *parent) : QWidget(parent), m_view(view) {
    setObjectName(QStringLiteral("FindBar"));
    m_display = std::make_unique<Display>(view, this);
    m_log = std::make_unique<vextrel::EntryLog>(*m_display);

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
    CountLabel = new QLabel(this);
    CountLabel->setObjectName(QStringLiteral("FindCount"));
    StatusLabel = new QLabel(this);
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

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->addWidget(Field, 2);
    layout->addWidget(PreviousButton);
    layout->addWidget(NextButton);
    layout->addWidget(CountLabel);
    layout->addWidget(MatchCase);
    layout->addWidget(Regex);
    layout->addWidget(OnlyMatching);
    layout->addWidget(HideMatching);
    layout->addWidget(ShownLabel);
    layout->addWidget(StatusLabel, 1);
    layout->addWidget(CloseButton);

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
    connect(CloseButton, &QToolButton::clicked, this, &FindBar::close);

    m_work.setSingleShot(true);
    m_work.setInterval(0);
    connect(&m_work, &QTimer::timeout, this, &FindBar::work);

    m_view->setHighlighter(
        [this](std::size_t from, std::size_t to, auto& out) { highlights(from, to, out); });
    m_view->setToolTipProvider([this](std::size_t pos) { return processToolTip(pos); });
    hide();
}

FindBar::~FindBar() {
    m_view->setHighlighter({});
    m_view->setToolTipProvider({});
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
    updateVisibility();
    m_view->viewport()->update();
    m_view->setFocus(Qt::OtherFocusReason);
}

void FindBar::patternChanged() {
    m_wrapNote.clear();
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
        const LogText& text = m_view->logText();
        std::optional<TextSearch::Match> match = m_search->findNext(text, origin);
        if (!match)
            match = m_search->findNext(text, 0);
        if (match)
            select(*match);
        else
            m_view->setCursorPosition(origin); // nothing found: no stale selection either
        startCount();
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

void FindBar::findNext() {
    if (!m_open)
        open();
    if (!searching() || m_suppressed)
        return;
    const LogText& text = m_view->logText();
    // The caret moved away from the current match: go on from the caret.
    const bool fromCurrent = m_current && m_view->anchorPosition() == m_current->start &&
                             m_view->cursorPosition() == m_current->end;
    const std::size_t from = fromCurrent ? m_current->end : m_view->cursorPosition();
    m_wrapNote.clear();
    std::optional<TextSearch::Match> match = m_search->findNext(text, from);
    bool wrapped = false;
    if (!match) {
        match = m_search->findNext(text, 0);
        wrapped = match.has_value();
        if (wrapped)
            m_wrapNote = tr("Достигнут конец журнала, продолжено с начала");
    }
    if (!match) {
        updateLabels();
        return;
    }
    const bool known = fromCurrent && m_countDone && m_index > 0;
    select(*match);
    if (known) {
        m_index = wrapped ? 1 : std::min(m_index + 1, m_total);
        m_before = m_index - 1;
    } else {
        startCount();
    }
    m_view->viewport()->update();
    updateLabels();
}

void FindBar::findPrevious() {
    if (!m_open)
        open();
    if (!searching() || m_suppressed)
        return;
    const LogText& text = m_view->logText();
    const bool fromCurrent = m_current && m_view->anchorPosition() == m_current->start &&
                             m_view->cursorPosition() == m_current->end;
    const std::size_t before =
        fromCurrent ? m_current->start : std::min(m_view->cursorPosition(), m_view->anchorPosition());
    m_wrapNote.clear();
    std::optional<TextSearch::Match> match = m_search->findPrevious(text, before);
    bool wrapped = false;
    if (!match) {
        match = m_search->findPrevious(text, text.size());
        wrapped = match.has_value();
        if (wrapped)
            m_wrapNote = tr("Достигнуто начало журнала, продолжено с конца");
    }
    if (!match) {
        updateLabels();
        return;
    }
    const bool known = fromCurrent && m_countDone && m_index > 0;
    select(*match);
    if (known) {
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

void FindBar::applyFilter(EntryFilter filter) {
    const bool wasFiltered = m_log->isFiltered();
    const std::size_t wholePos = m_log->wholePosition(m_view->cursorPosition());
    m_log->setFilter(std::move(filter));
    m_log->rebuildStep(kFilterSliceBytes);
    if (wasFiltered && !m_log->isFiltered())
        // Back in the whole log, at the place the caret was in the filtered one.
        m_view->setCursorPosition(wholePos);
    m_view->setReadOnly(m_log->isFiltered());
    if (m_log->isFiltered() && !m_open) {
        m_open = true;
        updateVisibility();
    }
    if (m_log->isRebuilding())
        scheduleWork();
    else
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
        OnlyMatching->setChecked(false);
        HideMatching->setChecked(false);
    }
    applyFilter({});
}

void FindBar::textChanged() {
    if (!searching())
        return;
    m_countDone = false;
    scheduleWork();
}

void FindBar::textEdited() {
    if (!searching())
        return;
    startCount();
}

void FindBar::textReplaced() {
    // Called from inside the entry log: the count starts again at the next slice, not here.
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
    const LogText& text = m_view->logText();
    std::optional<TextSearch::Match> match = m_search->findNext(text, m_view->cursorPosition());
    if (!match)
        match = m_search->findNext(text, 0);
    if (match)
        select(*match);
    startCount();
}

void FindBar::startCount() {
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

// One slice: a step of the filter being built, and a step of the count.
void FindBar::work() {
    if (m_log->isRebuilding()) {
        m_log->rebuildStep(kFilterSliceBytes);
        if (m_log->isRebuilding()) {
            updateLabels();
            scheduleWork();
            return;
        }
        selectFromCaret();
    }
    if (!m_countDone && searching() && m_open) {
        const LogText& text = m_view->logText();
        if (text.editRevision() != m_countEditRevision) {
            m_countEditRevision = text.editRevision();
            m_countedTo = m_counted = m_before = 0;
        }
        // Whole lines only: the last one may still grow.
        const std::size_t limit = text.lineStart(text.lineCount() - 1);
        if (m_countedTo < limit) {
            std::size_t to = std::min(limit, m_countedTo + kSliceBytes);
            if (to < limit)
                to = text.lineBreakEnd(text.lineOf(to));
            const std::size_t split = m_current ? std::clamp(m_current->start, m_countedTo, to) : to;
            const std::size_t before = m_search->count(text, m_countedTo, split);
            m_before += m_current ? before : 0;
            m_counted += before + m_search->count(text, split, to);
            m_countedTo = to;
        }
        if (m_countedTo >= limit) {
            m_countDone = true;
            m_total = m_counted + m_search->count(text, limit, text.size());
            m_index = m_current ? m_before + 1 : 0;
        } else {
            scheduleWork();
        }
    }
    updateLabels();
}

void FindBar::updateLabels() {
    if (!searching() || !m_open)
        CountLabel->clear();
    else if (!m_countDone) {
        const std::size_t size = std::max<std::size_t>(1, m_view->logText().size());
        CountLabel->setText(
            tr("Поиск… %1%")
                .arg(static_cast<int>(100.0 * static_cast<double>(m_countedTo) / static_cast<double>(size))));
    } else if (m_total == 0)
        CountLabel->setText(tr("Не найдено"));
    else
        CountLabel->setText(tr("%1 из %2").arg(m_index).arg(m_total));

    if (m_search && !m_search->isValid())
        StatusLabel->setText(tr("Ошибка в выражении: %1 (позиция %2)")
                                 .arg(QString::fromStdString(m_search->error()))
                                 .arg(m_search->errorOffset()));
    else
        StatusLabel->setText(m_wrapNote);

    if (m_log->isRebuilding())
        ShownLabel->setText(tr("Фильтр… %1%").arg(static_cast<int>(100.0 * m_log->rebuildProgress())));
    else if (m_log->isFiltered())
        ShownLabel->setText(
            tr("показано %1 из %2").arg(m_log->shownMessageCount()).arg(m_log->messageCount()));
    else
        ShownLabel->clear();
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
    return tr("Процесс %1: %2\n%3")
        .arg(info->pid)
        .arg(QString::fromUtf8(info->program.data(), static_cast<qsizetype>(info->program.size())))
        .arg(QString::fromUtf8(info->commandLine.data(), static_cast<qsizetype>(info->commandLine.size())));
}

bool FindBar::eventFilter(QObject *watched, QEvent *event) {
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
