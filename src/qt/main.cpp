// tarvel200 [--dir DIR] [PROJECT.pmw [OFF]] (or --help, --version): the desktop program.
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Files.h"
#include "base/Format.h"
#include "base/Version.h"
#include "qt/Look.h"
#include "qt/MainWindow.h"
#include "qt/QtDialogService.h"
#include "qt/QtEventLoop.h"
#include "qt/QtText.h"
#include "records/RecordSettings.h"
#include "records/RecordStore.h"
#include "link/WireTrace.h"
#include "service/StationService.h"
#include "station/Station.h"
#include "ui/MainWindowModel.h"

namespace {

constexpr const char* kUsage =
    "usage: tarvel200 [--dir DIR] [--records URL] [--station NAME] [--trace FILE]\n"
    "                 [--listen ADDR:PORT [--project-dir DIR] [--tls-cert FILE --tls-key FILE]] [PROJECT.pmw [OFF]]\n";
constexpr const char* kHelp =
    "usage: tarvel200 [--dir DIR] [--records URL] [--station NAME] [--trace FILE]\n"
    "                 [--listen ADDR:PORT [--project-dir DIR] [--tls-cert FILE --tls-key FILE]] [PROJECT.pmw [OFF]]\n"
    "  --dir DIR    the program directory: settings, firmware file, logs (default: the executable's\n"
    "               directory when run from where it was built, else $XDG_DATA_HOME/tarvel200)\n"
    "  --records URL    where production records go: sqlite:PATH, postgresql://... or off (default:\n"
    "               records.conf in DIR, else sqlite:DIR/records.sqlite3)\n"
    "  --station NAME   the station's name in the records (default: the host name)\n"
    "  --trace FILE     write every frame sent to and received from the units into FILE (see\n"
    "               tarvelctl --trace)\n"
    "  --listen ADDR:PORT  serve the station: HTTP API, event stream and page (127.0.0.1 unless told\n"
    "               otherwise; another address needs a token, see station.token in DIR)\n"
    "  --project-dir DIR  where the service loads project files from (default: DIR)\n"
    "  --tls-cert FILE --tls-key FILE  serve over HTTPS only, with this PEM certificate and key;\n"
    "               SIGHUP reads them again (the units stay connected)\n"
    "  PROJECT.pmw  find the units and download this project into every one, without user action\n"
    "  OFF          after PROJECT: leave the units in host mode, write ResDW.Txt and exit when done\n"
    "  --version    print the version and exit\n"
    "  --help       print this help and exit\n";

enum class InfoRequest { None, Help, Version };

// --help and --version are answered before Qt starts, so that they need no display.
InfoRequest FindInfoRequest(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" || arg == "--records" || arg == "--station" || arg == "--listen" || arg == "--project-dir" ||
        arg == "--tls-cert" || arg == "--tls-key" || arg == "--trace") {
      ++i;  // its value is a directory, a URL or a name, whatever it looks like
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
  std::optional<std::string> records, station, listen, projectDir, tlsCert, tlsKey, trace;
  std::vector<std::string> commandLine;
};

bool Parse(int argc, char** argv, Arguments& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      a.dir = argv[++i];
    } else if (arg.rfind("--dir=", 0) == 0) {
      a.dir = arg.substr(6);
    } else if (arg == "--records" && i + 1 < argc) {
      a.records = argv[++i];
    } else if (arg == "--station" && i + 1 < argc) {
      a.station = argv[++i];
    } else if (arg == "--listen" && i + 1 < argc) {
      a.listen = argv[++i];
    } else if (arg == "--project-dir" && i + 1 < argc) {
      a.projectDir = argv[++i];
    } else if (arg == "--trace" && i + 1 < argc) {
      a.trace = argv[++i];
    } else if (arg == "--tls-cert" && i + 1 < argc) {
      a.tlsCert = argv[++i];
    } else if (arg == "--tls-key" && i + 1 < argc) {
      a.tlsKey = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return false;
    } else {
      a.commandLine.push_back(arg);
    }
  }
  return a.commandLine.size() <= 2 && (a.listen || (!a.projectDir && !a.tlsCert)) &&
         a.tlsCert.has_value() == a.tlsKey.has_value();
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
  // The window's icon and its desktop entry, where the program is installed.
  QApplication::setDesktopFileName(QStringLiteral("tarvel200"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("tarvel200")));
  std::filesystem::path dir;
  try {
    dir = args.dir.empty() ? tarvel::DefaultProgramDirectory() : std::filesystem::path(args.dir);
  } catch (const tarvel::FileError& e) {
    const std::string text = std::string("No program directory: ") + e.what();
    std::cerr << "tarvel200: " << text << "\n";
    QMessageBox::critical(nullptr, QApplication::applicationName(), QString::fromStdString(text));
    return 2;
  }

  tarvel::QtEventLoop loop;
  tarvel::QtDialogService dialogs;
  // Declared before the station, so that it outlives every frame the station sends.
  std::unique_ptr<tarvel::WireTrace> trace;
  // --trace, else trace= in records.conf (a file that cannot be read is told where the records open).
  if (!args.trace) try {
      if (std::string t = tarvel::ResolveRecordSettings(dir, std::nullopt, std::nullopt).trace; !t.empty()) args.trace = t;
    } catch (const tarvel::RecordError&) {
    }
  if (args.trace) {
    try {
      trace = std::make_unique<tarvel::WireTrace>(*args.trace);
    } catch (const std::exception& e) {
      std::cerr << "tarvel200: --trace: " << e.what() << '\n';
      return 2;
    }
  }
  tarvel::Station station(loop, dialogs, dir);
  station.WatchDevices = true;
  if (trace) station.Ops.setTrace(trace.get());
  tarvel::MainWindowModel model(station);
  loop.onError = [&dialogs](const std::exception& e) { dialogs.error(e.what()); };
  tarvel::MainWindow window(model, dialogs);
  window.show();

  // Production records: a store that cannot be opened, or a record that cannot be stored, stops the
  // units from being given work (the station refuses it) until the program is started again.
  auto recordsFailed = [&](const std::string& why) {
    dialogs.error("Production records cannot be stored:\n" + why + "\nNo unit is started until they can.");
  };
  const int recordsSubscription = station.events.subscribe([&](const tarvel::StationEvent& e) {
    if (const auto* lost = e.get<tarvel::StationEvent::RecordLost>(); lost && lost->first)
      recordsFailed(tarvel::Format("C%d: production record %s NOT stored: %s", lost->unit + 1, lost->id, lost->error));
  });
  try {
    station.openRecords(tarvel::ResolveRecordSettings(dir, args.records, args.station));
  } catch (const tarvel::RecordError& e) {
    station.recordsFailed(e.what());
    recordsFailed(e.what());
  }

  // The station service: the same API, events and page as tarvelctl serve, from the desktop program.
  std::unique_ptr<tarvel::StationService> service;
  if (args.listen) {
    try {
      tarvel::ServiceSettings s;
      s.listen = tarvel::ParseListenAddress(*args.listen);
      s.programDir = dir;
      s.projectDir = args.projectDir ? std::filesystem::path(*args.projectDir) : dir;
      if (!std::filesystem::is_directory(s.projectDir))
        throw tarvel::ServiceError("--project-dir " + s.projectDir.string() + " is not a directory");
      const tarvel::RecordSettings records = tarvel::ResolveRecordSettings(dir, args.records, args.station);
      s.station = records.station;
      s.recordsUrl = records.url;
      if (args.tlsCert) s.tls = {*args.tlsCert, *args.tlsKey};
      service = std::make_unique<tarvel::StationService>(station, s);
      dialogs.onBoxAnswered = [&service](const tarvel::MessageBox& box, tarvel::Button answer) {
        if (service) service->publishBox(tarvel::BoxKindName(box.kind), box.text, tarvel::ButtonName(answer));
      };
      service->start();
      std::cerr << "tarvel200: serving on " << service->url() << " (control token in "
                << (dir / tarvel::kControlTokenFile).string() << ")\n";
      if (const std::string warning = service->cleartextWarning(); !warning.empty())
        std::cerr << "tarvel200: warning: " << warning << '\n';
    } catch (const std::exception& e) {
      std::cerr << "tarvel200: --listen: " << e.what() << '\n';
      return 2;
    }
  }

  // Ctrl+C or a TERM signal closes the window as the user would: ports closed, log written.
  std::unique_ptr<QSocketNotifier> signalNotifier;
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    signalNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &window, [&model, &service] {
      char c = 0, last = 0;
      bool reload = false;
      // While the station serves TLS, HUP reads its certificate again; the window stays.
      const bool hangupReloads = service && service->servesTls();
      while (::read(signalPipe[0], &c, 1) > 0) {
        if (c == SIGHUP && hangupReloads)
          reload = true;
        else
          last = c;
      }
      if (reload) {
        try {
          service->reloadTls();
          std::cerr << "tarvel200: the TLS certificate and key were read again\n";
        } catch (const std::exception& e) {
          std::cerr << "tarvel200: " << e.what() << "; the certificate read before stays in use\n";
        }
      }
      if (last == 0) return;
      stopSignal = last;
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
  // The station's clients go before the model closes down.
  if (service) {
    dialogs.onBoxAnswered = nullptr;
    service.reset();
  }
  // Every result is recorded before the program ends; records for a server that is away wait in the
  // queue for the next start.
  station.finishRecords();
  station.events.unsubscribe(recordsSubscription);
  const tarvel::RecordsState records = station.records();
  if (station.keepsRecords() && !station.drainRecords(std::chrono::seconds(5)))
    std::cerr << "tarvel200: " << station.records().waiting << " production records wait in "
              << (dir / tarvel::kRecordsQueueFile).string() << " for " << records.url << "; they are sent at the next start\n";
  station.closeRecords();
  if (stopSignal != 0) return 128 + stopSignal;
  if (records.lost > 0 || !station.recordsFailure().empty()) {
    std::cerr << "tarvel200: production records were not stored: " << station.recordsFailure() << '\n';
    if (status == 0) return 4;
  }
  // An unattended download ends with its outcome: 0 when every unit got the project.
  return status != 0 ? status : model.ExitStatus;
}
