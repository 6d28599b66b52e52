#pragma once

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTimer;
class SyslogBinding;

// "Принимать syslog…": starts and stops syslog listeners while the log goes on receiving. It is not
// modal: one opens it, starts a listener and watches the log, which keeps taking messages, and the
// counts in the list show what each listener has received, refused or lost.
class SyslogDialog : public QDialog {
    Q_OBJECT

public:
    SyslogDialog(SyslogBinding& syslog, QWidget *parent);

    // Shows the parent's dialog, making it on first use, and brings it to the front.
    static SyslogDialog *showFor(QWidget *parent, SyslogBinding& syslog);

    QLineEdit *AddressEdit = nullptr;
    QSpinBox *PortEdit = nullptr;
    QComboBox *TransportBox = nullptr; // "UDP", "TCP"
    QPushButton *StartButton = nullptr;
    QPushButton *StopButton = nullptr;
    QListWidget *ListenerList = nullptr; // one row per listener; the row's data is its id
    QLabel *ErrorLabel = nullptr;

    void start();
    void stopSelected();
    void refresh();

private:
    SyslogBinding& m_syslog;
    QTimer *m_refreshTimer = nullptr;
};
