#include "logger/Unit2.h"

#include "common/AppInfo.h"
#include "generated/Version.h"
#include "logger/Icons.h"

#include <QDesktopServices>
#include <QFontDatabase>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QUrl>

#include <utility>

namespace {

const QColor LinkColor(0, 0, 255);
const QColor HoverColor(0, 128, 0);

// Changes one role in a copy of the label's own palette, so the other colours stay, such as the
// white background of LblClose.
void setTextColor(QLabel *label, const QColor& color) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
}

// The host is required because a URL such as "https:page" has an accepted scheme but names no
// server. QUrl gives the scheme in lower case, so "HTTPS" passes too.
bool isWebAddress(const QUrl& url) {
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

} // namespace

// With Qt::CustomizeWindowHint the default title bar hints are off, so the title and the close
// button have to be asked for by name.
TAboutFrm::TAboutFrm(QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_openUrl([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {
    setObjectName(QStringLiteral("AboutFrm"));
    setWindowTitle(tr("О программе"));
    // Hiding the About window must never end the program, also when the main window is in the tray.
    setAttribute(Qt::WA_QuitOnClose, false);
    setFont(formFont());
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    setFixedSize(288, 184);

    Shape1 = new QFrame(this);
    Shape1->setObjectName(QStringLiteral("Shape1"));
    // The strip reaches past the 288 by 184 window (0 + 292 and 152 + 36 = 188), so its right and
    // bottom borders are cut off. Siblings stack in the order they are made: LblClose comes later
    // and is therefore drawn on top of it.
    Shape1->setGeometry(0, 152, 292, 36);
    Shape1->setFrameStyle(QFrame::Box | QFrame::Plain);
    Shape1->setLineWidth(1);
    Shape1->setAutoFillBackground(true);
    QPalette shapePalette = Shape1->palette();
    shapePalette.setColor(QPalette::Window, Qt::white);
    shapePalette.setColor(QPalette::WindowText, Qt::black);
    Shape1->setPalette(shapePalette);

    // The pictures are drawn when the window is first shown (showEvent): most runs never open it,
    // and rendering them would hold up the start of the program.
    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(0, 0, 294, 33);
    Image1->setScaledContents(true);

    Image2 = new QLabel(this);
    Image2->setObjectName(QStringLiteral("Image2"));
    Image2->setGeometry(16, 56, 33, 33);
    Image2->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    LblClose = makeLabel("LblClose", tr("Закрыть"), 209, 161);
    LblClose->setAutoFillBackground(true);
    QPalette closePalette = LblClose->palette();
    closePalette.setColor(QPalette::Window, Qt::white);
    LblClose->setPalette(closePalette);
    QFont closeFont = LblClose->font();
    closeFont.setBold(true);
    closeFont.setUnderline(true);
    LblClose->setFont(closeFont);

    LblName =
        makeLabel("LblName", tr("Программа Vextrel  v. %1").arg(QLatin1String(VEXTREL_VERSION)), 72, 48);
    LdlAutor = makeLabel("LdlAutor", tr("Автор: команда Vextrel"), 72, 66);
    LblCopyright = makeLabel("LblCopyright", QString(), 72, 84);
    LblWebSite = makeLabel("LblWebSite", tr("Web-Site:"), 8, 112);
    // The addresses are not words: a translation leaves them alone.
    LdlSite = makeLabel("LdlSite", QStringLiteral("https://vextrel.org"), 64, 112);
    LblWedPage = makeLabel("LblWedPage", tr("Web-Page:"), 8, 128);
    LdlPage = makeLabel("LdlPage", QStringLiteral("https://vextrel.org/vextrel/"), 64, 128);

    // The column of links is laid out for Tahoma; a wider stand-in font pushes it right so that
    // "Web-Page:" does not run into its address.
    const int linkColumn =
        qMax(LdlSite->x(), qMax(LblWebSite->geometry().right(), LblWedPage->geometry().right()) + 4);
    for (QLabel *link : {LdlSite, LdlPage}) {
        QFont linkFont = link->font();
        linkFont.setUnderline(true);
        link->setFont(linkFont);
        link->move(linkColumn, link->y());
    }
    for (QLabel *link : {LblClose, LdlSite, LdlPage}) {
        setTextColor(link, LinkColor);
        // makeLabel sized these labels in the plain font, so they are fitted again now that bold
        // or underline is set.
        link->adjustSize();
        link->installEventFilter(this);
    }

    FormCreate();
}

// The object name matters beyond lookup: LdlClick recognises the closing label by it. Plain text
// format shows any markup in the text literally.
QLabel *TAboutFrm::makeLabel(const char *name, const QString& text, int left, int top) {
    auto *label = new QLabel(text, this);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->move(left, top);
    label->adjustSize();
    return label;
}

void TAboutFrm::FormCreate() {
    LblCopyright->setText(tr("© 2026 Vextrel"));
    LblCopyright->adjustSize();
}

// Only the first call positions the window; later ones leave it where the user moved it. A missing
// or hidden owner gives no useful centre, so the screen's is used.
void TAboutFrm::showOver(const QWidget *owner) {
    if (!m_placed) {
        // The frame's size is unknown before the first showing, so the client areas are centred.
        QRect area(QPoint(), size());
        if (owner != nullptr && owner->isVisible())
            area.moveCenter(owner->geometry().center());
        else
            area.moveCenter(screen()->availableGeometry().center());
        setGeometry(area);
        m_placed = true;
    }
    show();
    raise();
    activateWindow();
}

void TAboutFrm::showEvent(QShowEvent *event) {
    // A null pixmap marks the first showing. Later showings reuse the pictures, drawn at the pixel
    // ratio of that first time.
    if (Image1->pixmap().isNull()) {
        const qreal ratio = devicePixelRatioF();
        Image1->setPixmap(renderPicture(QString::fromLatin1(Pictures::AboutBanner), Image1->size(), ratio));
        Image2->setPixmap(
            renderPicture(QString::fromLatin1(Pictures::ApplicationIcon), QSize(32, 32), ratio));
    }
    QWidget::showEvent(event);
}

void TAboutFrm::setUrlOpener(UrlOpener opener) {
    m_openUrl = std::move(opener);
}

void TAboutFrm::keyPressEvent(QKeyEvent *event) {
    FormKeyPress(event);
}

void TAboutFrm::FormKeyPress(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape)
        close();
    // Every other key, Enter included, does nothing here and goes no further.
    event->accept();
}

// Closing only hides the window, as it is not set to delete itself on close, so the label is still
// valid when control returns to eventFilter.
void TAboutFrm::LdlClick(QLabel *label) {
    if (label->objectName() == QLatin1String("LblClose")) {
        close();
        return;
    }
    // Only web addresses: a label's text is never run or opened as a local file.
    const QUrl url(label->text(), QUrl::StrictMode);
    // An empty opener is allowed: clicking an address then does nothing.
    if (isWebAddress(url) && m_openUrl)
        m_openUrl(url);
}

void TAboutFrm::MouseMove(QLabel *label) {
    label->setCursor(Qt::PointingHandCursor);
    setTextColor(label, HoverColor);
}

void TAboutFrm::MouseLeave(QLabel *label) {
    label->unsetCursor();
    setTextColor(label, LinkColor);
}

// Returns null for any other object, which tells eventFilter to leave the event alone. The cast
// relies on the three members being QLabels.
QLabel *TAboutFrm::linkLabel(QObject *watched) const {
    if (watched == LblClose || watched == LdlSite || watched == LdlPage)
        return static_cast<QLabel *>(watched);
    return nullptr;
}

bool TAboutFrm::eventFilter(QObject *watched, QEvent *event) {
    QLabel *label = linkLabel(watched);
    if (label == nullptr)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Enter:
        MouseMove(label);
        break;
    case QEvent::Leave:
        MouseLeave(label);
        break;
    case QEvent::MouseButtonRelease: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        // The click counts on release and only inside the label, so dragging off it before letting
        // go cancels. A handled click is consumed; hover events still go on to the label.
        if (mouse->button() == Qt::LeftButton && label->rect().contains(mouse->position().toPoint())) {
            LdlClick(label);
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}
