// Faults put in on purpose, for the checks that the sanitizer build (scripts/sanitize.sh) fails on
// them where the tests meet them:
//   sanitizer_faults undefined    says why it fails on standard error and ends with 1, as a
//                                 program that cannot do its work does, past a shift wider than
//                                 an int (undefined behaviour)
//   sanitizer_faults filter-leak  a Qt program whose application event filter, like the ones the
//                                 programs of the suite install, keeps 4096 bytes it never frees
//                                 from the first event it sees; it ends with 0 (a leak check says
//                                 otherwise)
#include <QGuiApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

int Undefined() {
  std::fputs("sanitizer_faults: failing on purpose\n", stderr);
  volatile int width = 40;
  volatile int shifted = 1 << width;
  (void)shifted;
  return 1;
}

class LeakingFilter : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!leaked_) {
      leaked_ = true;
      lost = new char[4096];
      std::memset(lost, 1, 4096);
      lost = nullptr;
    }
    return QObject::eventFilter(watched, event);
  }

  // Where the block passes on its way to being lost (a store the compiler keeps).
  static char* volatile lost;

 private:
  bool leaked_ = false;
};

char* volatile LeakingFilter::lost = nullptr;

int FilterLeak(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  LeakingFilter filter;
  app.installEventFilter(&filter);
  QTimer::singleShot(0, &app, &QCoreApplication::quit);
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "undefined") == 0) return Undefined();
  if (argc == 2 && std::strcmp(argv[1], "filter-leak") == 0) return FilterLeak(argc, argv);
  std::fputs("usage: sanitizer_faults undefined|filter-leak\n", stderr);
  return 2;
}
