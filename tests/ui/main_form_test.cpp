// The launcher window on Qt's offscreen platform: layout, texts, the module
// box, the text table, the automatic start and the exit button.
#include "ui/main_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRawFont>
#include <QTest>
#include <QTimer>
#include <string>

#include "app/launch_params.h"
#include "support/test_support.h"
#include "ui/module_names.h"
#include "ui/ui_test_support.h"

namespace {

class MainFormTest : public ::testing::Test {
 protected:
  // Runs before the snapshot below, so each test restores the globals exactly as they stood before
  // it, whatever the test before it left.
  void SetUp() override {
    TestApplication();
    saved_params_ = LaunchParams;
    saved_proxy_ = ProxyType;
  }
  // Enter writes LaunchParams and ProxyType; without this restore a later test would start with an
  // earlier test's host and port, and could start automatically.
  void TearDown() override {
    LaunchParams = saved_params_;
    ProxyType = saved_proxy_;
  }

  // Sets the launch parameters as LoadLaunchParams would and runs the
  // entry's steps on a shown window.
  void Enter(TCorvaneBootMainForm& form, const TLaunchParams& params, int32_t proxy = 0) {
    // The globals are set before the form is filled because the start check reads LaunchParams and
    // not the boxes (see StartButtonTestsTheLaunchParametersNotTheBoxes), so both must agree.
    LaunchParams = params;
    ProxyType = proxy;
    form.FillFromLaunchParams(params, proxy);
    form.show();
    // Lets the posted press and release (if any) arrive and run.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }

 private:
  TLaunchParams saved_params_;
  int32_t saved_proxy_ = 0;
};

// Builds parameters with only host, port and module set; every other field keeps its default, and
// the module defaults to index 1.
TLaunchParams Params(const std::u16string& host, int32_t port, int32_t module = 1) {
  TLaunchParams params;
  params.ServerHost = host;
  params.ServerPort = port;
  params.ModuleIndex = module;
  return params;
}

TEST_F(MainFormTest, WindowCaptionSizeBorderAndFont) {
  TCorvaneBootMainForm form;
  EXPECT_EQ(form.windowTitle(), QStringLiteral("澄嶺資訊系統啟動程式"));
  // The minimum and maximum equal the size, so the window cannot be resized; together with the
  // flags below, only the close box remains.
  EXPECT_EQ(form.size(), QSize(450, 177));
  EXPECT_EQ(form.minimumSize(), QSize(450, 177));
  EXPECT_EQ(form.maximumSize(), QSize(450, 177));
  const Qt::WindowFlags flags = form.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

  EXPECT_TRUE(form.windowIcon().availableSizes().contains(QSize(64, 64)));

  EXPECT_EQ(form.font().pixelSize(), 15);
  EXPECT_EQ(QFontInfo(form.font()).family(), QStringLiteral("AR PL UMing TW"));
  // Every Chinese character the window shows is in the font, so none is
  // drawn as a box.
  const QRawFont raw = QRawFont::fromFont(form.font());
  // The failure text shown in TntLabel3 is added by hand, since nothing shows it when the window
  // is built.
  const QString shown = form.windowTitle() + form.TntLabel1->text() + form.TntButton1->text() +
                        form.TntButton2->text() + QStringLiteral("網站不存在");
  for (const QChar c : shown) EXPECT_TRUE(raw.supportsCharacter(c)) << QString(c).toStdString();
  for (const std::u16string& name : form.ModuleList) {
    for (const QChar c : QString::fromStdU16String(name))
      EXPECT_TRUE(raw.supportsCharacter(c)) << QString(c).toStdString();
  }
}

TEST_F(MainFormTest, ControlsInCreationOrderWithTheirTextsAndPlaces) {
  TCorvaneBootMainForm form;
  struct TExpected {
    QWidget* widget;
    const char* name;
    QRect geometry;  // width/height 0: sized to its caption
    const char* text;
  };
  // Listed in creation order, the order findChildren returns below. A width of 0 checks the
  // position only. A null text skips the text check, while "" still requires empty text.
  const TExpected expected[] = {
      {form.TntLabel2, "TntLabel2", {322, 41, 0, 0}, "Port："},
      {form.Image1, "Image1", {0, 0, 450, 168}, ""},
      {form.TntLabel1, "TntLabel1", {137, 7, 0, 0}, "網站："},
      {form.TntLabel3, "TntLabel3", {188, 7, 251, 15}, ""},
      {form.TntLabel4, "TntLabel4", {433, 123, 0, 0}, "0"},
      {form.TntLabel5, "TntLabel5", {0, 150, 0, 0}, ""},
      {form.Label15, "Label15", {121, 126, 0, 0}, "Proxy"},
      {form.FiguresLabel, "FiguresLabel", {184, 151, 262, 15}, ""},
      {form.ProgressBar1, "ProgressBar1", {0, 168, 450, 9}, nullptr},
      {form.TntEdit1, "TntEdit1", {137, 25, 254, 23}, "127.0.0.1"},
      {form.TntEdit2, "TntEdit2", {397, 25, 42, 23}, "80"},
      {form.TntButton1, "TntButton1", {175, 110, 97, 28}, "啟動"},
      {form.TntButton2, "TntButton2", {317, 110, 97, 28}, "離開"},
      {form.TntEdit3, "TntEdit3", {137, 54, 302, 23}, ""},
      {form.TntEdit4, "TntEdit4", {137, 83, 302, 23}, ""},
  };
  // Children are stacked in creation order: the picture over TntLabel2 and
  // under the later labels.
  QList<QWidget*> children = form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  // ASSERT rather than EXPECT: the loop indexes children by position and would read past its end
  // if a control were added or missing.
  ASSERT_EQ(children.size(), static_cast<qsizetype>(std::size(expected)));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const TExpected& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(children[static_cast<qsizetype>(i)], e.widget);
    EXPECT_EQ(e.widget->objectName(), QLatin1String(e.name));
    EXPECT_EQ(e.widget->pos(), e.geometry.topLeft());
    if (e.geometry.width() > 0) {
      EXPECT_EQ(e.widget->size(), e.geometry.size());
    }
    // The progress bar has a null text, so it is checked for name and place only.
    if (!e.text) continue;
    QString text;
    // At most one of these casts succeeds for a given widget; any other type leaves text empty, so
    // a label with text "" and a missing widget type look the same here.
    if (auto* label = qobject_cast<QLabel*>(e.widget)) text = label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(e.widget)) text = edit->text();
    if (auto* button = qobject_cast<QPushButton*>(e.widget)) text = button->text();
    EXPECT_EQ(text, QString::fromUtf8(e.text));
  }

  EXPECT_FALSE(form.Image1->pixmap().isNull()) << "background picture not loaded";
  EXPECT_TRUE(form.Image1->hasScaledContents());
  EXPECT_TRUE(form.TntEdit3->isReadOnly());
  EXPECT_TRUE(form.TntEdit4->isReadOnly());
  EXPECT_FALSE(form.TntEdit1->isReadOnly());
  EXPECT_TRUE(form.TntLabel3->alignment() & Qt::AlignRight);
  EXPECT_EQ(form.TntLabel3->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  EXPECT_EQ(form.TntLabel5->palette().color(QPalette::WindowText), QColor(0, 0, 128));
  EXPECT_EQ(form.Label15->palette().color(QPalette::WindowText), QColor(0, 0, 128));
  EXPECT_EQ(form.Label15->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(form.Label15->font().pixelSize(), 12);
  EXPECT_EQ(form.TntLabel4->font().pixelSize(), 11);
  // isVisibleTo works before the form is shown; the label stays hidden until proxy type 1 is
  // entered.
  EXPECT_FALSE(form.Label15->isVisibleTo(&form));
  // Transparent labels draw no background of their own; TntLabel2 does.
  EXPECT_TRUE(form.TntLabel2->autoFillBackground());
  EXPECT_TRUE(form.FiguresLabel->alignment() & Qt::AlignRight);
  EXPECT_EQ(form.FiguresLabel->font().pixelSize(), 12);
  for (QLabel* label : {form.TntLabel1, form.TntLabel3, form.TntLabel4, form.TntLabel5,
                        form.Label15, form.FiguresLabel})
    EXPECT_FALSE(label->autoFillBackground()) << label->objectName().toStdString();
}

TEST_F(MainFormTest, TabOrderRunsThroughBoxesAndButtons) {
  TCorvaneBootMainForm form;
  const QWidget* order[] = {form.TntEdit1,   form.TntEdit2, form.TntButton1,
                            form.TntButton2, form.TntEdit3, form.TntEdit4};
  // Checks each adjacent pair, five links for six widgets; the chain is not checked to wrap back
  // to TntEdit1.
  for (size_t i = 0; i + 1 < std::size(order); ++i)
    EXPECT_EQ(order[i]->nextInFocusChain(), order[i + 1]) << i;
  EXPECT_EQ(form.ProgressBar1->focusPolicy(), Qt::NoFocus);
}

TEST_F(MainFormTest, ModuleListHoldsNineteenChineseNames) {
  TCorvaneBootMainForm form;
  EXPECT_EQ(form.LanguageCode, u"L0404");
  // Indexes 0 to 18 are valid, which is why EntryFillsTheBoxes treats 19 as past the list.
  ASSERT_EQ(form.ModuleList.size(), 19u);
  for (size_t i = 0; i < form.ModuleList.size(); ++i) {
    const std::u16string& name = form.ModuleList[i];
    SCOPED_TRACE(i);
    EXPECT_GE(name.size(), 4u);
    EXPECT_LE(name.size(), 10u);
    // Safe because the size is at least 4, so substr never starts past the end; the last two
    // UTF-16 units must be 系統.
    EXPECT_EQ(name.substr(name.size() - 2), u"系統");
    EXPECT_EQ(name, kModuleNames[i]);
    // Compares each name with every earlier one, 171 comparisons for 19 names, so any duplicate
    // fails once.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(name, form.ModuleList[j]);
  }
}

TEST_F(MainFormTest, EntryFillsTheBoxes) {
  struct TCase {
    const char* what;
    int32_t module;
    std::u16string module_box;
  };
  // -1 stands for "*", and it, 19 and 1000 all leave the module box empty; 0, 17 and 18 cover both
  // ends of the list and the name that has no code.
  const TCase cases[] = {
      {"index 1", 1, kModuleNames[1]},
      {"index 0", 0, kModuleNames[0]},
      {"index 17, no code", 17, kModuleNames[17]},
      {"index 18, the last", 18, kModuleNames[18]},
      {"\"*\"", -1, u""},
      {"index 19, past the list", 19, u""},
      {"far past the list", 1000, u""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TCorvaneBootMainForm form;
    // Empty host and port 0 keep the start sequence from running, so only the filling is seen.
    TLaunchParams params = Params(u"", 0, c.module);  // no automatic start
    params.CmNo = u"公司01";
    params.FromCommandLine = 1;
    Enter(form, params);
    EXPECT_EQ(form.TntEdit3->text().toStdU16String(), c.module_box);
    EXPECT_EQ(form.TntEdit4->text(), QStringLiteral("公司01"));
    EXPECT_EQ(form.TntEdit1->text(), QString());
    EXPECT_EQ(form.TntEdit2->text(), QStringLiteral("0"));
    // TntLabel4 reads "0" when built and "1" after this entry.
    EXPECT_EQ(form.TntLabel4->text(), QStringLiteral("1"));
  }
}

TEST_F(MainFormTest, ProxyLabelShownOnlyForProxyTypeOne) {
  // Proxy 2 is included so that the test fails if any nonzero type showed the label.
  for (int32_t proxy : {0, 1, 2}) {
    TCorvaneBootMainForm form;
    Enter(form, Params(u"", 0), proxy);
    EXPECT_EQ(form.Label15->isVisible(), proxy == 1) << proxy;
  }
}

TEST_F(MainFormTest, TranslateTextFollowsTheLanguageCode) {
  TCorvaneBootMainForm form;
  // Chinese: every row comes back unchanged.
  for (const auto& [chinese, english] : TextTable())
    EXPECT_EQ(form.TranslateText(chinese), chinese);

  form.LanguageCode = u"L0409";
  // Pins the table at 32 rows, so a change to the table fails here and not in a confusing row
  // below.
  ASSERT_EQ(TextTable().size(), 32u);
  struct TCase {
    std::u16string text;
    std::u16string english;
  };
  // The module rows show the code pattern: index i gives WEB and two digits of i+1 (0 → WEB01, 16
  // → WEB17), followed by all or the first few characters of the name in brackets.
  const TCase cases[] = {
      {u"網站", u"Address(IP)"},
      {u"網站不存在", u"網站不存在"},  // not in the table
      {u"歡迎使用澄嶺資訊網際網路系統", u"Corvane Web System"},
      {u"歡迎使用", u"Welcome"},
      {u"系統", u"System"},
      {u"錯誤訊息：", u"Error message:"},
      {u"檢查完成，開始讀取登入資料.....", u"Reading login data"},
      {kModuleNames[0], u"WEB01(" + std::u16string(kModuleNames[0]).substr(0, 4) + u")"},
      {kModuleNames[1], u"WEB02(" + std::u16string(kModuleNames[1]).substr(0, 5) + u")"},
      {kModuleNames[2], u"WEB03(" + std::u16string(kModuleNames[2]) + u")"},
      {kModuleNames[16], u"WEB17(" + std::u16string(kModuleNames[16]) + u")"},
      {kModuleNames[17], kModuleNames[17]},  // no code
      {u"網站 ", u"網站 "},                  // whole text only
  };
  for (const TCase& c : cases)
    EXPECT_EQ(form.TranslateText(c.text), c.english)
        << QString::fromStdU16String(c.text).toStdString();

  // Any other code is Chinese.
  form.LanguageCode = u"L0411";
  EXPECT_EQ(form.TranslateText(u"網站"), u"網站");
}

TEST_F(MainFormTest, NoAutomaticStartWithoutHostOrPort) {
  // The host alone, the port alone and neither are each not enough: an automatic start needs both
  // a host and a nonzero port.
  const std::pair<std::u16string, int32_t> cases[] = {{u"", 0}, {u"", 8080}, {u"127.0.0.1", 0}};
  for (const auto& [host, port] : cases) {
    TCorvaneBootMainForm form;
    Enter(form, Params(host, port));
    // Gives any posted click time to arrive, so that the false result means no start, not a start
    // that has not run yet.
    QTest::qWait(50);
    EXPECT_FALSE(form.StartSequenceRan()) << port;
    EXPECT_TRUE(form.TntButton1->isEnabled());
    EXPECT_EQ(form.TntLabel3->text(), QString());
  }
}

TEST_F(MainFormTest, AutomaticStartRunsOnceHostAndPortAreKnown) {
  // Nothing listens on the port: the alive check fails at once, and the
  // start button stays disabled.
  const int port = FreeLoopbackPort();
  TCorvaneBootMainForm form;
  Enter(form, Params(u"127.0.0.1", port));
  // Waits up to 10 s for the failed alive check; the start sequence sets the flag only after it
  // finishes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.StartSequenceRan(); }, 10000));
  EXPECT_EQ(form.LastStartResult().outcome, TStartOutcome::kServerNotAlive);
  EXPECT_EQ(form.TntLabel3->text(), QStringLiteral("網站不存在"));
  EXPECT_FALSE(form.TntLabel5->text().isEmpty()) << "the command call's message";
  // The button is disabled for the start and stays so after a failure.
  EXPECT_FALSE(form.TntButton1->isEnabled());
  EXPECT_TRUE(form.isVisible()) << "a failure leaves the window open";
  // Still disabled a while later: nothing enables it again.
  QTest::qWait(100);
  EXPECT_FALSE(form.TntButton1->isEnabled());
}

TEST_F(MainFormTest, StartButtonTestsTheLaunchParametersNotTheBoxes) {
  TCorvaneBootMainForm form;
  Enter(form, Params(u"", 0));
  // The user types a host and port; the check still sees no usable
  // parameters and makes no request.
  form.TntEdit1->setText(QStringLiteral("127.0.0.1"));
  form.TntEdit2->setText(QString::number(FreeLoopbackPort()));
  // The click runs the start sequence before returning, because with no usable parameters no
  // request is made, so the flag is read at once without waiting.
  QTest::mouseClick(form.TntButton1, Qt::LeftButton);
  ASSERT_TRUE(form.StartSequenceRan());
  EXPECT_EQ(form.TntLabel3->text(), QStringLiteral("網站不存在"));
  EXPECT_EQ(form.TntLabel5->text(), QStringLiteral("參數字串沒有可用的網站與 Port"))
      << "the cause, though no request was made";
  EXPECT_FALSE(form.TntButton1->isEnabled());
}

TEST_F(MainFormTest, LongFailureTextIsElidedWithTheWholeTextAsTooltip) {
  TCorvaneBootMainForm form;
  const std::u16string problem =
      u"port: expected a number, found '46415:' — and more words, so that the text runs far "
      u"past the right edge of the window's status line";
  // Set before Enter; port 0 prevents an automatic start, so the click below is the only start,
  // and its failure shows this problem text.
  form.SetParameterProblem(problem);
  Enter(form, Params(u"127.0.0.1", 0));
  QTest::mouseClick(form.TntButton1, Qt::LeftButton);
  ASSERT_TRUE(form.StartSequenceRan());
  const QString shown = form.TntLabel5->text();
  // U+2026 is the single ellipsis character; removing it must leave a prefix of the full text, so
  // nothing is cut from the middle.
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(QString::fromStdU16String(problem).startsWith(shown.chopped(1)));
  EXPECT_EQ(form.TntLabel5->toolTip(), QString::fromStdU16String(problem));
  EXPECT_LE(form.TntLabel5->geometry().right(), form.width()) << "inside the window";
}

// Each row sets the width exactly: the text's own advance fits, one pixel less forces eliding, 60
// wide characters cannot fit in 450 pixels, and an empty text never elides.
TEST_F(MainFormTest, ElidedTextTable) {
  TestApplication();
  QLabel label;
  const QFontMetrics metrics(label.font());
  const QString short_text = QStringLiteral("網站不存在");
  const QString long_text = QString(60, QChar(u'字'));
  const struct {
    QString text;
    int width;
    bool elided;
  } cases[] = {
      {short_text, metrics.horizontalAdvance(short_text), false},
      {short_text, metrics.horizontalAdvance(short_text) - 1, true},
      {long_text, 450, true},
      {QString(), 10, false},
  };
  for (const auto& c : cases) {
    // A stale tooltip before each call shows that SetElidedText also clears the tooltip when the
    // text fits, instead of leaving the old one.
    label.setToolTip(QStringLiteral("left over"));
    SetElidedText(&label, c.text, c.width);
    EXPECT_EQ(label.text() != c.text, c.elided) << c.text.toStdString() << " " << c.width;
    EXPECT_EQ(label.toolTip(), c.elided ? c.text : QString());
    // Elided or not, the shown text never needs more than the given width.
    EXPECT_LE(metrics.horizontalAdvance(label.text()), c.width);
  }
}

TEST_F(MainFormTest, ExitButtonClosesAndSetsTheTerminatingFlag) {
  TCorvaneBootMainForm form;
  Enter(form, Params(u"", 0));
  ASSERT_TRUE(form.isVisible());
  // Not cancelled merely by showing or filling the form; only the exit button sets it.
  EXPECT_FALSE(form.Terminated().IsCancelled());
  QTest::mouseClick(form.TntButton2, Qt::LeftButton);
  // The click hides the window and cancels Terminated() in the same call, so neither check needs
  // to wait.
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(form.Terminated().IsCancelled());
}

TEST_F(MainFormTest, MessageSinkShowsOneModalBoxPerMessage) {
  TMessageBoxSink sink;
  // Each box is closed, once it is up, by a timer that reads it first; a
  // ShowMessage that did not wait for its box would leave seen short.
  std::vector<QString> seen;
  QTimer closer;
  // The 10 ms ticks run inside the modal box's own event loop, which is the only place where the
  // box can be seen.
  closer.setInterval(10);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Ticks between boxes find no modal widget and do nothing, so no box is counted twice.
    if (!box) return;
    seen.push_back(box->text());
    EXPECT_TRUE(box->isModal());
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    // Accepting closes the box, which lets the waiting ShowMessage return to the loop.
    box->accept();
  });
  closer.start();
  for (int i = 0; i < 3; ++i) {
    sink.ShowMessage(u"mPARA_STR:abc");
    EXPECT_EQ(seen.size(), static_cast<size_t>(i + 1));
  }
  // The text is shown exactly as given, prefix and all, with no translation.
  EXPECT_EQ(seen, std::vector<QString>(3, QStringLiteral("mPARA_STR:abc")));
}

}  // namespace
