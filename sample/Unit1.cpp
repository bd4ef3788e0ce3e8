// The controls sit at fixed positions on the main panel, in the order the
// user reads them; only the progress bar follows the panel's width, docked
// along its bottom edge.
//
// Compressing and uncompressing hold the window's thread, so the event loop
// does not paint meanwhile: the progress handler paints the bar itself. A
// paint between batches costs about as much as compressing a dozen of them,
// so it paints only when the filled part has changed and a tenth of a second
// has passed since its last paint, or when the bar is full: a large file
// costs at most ten paints a second rather than one per batch, and the end
// of every operation is shown.
#include "Unit1.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Labels read top-down like the text they carry, not centred vertically.
QLabel* NewLabel(QWidget* AParent, const char* AName, const QString& AText) {
  auto* Label = new QLabel(AText, AParent);
  Label->setObjectName(AName);
  Label->setTextFormat(Qt::PlainText);
  Label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return Label;
}

QLabel* NewNote(QWidget* AParent, const char* AName, const QString& AText, const QRect& AGeometry) {
  QLabel* Label = NewLabel(AParent, AName, AText);
  Label->setWordWrap(true);
  QPalette Palette = Label->palette();
  Palette.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0x80));
  Label->setPalette(Palette);
  Label->setGeometry(AGeometry);
  return Label;
}

QPushButton* NewButton(QWidget* AParent, const char* AName, const QString& ACaption, const QRect& AGeometry) {
  auto* Button = new QPushButton(ACaption, AParent);
  Button->setObjectName(AName);
  Button->setGeometry(AGeometry);
  return Button;
}

QLineEdit* NewEdit(QWidget* AParent, const char* AName, const QRect& AGeometry) {
  auto* Edit = new QLineEdit(AParent);
  Edit->setObjectName(AName);
  Edit->setGeometry(AGeometry);
  return Edit;
}

QFileDialog* NewFileDialog(QWidget* AParent, const char* AName, QFileDialog::AcceptMode AMode) {
  auto* Dialog = new QFileDialog(AParent);
  Dialog->setObjectName(AName);
  Dialog->setAcceptMode(AMode);
  Dialog->setSizeGripEnabled(true);
  return Dialog;
}

std::string FileName(const QLineEdit* AEdit) { return QFile::encodeName(AEdit->text()).toStdString(); }

// The shortest time between two paints of the progress bar while it moves:
// often enough to look alive, rarely enough to cost the work next to nothing.
constexpr std::chrono::milliseconds BarPaintInterval{100};

}  // namespace

TForm1::TForm1(QWidget* AParent) : TzqDemoBaseForm(AParent) {
  setObjectName("Form1");
  setWindowTitle("GZip / Deflate - Sample");

  Label1 = NewNote(pnlMain, "Label1",
                   "This sample demonstrates using the TzqGZip component for deflating / inflating data stream.",
                   QRect(8, 8, 577, 33));
  Label4 = NewNote(pnlMain, "Label4",
                   "The deflated file is not compatible with the Zip file format since it does not contain the "
                   "description header.",
                   QRect(7, 32, 578, 33));

  Label2 = NewLabel(pnlMain, "Label2", "Source File");
  Label2->move(13, 63);
  Label2->adjustSize();
  edtSource = NewEdit(pnlMain, "edtSource", QRect(93, 60, 488, 21));
  btnSource = NewButton(pnlMain, "btnSource", "...", QRect(586, 58, 25, 25));

  Label3 = NewLabel(pnlMain, "Label3", "Destination File");
  Label3->move(13, 96);
  Label3->adjustSize();
  edtDestination = NewEdit(pnlMain, "edtDestination", QRect(93, 93, 488, 21));
  btnDestination = NewButton(pnlMain, "btnDestination", "...", QRect(586, 91, 25, 25));

  btnCompress = NewButton(pnlMain, "btnCompress", "Compress File", QRect(93, 123, 121, 25));
  btnUncompress = NewButton(pnlMain, "btnUncompress", "Uncompress File", QRect(221, 123, 121, 25));

  ProgressBar1 = new QProgressBar(pnlMain);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setFixedHeight(17);
  ProgressBar1->setTextVisible(false);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  auto* MainLayout = new QVBoxLayout(pnlMain);
  MainLayout->setContentsMargins(0, 0, 0, 0);
  MainLayout->addStretch(1);
  MainLayout->addWidget(ProgressBar1);

  QWidget::setTabOrder(edtSource, btnSource);
  QWidget::setTabOrder(btnSource, edtDestination);
  QWidget::setTabOrder(edtDestination, btnDestination);
  QWidget::setTabOrder(btnDestination, btnCompress);
  QWidget::setTabOrder(btnCompress, btnUncompress);
  QWidget::setTabOrder(btnUncompress, ProgressBar1);

  OpenDialog1 = NewFileDialog(this, "OpenDialog1", QFileDialog::AcceptOpen);
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
  SaveDialog1 = NewFileDialog(this, "SaveDialog1", QFileDialog::AcceptSave);
  SaveDialog1->setFileMode(QFileDialog::AnyFile);
  // Compressing onto an existing file replaces it without asking.
  SaveDialog1->setOption(QFileDialog::DontConfirmOverwrite);

  zqGZip1 = new zq::TzqGZip(Components());
  zqGZip1->SetName("zqGZip1");
  zqGZip1->SetOnProgress([this](zq::TObject* Sender, int64_t ABytesProceed, int64_t ATotalBytes) {
    zqGZip1Progress(Sender, ABytesProceed, ATotalBytes);
  });

  connect(btnSource, &QPushButton::clicked, this, [this] { RunHandler([this] { btnSourceClick(); }); });
  connect(btnDestination, &QPushButton::clicked, this, [this] { RunHandler([this] { btnDestinationClick(); }); });
  connect(btnCompress, &QPushButton::clicked, this, [this] { RunHandler([this] { btnCompressClick(); }); });
  connect(btnUncompress, &QPushButton::clicked, this, [this] { RunHandler([this] { btnUncompressClick(); }); });

  SetOuterSize(639, 293);
}

void TForm1::btnSourceClick() {
  if (OpenDialog1->exec() == QDialog::Accepted) edtSource->setText(OpenDialog1->selectedFiles().value(0));
}

void TForm1::btnDestinationClick() {
  if (SaveDialog1->exec() == QDialog::Accepted) edtDestination->setText(SaveDialog1->selectedFiles().value(0));
}

void TForm1::btnCompressClick() {
  zqGZip1->Compress(FileName(edtSource), FileName(edtDestination));
  ShowMessage(QString("The file %1 was deflated and stored to %2").arg(edtSource->text(), edtDestination->text()));
}

void TForm1::btnUncompressClick() {
  {
    // The source is opened first, for reading; the destination is created
    // after it. Leaving this block closes the destination, then the source,
    // whether Uncompress returns or throws; if the destination cannot be
    // created, only the source is open and it is closed as the error passes.
    // Other writers are excluded while the source is open, so naming the
    // source again as the destination fails instead of emptying the file.
    zq::TFileStream Source(FileName(edtSource), zq::fmOpenReadDenyWrite);
    zq::TFileStream Destination(FileName(edtDestination), zq::fmCreate);
    zqGZip1->Uncompress(&Source, &Destination);
  }
  ShowMessage(QString("The file %1 was inflated and stored to %2").arg(edtSource->text(), edtDestination->text()));
}

void TForm1::zqGZip1Progress(zq::TObject* Sender, int64_t ABytesProceed, int64_t ATotalBytes) {
  (void)Sender;
  // The bar counts in 32-bit steps: larger totals are scaled down by a power
  // of two so the bar still moves in proportion.
  int Shift = 0;
  while ((ATotalBytes >> Shift) > INT_MAX) ++Shift;
  const int Maximum = ATotalBytes < 0 ? 0 : static_cast<int>(ATotalBytes >> Shift);
  // A source that grew while it was read may report more than the total.
  const int Position = static_cast<int>(std::clamp<int64_t>(ABytesProceed >> Shift, 0, Maximum));
  ProgressBar1->setMaximum(Maximum);
  ProgressBar1->setValue(Position);
  // The filled part of the bar, in pixels: a report that leaves it as it was
  // last painted changes nothing on screen.
  const int Fill = Maximum > 0 ? static_cast<int>(int64_t{Position} * ProgressBar1->width() / Maximum) : 0;
  if (Fill == FPaintedFill) return;
  const auto Now = std::chrono::steady_clock::now();
  if (Position == Maximum || Now - FPaintedAt >= BarPaintInterval) {
    ProgressBar1->repaint();
    FPaintedFill = Fill;
    FPaintedAt = Now;
  }
}
