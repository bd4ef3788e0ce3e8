// The logo strip is three images side by side: a fixed left part with the
// name, a middle part stretched to whatever width the window leaves, and a
// fixed right part. The artwork is drawn here with QPainter, so the strip
// needs no image files and the middle part blends with both neighbours.
#include "DemoBaseFormUnit.h"

#include <exception>

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// The window sizes are outer sizes, measured on a frame 8 pixels wide on the
// sides and bottom with a 23-pixel caption; Qt sizes the inside of the frame.
constexpr int FrameSide = 8;
constexpr int FrameTop = 8 + 23;

const QColor LogoDeep(0x12, 0x3c, 0x69);
const QColor LogoLight(0x2f, 0x7d, 0xb3);
const QColor LogoAccent(0xf2, 0xa5, 0x41);

QFont LogoFont(int APixelSize, bool ABold) {
  QFont Font;
  Font.setFamilies({"Tahoma", "Liberation Sans", "DejaVu Sans", "Sans Serif"});
  Font.setPixelSize(APixelSize);
  Font.setBold(ABold);
  return Font;
}

// The left part: a gradient running into the middle colour, a mark made of
// two arrows pressing a block together, and the library's name.
QPixmap DrawLogoLeft() {
  QPixmap Pixmap(406, 78);
  QPainter Painter(&Pixmap);
  Painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient Background(0, 0, 406, 0);
  Background.setColorAt(0, LogoDeep);
  Background.setColorAt(1, LogoLight);
  Painter.fillRect(Pixmap.rect(), Background);

  Painter.setPen(Qt::NoPen);
  Painter.setBrush(LogoAccent);
  Painter.drawRoundedRect(QRectF(31, 21, 20, 36), 3, 3);
  Painter.setBrush(Qt::white);
  QPainterPath LeftArrow;
  LeftArrow.addPolygon(QPolygonF({{10, 30}, {20, 30}, {20, 22}, {29, 39}, {20, 56}, {20, 48}, {10, 48}}));
  QPainterPath RightArrow;
  RightArrow.addPolygon(QPolygonF({{72, 30}, {62, 30}, {62, 22}, {53, 39}, {62, 56}, {62, 48}, {72, 48}}));
  Painter.drawPath(LeftArrow);
  Painter.drawPath(RightArrow);

  Painter.setPen(Qt::white);
  Painter.setFont(LogoFont(36, true));
  Painter.drawText(QRect(86, 6, 90, 50), Qt::AlignLeft | Qt::AlignVCenter, "zq");
  Painter.setFont(LogoFont(13, false));
  Painter.drawText(QRect(88, 50, 310, 20), Qt::AlignLeft | Qt::AlignVCenter, "compression components");
  return Pixmap;
}

// The middle part is plain: stretched to any width it still meets the left
// part's gradient end and the right part's background seamlessly.
QPixmap DrawLogoMiddle() {
  QPixmap Pixmap(8, 78);
  Pixmap.fill(LogoLight);
  return Pixmap;
}

// The right part: the formats the library speaks, over a row of bars that
// shrink from left to right.
QPixmap DrawLogoRight() {
  QPixmap Pixmap(209, 78);
  Pixmap.fill(LogoLight);
  QPainter Painter(&Pixmap);
  Painter.setRenderHint(QPainter::Antialiasing);
  Painter.setPen(Qt::NoPen);
  Painter.setBrush(QColor(255, 255, 255, 70));
  for (int Bar = 0; Bar < 8; ++Bar) {
    const int Height = 40 - Bar * 4;
    Painter.drawRect(QRectF(24 + Bar * 20, 62 - Height, 12, Height));
  }
  Painter.setPen(Qt::white);
  Painter.setFont(LogoFont(12, true));
  Painter.drawText(QRect(0, 58, 200, 18), Qt::AlignRight | Qt::AlignVCenter, "gzip \u00b7 zlib \u00b7 deflate");
  return Pixmap;
}

}  // namespace

TzqDemoBaseForm::TzqDemoBaseForm(QWidget* AParent) : QWidget(AParent) {
  setObjectName("zqDemoBaseForm");
  QFont Font;
  // Tahoma where the machine has it, otherwise a sans-serif of similar
  // width, so the captions keep to the sizes they were laid out for.
  Font.setFamilies({"Tahoma", "Liberation Sans", "DejaVu Sans Condensed", "DejaVu Sans"});
  Font.setPixelSize(11);
  setFont(Font);
  QPalette Palette = palette();
  Palette.setColor(QPalette::Window, Palette.color(QPalette::Button));
  setPalette(Palette);

  pnlLogo = new QFrame(this);
  pnlLogo->setObjectName("pnlLogo");
  pnlLogo->setFrameShape(QFrame::NoFrame);
  pnlLogo->setFixedHeight(78);

  imLogoLeft = new QLabel(pnlLogo);
  imLogoLeft->setObjectName("imLogoLeft");
  imLogoLeft->setPixmap(DrawLogoLeft());
  imLogoLeft->setFixedSize(406, 78);

  imLogoMiggle = new QLabel(pnlLogo);
  imLogoMiggle->setObjectName("imLogoMiggle");
  imLogoMiggle->setPixmap(DrawLogoMiddle());
  imLogoMiggle->setScaledContents(true);
  imLogoMiggle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  imLogoMiggle->setFixedHeight(78);

  imLogoRight = new QLabel(pnlLogo);
  imLogoRight->setObjectName("imLogoRight");
  imLogoRight->setPixmap(DrawLogoRight());
  imLogoRight->setFixedSize(209, 78);

  auto* LogoLayout = new QHBoxLayout(pnlLogo);
  LogoLayout->setContentsMargins(0, 0, 0, 0);
  LogoLayout->setSpacing(0);
  LogoLayout->addWidget(imLogoLeft);
  LogoLayout->addWidget(imLogoMiggle, 1);
  LogoLayout->addWidget(imLogoRight);
  for (QLabel* Image : {imLogoLeft, imLogoMiggle, imLogoRight}) {
    Image->setCursor(Qt::PointingHandCursor);
    Image->installEventFilter(this);
  }

  pnlMain = new QFrame(this);
  pnlMain->setObjectName("pnlMain");
  pnlMain->setFrameShape(QFrame::NoFrame);

  auto* FormLayout = new QVBoxLayout(this);
  FormLayout->setContentsMargins(0, 0, 0, 0);
  FormLayout->setSpacing(0);
  FormLayout->addWidget(pnlLogo);
  FormLayout->addWidget(pnlMain, 1);

  SetOuterSize(639, 480);
}

void TzqDemoBaseForm::SetOuterSize(int AWidth, int AHeight) {
  resize(AWidth - 2 * FrameSide, AHeight - FrameTop - FrameSide);
  if (QScreen* Screen = screen())
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), Screen->availableGeometry()));
}

QString TzqDemoBaseForm::SupportPage() const { return "https://example.org/zq/support"; }

void TzqDemoBaseForm::imLogoLeftClick() {
  // Whether a browser could be started is of no consequence to the window.
  QDesktopServices::openUrl(QUrl(SupportPage()));
}

bool TzqDemoBaseForm::eventFilter(QObject* AWatched, QEvent* AEvent) {
  // A click is a left-button release over the image it was pressed on.
  if (AEvent->type() == QEvent::MouseButtonRelease &&
      (AWatched == imLogoLeft || AWatched == imLogoMiggle || AWatched == imLogoRight)) {
    auto* Mouse = static_cast<QMouseEvent*>(AEvent);
    auto* Image = static_cast<QWidget*>(AWatched);
    if (Mouse->button() == Qt::LeftButton && Image->rect().contains(Mouse->position().toPoint())) {
      RunHandler([this] { imLogoLeftClick(); });
      return true;
    }
  }
  return QWidget::eventFilter(AWatched, AEvent);
}

void TzqDemoBaseForm::RunHandler(const std::function<void()>& AHandler) {
  // Exceptions must not cross Qt's event dispatch, so every handler's
  // failures end here, where the user is told and the event loop goes on.
  try {
    AHandler();
  } catch (const zq::Exception& E) {
    ShowException(QString::fromStdString(E.Message()));
  } catch (const std::exception& E) {
    ShowException(QString::fromUtf8(E.what()));
  } catch (...) {
    ShowException(tr("Unknown error"));
  }
}

void TzqDemoBaseForm::ShowException(const QString& AMessage) {
  QMessageBox::critical(this, windowTitle(), AMessage);
}

void TzqDemoBaseForm::ShowMessage(const QString& AMessage) {
  QMessageBox::information(this, windowTitle(), AMessage);
}
