// tarvel200 [--dir DIR] [PROJECT.pmw [OFF]] (or --help, --version): the desktop program.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/Version.h"
#include "qt/Look.h"
#include "qt/MainWindow.h"
#include "qt/QtDialogService.h"
#include "qt/QtEventLoop.h"
#include "qt/QtText.h"
#include "ui/GenMainZPN.h"

namespace {

constexpr const char* kUsage = "usage: tarvel200 [--dir DIR] [PROJECT.pmw [OFF]]\n";
constexpr const char* kHelp =
    "usage: tarvel200 [--dir DIR] [PROJECT.pmw [OFF]]\n"
    "  --dir DIR    the program directory: settings, firmware file, logs (default: the executable's)\n"
    "  PROJECT.pmw  find the units and download this project into every one, without user action\n"
    "  OFF          after PROJECT: leave the units in host mode, write ResDW.Txt and exit when done\n"
    "  --version    print the version and exit\n"
    "  --help       print this help and exit\n";

enum class InfoRequest { None, Help, Version };

// --help and --version are answered before Qt starts, so that they need no display.
InfoRequest FindInfoRequest(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir") {
      ++i;  // its value is a directory, whatever it looks like
    } else if (arg == "--help" || arg == "-h") {
      return InfoRequest::Help;
    } else if (arg == "--version") {
      return InfoRequest::Version;
    }
  }
  return InfoRequest::None;
}

struct Arguments {
  std::string dir;
  std::vector<std::string> commandLine;
};

bool Parse(int argc, char** argv, Arguments& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      a.dir = argv[++i];
    } else if (arg.rfind("--dir=", 0) == 0) {
      a.dir = arg.substr(6);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return false;
    } else {
      a.commandLine.push_back(arg);
    }
  }
  return a.commandLine.size() <= 2;
}

int signalPipe[2] = {-1, -1};
int stopSignal = 0;  // the signal that ended the program

void OnSignal(int signal) {
  const char c = static_cast<char>(signal);
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

bool HaveDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* s = std::getenv(v); s && *s) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  switch (FindInfoRequest(argc, argv)) {
    case InfoRequest::Help:
      std::cout << kHelp;
      return 0;
    case InfoRequest::Version:
      std::cout << "tarvel200 " << tarvel::kVersionText << "\n";
      return 0;
    case InfoRequest::None:
      break;
  }
  if (!HaveDisplay()) {
    std::cerr << "tarvel200: no display to open the window on (DISPLAY is not set)\n";
    return 1;
  }
  QApplication app(argc, argv);  // takes Qt's own options (-platform, ...) out of argv
  Arguments args;
  if (!Parse(argc, argv, args)) {
    std::cerr << kUsage;
    return 2;
  }
  QApplication::setApplicationName(tarvel::kApplicationTitle);
  tarvel::SetUpApplicationLook();
  const std::filesystem::path dir =
      args.dir.empty() ? std::filesystem::path(tarvel::Us(QApplication::applicationDirPath())) : std::filesystem::path(args.dir);

  tarvel::QtEventLoop loop;
  tarvel::QtDialogService dialogs;
  tarvel::TGenMFrmZPN model(loop, dialogs, dir);
  loop.onError = [&dialogs](const std::exception& e) { dialogs.error(e.what()); };
  tarvel::MainWindow window(model, dialogs);
  window.show();

  // Ctrl+C or a TERM signal closes the window as the user would: ports closed, log written.
  std::unique_ptr<QSocketNotifier> signalNotifier;
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    signalNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &window, [&model] {
      char c = 0, last = 0;
      while (::read(signalPipe[0], &c, 1) > 0) last = c;
      if (last != 0) stopSignal = last;
      if (stopSignal != 0) model.CloseBySignal(stopSignal);
      QApplication::closeAllWindows();
    });
    // Ctrl+C, TERM and HUP (the terminal went away) close the window as the user would.
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
  }
  // A file-size limit or a closed pipe is a failed write, reported where it happens, not a death.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  QTimer::singleShot(0, &window, [&] { window.start(args.commandLine); });
  const int status = app.exec();
  if (stopSignal != 0) return 128 + stopSignal;
  // An unattended download ends with its outcome: 0 when every unit got the project.
  return status != 0 ? status : model.ExitStatus;
}
