#pragma once

#include <QWidget>

#include <functional>

class QFrame;
class QLabel;
class QUrl;

// Vextrel's About window: created hidden with the program and only ever hidden again, so every
// showing is the same window, left where the user put it.
class TAboutFrm : public QWidget {
    Q_OBJECT

public:
    using UrlOpener = std::function<bool(const QUrl& url)>;

    explicit TAboutFrm(QWidget *parent = nullptr);

    // Shows the window without blocking the caller: centred over owner the first time, where it was
    // left on later showings; brought to the front when it is already visible.
    void showOver(const QWidget *owner);

    // Opens a link's address; QDesktopServices::openUrl unless a test puts in its own.
    void setUrlOpener(UrlOpener opener);

    QFrame *Shape1;
    QLabel *Image1;
    QLabel *LblClose;
    QLabel *Image2;
    QLabel *LblName;
    QLabel *LdlAutor;
    QLabel *LblCopyright;
    QLabel *LblWebSite;
    QLabel *LdlSite;
    QLabel *LblWedPage;
    QLabel *LdlPage;

    void FormCreate();
    void FormKeyPress(QKeyEvent *event);
    void LdlClick(QLabel *label);
    void MouseMove(QLabel *label);
    void MouseLeave(QLabel *label);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QLabel *makeLabel(const char *name, const QString& text, int left, int top);
    QLabel *linkLabel(QObject *watched) const;

    UrlOpener m_openUrl;
    bool m_placed = false;
};
