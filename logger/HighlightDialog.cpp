/*
 * Lets the user add and remove highlight rules, each a pattern with a colour. The window owns the
 * rules and the dialog keeps none of its own: adding or removing changes a copy of the window's
 * list, hands it back through setHighlightRules(), then rebuilds the visible list from the window.
 * This keeps row numbers equal to rule indexes, which removal relies on.
 */
#include "logger/HighlightDialog.h"

#include "logger/ColourMarks.h"
#include "logger/Unit1.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <vector>

namespace {

QIcon swatch(const QColor& colour) {
    QPixmap pixmap(12, 12);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

} // namespace

HighlightDialog::HighlightDialog(TVextrel& window) : QDialog(&window), m_window(window) {
    // showFor() looks for an existing dialog by this name, so the two strings must stay equal.
    setObjectName(QStringLiteral("HighlightDialog"));
    setWindowTitle(tr("Подсветка"));

    PatternEdit = new QLineEdit(this);
    PatternEdit->setObjectName(QStringLiteral("PatternEdit"));
    PatternEdit->setPlaceholderText(tr("Образец"));
    MatchCase = new QCheckBox(tr("Учитывать регистр"), this);
    MatchCase->setObjectName(QStringLiteral("MatchCase"));
    Regex = new QCheckBox(tr("Регулярное выражение"), this);
    Regex->setObjectName(QStringLiteral("Regex"));
    ColourBox = new QComboBox(this);
    ColourBox->setObjectName(QStringLiteral("ColourBox"));
    const std::pair<QString, QColor> colours[] = {
        {tr("Жёлтый"), QColor(255, 230, 90)},    {tr("Зелёный"), QColor(150, 230, 140)},
        {tr("Голубой"), QColor(140, 200, 255)},  {tr("Розовый"), QColor(255, 170, 200)},
        {tr("Оранжевый"), QColor(255, 180, 90)}, {tr("Фиолетовый"), QColor(110, 60, 160)},
    };
    // The colour goes in as the item's data, which addRule() reads back; the translated name is
    // only for show.
    for (const auto& [name, colour] : colours)
        ColourBox->addItem(swatch(colour), name, colour);
    AddButton = new QPushButton(tr("Добавить"), this);
    AddButton->setObjectName(QStringLiteral("AddButton"));
    RemoveButton = new QPushButton(tr("Удалить"), this);
    RemoveButton->setObjectName(QStringLiteral("RemoveButton"));
    RuleList = new QListWidget(this);
    RuleList->setObjectName(QStringLiteral("RuleList"));
    ErrorLabel = new QLabel(this);
    ErrorLabel->setObjectName(QStringLiteral("ErrorLabel"));
    ErrorLabel->setTextFormat(Qt::PlainText);
    ErrorLabel->setWordWrap(true);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);

    auto *grid = new QGridLayout;
    grid->addWidget(PatternEdit, 0, 0, 1, 2);
    grid->addWidget(ColourBox, 0, 2);
    grid->addWidget(AddButton, 0, 3);
    grid->addWidget(MatchCase, 1, 0);
    grid->addWidget(Regex, 1, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(ErrorLabel);
    layout->addWidget(RuleList);
    layout->addWidget(RemoveButton, 0, Qt::AlignLeft);
    layout->addWidget(buttons);

    connect(AddButton, &QPushButton::clicked, this, &HighlightDialog::addRule);
    connect(PatternEdit, &QLineEdit::returnPressed, this, &HighlightDialog::addRule);
    connect(RemoveButton, &QPushButton::clicked, this, &HighlightDialog::removeSelected);
    // Close has the reject role, so its click arrives as rejected(). Closing only hides the
    // dialog, as WA_DeleteOnClose is not set here, and showFor() can find it again.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    refresh();
}

HighlightDialog *HighlightDialog::showFor(TVextrel& window) {
    auto *dialog = window.findChild<HighlightDialog *>(QStringLiteral("HighlightDialog"));
    if (!dialog)
        dialog = new HighlightDialog(window);
    // A dialog being reused may still list the rules as they were when it was last refreshed.
    dialog->refresh();
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

void HighlightDialog::addRule() {
    const std::optional<HighlightRule> rule =
        makeHighlightRule(PatternEdit->text(), MatchCase->isChecked(), Regex->isChecked(),
                          ColourBox->currentData().value<QColor>());
    // No rule means the pattern was refused. Its text stays in the field to be corrected, and the
    // window's rules are left as they were.
    if (!rule) {
        ErrorLabel->setText(PatternEdit->text().isEmpty() ? tr("Введите образец.")
                                                          : tr("Образец не подходит: проверьте выражение."));
        return;
    }
    ErrorLabel->clear();
    std::vector<HighlightRule> rules = m_window.highlightRules();
    rules.push_back(*rule);
    m_window.setHighlightRules(std::move(rules));
    PatternEdit->clear();
    refresh();
}

void HighlightDialog::removeSelected() {
    const int row = RuleList->currentRow();
    std::vector<HighlightRule> rules = m_window.highlightRules();
    // currentRow() is -1 when no row is current, and the button is enabled whenever the list has
    // rows, so that can happen. The sign is tested first because the cast would turn -1 into a
    // huge index.
    if (row < 0 || static_cast<std::size_t>(row) >= rules.size())
        return;
    rules.erase(rules.begin() + row);
    m_window.setHighlightRules(std::move(rules));
    refresh();
}

void HighlightDialog::refresh() {
    // clear() deletes the old items. Each new one appends itself to RuleList through its parent
    // argument, so the rows follow the order of the rules.
    RuleList->clear();
    for (const HighlightRule& rule : m_window.highlightRules()) {
        // The pattern is the user's text: shown as plain text.
        auto *item = new QListWidgetItem(swatch(rule.colour), rule.pattern, RuleList);
        item->setToolTip(rule.pattern);
    }
    RemoveButton->setEnabled(RuleList->count() > 0);
}
