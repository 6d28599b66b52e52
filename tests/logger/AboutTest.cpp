/*
 * Checks the About window from outside: its layout, texts, colours, how it is shown and hidden,
 * and which links it opens. makeAbout() builds the window with an opener that stores each URL in
 * m_opened, so a test clicks a label and then reads that list; init() empties it first. Hovering
 * is played by events sent straight to a label, while tests that need a real window wait until it
 * is exposed before they go on. The last tests cover translation and picture loading.
 */
#include "logger/Icons.h"
#include "logger/Unit2.h"
#include "tests/logger/MarkingTranslator.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QTest>
#include <QUrl>

#include <memory>

// The About window with its link opener recorded instead of starting a browser.
class AboutTest : public QObject {
    Q_OBJECT

    QList<QUrl> m_opened;

    // The opener is replaced before the window is handed out, so a click in a test only adds to
    // the list. The lambda keeps this, so the window must be gone before the test object is.
    std::unique_ptr<TAboutFrm> makeAbout() {
        auto about = std::make_unique<TAboutFrm>();
        about->setUrlOpener([this](const QUrl& url) {
            m_opened.append(url);
            return true;
        });
        return about;
    }

    // The owner gets a known place because showOver() centres on it: 300,200 with 600 by 400 has
    // its centre at (599, 399), as QRect::center() drops the half pixel.
    static std::unique_ptr<QWidget> makeOwner() {
        auto owner = std::make_unique<QWidget>();
        owner->setGeometry(300, 200, 600, 400);
        owner->show();
        return owner;
    }

    // WindowText is the palette role a QLabel paints its plain text with.
    static QColor textColor(const QLabel *label) { return label->palette().color(QPalette::WindowText); }

    // sendEvent() runs the label's handlers before it returns, so the caller can check the colour
    // at once. The real pointer is not moved and the window need not be shown.
    static void sendEnter(QLabel *label) {
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QApplication::sendEvent(label, &enter);
    }

    static void sendLeave(QLabel *label) {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(label, &leave);
    }

private slots:
    // Qt Test calls a slot of this name before each test function and each row of a data-driven
    // one, so links recorded by one are not counted in the next.
    void init() { m_opened.clear(); }

    void StartsHiddenAsAFixedSizeToolWindow() {
        auto about = makeAbout();
        QVERIFY(!about->isVisible());
        QCOMPARE(about->windowTitle(), QStringLiteral("О программе"));
        QCOMPARE(about->windowType(), Qt::Tool);
        QCOMPARE(about->size(), QSize(288, 184));
        QCOMPARE(about->minimumSize(), about->maximumSize());
        // Without WA_QuitOnClose, closing this window has no part in ending the program. Without
        // WA_DeleteOnClose, closing only hides it, so the same object can be shown again and its
        // owner still deletes it.
        QVERIFY(!about->testAttribute(Qt::WA_QuitOnClose));
        QVERIFY(!about->testAttribute(Qt::WA_DeleteOnClose));
    }

    // Each row gives the object name, the text, the top left corner in window coordinates and
    // whether the label is a link. findChild() matches the names exactly, so they must be spelt as
    // the window sets them.
    void LabelsHaveTheirTextsAndPlaces_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QPoint>("place");
        QTest::addColumn<bool>("link");
        QTest::newRow("LblClose") << "LblClose"
                                  << "Закрыть" << QPoint(209, 161) << true;
        QTest::newRow("LblName") << "LblName"
                                 << "Программа Vextrel  v. 1.0.0.5" << QPoint(72, 48) << false;
        QTest::newRow("LdlAutor") << "LdlAutor"
                                  << "Автор: команда Vextrel" << QPoint(72, 66) << false;
        QTest::newRow("LblCopyright") << "LblCopyright"
                                      << "© 2026 Vextrel" << QPoint(72, 84) << false;
        QTest::newRow("LblWebSite") << "LblWebSite"
                                    << "Web-Site:" << QPoint(8, 112) << false;
        QTest::newRow("LdlSite") << "LdlSite"
                                 << "https://vextrel.org" << QPoint(64, 112) << true;
        QTest::newRow("LblWedPage") << "LblWedPage"
                                    << "Web-Page:" << QPoint(8, 128) << false;
        QTest::newRow("LdlPage") << "LdlPage"
                                 << "https://vextrel.org/vextrel/" << QPoint(64, 128) << true;
    }

    void LabelsHaveTheirTextsAndPlaces() {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(QPoint, place);
        QFETCH(bool, link);
        auto about = makeAbout();
        auto *label = about->findChild<QLabel *>(name);
        QVERIFY(label != nullptr);
        QCOMPARE(label->text(), text);
        if (name == QLatin1String("LdlSite") || name == QLatin1String("LdlPage")) {
            // The links' column moves right only when a stand-in font makes the captions too wide.
            const int captions =
                qMax(about->LblWebSite->geometry().right(), about->LblWedPage->geometry().right());
            // Only the column may move, not the row. right() is the last pixel inside a caption:
            // at 61 or less the address stays at x 64, at 62 it goes to 66 and at 70 to 74.
            QCOMPARE(label->y(), place.y());
            QCOMPARE(label->x(), captions < place.x() - 2 ? place.x() : captions + 4);
        } else {
            QCOMPARE(label->pos(), place);
        }
        // The whole text fits inside the window.
        QVERIFY(label->width() >= label->sizeHint().width());
        // right() is x + width - 1, so the last column allowed in a window 288 wide is 287.
        QVERIFY(label->geometry().right() < about->width());
        QCOMPARE(label->font().underline(), link);
        if (link)
            QCOMPARE(textColor(label), QColor(Qt::blue));
        else
            QCOMPARE(textColor(label), about->palette().color(QPalette::WindowText));
    }

    void LabelsDoNotOverlap() {
        auto about = makeAbout();
        // Shape1 is not in the list, since LblClose lies on it and would count as an overlap.
        const QList<QLabel *> labels = {about->LblName,    about->LdlAutor, about->LblCopyright,
                                        about->LblWebSite, about->LdlSite,  about->LblWedPage,
                                        about->LdlPage,    about->LblClose, about->Image2};
        for (QLabel *a : labels)
            for (QLabel *b : labels)
                QVERIFY2(a == b || !a->geometry().intersects(b->geometry()),
                         qPrintable(a->objectName() + " overlaps " + b->objectName()));
    }

    void PicturesAndFooterAreInPlace() {
        auto about = makeAbout();
        about->showOver(nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(about.get()));
        // The banner and the footer are larger than the 288 by 184 window, which clips them: the
        // banner runs 6 pixels past the right edge, the footer 4 past the right and 4 past the
        // bottom.
        QCOMPARE(about->Image1->geometry(), QRect(0, 0, 294, 33));
        QVERIFY(!about->Image1->pixmap().isNull());
        QCOMPARE(about->Image2->geometry(), QRect(16, 56, 33, 33));
        // On a scaled screen the pixmap holds more pixels, 64 by 64 at a ratio of 2, but its
        // device independent size is still 32 by 32.
        QCOMPARE(about->Image2->pixmap().deviceIndependentSize(), QSizeF(32, 32));
        QCOMPARE(about->Shape1->geometry(), QRect(0, 152, 292, 36));
        QCOMPARE(about->Shape1->palette().color(QPalette::Window), QColor(Qt::white));
        QVERIFY(about->LblClose->font().bold());
        // The label fills its own background, in the same white as the footer beneath it. Later
        // entries in children() are painted over earlier ones, so the index comparison below tells
        // which is on top.
        QVERIFY(about->LblClose->autoFillBackground());
        QCOMPARE(about->LblClose->palette().color(QPalette::Window), QColor(Qt::white));
        // The footer lies under the Close label, not over it.
        QVERIFY(about->children().indexOf(about->Shape1) < about->children().indexOf(about->LblClose));
    }

    void ShowsCentredFirstThenWhereItWasLeft() {
        auto owner = makeOwner();
        auto about = makeAbout();

        about->showOver(owner.get());
        QVERIFY(QTest::qWaitForWindowExposed(about.get()));
        // geometry() leaves out the window frame. For an owner centred on (599, 399) the window's
        // top left corner comes to (456, 308).
        QCOMPARE(about->geometry().center(), owner->geometry().center());

        // The new place must differ from the centred one, or a second centring would go unnoticed.
        // move() and pos() both count the frame, so the values can be compared directly.
        about->move(40, 50);
        QTest::keyClick(about.get(), Qt::Key_Escape);
        QVERIFY(!about->isVisible());

        about->showOver(owner.get());
        QVERIFY(about->isVisible());
        QCOMPARE(about->pos(), QPoint(40, 50));
    }

    void ShowingAVisibleWindowBringsItToTheFront() {
        auto owner = makeOwner();
        auto about = makeAbout();
        about->showOver(owner.get());
        QVERIFY(QTest::qWaitForWindowExposed(about.get()));
        // The owner has to become active first; otherwise the last wait would succeed without
        // showOver() having done anything.
        owner->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(owner.get()));
        const QPoint placed = about->pos();

        about->showOver(owner.get());

        QVERIFY(QTest::qWaitForWindowActive(about.get()));
        QCOMPARE(about->pos(), placed);
    }

    void EscapeHidesAndEnterDoesNothing() {
        auto about = makeAbout();
        about->showOver(nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(about.get()));

        QTest::keyClick(about.get(), Qt::Key_Return);
        QTest::keyClick(about.get(), Qt::Key_Enter);
        QTest::keyClick(about.get(), Qt::Key_Space);
        QVERIFY(about->isVisible());
        QVERIFY(m_opened.isEmpty());

        QTest::keyClick(about.get(), Qt::Key_Escape);
        QVERIFY(!about->isVisible());
    }

    void CloseLabelAndCloseBoxOnlyHide() {
        // QPointer turns null by itself if the window is deleted, which the test can then report.
        // A unique_ptr would delete such a window a second time.
        QPointer<TAboutFrm> about = makeAbout().release();
        about->showOver(nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(about.data()));

        QTest::mouseClick(about->LblClose, Qt::LeftButton);
        QVERIFY(!about->isVisible());
        QVERIFY(m_opened.isEmpty());

        about->showOver(nullptr);
        QVERIFY(about->isVisible());
        // close() sends the same close event as the title bar's close box and returns false if the
        // window refuses it.
        QVERIFY(about->close());
        QCoreApplication::processEvents();
        QVERIFY(!about.isNull());
        QVERIFY(!about->isVisible());
        delete about.data();
    }

    void LinksTurnGreenWithAHandUnderTheMouse_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("LblClose") << "LblClose";
        QTest::newRow("LdlSite") << "LdlSite";
        QTest::newRow("LdlPage") << "LdlPage";
    }

    void LinksTurnGreenWithAHandUnderTheMouse() {
        QFETCH(QString, name);
        auto about = makeAbout();
        auto *label = about->findChild<QLabel *>(name);
        QCOMPARE(textColor(label), QColor(Qt::blue));

        sendEnter(label);
        QCOMPARE(textColor(label), QColor(0, 128, 0));
        QCOMPARE(label->cursor().shape(), Qt::PointingHandCursor);

        sendLeave(label);
        QCOMPARE(textColor(label), QColor(Qt::blue));
        QCOMPARE(label->cursor().shape(), Qt::ArrowCursor);
        // An unset cursor and one set to the arrow report the same shape; the attribute shows that
        // the label gave up its own cursor and follows its parent again.
        QVERIFY(!label->testAttribute(Qt::WA_SetCursor));
    }

    void OtherLabelsIgnoreTheMouse() {
        auto about = makeAbout();
        const QColor normal = textColor(about->LblName);
        sendEnter(about->LblName);
        QTest::mouseClick(about->LblName, Qt::LeftButton);
        // No leave event was sent, so a hover colour would still be there to be seen.
        QCOMPARE(textColor(about->LblName), normal);
        QVERIFY(!about->LblName->testAttribute(Qt::WA_SetCursor));
        QVERIFY(m_opened.isEmpty());
    }

    void LinkClickOpensTheAddressAndStaysOpen() {
        auto about = makeAbout();
        about->showOver(nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(about.get()));

        QTest::mouseClick(about->LdlSite, Qt::LeftButton);
        QTest::mouseClick(about->LdlPage, Qt::LeftButton);

        QCOMPARE(m_opened, (QList<QUrl>{QUrl("https://vextrel.org"), QUrl("https://vextrel.org/vextrel/")}));
        QVERIFY(about->isVisible());
    }

    void OnlyWebAddressesAreOpened_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("opened");
        QTest::newRow("http") << "http://vextrel.org/x" << true;
        QTest::newRow("https") << "https://vextrel.org" << true;
        QTest::newRow("local file") << "file:///etc/passwd" << false;
        QTest::newRow("program path") << "/usr/bin/xterm" << false;
        QTest::newRow("bare word") << "vextrel" << false;
        QTest::newRow("other scheme") << "javascript:alert(1)" << false;
        // The scheme is right but the host is empty, so a check of the scheme alone would accept
        // this row.
        QTest::newRow("no host") << "https://" << false;
        QTest::newRow("empty") << "" << false;
    }

    void OnlyWebAddressesAreOpened() {
        QFETCH(QString, text);
        QFETCH(bool, opened);
        auto about = makeAbout();
        // A click reads the address from the label's current text, so changing the text is enough
        // to try another. Calling LdlClick() directly needs no shown window and no clickable area
        // for the empty text.
        about->LdlSite->setText(text);
        about->LdlClick(about->LdlSite);
        // A failed comparison returns from the function, so front() is reached only when there is
        // an entry.
        QCOMPARE(m_opened.size(), opened ? 1 : 0);
        if (opened)
            QCOMPARE(m_opened.front(), QUrl(text));
    }

    void EveryTextButTheAddressesGoesThroughTheTranslator() {
        // Declared before the window because the checks read texts set while it is built.
        vextrel_test::MarkingTranslator translator;
        auto about = makeAbout();
        QVERIFY(vextrel_test::MarkingTranslator::isMarked(about->windowTitle()));
        for (QLabel *label : about->findChildren<QLabel *>()) {
            // The two images hold pictures, not texts. The addresses are what a click opens, so
            // they must come through unchanged, as the comparisons after the loop require.
            if (label == about->Image1 || label == about->Image2 || label == about->LdlSite ||
                label == about->LdlPage)
                continue;
            QVERIFY2(vextrel_test::MarkingTranslator::isMarked(label->text()),
                     qPrintable(label->objectName()));
        }
        QCOMPARE(about->LdlSite->text(), QStringLiteral("https://vextrel.org"));
        QCOMPARE(about->LdlPage->text(), QStringLiteral("https://vextrel.org/vextrel/"));
    }

    void CommandImagesAndApplicationIconExist() {
        const QList<QIcon> images = commandImages();
        QCOMPARE(images.size(), 4);
        // An icon without a loadable picture gives a null pixmap, so this tests the loading and
        // not just the length of the list.
        for (const QIcon& image : images)
            QVERIFY(!image.pixmap(16, 16).isNull());
        for (const char *resource : {Pictures::ExitImage, Pictures::SaveImage, Pictures::ClearImage,
                                     Pictures::AboutImage, Pictures::ApplicationIcon, Pictures::AboutBanner})
            QVERIFY2(!renderPicture(QString::fromLatin1(resource), QSize(16, 16), 1.0).isNull(), resource);
        QVERIFY(!applicationIcon().pixmap(64, 64).isNull());
    }
};

// The macro creates the application object that widgets need and runs the private slots. The moc
// file is included because a class with Q_OBJECT is defined in this source file, not in a header.
QTEST_MAIN(AboutTest)
#include "AboutTest.moc"
