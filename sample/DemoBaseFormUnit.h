// DemoBaseFormUnit: TzqDemoBaseForm, the window every demo of the library
// starts from. It carries a clickable logo strip along the top and an empty
// main panel below it, which a demo fills with its own controls.
//
// It also reports what the demo's handlers raise: a handler connected through
// RunHandler may throw, the message is shown in a box and the window carries
// on, so the demo's handlers themselves catch nothing.
#pragma once

#include <functional>

#include <QWidget>

#include "zqRuntime.h"

class QFrame;
class QLabel;

class TzqDemoBaseForm : public QWidget {
  Q_OBJECT

public:
  explicit TzqDemoBaseForm(QWidget* AParent = nullptr);

  QFrame* pnlLogo;
  QLabel* imLogoLeft;
  QLabel* imLogoMiggle;
  QLabel* imLogoRight;
  QFrame* pnlMain;

  // Opens the support page in the user's browser; shared by the three logo
  // images.
  void imLogoLeftClick();

protected:
  // The address the logo leads to. A demo with a page of its own overrides
  // this.
  virtual QString SupportPage() const;

  // Runs AHandler; if it throws, the exception's message goes to
  // ShowException and no further.
  void RunHandler(const std::function<void()>& AHandler);
  // Shows an error message box. Overridden by tests to capture the text.
  virtual void ShowException(const QString& AMessage);
  // Shows an informational message box. Overridden by tests likewise.
  virtual void ShowMessage(const QString& AMessage);

  // Owns the library components placed on the window (for example a
  // TzqGZip), so that they live exactly as long as the window.
  zq::TComponent* Components() { return &FComponents; }

  // Sets the size of the area inside the frame from the window's outer size,
  // and centres the window on its screen.
  void SetOuterSize(int AWidth, int AHeight);

  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
  zq::TComponent FComponents{nullptr};
};
