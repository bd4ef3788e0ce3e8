// The sample window: its controls, and compressing and uncompressing real
// files through its buttons, with the messages the user would read.
#include <algorithm>
#include <climits>
#include <ctime>
#include <functional>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "Unit1.h"
#include "zqZLibBase.h"

namespace {

// Records the message boxes instead of showing them.
class TTestForm : public TForm1 {
public:
  QStringList Messages;
  QStringList Errors;

protected:
  void ShowMessage(const QString& AMessage) override { Messages << AMessage; }
  void ShowException(const QString& AMessage) override { Errors << AMessage; }
};

// Counts the paints a widget receives, and for a progress bar records the
// value each paint showed.
class TPaintCounter : public QObject {
public:
  int Paints = 0;
  QList<int> Values;

protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override {
    if (AEvent->type() == QEvent::Paint) {
      ++Paints;
      if (auto* Bar = qobject_cast<QProgressBar*>(AWatched)) Values << Bar->value();
    }
    return false;
  }
};

// Text-like bytes that compress, but not to nothing.
QByteArray SampleBytes(int ASize) {
  static const char* const Words[] = {"gzip ", "member ", "deflate ", "block ", "window ", "\n", "trailer ", "crc "};
  QByteArray Bytes;
  uint32_t Seed = 12345;
  while (Bytes.size() < ASize) {
    Seed = Seed * 1103515245u + 12345u;
    Bytes += Words[(Seed >> 16) % 8];
    Bytes += char('a' + (Seed >> 8) % 26);
  }
  Bytes.truncate(ASize);
  return Bytes;
}

void WriteFile(const QString& AName, const QByteArray& ABytes) {
  QFile File(AName);
  QVERIFY(File.open(QIODevice::WriteOnly));
  QCOMPARE(File.write(ABytes), ABytes.size());
}

QByteArray ReadFile(const QString& AName) {
  QFile File(AName);
  return File.open(QIODevice::ReadOnly) ? File.readAll() : QByteArray("<unreadable>");
}

int OpenFileCount() { return int(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size()); }

// Answers the next modal dialog with AAnswer once it is on screen.
void AnswerDialog(std::function<void(QDialog*)> AAnswer) {
  auto* Poll = new QTimer;
  QObject::connect(Poll, &QTimer::timeout, [Poll, AAnswer] {
    if (auto* Dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      Poll->stop();
      Poll->deleteLater();
      AAnswer(Dialog);
      // An answer that failed part-way must not leave the test waiting.
      if (Dialog->isVisible()) Dialog->reject();
    }
  });
  Poll->start(10);
}

}  // namespace

class TestForm1 : public QObject {
  Q_OBJECT

private slots:
  void init() {
    FForm = new TTestForm;
    FForm->show();
    QVERIFY(QTest::qWaitForWindowExposed(FForm));
    QVERIFY(FDir.isValid());
  }
  void cleanup() { delete FForm; }

  void window() {
    QCOMPARE(FForm->windowTitle(), QString("GZip / Deflate - Sample"));
    // 639 x 293 outside an 8-pixel frame with a 23-pixel caption.
    QCOMPARE(FForm->size(), QSize(623, 254));
    QCOMPARE(FForm->pnlMain->geometry(), QRect(0, 78, 623, 176));
    QCOMPARE(FForm->zqGZip1->Name(), std::string("zqGZip1"));
    QCOMPARE(FForm->zqGZip1->BatchSize(), 8192);
    QCOMPARE(FForm->zqGZip1->CompressionLevel(), zq::zqDefault);
    QCOMPARE(FForm->zqGZip1->Strategy(), zq::csDefault);
    QCOMPARE(FForm->zqGZip1->Flags(), 0);
  }

  // Positions on the main panel; labels that size themselves to their text
  // have only a position (width and height 0 here).
  void controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::newRow("Label1") << "Label1" << "QLabel" << QRect(8, 8, 577, 33)
                            << "This sample demonstrates using the TzqGZip component for deflating / inflating data "
                               "stream.";
    QTest::newRow("Label4") << "Label4" << "QLabel" << QRect(7, 32, 578, 33)
                            << "The deflated file is not compatible with the Zip file format since it does not "
                               "contain the description header.";
    QTest::newRow("Label2") << "Label2" << "QLabel" << QRect(13, 63, 0, 0) << "Source File";
    QTest::newRow("edtSource") << "edtSource" << "QLineEdit" << QRect(93, 60, 488, 21) << "";
    QTest::newRow("btnSource") << "btnSource" << "QPushButton" << QRect(586, 58, 25, 25) << "...";
    QTest::newRow("Label3") << "Label3" << "QLabel" << QRect(13, 96, 0, 0) << "Destination File";
    QTest::newRow("edtDestination") << "edtDestination" << "QLineEdit" << QRect(93, 93, 488, 21) << "";
    QTest::newRow("btnDestination") << "btnDestination" << "QPushButton" << QRect(586, 91, 25, 25) << "...";
    QTest::newRow("btnCompress") << "btnCompress" << "QPushButton" << QRect(93, 123, 121, 25) << "Compress File";
    QTest::newRow("btnUncompress") << "btnUncompress" << "QPushButton" << QRect(221, 123, 121, 25)
                                   << "Uncompress File";
    QTest::newRow("ProgressBar1") << "ProgressBar1" << "QProgressBar" << QRect(0, 159, 623, 17) << "(none)";
  }
  void controls() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    auto* Control = FForm->findChild<QWidget*>(name);
    QVERIFY(Control);
    QCOMPARE(Control->metaObject()->className(), kind);
    QCOMPARE(Control->parentWidget(), FForm->pnlMain);
    if (geometry.isEmpty())
      QCOMPARE(Control->pos(), geometry.topLeft());
    else
      QCOMPARE(Control->geometry(), geometry);
    if (kind != "QProgressBar") QCOMPARE(Control->property("text").toString(), text);
  }

  void notesAreNavyAndWrapped() {
    for (QLabel* Note : {FForm->Label1, FForm->Label4}) {
      QVERIFY(Note->wordWrap());
      QCOMPARE(Note->palette().color(QPalette::WindowText), QColor(0, 0, 0x80));
    }
  }

  void tabOrder() {
    const QList<QWidget*> Order = {FForm->edtSource,   FForm->btnSource,     FForm->edtDestination,
                                   FForm->btnDestination, FForm->btnCompress, FForm->btnUncompress};
    // The progress bar keeps its place in the order but takes no focus.
    QCOMPARE(FForm->btnUncompress->nextInFocusChain(), FForm->ProgressBar1);
    QCOMPARE(FForm->ProgressBar1->focusPolicy(), Qt::NoFocus);
    FForm->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(FForm));
    FForm->edtSource->setFocus();
    for (int Step = 1; Step <= Order.size(); ++Step) {
      QTest::keyClick(FForm->focusWidget(), Qt::Key_Tab);
      QCOMPARE(FForm->focusWidget(), Order[Step % Order.size()]);
    }
  }

  void fileDialogs() {
    QCOMPARE(FForm->OpenDialog1->acceptMode(), QFileDialog::AcceptOpen);
    QCOMPARE(FForm->OpenDialog1->fileMode(), QFileDialog::ExistingFile);
    QCOMPARE(FForm->SaveDialog1->acceptMode(), QFileDialog::AcceptSave);
    QVERIFY(FForm->SaveDialog1->testOption(QFileDialog::DontConfirmOverwrite));
    for (QFileDialog* Dialog : {FForm->OpenDialog1, FForm->SaveDialog1}) {
      QVERIFY(Dialog->isSizeGripEnabled());
      QVERIFY(Dialog->nameFilters().size() <= 1);
      QVERIFY(Dialog->nameFilters().value(0, "(*)").endsWith("(*)"));
    }
  }

  void dialogsFillTheEdits_data() {
    QTest::addColumn<bool>("destination");
    QTest::addColumn<bool>("accept");
    QTest::newRow("source chosen") << false << true;
    QTest::newRow("source cancelled") << false << false;
    QTest::newRow("destination chosen") << true << true;
    QTest::newRow("destination cancelled") << true << false;
  }
  void dialogsFillTheEdits() {
    QFETCH(bool, destination);
    QFETCH(bool, accept);
    const QString Chosen = FDir.filePath("chosen.bin");
    WriteFile(Chosen, "x");
    QLineEdit* Edit = destination ? FForm->edtDestination : FForm->edtSource;
    Edit->setText("before");
    AnswerDialog([&](QDialog* Dialog) {
      auto* FileDialog = qobject_cast<QFileDialog*>(Dialog);
      QVERIFY(FileDialog);
      QCOMPARE(FileDialog, destination ? FForm->SaveDialog1 : FForm->OpenDialog1);
      // The user types the name into the box that has the focus.
      auto* NameBox = qobject_cast<QLineEdit*>(FileDialog->focusWidget());
      QVERIFY(NameBox);
      NameBox->setText(Chosen);
      accept ? Dialog->accept() : Dialog->reject();
    });
    (destination ? FForm->btnDestination : FForm->btnSource)->click();
    QCOMPARE(Edit->text(), accept ? Chosen : QString("before"));
    QVERIFY(FForm->Errors.isEmpty());
  }

  void roundTrip_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("positions");
    QTest::newRow("empty") << 0 << QList<int>{};
    QTest::newRow("one batch") << 100 << QList<int>{100};
    QTest::newRow("several batches") << 50000 << QList<int>{8192, 16384, 24576, 32768, 40960, 49152, 50000};
  }
  void roundTrip() {
    QFETCH(int, size);
    QFETCH(QList<int>, positions);
    const QString Original = FDir.filePath("original.txt");
    const QString Packed = FDir.filePath("packed.gz");
    const QString Restored = FDir.filePath("restored.txt");
    const QByteArray Bytes = SampleBytes(size);
    WriteFile(Original, Bytes);

    QSignalSpy Moves(FForm->ProgressBar1, &QProgressBar::valueChanged);
    FForm->edtSource->setText(Original);
    FForm->edtDestination->setText(Packed);
    FForm->btnCompress->click();
    QCOMPARE(FForm->Errors, QStringList{});
    QCOMPARE(FForm->Messages, QStringList{"The file " + Original + " was deflated and stored to " + Packed});
    QList<int> Seen;
    for (const QList<QVariant>& Move : Moves) Seen << Move.at(0).toInt();
    QCOMPARE(Seen, positions);
    // Without a batch the bar stays as it was.
    QCOMPARE(FForm->ProgressBar1->maximum(), size ? size : 100);
    QCOMPARE(FForm->ProgressBar1->value(), size);
    const QByteArray PackedBytes = ReadFile(Packed);
    QVERIFY(PackedBytes.startsWith("\x1f\x8b\x08"));

    FForm->Messages.clear();
    FForm->edtSource->setText(Packed);
    FForm->edtDestination->setText(Restored);
    FForm->btnUncompress->click();
    QCOMPARE(FForm->Errors, QStringList{});
    QCOMPARE(FForm->Messages, QStringList{"The file " + Packed + " was inflated and stored to " + Restored});
    QVERIFY(ReadFile(Restored) == Bytes);
    // Uncompressing counts the compressed bytes.
    QCOMPARE(FForm->ProgressBar1->maximum(), int(PackedBytes.size()));
    QCOMPARE(FForm->ProgressBar1->value(), int(PackedBytes.size()));

    // A picture of the window after real work, for a person to look at.
    if (size == 50000) QVERIFY(FForm->grab().save(ZQ_SAMPLE_SCREENSHOT));
  }

  void barIsPaintedAsItMovesAndAtTheEnd() {
    // The event loop does not run during an operation, so the bar moves on
    // screen only where the handler paints it: from the first batch on, at
    // most ten times a second rather than at every batch, and at the end.
    const int Size = 200000;
    const QString Original = FDir.filePath("many-steps.txt");
    WriteFile(Original, SampleBytes(Size));
    FForm->zqGZip1->SetBatchSize(16);  // 12,500 batches, about 20 to a pixel
    FForm->edtSource->setText(Original);
    FForm->edtDestination->setText(FDir.filePath("many-steps.gz"));
    TPaintCounter Painted;
    FForm->ProgressBar1->installEventFilter(&Painted);
    FForm->btnCompress->click();
    FForm->ProgressBar1->removeEventFilter(&Painted);
    QCOMPARE(FForm->Messages.size(), 1);
    QVERIFY(!Painted.Values.isEmpty());
    QCOMPARE(Painted.Values.first(), 16);
    QCOMPARE(Painted.Values.last(), Size);
    QVERIFY2(Painted.Paints < 12500 / 10, qPrintable(QString::number(Painted.Paints)));
  }

  void barIsPaintedOnlyWhenItLooksDifferent() {
    // Reports straight to the handler, on a bar 1000 bytes long; each step
    // of 5 bytes moves it by about 3 pixels (less than the style itself
    // paints for).
    const int Width = FForm->ProgressBar1->width();
    QVERIFY(Width >= 400);
    TPaintCounter Painted;
    FForm->ProgressBar1->installEventFilter(&Painted);
    auto Report = [&](int ADone) {
      const int Before = Painted.Paints;
      FForm->zqGZip1->OnProgress()(FForm->zqGZip1, ADone, 1000);
      return Painted.Paints - Before;
    };
    // A bar not painted for a while is painted at once; moving again within
    // a tenth of a second waits for the next paint (unless the machine
    // stalled for that long in between).
    QElapsedTimer Clock;
    Clock.start();
    QVERIFY(Report(5) >= 1);
    const int Soon = Report(10);
    if (Clock.elapsed() < 80) QCOMPARE(Soon, 0);
    QTest::qSleep(120);
    QCOMPARE(Report(10), 1);  // a while later the move shows
    QTest::qSleep(120);
    QCOMPARE(Report(10), 0);  // nothing changed, nothing to paint
    QVERIFY(Report(1000) >= 1);  // the end is painted at once
    QCOMPARE(Painted.Values.last(), 1000);
    FForm->ProgressBar1->removeEventFilter(&Painted);
  }

  // On demand, with ZQ_SAMPLE_TIMING_FILE naming a large file (a GiB, say):
  // compressing it through the window takes about as long as through the
  // component alone. What the window adds is the time spent in its progress
  // handler, measured directly, as the difference of the two totals is
  // drowned by whatever else the machine runs. (Four runs over a GiB may
  // outlast QtTest's five minutes for a test function: QTEST_FUNCTION_TIMEOUT,
  // in milliseconds, raises it.)
  void windowKeepsUpWithTheComponent() {
    const QString Source = qEnvironmentVariable("ZQ_SAMPLE_TIMING_FILE");
    if (Source.isEmpty()) QSKIP("ZQ_SAMPLE_TIMING_FILE names no file to time");
    TPaintCounter Painted;
    FForm->ProgressBar1->installEventFilter(&Painted);
    const zq::TzqProgressEvent Progress = FForm->zqGZip1->OnProgress();
    double InHandler = 0;
    FForm->zqGZip1->SetOnProgress([&](zq::TObject* Sender, int64_t ADone, int64_t ATotal) {
      QElapsedTimer Clock;
      Clock.start();
      Progress(Sender, ADone, ATotal);
      InHandler += double(Clock.nsecsElapsed()) / 1e9;
    });
    struct TTimes {
      double Wall = 1e300, Processor = 1e300;
    } Alone, Window;
    // The better of two rounds each, alternating, so neither side alone pays
    // for a cold cache; each writes a file of its own, removed beforehand, so
    // neither pays for dropping the other's.
    auto Time = [&](TTimes& ABest, const QString& ADestination, const std::function<void()>& AWork) {
      QFile::remove(ADestination);
      QElapsedTimer Clock;
      Clock.start();
      const std::clock_t Start = std::clock();
      AWork();
      ABest.Processor = std::min(ABest.Processor, double(std::clock() - Start) / CLOCKS_PER_SEC);
      ABest.Wall = std::min(ABest.Wall, double(Clock.nsecsElapsed()) / 1e9);
    };
    const QString AloneDestination = FDir.filePath("alone.gz");
    FForm->edtSource->setText(Source);
    FForm->edtDestination->setText(FDir.filePath("window.gz"));
    double LeastInHandler = 1e300;
    for (int Round = 0; Round < 2; ++Round) {
      Time(Alone, AloneDestination, [&] {
        zq::TzqGZip GZip(nullptr);
        GZip.Compress(QFile::encodeName(Source).toStdString(), QFile::encodeName(AloneDestination).toStdString());
      });
      Painted.Paints = 0;
      InHandler = 0;
      Time(Window, FForm->edtDestination->text(), [&] { FForm->btnCompress->click(); });
      LeastInHandler = std::min(LeastInHandler, InHandler);
    }
    FForm->ProgressBar1->removeEventFilter(&Painted);
    QCOMPARE(FForm->Errors, QStringList{});
    QCOMPARE(QFileInfo(FDir.filePath("window.gz")).size(), QFileInfo(AloneDestination).size());
    qInfo("%s, %.1f MB: component alone %.2f s (processor %.2f s); through the window %.2f s (processor %.2f s), "
          "%.2f s of it in the progress handler, %d paints of the bar",
          qPrintable(QGuiApplication::platformName()), double(QFileInfo(Source).size()) / 1e6, Alone.Wall,
          Alone.Processor, Window.Wall, Window.Processor, LeastInHandler, Painted.Paints);
    QVERIFY2(LeastInHandler <= 0.05 * Alone.Wall, "showing the progress costs more than 5 % of the work");
  }

  void confirmationReadsTheEditsAfterwards() {
    // The message names what the edits say when the work is done, even if
    // the user's text changed meanwhile (here: from the progress handler).
    const QString Original = FDir.filePath("a.txt");
    WriteFile(Original, SampleBytes(10));
    FForm->edtSource->setText(Original);
    FForm->edtDestination->setText(FDir.filePath("a.gz"));
    zq::TzqProgressEvent Progress = FForm->zqGZip1->OnProgress();
    FForm->zqGZip1->SetOnProgress([&](zq::TObject* Sender, int64_t ADone, int64_t ATotal) {
      Progress(Sender, ADone, ATotal);
      FForm->edtSource->setText("%2 later");
    });
    FForm->btnCompress->click();
    QCOMPARE(FForm->Messages, QStringList{"The file %2 later was deflated and stored to " + FDir.filePath("a.gz")});
  }

  void failuresShowAnErrorAndNoConfirmation_data() {
    QTest::addColumn<bool>("uncompress");
    QTest::addColumn<QString>("source");  // "" = empty field, else a file in the temporary folder
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("message");  // the start of the error text, "*" = one of the library's codes
    QTest::addColumn<bool>("destinationLeft");
    QTest::newRow("compress, no source") << false << "" << "out" << "Cannot open file" << false;
    QTest::newRow("compress, no destination") << false << "plain" << "" << "Cannot create file" << false;
    QTest::newRow("compress, missing folder") << false << "plain" << "no/out" << "Cannot create file" << false;
    QTest::newRow("uncompress, no source") << true << "" << "out" << "Cannot open file" << false;
    QTest::newRow("uncompress, no destination") << true << "packed" << "" << "Cannot create file" << false;
    QTest::newRow("uncompress, missing folder") << true << "packed" << "no/out" << "Cannot create file" << false;
    QTest::newRow("uncompress, not gzip") << true << "plain" << "out" << "*" << true;
    QTest::newRow("uncompress, truncated")
        << true << "truncated" << "out" << zq::ZLibErrorMessage(zq::zqErrUnexpectedEnd) << true;
  }
  void failuresShowAnErrorAndNoConfirmation() {
    QFETCH(bool, uncompress);
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(QString, message);
    QFETCH(bool, destinationLeft);
    const QByteArray Plain = SampleBytes(30000);
    WriteFile(FDir.filePath("plain"), Plain);
    FForm->edtSource->setText(FDir.filePath("plain"));
    FForm->edtDestination->setText(FDir.filePath("packed"));
    FForm->btnCompress->click();
    WriteFile(FDir.filePath("truncated"), ReadFile(FDir.filePath("packed")).chopped(100));
    FForm->Messages.clear();
    QFile::remove(FDir.filePath("out"));

    const int FilesBefore = OpenFileCount();
    FForm->edtSource->setText(source.isEmpty() ? QString() : FDir.filePath(source));
    FForm->edtDestination->setText(destination.isEmpty() ? QString() : FDir.filePath(destination));
    (uncompress ? FForm->btnUncompress : FForm->btnCompress)->click();
    QCOMPARE(FForm->Messages, QStringList{});
    QCOMPARE(FForm->Errors.size(), 1);
    if (message == "*") {
      QStringList Known;
      for (int Code = -101; Code >= -199; --Code)
        if (*zq::ZLibErrorMessage(Code)) Known << zq::ZLibErrorMessage(Code);
      QVERIFY2(Known.contains(FForm->Errors[0]), qPrintable(FForm->Errors[0]));
    } else {
      QVERIFY2(FForm->Errors[0].startsWith(message), qPrintable(FForm->Errors[0]));
    }
    // Whatever failed, no file stays open, and the destination exists only
    // if it was created before the failure.
    QCOMPARE(OpenFileCount(), FilesBefore);
    QCOMPARE(QFile::exists(FDir.filePath("out")), destinationLeft);

    // The window goes on working.
    FForm->edtSource->setText(FDir.filePath("plain"));
    FForm->edtDestination->setText(FDir.filePath("again"));
    FForm->btnCompress->click();
    QCOMPARE(FForm->Messages.size(), 1);
    QCOMPARE(FForm->Errors.size(), 1);
  }

  void uncompressingOntoTheSourceKeepsIt() {
    WriteFile(FDir.filePath("plain"), SampleBytes(20000));
    FForm->edtSource->setText(FDir.filePath("plain"));
    FForm->edtDestination->setText(FDir.filePath("packed"));
    FForm->btnCompress->click();
    const QByteArray Packed = ReadFile(FDir.filePath("packed"));
    FForm->Messages.clear();
    FForm->edtSource->setText(FDir.filePath("packed"));
    FForm->edtDestination->setText(FDir.filePath("packed"));
    FForm->btnUncompress->click();
    QCOMPARE(FForm->Messages, QStringList{});
    QCOMPARE(FForm->Errors.size(), 1);
    QVERIFY2(FForm->Errors[0].startsWith("Cannot create file"), qPrintable(FForm->Errors[0]));
    QCOMPARE(ReadFile(FDir.filePath("packed")), Packed);
  }

  void compressingTwiceOverwrites() {
    WriteFile(FDir.filePath("long"), SampleBytes(40000));
    WriteFile(FDir.filePath("short"), "short");
    FForm->edtDestination->setText(FDir.filePath("first.gz"));
    FForm->edtSource->setText(FDir.filePath("short"));
    FForm->btnCompress->click();
    // The long source first, then the short one onto the same file.
    FForm->edtDestination->setText(FDir.filePath("twice.gz"));
    FForm->edtSource->setText(FDir.filePath("long"));
    FForm->btnCompress->click();
    FForm->edtSource->setText(FDir.filePath("short"));
    FForm->btnCompress->click();
    QCOMPARE(FForm->Errors, QStringList{});
    QCOMPARE(FForm->Messages.size(), 3);
    QCOMPARE(ReadFile(FDir.filePath("twice.gz")), ReadFile(FDir.filePath("first.gz")));
  }

  void progressTakesThirtyTwoBitSteps_data() {
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("value");
    QTest::newRow("small") << qint64(5) << qint64(10) << 10 << 5;
    QTest::newRow("largest exact") << qint64(INT_MAX) << qint64(INT_MAX) << INT_MAX << INT_MAX;
    QTest::newRow("scaled") << qint64(3000000000) << qint64(6000000000) << 1500000000 << 750000000;
    QTest::newRow("scaled, done") << qint64(6000000000) << qint64(6000000000) << 1500000000 << 1500000000;
    QTest::newRow("grown source") << qint64(12) << qint64(10) << 10 << 10;
  }
  void progressTakesThirtyTwoBitSteps() {
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(int, maximum);
    QFETCH(int, value);
    FForm->zqGZip1->OnProgress()(FForm->zqGZip1, done, total);
    QCOMPARE(FForm->ProgressBar1->maximum(), maximum);
    QCOMPARE(FForm->ProgressBar1->value(), value);
  }

  void realMessageBoxes() {
    // The window's own boxes, answered as a user would.
    TForm1 Form;
    Form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&Form));
    WriteFile(FDir.filePath("plain"), SampleBytes(1000));
    QStringList Seen;
    auto Answer = [&](QDialog* Dialog) {
      auto* Box = qobject_cast<QMessageBox*>(Dialog);
      QVERIFY(Box);
      Seen << QString("%1: %2").arg(Box->icon() == QMessageBox::Critical ? "error" : "info", Box->text());
      Box->accept();
    };
    Form.edtSource->setText(FDir.filePath("missing"));
    Form.edtDestination->setText(FDir.filePath("out.gz"));
    AnswerDialog(Answer);
    Form.btnCompress->click();
    Form.edtSource->setText(FDir.filePath("plain"));
    AnswerDialog(Answer);
    Form.btnCompress->click();
    QCOMPARE(Seen.size(), 2);
    QVERIFY2(Seen[0].startsWith("error: Cannot open file \"" + FDir.filePath("missing")), qPrintable(Seen[0]));
    QCOMPARE(Seen[1], "info: The file " + FDir.filePath("plain") + " was deflated and stored to " + FDir.filePath("out.gz"));
    QVERIFY(Form.isVisible());
  }

private:
  QTemporaryDir FDir;
  TTestForm* FForm = nullptr;
};

QTEST_MAIN(TestForm1)
#include "tst_Form1.moc"
