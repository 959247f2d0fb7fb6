// The window while its start sequence downloads from a reference server in
// the test process: the exit button still works, the download stops at its
// next step, and the next run resumes it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <string>
#include <thread>

#include "app/launch_params.h"
#include "support/test_support.h"
#include "ui/main_form.h"
#include "ui/ui_test_server.h"
#include "ui/ui_test_support.h"

namespace {

void PostClick(QWidget* button) {
  const QPointF corner(1, 1);
  QCoreApplication::postEvent(
      button, new QMouseEvent(QEvent::MouseButtonPress, corner, corner, Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier));
  QCoreApplication::postEvent(
      button, new QMouseEvent(QEvent::MouseButtonRelease, corner, corner, Qt::LeftButton,
                              Qt::NoButton, Qt::NoModifier));
}

TEST(WindowDownloadTest, ExitButtonStopsTheDownloadAtItsNextStep) {
  TestApplication();
  const TLaunchParams saved_params = LaunchParams;
  const int32_t saved_proxy = ProxyType;

  TTestServer server;
  // 12 MiB behind a script, so that a finished run can start it.
  const std::string browser = RecordingBrowserScript() + "exit 0\n" + ExecutableLikeBytes(12 << 20);
  const uint64_t pieces = (browser.size() + 524287) / 524288;
  server.PublishBrowser(browser);
  server.Start();
  TTempDir home;
  const std::string folder = home.File("CorvaneBoot/127.0.0.1/CorvaneWeb");

  LaunchParams = TLaunchParams();
  LaunchParams.ServerHost = u"127.0.0.1";
  LaunchParams.ServerPort = server.port();
  LaunchParams.DataDir = home.wpath();
  ProxyType = 0;

  {
    TCorvaneBootMainForm form;
    // Once the third piece is under way, the user presses the exit button;
    // the click arrives through the window's message processing.
    bool clicked = false;
    QString figures;
    QRect status;
    QObject::connect(form.ProgressBar1, &QProgressBar::valueChanged, [&](int value) {
      if (!clicked && value >= 3 && form.TntLabel5->text().contains(QStringLiteral("資料下載中"))) {
        clicked = true;
        figures = form.FiguresLabel->text();
        status = form.TntLabel5->geometry();
        PostClick(form.TntButton2);
      }
    });
    form.FillFromLaunchParams(LaunchParams, ProxyType);
    form.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.StartSequenceRan(); }, 60000));
    EXPECT_TRUE(clicked);
    // While bytes arrive the window shows the transfer's figures beside
    // the status line, which ends before them.
    EXPECT_TRUE(figures.contains(QStringLiteral("/12.0 MiB  "))) << figures.toStdString();
    EXPECT_TRUE(figures.contains(QStringLiteral("剩餘 "))) << figures.toStdString();
    const int figures_left = form.FiguresLabel->geometry().right() -
                             QFontMetrics(form.FiguresLabel->font()).horizontalAdvance(figures);
    EXPECT_LT(status.right(), figures_left);
    EXPECT_FALSE(form.isVisible()) << "the window closed during the download";
    EXPECT_EQ(form.LastStartResult().outcome, TStartOutcome::kDownloadFailed);
    EXPECT_EQ(form.LastStartResult().message, u"系統停止01");
  }
  const uint64_t first_pieces = server.server().Counters().data_pieces;
  // The piece under way when the button was pressed is abandoned at once.
  EXPECT_GE(first_pieces, 2u);
  EXPECT_LT(first_pieces, pieces) << "stopped before the end";
  EXPECT_FALSE(PathExists(folder + "/Nimbara.exe"));
  EXPECT_TRUE(PathExists(folder + "/Nimbara.download")) << "kept for the next run";
  // Pieces in flight when the window closed are not written: the new file
  // holds whole pieces, in order.
  const uint64_t written = ReadFileBytes(folder + "/Nimbara.download").size() / 524288;
  EXPECT_GE(written, 2u);

  // The next window resumes: the pieces already there are confirmed by
  // digest, the rest transferred, and the browser starts.
  // Pieces the stopped run abandoned may still be answered by the server
  // (the launcher dropped their connections at once); wait until its counts
  // stand still before starting the second run's count.
  for (uint64_t last = ~0ull; last != server.server().Counters().data_pieces;) {
    last = server.server().Counters().data_pieces;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  server.server().ResetCounters();
  {
    TCorvaneBootMainForm form;
    form.FillFromLaunchParams(LaunchParams, ProxyType);
    form.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.StartSequenceRan(); }, 60000));
    EXPECT_EQ(form.LastStartResult().outcome, TStartOutcome::kBrowserStarted);
    EXPECT_FALSE(form.isVisible());
  }
  const TServerCounters second = server.server().Counters();
  EXPECT_EQ(second.digest_confirmed_pieces, written);
  EXPECT_EQ(second.digest_confirmed_pieces + second.data_pieces, pieces);
  EXPECT_EQ(ReadFileBytes(folder + "/Nimbara.exe"), browser);
  EXPECT_FALSE(WaitForFile(folder + "/Nimbara.exe.arg", 10000).empty());

  LaunchParams = saved_params;
  ProxyType = saved_proxy;
}

}  // namespace
