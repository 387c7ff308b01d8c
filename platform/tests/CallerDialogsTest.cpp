// Dialogs that a thread asks the GUI thread for while it works for a caller, and what becomes of
// them when that caller goes: as the signing service's worker meets it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/GuiThread.h"
#include "platform/MessageBox.h"
#include "testing/TimeScale.h"
#include "testing/dialogdriver/DialogDriver.h"

namespace {

namespace dd = dialogdriver;

int ExecDialog(const char* name) {
  QDialog dialog;
  dialog.setObjectName(QString::fromLatin1(name));
  return dialog.exec();
}

TEST(CallerDialogs, OnlyTheLeavingCallersDialogClosesAndItIsAskedNothingMoreWhileTheNextCallerIs) {
  ASSERT_TRUE(dd::StartGui());
  std::string logged;
  platform::SetHeadlessMessageSink([&](const std::string& text, const std::string&) { logged = text; });
  struct Seen {
    int open = -1, plain = -1, next = -1, box = -1;
    bool refused = false, ran = false;
  };
  std::promise<unsigned long long> key;
  auto worker = std::async(std::launch::async, [&] {
    Seen seen;
    platform::SetThreadCaller(":1.7");
    key.set_value(platform::ThreadKey());
    platform::RunDialogOnGuiThread([&] { seen.open = ExecDialog("Richiesta"); });
    // Its caller has gone from here on.
    seen.refused = !platform::RunDialogOnGuiThread([&] { seen.ran = true; });
    seen.box = platform::ShowMessageBox(nullptr, "Proseguo?", "KDL", platform::MB_OKCANCEL);
    platform::RunOnGuiThread([&] { seen.plain = ExecDialog("Altra"); });
    platform::SetThreadCaller(":1.9");
    platform::RunDialogOnGuiThread([&] { seen.next = ExecDialog("Successiva"); });
    return seen;
  });
  const unsigned long long thread = key.get_future().get();
  const dd::Dialog open = dd::WaitForDialog("Richiesta");
  ASSERT_TRUE(open);
  dd::OnGui([&] { platform::CallerLeft(thread, ":1.8"); });
  bool visible = false;
  dd::OnGui([&] { visible = open && open->isVisible(); });
  EXPECT_TRUE(visible) << "another caller's leave";
  dd::OnGui([&] { platform::CallerLeft(thread, ":1.7"); });
  EXPECT_TRUE(dd::WaitForClosed(open));

  // The next caller's dialog is answered; any other that stays open is one too many, and
  // cancelled. The departed caller's dialog may be seen before its own cancel arrives: it opens
  // with that cancel queued behind whatever the GUI thread had queued already.
  std::vector<std::string> extra;
  const QDialog* lastSeen = nullptr;
  std::chrono::steady_clock::time_point seenSince;
  EXPECT_TRUE(dd::WaitUntil([&] {
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      const auto now = std::chrono::steady_clock::now();
      if (dialog != lastSeen) {
        lastSeen = dialog;
        seenSince = now;
      }
      if (dialog->objectName() == "Successiva") {
        dialog->accept();
      } else if (now - seenSince > lumadex::testsupport::Scaled(std::chrono::seconds(2))) {
        extra.push_back(dialog->objectName().toStdString());
        dialog->reject();
      }
    }
    return worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  EXPECT_TRUE(extra.empty()) << extra.front();
  const Seen seen = worker.get();
  EXPECT_EQ(seen.open, QDialog::Rejected);
  EXPECT_TRUE(seen.refused);
  EXPECT_FALSE(seen.ran);
  EXPECT_EQ(seen.box, platform::IDCANCEL);
  EXPECT_EQ(logged, "Proseguo?") << "a box nobody is shown goes to the log";
  EXPECT_EQ(seen.plain, QDialog::Rejected);
  EXPECT_EQ(seen.next, QDialog::Accepted);
  platform::SetHeadlessMessageSink(nullptr);
}

// A server that runs its calls on the GUI thread itself, each with its window in a loop of its
// own: a call of another caller served inside the first one's window keeps its window when the
// first caller goes; a call whose caller has gone before it runs has its window closed at once.
TEST(CallerDialogs, CallsServedOnTheGuiThreadLoseTheirDialogsWithTheirCallerAlone) {
  ASSERT_TRUE(dd::StartGui());
  int outer = -1, inner = -1, late = -1;
  auto serve = [](unsigned long long key, const char* caller, const char* name, int& result) {
    QMetaObject::invokeMethod(
        qApp, [=, &result] { platform::ServeCallerOnGuiThread(key, caller, [&] { result = ExecDialog(name); }); },
        Qt::QueuedConnection);
  };
  serve(1, ":1.7", "Esterna", outer);
  const dd::Dialog first = dd::WaitForDialog("Esterna");
  ASSERT_TRUE(first);
  serve(2, ":1.8", "Interna", inner);
  const dd::Dialog second = dd::WaitForDialog("Interna");
  ASSERT_TRUE(second);
  dd::OnGui([] { platform::CallerLeft(1, ":1.7"); });
  EXPECT_TRUE(dd::WaitForClosed(first));
  bool shown = false;
  dd::OnGui([&] { shown = second && second->isVisible(); });
  EXPECT_TRUE(shown) << "the other caller's window closed too";
  dd::OnGui([&] { qobject_cast<QDialog*>(second.data())->accept(); });
  dd::OnGui([] { platform::CallerLeft(3, ":1.9"); });
  serve(3, ":1.9", "Tardiva", late);
  EXPECT_TRUE(dd::WaitUntil([&] { return outer != -1 && inner != -1 && late != -1; }));
  EXPECT_EQ(outer, QDialog::Rejected);
  EXPECT_EQ(inner, QDialog::Accepted);
  EXPECT_EQ(late, QDialog::Rejected);
}

}  // namespace
