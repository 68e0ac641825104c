// tarvel-unitsim: simulated programmer units on pseudo-terminals. Prints {"ports": [...]} when ready,
// serves until SIGTERM or SIGINT, then writes each unit's chip memories into DIR and exits 0.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Version.h"
#include "unitsim/UnitSimulator.h"

int main(int argc, char** argv) {
  using namespace tarvel::unitsim;
  SimOptions options;
  try {
    options = ParseSimArguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    if (*e.what()) std::cerr << "tarvel-unitsim: " << e.what() << "\n";
    std::cerr << kUsageText;
    return 2;
  }
  if (options.printVersion) {
    std::cout << "tarvel-unitsim " << tarvel::kVersionText << "\n";
    return 0;
  }

  // Every thread inherits the blocked set, so the signals wait for sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    UnitSimulator sim(options);
    sim.WriteConnectionSettings(options.dir);
    std::cout << nlohmann::json{{"ports", sim.ports()}}.dump() << std::endl;

    // Lines on stdin pull a unit's cable and plug it in again; each is answered on stdout.
    // Static: the reader thread may still wake after the units are gone, and must find them stopped.
    static std::mutex controlMutex;
    static bool stopped = false;
    if (options.plugControl) {
      std::thread([&sim] {
        std::string line;
        while (std::getline(std::cin, line)) {
          std::istringstream in(line);
          std::string verb;
          int unit = 0;
          in >> verb >> unit;
          std::lock_guard<std::mutex> lock(controlMutex);
          if (stopped) return;
          if (unit < 1 || unit > static_cast<int>(sim.size()) || (verb != "unplug" && verb != "plug")) {
            std::cout << nlohmann::json{{"error", "not understood: " + line}}.dump() << std::endl;
          } else if (verb == "unplug") {
            sim.unit(unit).Unplug();
            std::cout << nlohmann::json{{"unplugged", unit}}.dump() << std::endl;
          } else {
            try {
              const std::string port = sim.unit(unit).PlugIn();
              std::cout << nlohmann::json{{"plugged", unit}, {"port", port}}.dump() << std::endl;
            } catch (const std::exception& e) {
              std::cout << nlohmann::json{{"error", e.what()}}.dump() << std::endl;
            }
          }
        }
      }).detach();
    }

    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    {
      std::lock_guard<std::mutex> lock(controlMutex);
      stopped = true;
    }
    sim.Stop();
    sim.WriteMemories(options.dir);
    if (options.statsFile) sim.WriteStats(*options.statsFile);
  } catch (const std::exception& e) {
    std::cerr << "tarvel-unitsim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
