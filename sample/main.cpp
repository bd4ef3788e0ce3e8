// The sample program: one window, and the event loop until it closes.
//
// ZQ_SAMPLE_AUTOCLOSE_MS=<milliseconds> closes the window that long after the
// event loop starts, so a script can check that the program starts and ends
// cleanly without anyone at the screen.
#include <QApplication>
#include <QTimer>

#include "Unit1.h"

int main(int argc, char* argv[]) {
  QApplication Application(argc, argv);
  TForm1 Form1;
  Form1.show();

  bool HasDelay = false;
  const int AutoCloseMs = qEnvironmentVariableIntValue("ZQ_SAMPLE_AUTOCLOSE_MS", &HasDelay);
  if (HasDelay) QTimer::singleShot(AutoCloseMs, &Form1, &QWidget::close);

  return Application.exec();
}
