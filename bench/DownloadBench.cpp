// Ten simulated units at wire speed (every byte costs 11 us, as at 1,000,000 baud with 8N2), a 256 KiB
// download, or the automatic sequence with verify, on all ten at once. The protocol is stop-and-wait, so
// the physical limit of one unit is the wire time of every byte it exchanges (the simulator counts them);
// the units run in parallel on their own ports. Prints the measured time against that limit and the
// host's CPU time meanwhile.
//   download_bench [download|auto] [UNITSIM] [records | clients=N | trace]
// With "records", every result is also recorded in an SQLite records file as the programs do. With
// "clients=N" the station service serves the run, and N clients (in a process of their own, as browsers
// would be) follow its event stream. With "trace", every frame goes into a wire trace, as --trace writes it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/Format.h"
#include "base/LoopWait.h"
#include "base/PollEventLoop.h"
#include "base/ScriptedDialogService.h"
#include "chips/Catalogue.h"
#include "link/WireTrace.h"
#include "records/RecordSettings.h"
#include "service/StationService.h"
#include "station/Station.h"
#include "ui/MainWindowModel.h"

#include <httplib.h>

#include <atomic>
#include <thread>

using namespace tarvel;

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The clients' process: `clients` followers of the event stream on 127.0.0.1:`port`. Prints "ready" once
// every one is connected, then, when each has seen `units` results (or the stream ended), one line: how
// many saw them all, and the fewest and most events a client got.
int FollowEvents(int clients, int port, int units) {
  std::atomic<int> connected{0}, complete{0};
  std::vector<int64_t> counts(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k)
    threads.emplace_back([&, k] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(600, 0);
      int finished = 0;
      bool first = true;
      std::string pending;
      c.Get("/api/events", [&](const char* data, size_t n) {
        if (first) {
          first = false;
          ++connected;
        }
        pending.append(data, n);
        for (size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2)) {
          if (pending.compare(0, 6, "data: ") != 0 && pending.find("\ndata: ") == std::string::npos) continue;
          ++counts[static_cast<size_t>(k)];
          if (pending.find("\"type\":\"finished\"") < end) ++finished;
        }
        return finished < units;
      });
      if (finished >= units) ++complete;
      if (first) ++connected;  // never connected: do not hold the others up
    });
  while (connected < clients) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::thread& t : threads) t.join();
  std::printf("%d of %d clients saw every result; %lld to %lld events each\n", complete.load(), clients,
              static_cast<long long>(*std::min_element(counts.begin(), counts.end())),
              static_cast<long long>(*std::max_element(counts.begin(), counts.end())));
  return complete == clients ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--follow")
    return FollowEvents(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  const std::string op = argc > 1 ? argv[1] : "download";
  if (op != "download" && op != "auto") {
    std::fprintf(stderr, "usage: download_bench [download|auto] [UNITSIM] [records | clients=N | trace]\n");
    return 2;
  }
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe").parent_path();
  const std::string sim = argc > 2 ? argv[2] : (self.parent_path() / "tools/unitsim/tarvel-unitsim").string();
  const bool recording = argc > 3 && std::string(argv[3]) == "records";
  const bool tracing = argc > 3 && std::string(argv[3]) == "trace";
  const int clients = argc > 3 && std::string(argv[3]).rfind("clients=", 0) == 0 ? std::atoi(argv[3] + 8) : 0;
  const int units = 10;
  const auto dir = std::filesystem::temp_directory_path() / ("tarvel-dlbench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  // The image: 256 KiB of varied bytes (some need escaping in frames, as real firmware does).
  std::vector<uint8_t> image(256 * 1024);
  uint32_t x = 1;
  for (auto& b : image) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  std::ofstream(dir / "fw.bin", std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                         static_cast<std::streamsize>(image.size()));

  int out[2];
  if (pipe(out) != 0) return 2;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execl(sim.c_str(), sim.c_str(), "--units", std::to_string(units).c_str(), "--dir", dir.c_str(), "--wire-speed",
          "--stats", (dir / "stats.json").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char c;
  std::string ready;
  while (read(out[0], &c, 1) == 1 && c != '\n') ready.push_back(c);
  if (ready.empty()) {
    std::fprintf(stderr, "tarvel-unitsim did not start (%s)\n", sim.c_str());
    return 2;
  }

  int status = 0;
  double seconds = 0, cpu = 0;
  std::string verdict;  // of the event-stream clients
  int good = 0;
  {
    PollEventLoop loop;
    ScriptedDialogService dialogs;
    std::unique_ptr<WireTrace> trace;
    if (tracing) trace = std::make_unique<WireTrace>(dir / "wire.trace");
    Station station(loop, dialogs, dir);
    if (trace) station.Ops.setTrace(trace.get());
    MainWindowModel w(station);
    int recorded = 0;
    const int recordsSubscription = station.events.subscribe([&](const StationEvent& e) {
      recorded += e.get<StationEvent::RecordStored>() ? 1 : 0;
    });
    if (recording) station.openRecords(RecordSettings{"sqlite:" + (dir / "records.sqlite3").string(), "bench", {}});
    std::unique_ptr<StationService> service;
    if (clients > 0) {
      ServiceSettings settings;
      settings.listen = ParseListenAddress("127.0.0.1:0");
      settings.programDir = settings.projectDir = dir;
      settings.station = "bench";
      service = std::make_unique<StationService>(station, settings);
      service->start();
    }
    w.FormShow();
    RunLoopUntil(loop, [&] { return w.Ops.foundCount >= units && !w.Ops.searching(); }, std::chrono::seconds(10));
    w.ConfirmChip(FindChipByName("KF32A156KQV")->chip);  // 256 KiB of flash
    dialogs.answerFile((dir / "fw.bin").string());
    w.SpdBtnOpenClick();

    // The followers connect before the job starts; they end when they have seen every unit's result.
    FILE* followers = nullptr;
    if (service) {
      const std::string url = service->url();
      const std::string command = Format("%s --follow %d %s %d", self.string() + "/download_bench", clients,
                                         url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2), units);
      followers = popen(command.c_str(), "r");
      char line[256] = {};
      while (followers && std::fgets(line, sizeof line, followers) && std::string(line) != "ready\n") {
      }
    }
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    w.RunUnitCommand(op == "auto" ? UnitCommand::AutoProgram : UnitCommand::Download);
    RunLoopUntil(loop, [&] { return !w.Ops.AnyBusy(); }, std::chrono::seconds(300));
    station.finishRecords();  // the results count once their records are committed
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (followers) {
      // The followers' verdict comes once they have read the last results (the loop keeps serving).
      std::atomic<bool> told{false};
      std::thread reader([&] {
        char line[256] = {};
        while (std::fgets(line, sizeof line, followers)) verdict += line;
        told = true;
      });
      RunLoopUntil(loop, [&] { return told.load(); }, std::chrono::seconds(60));
      service.reset();  // ends the streams of followers that are still waiting
      reader.join();
      if (pclose(followers) != 0) status = 1;
    }
    if (recording && op == "auto" && recorded != units) std::fprintf(stderr, "%d of %d results recorded\n", recorded, units);
    cpu = CpuSeconds() - cpu0;
    for (int i = 0; i < units; ++i)
      good += w.Ops.channel(i).connected && w.Gauges[static_cast<size_t>(i)].colour == GaugeColour::Blue;
    station.events.unsubscribe(recordsSubscription);
    station.closeRecords();
    service.reset();
    w.Close();
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);

  // The busiest unit's bytes; the search's request and identification reply (a few dozen bytes of some
  // 300,000) are among them.
  uint64_t most = 0;
  try {
    std::ifstream f(dir / "stats.json");
    const auto stats = nlohmann::json::parse(f);
    for (const auto& u : stats.at("units")) most = std::max<uint64_t>(most, u.at("received").get<uint64_t>() + u.at("sent").get<uint64_t>());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "no traffic figures from the simulator: %s\n", e.what());
    status = 2;
  }
  const double wire = static_cast<double>(most) * 11e-6;
  std::printf("%s%s: ten units, 256 KiB each at wire speed: %.3f s measured, %.3f s wire time per unit (%llu bytes):"
              " ratio %.3f; %d of %d units succeeded\n",
              op.c_str(), recording ? " (recorded)" : clients > 0 ? Format(" (%d event-stream clients)", clients).c_str() : "", seconds, wire, static_cast<unsigned long long>(most), seconds / wire, good, units);
  std::printf("host CPU during the %s: %.3f s (%.1f %% of one core)\n", op.c_str(), cpu, 100.0 * cpu / seconds);
  if (clients > 0) std::printf("event-stream clients: %s", verdict.empty() ? "no verdict\n" : verdict.c_str());
  if (good != units && status == 0) status = 1;
  std::filesystem::remove_all(dir);
  return status;
}
