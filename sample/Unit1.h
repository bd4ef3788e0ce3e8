// Unit1: TForm1, the sample window. The user names a source and a
// destination file, compresses the source into a gzip file or uncompresses a
// gzip file, watches the progress bar and reads a confirmation. Everything
// runs on the window's thread; failures are reported by the base window.
#pragma once

#include <chrono>
#include <cstdint>

#include "DemoBaseFormUnit.h"
#include "zqGZip.h"

class QFileDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

class TForm1 : public TzqDemoBaseForm {
  Q_OBJECT

public:
  explicit TForm1(QWidget* AParent = nullptr);

  QLabel* Label1;
  QLabel* Label4;
  QLabel* Label2;
  QLineEdit* edtSource;
  QPushButton* btnSource;
  QLabel* Label3;
  QLineEdit* edtDestination;
  QPushButton* btnDestination;
  QPushButton* btnCompress;
  QPushButton* btnUncompress;
  QProgressBar* ProgressBar1;
  QFileDialog* OpenDialog1;
  QFileDialog* SaveDialog1;
  zq::TzqGZip* zqGZip1;

  // Lets the user pick an existing file as the source.
  void btnSourceClick();
  // Lets the user pick where the result goes.
  void btnDestinationClick();
  // Compresses the source file into the destination file.
  void btnCompressClick();
  // Uncompresses the gzip source file into the destination file.
  void btnUncompressClick();
  // Moves the progress bar: ATotalBytes is its end, ABytesProceed its place.
  // The bar is painted when its filled part has changed, at most ten times a
  // second, and always when it reaches its end.
  void zqGZip1Progress(zq::TObject* Sender, int64_t ABytesProceed, int64_t ATotalBytes);

private:
  // The filled width, in pixels, the bar had when zqGZip1Progress last
  // painted it (-1 before that), and when that was.
  int FPaintedFill = -1;
  std::chrono::steady_clock::time_point FPaintedAt;
};
