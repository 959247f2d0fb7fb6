/*
 * Builds the launcher's fixed 450×177 window with Qt and connects it to the start sequence.
 * TFrontEnd adapts the form to TStartFrontEnd: the sequence writes the message line, status line,
 * progress bar and byte figures through it, reads the address and port boxes, and polls the form's
 * cancel token. FillFromLaunchParams fills the boxes and, when host and port are known, queues a
 * click on the start button, so the sequence runs once the event loop delivers it. Closing the
 * window cancels the token. The status line and the figures share the bottom row, and the status
 * is elided so that it ends before the figures.
 */
#include "ui/main_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <limits>

#include "base/utf.h"

// The embedded background picture lives in a static library; naming its
// initialiser keeps it linked in.
static void InitResources() { Q_INIT_RESOURCE(corvaneboot); }

namespace {

// Turns the sequence's UTF-16 texts into QString for the widgets.
QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

QColor Red() { return QColor(0xFF, 0x00, 0x00); }
QColor Navy() { return QColor(0x00, 0x00, 0x80); }

void SetTextColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

// With a family given, "AR PL UMing TW" follows it as the fallback, as it does in the window's own
// font.
void SetPixelSize(QWidget* widget, int pixels, const QString& family = QString()) {
  QFont font = widget->font();
  if (!family.isEmpty()) font.setFamilies({family, QStringLiteral("AR PL UMing TW")});
  font.setPixelSize(pixels);
  widget->setFont(font);
}

// A label that sizes itself to its caption, at (left, top).
QLabel* AutoSizeLabel(QWidget* parent, const char* name, int left, int top, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  label->move(left, top);
  label->adjustSize();
  return label;
}

QLineEdit* Edit(QWidget* parent, const char* name, int left, int top, int width, int height) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QLatin1String(name));
  edit->setGeometry(left, top, width, height);
  return edit;
}

QPushButton* Button(QWidget* parent, const char* name, int left, int top, const QString& text) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QLatin1String(name));
  button->setGeometry(left, top, 97, 28);
  return button;
}

}  // namespace

// The window as the start sequence sees it.
class TCorvaneBootMainForm::TFrontEnd : public TStartFrontEnd {
 public:
  // The adapter only keeps references to the form. The form owns it through front_, so it never
  // outlives the controls it writes to.
  explicit TFrontEnd(TCorvaneBootMainForm& form) : form_(form), status_(form), bar_(form) {}

  void SetMessageLine(const std::u16string& text) override {
    form_.TntLabel3->setText(Q(EscapeControls(std::u16string_view(text))));
  }
  TStatusText& StatusLine() override { return status_; }
  TProgressBar* ProgressBar() override { return &bar_; }
  void SetStartEnabled(bool enabled) override { form_.TntButton1->setEnabled(enabled); }
  // Runs pending events while the sequence works. This lets a click on 離開 or the close box reach
  // closeEvent, which cancels terminated_ during a download.
  void ProcessMessages() override {
    form_.repaint();
    QCoreApplication::processEvents();
  }
  void Close() override { form_.close(); }
  std::u16string AddressText() override { return form_.TntEdit1->text().toStdU16String(); }
  std::u16string PortText() override { return form_.TntEdit2->text().toStdU16String(); }
  std::u16string ParentExeName() override { return form_.ParentExeName; }
  // The same token that closeEvent cancels. The sequence polls it to stop.
  const TCancelToken& Terminated() override { return form_.terminated_; }

 private:
  // TntLabel5: an auto-sized label.
  class TStatusLabel : public TStatusText {
   public:
    explicit TStatusLabel(TCorvaneBootMainForm& form) : form_(form) {}
    void SetText(const std::u16string& text) override {
      form_.SetStatusText(Q(EscapeControls(std::u16string_view(text))));
    }

   private:
    TCorvaneBootMainForm& form_;
  };

  class TBar : public TProgressBar {
   public:
    explicit TBar(TCorvaneBootMainForm& form) : form_(form), figures_(SteadySeconds) {}
    // A range of 0..0 would turn the bar into a busy indicator; a position
    // past the maximum leaves the bar full.
    void SetMaximum(int64_t maximum) override {
      // Example: a maximum of 0 becomes the range 0..1, and 5,000,000,000 becomes 0..INT_MAX.
      // figures_ still receives the unclamped value.
      const int64_t limited = std::clamp<int64_t>(maximum, 1, std::numeric_limits<int>::max());
      form_.ProgressBar1->setRange(0, static_cast<int>(limited));
      if (figures_.SetMaximum(maximum)) ShowFigures();
    }
    void SetPosition(int64_t position) override {
      // Clamped against the bar's current maximum. With a range of 0..100, a position of 150 is
      // shown as 100.
      const int64_t limited = std::clamp<int64_t>(position, 0, form_.ProgressBar1->maximum());
      form_.ProgressBar1->setValue(static_cast<int>(limited));
      figures_.SetPosition(position);
    }
    void SetByteTotal(int64_t bytes) override {
      if (figures_.SetByteTotal(bytes)) ShowFigures();
    }
    // The figures text is redrawn only when figures_ reports a change by returning true.
    void PieceDone(int64_t bytes, bool confirmed) override {
      if (figures_.PieceDone(bytes, confirmed)) ShowFigures();
    }

   private:
    void ShowFigures() { form_.SetFiguresText(Q(figures_.Text())); }

    TCorvaneBootMainForm& form_;
    TWindowFigures figures_;
  };

  TCorvaneBootMainForm& form_;
  TStatusLabel status_;
  TBar bar_;
};

// Title bar with system menu and close box only. The fixed-size hint keeps the frame from offering
// resizing.
TCorvaneBootMainForm::TCorvaneBootMainForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
  // Must run before any ":/corvaneboot/..." resource is loaded below.
  InitResources();
  setObjectName(QStringLiteral("CorvaneBootMainForm"));
  setWindowTitle(Q(kFormCaption));
  setWindowIcon(QIcon(QStringLiteral(":/corvaneboot/icon.png")));
  QFont font(QStringLiteral("AR PL UMing TW"));
  font.setPixelSize(15);
  setFont(font);
  setFixedSize(450, 177);
  CreateControls();
  // Created after CreateControls, so each adapter call finds the controls in place.
  front_ = std::make_unique<TFrontEnd>(*this);
  // Centres the window on the screen's usable area, leaving out the task bar. Without a screen, it
  // keeps Qt's default position.
  if (QScreen* screen = this->screen()) {
    const QRect available = screen->availableGeometry();
    move(available.center() - rect().center());
  }
  FormCreate();
}

TCorvaneBootMainForm::~TCorvaneBootMainForm() = default;

void TCorvaneBootMainForm::CreateControls() {
  // Created before the picture, which covers it.
  TntLabel2 = AutoSizeLabel(this, "TntLabel2", 322, 41, QStringLiteral("Port："));
  TntLabel2->setAutoFillBackground(true);

  Image1 = new QLabel(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(0, 0, 450, 168);
  // Stretches the picture to the 450×168 area above the progress bar.
  Image1->setScaledContents(true);
  Image1->setPixmap(QPixmap(QStringLiteral(":/corvaneboot/background.jpg")));

  TntLabel1 = AutoSizeLabel(this, "TntLabel1", 137, 7, QStringLiteral("網站："));

  TntLabel3 = new QLabel(this);
  TntLabel3->setObjectName(QStringLiteral("TntLabel3"));
  TntLabel3->setGeometry(188, 7, 251, 15);
  TntLabel3->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // The message and status lines show server texts: plain text, never
  // markup.
  TntLabel3->setTextFormat(Qt::PlainText);
  SetTextColor(TntLabel3, Red());

  // Starts as "0". FillFromLaunchParams later sets it to 0 or 1 from FromCommandLine.
  TntLabel4 = new QLabel(QStringLiteral("0"), this);
  TntLabel4->setObjectName(QStringLiteral("TntLabel4"));
  SetPixelSize(TntLabel4, 11, QStringLiteral("Arial Unicode MS"));
  TntLabel4->move(433, 123);
  TntLabel4->adjustSize();

  // Starts empty at the left of the bottom row. SetStatusText sets its text and width.
  TntLabel5 = AutoSizeLabel(this, "TntLabel5", 0, 150, QString());
  TntLabel5->setTextFormat(Qt::PlainText);
  SetTextColor(TntLabel5, Navy());

  Label15 = new QLabel(QStringLiteral("Proxy"), this);
  Label15->setObjectName(QStringLiteral("Label15"));
  SetTextColor(Label15, Navy());
  SetPixelSize(Label15, 12);
  Label15->setCursor(Qt::PointingHandCursor);
  Label15->move(121, 126);
  Label15->adjustSize();
  // Shown only when FillFromLaunchParams receives proxy type 1.
  Label15->hide();

  FiguresLabel = new QLabel(this);
  FiguresLabel->setObjectName(QStringLiteral("FiguresLabel"));
  FiguresLabel->setGeometry(184, 151, 262, 15);
  // Right-aligned, so the figures grow leftward from the window's right edge. SetStatusText
  // measures them from there.
  FiguresLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  FiguresLabel->setTextFormat(Qt::PlainText);
  SetTextColor(FiguresLabel, Navy());
  SetPixelSize(FiguresLabel, 12);

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  // The bar sits right below the picture: 168 + 9 equals the window's height of 177.
  ProgressBar1->setGeometry(0, 168, 450, 9);
  ProgressBar1->setTextVisible(false);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);

  TntEdit1 = Edit(this, "TntEdit1", 137, 25, 254, 23);
  // Defaults until FillFromLaunchParams overwrites both boxes.
  TntEdit1->setText(QString::fromStdU16String(kDefaultAddressText));
  TntEdit2 = Edit(this, "TntEdit2", 397, 25, 42, 23);
  TntEdit2->setText(QStringLiteral("80"));
  TntButton1 = Button(this, "TntButton1", 175, 110, QStringLiteral("啟動"));
  TntButton2 = Button(this, "TntButton2", 317, 110, QStringLiteral("離開"));
  TntEdit3 = Edit(this, "TntEdit3", 137, 54, 302, 23);
  TntEdit3->setReadOnly(true);
  TntEdit4 = Edit(this, "TntEdit4", 137, 83, 302, 23);
  TntEdit4->setReadOnly(true);

  // Tab order: the progress bar (0) takes no focus; then the boxes and
  // buttons in their order.
  setTabOrder(TntEdit1, TntEdit2);
  setTabOrder(TntEdit2, TntButton1);
  setTabOrder(TntButton1, TntButton2);
  setTabOrder(TntButton2, TntEdit3);
  setTabOrder(TntEdit3, TntEdit4);

  connect(TntButton1, &QPushButton::clicked, this, &TCorvaneBootMainForm::TntButton1Click);
  connect(TntButton2, &QPushButton::clicked, this, &TCorvaneBootMainForm::TntButton2Click);
}

void TCorvaneBootMainForm::FillFromLaunchParams(const TLaunchParams& params, int32_t proxy_type) {
  // QString::number on the bool gives "1" or "0".
  TntLabel4->setText(QString::number(params.FromCommandLine));
  TntLabel4->adjustSize();
  TntEdit1->setText(Q(params.ServerHost));
  TntEdit2->setText(QString::number(params.ServerPort));
  // An index outside ModuleList leaves the module box as it was.
  if (params.ModuleIndex >= 0 && static_cast<size_t>(params.ModuleIndex) < ModuleList.size())
    TntEdit3->setText(Q(ModuleList[static_cast<size_t>(params.ModuleIndex)]));
  TntEdit4->setText(Q(params.CmNo));
  if (proxy_type == 1) Label15->show();
  // Port 0 or an empty host means no automatic start, so the user must press 啟動.
  if (!params.ServerHost.empty() && params.ServerPort != 0) {
    // Delivered by the message loop once the window is shown; the button
    // takes them as a click at its top-left corner.
    const QPointF corner(0, 0);
    // A press with the left button held, then a release with no button. QPushButton emits clicked
    // on that release, because (0,0) lies inside the button.
    QCoreApplication::postEvent(
        TntButton1, new QMouseEvent(QEvent::MouseButtonPress, corner, corner, Qt::LeftButton,
                                    Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(
        TntButton1, new QMouseEvent(QEvent::MouseButtonRelease, corner, corner, Qt::LeftButton,
                                    Qt::NoButton, Qt::NoModifier));
  }
}

void TCorvaneBootMainForm::TntButton1Click() {
  // Set before the sequence runs, so it stays true even if the window closes while the sequence is
  // working.
  start_ran_ = true;
  last_start_ = GuardedStartSequence(*front_);
  // Passes the full status text, not the elided one shown, together with the message line.
  ReportStartEnd(last_start_, *front_, {TntLabel3->text().toStdU16String(), StatusWholeText()},
                 parameter_problem_, log_);
}

std::u16string TCorvaneBootMainForm::StatusWholeText() const {
  // SetElidedText puts the full text in the tooltip only when it shortens the label. An empty
  // tooltip means the label shows everything.
  const QString whole = TntLabel5->toolTip().isEmpty() ? TntLabel5->text() : TntLabel5->toolTip();
  return whole.toStdU16String();
}

void TCorvaneBootMainForm::SetStatusText(const QString& text) {
  // The status line ends where the figures begin, a few pixels before them.
  int right = width();
  if (!FiguresLabel->text().isEmpty()) {
    const int figures = QFontMetrics(FiguresLabel->font()).horizontalAdvance(FiguresLabel->text());
    right = FiguresLabel->geometry().right() + 1 - figures - 8;
  }
  SetElidedText(TntLabel5, text, right - TntLabel5->x());
}

void TCorvaneBootMainForm::SetFiguresText(const QString& text) {
  // Skips re-eliding the status when a progress step leaves the figures text unchanged.
  if (FiguresLabel->text() == text) return;
  FiguresLabel->setText(text);
  // Re-elides from the whole text kept in the tooltip, not the shortened label, so repeated calls
  // never shorten it twice.
  SetStatusText(Q(StatusWholeText()));
}

void TCorvaneBootMainForm::TntButton2Click() { close(); }

void TCorvaneBootMainForm::closeEvent(QCloseEvent* event) {
  // A download in progress stops at its next step.
  terminated_.Cancel();
  event->accept();
}

// Sets the text in full, or shortened with "…" at the right to fit max_width. The tooltip carries
// the full text only in the shortened case, which StatusWholeText relies on.
void SetElidedText(QLabel* label, const QString& text, int max_width) {
  const QFontMetrics metrics(label->font());
  if (metrics.horizontalAdvance(text) <= max_width) {
    label->setText(text);
    label->setToolTip(QString());
  } else {
    label->setText(metrics.elidedText(text, Qt::ElideRight, max_width));
    label->setToolTip(text);
  }
  // Resizes the auto-sized label to fit its new text.
  label->adjustSize();
}

void TMessageBoxSink::ShowMessage(const std::u16string& text) {
  // A modal box titled with the window caption, with one OK button. exec() returns only when the
  // user closes it.
  QMessageBox box(QMessageBox::NoIcon, Q(kFormCaption), Q(text), QMessageBox::Ok);
  box.exec();
}
