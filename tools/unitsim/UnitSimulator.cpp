/*
 * Owns the optional command log and wire trace that every unit shares, and one UnitPort per
 * configured unit. It writes the connection settings file that names each unit's device, and after
 * Stop it writes the memory and statistics files, reading each unit through Inspect, which holds
 * that unit's thread off while its chip is copied out.
 */
#include "unitsim/UnitSimulator.h"

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "link/PortDiscovery.h"

namespace tarvel::unitsim {

UnitSimulator::UnitSimulator(const SimOptions& options) {
  // Log and trace exist before the units that get their raw pointers; being declared before
  // units_, they are destroyed after them.
  if (options.logFile) log_ = std::make_unique<CommandLog>(*options.logFile);
  if (options.traceFile) trace_ = std::make_unique<WireTrace>(*options.traceFile);
  for (const UnitSettings& s : options.unit)
    units_.push_back(std::make_unique<UnitPort>(s, log_.get(), trace_.get()));
  // Threads start only once every port is built, so a later constructor throwing leaves no thread
  // running.
  for (auto& u : units_) u->Start();
}

UnitSimulator::~UnitSimulator() {
  Stop();
}

std::vector<std::string> UnitSimulator::ports() const {
  std::vector<std::string> p;
  for (const auto& u : units_) p.push_back(u->path());
  return p;
}

void UnitSimulator::WriteConnectionSettings(const std::filesystem::path& dir) const {
  // The first line is never read by the host.
  std::string text = "tarvel-unitsim: simulated programmer units\n[Connection]\n";
  text += "TOTDEV=" + std::to_string(units_.size()) + "\n";
  for (size_t k = 0; k < units_.size(); ++k)
    text += "DEV" + std::to_string(k + 1) + "=" + units_[k]->path() + "\n";
  WriteFileAtomically(dir / kConnectionSettingsFile, text);
}

void UnitSimulator::Stop() {
  // UnitPort::Stop returns at once for a stopped thread, so the destructor's call after an
  // explicit Stop does nothing.
  for (auto& u : units_) u->Stop();
}

void UnitSimulator::WriteMemories(const std::filesystem::path& dir) {
  for (size_t k = 0; k < units_.size(); ++k) {
    const std::string stem = "unit" + std::to_string(k + 1);
    units_[k]->Inspect([&](const SimulatedUnit& unit) {
      const EmulatedChip& chip = unit.chip();
      WriteFileAtomically(dir / (stem + "-flash.bin"), chip.flashCells());
      WriteFileAtomically(dir / (stem + "-eep.bin"), chip.eepCells());
      WriteFileAtomically(dir / (stem + "-option.bin"), chip.option());
      if (!unit.firmware().empty()) WriteFileAtomically(dir / (stem + "-firmware.bin"), unit.firmware());
      // Inspect returns what the function returns; the value is not used.
      return 0;
    });
  }
}

void UnitSimulator::WriteStats(const std::filesystem::path& file) {
  nlohmann::json units = nlohmann::json::array();
  for (size_t k = 0; k < units_.size(); ++k) {
    const UnitPort::Traffic t = units_[k]->traffic();
    // Traffic and restarts are read under separate locks, so they show the same moment only when
    // the unit is stopped.
    const uint64_t restarts = units_[k]->Inspect([](const SimulatedUnit& unit) { return unit.restarts(); });
    units.push_back({{"unit", k + 1}, {"received", t.received}, {"sent", t.sent}, {"restarts", restarts}});
  }
  WriteFileAtomically(file, nlohmann::json{{"units", units}}.dump() + "\n");
}

}  // namespace tarvel::unitsim
