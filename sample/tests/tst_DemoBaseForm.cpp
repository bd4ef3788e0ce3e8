// The base window: its two panels and logo strip, where a logo click leads,
// and how failures of handlers reach the user.
#include <stdexcept>

#include <QDesktopServices>
#include <QFontInfo>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QtTest>

#include "DemoBaseFormUnit.h"
#include "zqZLibBase.h"

namespace {

// Records the addresses QDesktopServices would have opened.
class TUrlCatcher : public QObject {
  Q_OBJECT

public:
  // Every address the logo strip tried to open, in order; cleanup empties it, so each test starts
  // with none.
  QList<QUrl> Urls;

public slots:
  // QDesktopServices calls this slot by the name given in init, so it must stay a slot named open
  // that takes a QUrl.
  void open(const QUrl& AUrl) { Urls << AUrl; }
};

// Opens up the protected parts and records what would be shown.
class TProbeForm : public TzqDemoBaseForm {
public:
  using TzqDemoBaseForm::RunHandler;
  QStringList Errors;
  // Starts as the base window's own address, so an untouched TProbeForm leads where the base
  // window does; a test may replace it before clicking.
  QString Page = TzqDemoBaseForm::SupportPage();

protected:
  QString SupportPage() const override { return Page; }
  // Records the text instead of opening a box, so a failing handler never blocks the test on a
  // modal dialog.
  void ShowException(const QString& AMessage) override { Errors << AMessage; }
};

// The base window's own message boxes, for tests that let them show.
class TBoxForm : public TzqDemoBaseForm {
public:
  using TzqDemoBaseForm::ShowException;
  using TzqDemoBaseForm::ShowMessage;
};

// Finds the label by object name anywhere under the form; the result is null if nothing has that
// name, which logoImages checks before using it.
QLabel* Image(QWidget& AForm, const QString& AName) { return AForm.findChild<QLabel*>(AName); }

}  // namespace

class TestDemoBaseForm : public QObject {
  Q_OBJECT

private slots:
  // Before each test, every https address goes to FCatcher instead of a browser.
  void init() { QDesktopServices::setUrlHandler("https", &FCatcher, "open"); }
  void cleanup() {
    // Removed after each test, so no later test hands an address to a catcher whose list was
    // cleared.
    QDesktopServices::unsetUrlHandler("https");
    FCatcher.Urls.clear();
  }

  void panelsFillTheWindow() {
    TzqDemoBaseForm Form;
    Form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Form));
    // 639 x 480 outside an 8-pixel frame with a 23-pixel caption.
    QCOMPARE(Form.size(), QSize(623, 441));
    // The logo strip is 78 pixels high and the main panel takes the rest: 441 - 78 = 363, starting
    // at y 78.
    QCOMPARE(Form.pnlLogo->geometry(), QRect(0, 0, 623, 78));
    QCOMPARE(Form.pnlMain->geometry(), QRect(0, 78, 623, 363));
    QCOMPARE(Form.pnlLogo->frameShape(), QFrame::NoFrame);
    QCOMPARE(Form.pnlMain->frameShape(), QFrame::NoFrame);
    // The base window leaves the main panel empty for a demo to fill.
    QVERIFY(Form.pnlMain->findChildren<QWidget*>().isEmpty());
    QCOMPARE(QFontInfo(Form.font()).pixelSize(), 11);
    // With no screen, centring is not checked; otherwise the centres may differ by 2 pixels of
    // rounding.
    if (const QScreen* Screen = Form.screen())
      QVERIFY((Form.geometry().center() - Screen->availableGeometry().center()).manhattanLength() <= 2);
  }

  void logoImages_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("atStartSize");
    QTest::addColumn<QRect>("whenWider");
    QTest::newRow("left") << "imLogoLeft" << QRect(0, 0, 406, 78) << QRect(0, 0, 406, 78);
    // Only the middle image stretches: 100 pixels wider turns its 8 into 108 and moves the right
    // image from 414 to 514; 406 + 8 + 209 = 623.
    QTest::newRow("middle") << "imLogoMiggle" << QRect(406, 0, 8, 78) << QRect(406, 0, 108, 78);
    QTest::newRow("right") << "imLogoRight" << QRect(414, 0, 209, 78) << QRect(514, 0, 209, 78);
  }
  void logoImages() {
    QFETCH(QString, name);
    QFETCH(QRect, atStartSize);
    QFETCH(QRect, whenWider);
    TzqDemoBaseForm Form;
    Form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Form));
    QLabel* Logo = Image(Form, name);
    QVERIFY(Logo);
    QCOMPARE(Logo->parentWidget(), Form.pnlLogo);
    QCOMPARE(Logo->geometry(), atStartSize);
    QCOMPARE(Logo->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(!Logo->pixmap().isNull());
    Form.resize(Form.width() + 100, Form.height());
    // The layout follows a resize through events, so the geometry is polled until it matches.
    QTRY_COMPARE(Logo->geometry(), whenWider);
  }

  void logoClickOpensSupportPage_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("left") << "imLogoLeft";
    QTest::newRow("middle") << "imLogoMiggle";
    QTest::newRow("right") << "imLogoRight";
  }
  void logoClickOpensSupportPage() {
    QFETCH(QString, name);
    TzqDemoBaseForm Form;
    Form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Form));
    // Each click of a left, middle or right image yields exactly one address.
    QTest::mouseClick(Image(Form, name), Qt::LeftButton);
    QCOMPARE(FCatcher.Urls, QList<QUrl>{QUrl("https://example.org/zq/support")});
    // Only the left button clicks.
    QTest::mouseClick(Image(Form, name), Qt::RightButton);
    QCOMPARE(FCatcher.Urls.size(), 1);
  }

  void logoClickAsksTheWindowForTheAddress() {
    TProbeForm Form;
    Form.Page = "https://example.org/zq/another-demo";
    Form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Form));
    // The click must ask the overridden SupportPage rather than use a fixed address.
    QTest::mouseClick(Form.imLogoRight, Qt::LeftButton);
    QCOMPARE(FCatcher.Urls, QList<QUrl>{QUrl("https://example.org/zq/another-demo")});
  }

  void handlerFailuresShowTheirMessage_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("library error") << 0 << "Unexpected end of compressed data";
    QTest::newRow("file error") << 1 << "Cannot open file \"x\". No such file or directory";
    QTest::newRow("standard exception") << 2 << "Stream went away";
    // throw 42 carries no message, so the test expects this text for any thrown value that is not
    // an exception.
    QTest::newRow("anything else") << 3 << "Unknown error";
  }
  void handlerFailuresShowTheirMessage() {
    QFETCH(int, kind);
    QFETCH(QString, message);
    TProbeForm Form;
    bool After = false;
    Form.RunHandler([&] {
      switch (kind) {
        case 0: throw zq::EzqZLibError(message.toStdString(), zq::zqErrUnexpectedEnd);
        case 1: throw zq::EFOpenError(message.toStdString());
        case 2: throw std::runtime_error(message.toStdString());
        default: throw 42;
      }
      // Reached only if the throw did not end the handler.
      After = true;
    });
    QVERIFY(!After);
    QCOMPARE(Form.Errors, QStringList{message});
    // The next handler runs as usual.
    Form.RunHandler([&] { After = true; });
    QVERIFY(After);
    // Still one: the second handler threw nothing, so nothing was added.
    QCOMPARE(Form.Errors.size(), 1);
  }

  void messageBoxes_data() {
    QTest::addColumn<bool>("error");
    QTest::addColumn<int>("icon");
    QTest::newRow("error") << true << int(QMessageBox::Critical);
    QTest::newRow("message") << false << int(QMessageBox::Information);
  }
  void messageBoxes() {
    QFETCH(bool, error);
    QFETCH(int, icon);
    TBoxForm Form;
    Form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Form));
    QString Seen;
    int SeenIcon = -1;
    // The boxes block until answered, so a timer polls every 10 ms for the modal box, reads its
    // text and icon, then accepts it.
    QTimer Answer;
    connect(&Answer, &QTimer::timeout, [&] {
      if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        Seen = Box->text();
        SeenIcon = Box->icon();
        Box->accept();
      }
    });
    Answer.start(10);
    if (error)
      Form.ShowException("Something failed");
    else
      Form.ShowMessage("Something failed");
    QCOMPARE(Seen, QString("Something failed"));
    // Both calls show the same text; only the icon tells an error from a message.
    QCOMPARE(SeenIcon, icon);
  }

private:
  // Lives as long as the test object, so the receiver passed to setUrlHandler stays valid
  // throughout.
  TUrlCatcher FCatcher;
};

QTEST_MAIN(TestDemoBaseForm)
#include "tst_DemoBaseForm.moc"
