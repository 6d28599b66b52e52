#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class TVextrel;

// "Подсветка…": the user's highlight rules for the session, a pattern and a colour each. Not modal: a
// rule added or removed shows in the log at once.
class HighlightDialog : public QDialog {
    Q_OBJECT

public:
    explicit HighlightDialog(TVextrel& window);

    // Shows the window's dialog, making it on first use, and brings it to the front.
    static HighlightDialog *showFor(TVextrel& window);

    QLineEdit *PatternEdit = nullptr;
    QCheckBox *MatchCase = nullptr;
    QCheckBox *Regex = nullptr;
    QComboBox *ColourBox = nullptr; // the item's data is its colour
    QPushButton *AddButton = nullptr;
    QPushButton *RemoveButton = nullptr;
    QListWidget *RuleList = nullptr; // the window's rules, in order
    QLabel *ErrorLabel = nullptr;

    void addRule();
    void removeSelected();
    void refresh();

private:
    TVextrel& m_window;
};
