/*
 * Lets the user start and stop syslog listeners and watch their counts. The input fields are
 * turned into an endpoint, which the binding tries to listen on; a bad address or a failed start
 * ends up as text in the error label. The list is never edited directly: refresh() copies the
 * binding's current listeners into it, and runs after each command, on the binding's signal and on
 * a timer. Rows are tied to listeners by id, so stopping one doesn't depend on its position.
 */
#include "logger/SyslogDialog.h"

#include "engine/syslog/SyslogAddress.h"
#include "logger/SyslogBinding.h"
#include "logger/UserTexts.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Where one usually points senders that cannot use port 514 without privileges.
constexpr int kDefaultPort = 5514;

// Builds one row's text. The received count is there even at zero, and the connection count for
// TCP only; the trouble counts appear once they are above zero, so a UDP listener with 12 messages
// and 2 lost shows just those two numbers.
QString describe(const vextrel::syslog::ListenerInfo& info) {
    QString text = QString::fromStdString(info.endpoint.text()) +
                   QCoreApplication::translate("SyslogDialog", " — принято %1").arg(info.received);
    if (info.endpoint.transport == vextrel::syslog::Transport::Tcp)
        text += QCoreApplication::translate("SyslogDialog", ", соединений %1").arg(info.connections);
    if (info.malformed)
        text += QCoreApplication::translate("SyslogDialog", ", без заголовка %1").arg(info.malformed);
    if (info.cut)
        text += QCoreApplication::translate("SyslogDialog", ", обрезано %1").arg(info.cut);
    if (info.refused)
        text += QCoreApplication::translate("SyslogDialog", ", отклонено %1").arg(info.refused);
    if (info.lost)
        text += QCoreApplication::translate("SyslogDialog", ", потеряно %1").arg(info.lost);
    if (info.closedForGarbage)
        text +=
            QCoreApplication::translate("SyslogDialog", ", закрыто за мусор %1").arg(info.closedForGarbage);
    return text;
}

} // namespace

SyslogDialog::SyslogDialog(SyslogBinding& syslog, QWidget *parent) : QDialog(parent), m_syslog(syslog) {
    setObjectName(QStringLiteral("SyslogDialog"));
    setWindowTitle(tr("Принимать syslog"));
    setModal(false);

    AddressEdit = new QLineEdit(QStringLiteral("127.0.0.1"), this);
    AddressEdit->setObjectName(QStringLiteral("AddressEdit"));
    AddressEdit->setToolTip(tr("127.0.0.1 или ::1 — только этот компьютер; 0.0.0.0 или :: — все "
                               "адреса (syslog по UDP не проверяет отправителя)"));
    PortEdit = new QSpinBox(this);
    PortEdit->setObjectName(QStringLiteral("PortEdit"));
    PortEdit->setRange(0, 65535);
    PortEdit->setValue(kDefaultPort);
    TransportBox = new QComboBox(this);
    TransportBox->setObjectName(QStringLiteral("TransportBox"));
    TransportBox->addItems({QStringLiteral("UDP"), QStringLiteral("TCP")});
    StartButton = new QPushButton(tr("Запустить"), this);
    StartButton->setObjectName(QStringLiteral("StartButton"));
    StartButton->setDefault(true);

    ErrorLabel = new QLabel(this);
    ErrorLabel->setObjectName(QStringLiteral("ErrorLabel"));
    ErrorLabel->setWordWrap(true);
    // It quotes what was typed, which may be anything.
    ErrorLabel->setTextFormat(Qt::PlainText);
    ErrorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ErrorLabel->setStyleSheet(QStringLiteral("color: #b00000"));
    ErrorLabel->hide();

    ListenerList = new QListWidget(this);
    ListenerList->setObjectName(QStringLiteral("ListenerList"));
    StopButton = new QPushButton(tr("Остановить"), this);
    StopButton->setObjectName(QStringLiteral("StopButton"));

    auto *form = new QFormLayout;
    form->addRow(tr("Адрес:"), AddressEdit);
    auto *portRow = new QHBoxLayout;
    portRow->addWidget(PortEdit);
    portRow->addWidget(TransportBox);
    portRow->addWidget(StartButton);
    portRow->addStretch();
    form->addRow(tr("Порт:"), portRow);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(tr("Закрыть"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *stopRow = new QHBoxLayout;
    stopRow->addWidget(StopButton);
    stopRow->addStretch();
    stopRow->addWidget(buttons);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(ErrorLabel);
    layout->addWidget(new QLabel(tr("Сейчас принимают:"), this));
    layout->addWidget(ListenerList);
    layout->addLayout(stopRow);

    connect(StartButton, &QPushButton::clicked, this, &SyslogDialog::start);
    connect(StopButton, &QPushButton::clicked, this, &SyslogDialog::stopSelected);
    // The row is -1 when nothing is current, which also happens while refresh() clears the list.
    connect(ListenerList, &QListWidget::currentRowChanged, this,
            [this](int row) { StopButton->setEnabled(row >= 0); });
    connect(&m_syslog, &SyslogBinding::listenersChanged, this, &SyslogDialog::refresh);
    // The counts change with every message; once a second is enough to watch them.
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setInterval(1000);
    // A closed dialog is only hidden and its timer keeps running, so ticks are skipped until it is
    // visible again; showFor() refreshes before showing it.
    connect(m_refreshTimer, &QTimer::timeout, this, [this] {
        if (isVisible())
            refresh();
    });
    m_refreshTimer->start();
    resize(520, 300);
    refresh();
}

// The dialog is found by the object name its constructor sets, so the two strings must match. An
// existing dialog keeps the binding it was made with; `syslog` matters only on first use.
SyslogDialog *SyslogDialog::showFor(QWidget *parent, SyslogBinding& syslog) {
    auto *dialog =
        parent->findChild<SyslogDialog *>(QStringLiteral("SyslogDialog"), Qt::FindDirectChildrenOnly);
    if (!dialog)
        dialog = new SyslogDialog(syslog, parent);
    dialog->refresh();
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

void SyslogDialog::start() {
    using vextrel::syslog::Transport;
    QString address = AddressEdit->text().trimmed();
    if (address.isEmpty())
        address = QStringLiteral("127.0.0.1");
    // The address field takes an IPv6 address with or without brackets.
    if (address.contains(QLatin1Char(':')) && !address.startsWith(QLatin1Char('[')))
        address = QStringLiteral("[") + address + QStringLiteral("]");
    // The index follows the order in which the constructor adds the items: 0 is UDP, 1 is TCP.
    const Transport transport = TransportBox->currentIndex() == 1 ? Transport::Tcp : Transport::Udp;
    // Brackets keep the port apart from the colons of an IPv6 address: "::1" with port 5514
    // becomes "[::1]:5514".
    const QString value = address + QStringLiteral(":") + QString::number(PortEdit->value());
    vextrel::syslog::AddressProblem addressProblem;
    const auto endpoint = vextrel::syslog::parseEndpoint(value.toStdString(), transport, addressProblem);
    QString problem;
    if (!endpoint) {
        problem = addressProblemText(value, addressProblem);
    } else {
        const vextrel::syslog::ListenOutcome outcome = m_syslog.listen(*endpoint);
        if (!outcome.listening)
            problem = listenOutcomeText(outcome);
    }
    // An empty problem hides the label, so a successful start also removes the error of an earlier
    // attempt.
    ErrorLabel->setText(problem);
    ErrorLabel->setVisible(!problem.isEmpty());
    refresh();
}

void SyslogDialog::stopSelected() {
    const QListWidgetItem *item = ListenerList->currentItem();
    if (!item)
        return;
    // The id is read before the call because a successful stop emits listenersChanged, and the
    // refresh() it triggers may clear the list and delete `item`. Don't use `item` after this
    // line.
    m_syslog.stop(item->data(Qt::UserRole).toInt());
    ErrorLabel->hide();
    refresh();
}

void SyslogDialog::refresh() {
    const int selected =
        ListenerList->currentItem() ? ListenerList->currentItem()->data(Qt::UserRole).toInt() : -1;
    const auto infos = m_syslog.listeners();
    // Rebuilt only when the set of listeners changed, so a selection survives the once-a-second update.
    bool same = ListenerList->count() == static_cast<int>(infos.size());
    // Ids are compared in order, so a reordered list counts as changed too. The row counts are
    // known to be equal here, which keeps the index within `infos`.
    for (int i = 0; same && i < ListenerList->count(); ++i)
        same = ListenerList->item(i)->data(Qt::UserRole).toInt() == infos[static_cast<std::size_t>(i)].id;
    if (!same) {
        ListenerList->clear();
        for (const auto& info : infos) {
            auto *item = new QListWidgetItem(describe(info), ListenerList);
            item->setData(Qt::UserRole, info.id);
            if (info.id == selected)
                ListenerList->setCurrentItem(item);
        }
        // The selected listener is gone, or nothing was selected: take the last row. With ids 1,
        // 2, 3 and 2 stopped, the list becomes 1, 3 and the row of 3 is selected.
        if (!ListenerList->currentItem() && ListenerList->count() > 0)
            ListenerList->setCurrentRow(ListenerList->count() - 1);
    } else {
        for (int i = 0; i < ListenerList->count(); ++i)
            ListenerList->item(i)->setText(describe(infos[static_cast<std::size_t>(i)]));
    }
    // Set here as well because currentRowChanged stays silent when the row doesn't change: in a
    // new dialog with no listeners it is -1 from the start, and the button would stay enabled.
    StopButton->setEnabled(ListenerList->currentItem() != nullptr);
}
