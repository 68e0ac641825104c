// One simulated programmer unit: what it does with every frame the host sends, and what it sends by
// itself while programming chips on its own. It does no I/O: the bytes it receives are handed in, the
// frames it sends go to its UnitLine, and time is passed in, so it can run on a pseudo-terminal
// (UnitPort) or directly in a test.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/FrameLayer.h"
#include "link/LinkPacket.h"
#include "link/WireTrace.h"
#include "link/ProtocolValues.h"
#include "ops/SettingsLayout.h"
#include "unitsim/EmulatedChip.h"
#include "unitsim/SimOptions.h"

namespace tarvel::unitsim {

class CommandLog;

using SimClock = std::chrono::steady_clock;

// Where a unit's output goes.
class UnitLine {
 public:
  virtual ~UnitLine() = default;
  // One encoded frame (trailer included).
  virtual void SendFrame(std::span<const uint8_t> frame) = 0;
  // The unit is unplugged once what it has sent is out.
  virtual void HangUp() = 0;
};

class SimulatedUnit {
 public:
  SimulatedUnit(UnitSettings settings, UnitLine& line, CommandLog* log, WireTrace* trace = nullptr);

  // Bytes from the host, as they arrive.
  void Receive(std::span<const uint8_t> bytes, SimClock::time_point now);
  // The unit was unplugged and is plugged in again: what it was receiving is gone.
  void PluggedIn();
  // Lets time pass: chip insertions of standalone mode.
  void Poll(SimClock::time_point now);
  // When Poll has something to do next.
  std::optional<SimClock::time_point> NextEvent() const;

  // What the unit holds, for the memory files and tests.
  const EmulatedChip& chip() const { return chip_; }
  const std::vector<uint8_t>& storedFlash() const { return storedFlash_; }
  const std::vector<uint8_t>& storedEep() const { return storedEep_; }
  const std::vector<uint8_t>& firmware() const { return firmware_; }
  bool hasConfig() const { return config_.has_value(); }
  bool standalone() const { return standalone_; }
  // RestartUnit commands taken, each of which sent the unit to work on its own.
  uint64_t restarts() const { return restarts_; }
  std::string identification() const { return model_ + " " + version_; }
  uint32_t currentSerial() const { return serial_; }
  uint32_t goodParts() const { return goodParts_; }
  const UnitSettings& settings() const { return settings_; }

 private:
  struct Request;
  // What a reply echoes in bytes 0..5.
  struct Echo {
    uint8_t command = 0;
    uint16_t argument = 0;
    LinkSettingsBytes settings;
  };

  bool dead() const;
  void OnFrame(std::span<const uint8_t> frame);
  void Handle(Request& r);
  // A status to answer with, or nothing when the command sent its own reply.
  std::optional<uint8_t> Execute(Request& r);
  std::optional<uint8_t> ExecuteChipCommand(Request& r);
  // Takes the chip the header describes; false (with the status) when there is no such chip.
  bool AdoptGeometry(std::span<const uint8_t> header, uint8_t& status);
  void InsertChip(const ChipGeometry& g);

  void AnswerDiscovery();
  void SendStatus(Request& r, uint8_t status, uint8_t mark = 0);
  void SendData(Request& r, std::span<const uint8_t> data);
  // Builds a status reply in reply_; returns its length.
  size_t BuildStatus(const Echo& e, uint8_t status);
  void SendPacket(size_t length);
  // Encodes reply_ into frame_; returns the frame's length.
  size_t EncodeReply(size_t length);
  void SendRecord(uint8_t stage, uint8_t code, uint16_t value, uint16_t value2);
  void LogRequest(const Request& r);

  void EnterStandalone();
  void RunCycle();
  uint8_t ProgramInsertedChip();
  // The faults that keep sending: bytes without a frame end, completion records at line rate.
  void Babble();
  void FloodRecords();
  // The lies that come unasked: a failure after the acknowledgement, surplus and flooded status replies.
  // Whether the request's answer ends a piece of work (the last block of an area, a chip command): the
  // reply a late failure follows.
  bool EndsWork(const Request& r) const;
  void FloodStatus();

  UnitSettings settings_;
  UnitLine& line_;
  CommandLog* log_;
  WireTrace* trace_;
  // Every frame the unit sends goes out here (and into the trace).
  void SendLine(std::span<const uint8_t> frame);
  // Frames of `each` bytes back to back, in one write.
  void SendFlood(std::span<const uint8_t> frames, size_t each);
  uint16_t countdown_ = 0;  // the receive path reloads it; a unit keeps no watchdog
  std::unique_ptr<ChannelLink> link_;
  std::array<uint8_t, kPacketBufferSize> reply_{};
  std::array<uint8_t, kTxBufferSize> frame_{};

  std::string model_;
  std::string version_;
  uint32_t requests_ = 0;
  bool mute_ = false;    // answers nothing any more
  bool hungUp_ = false;  // unplugged
  SimClock::time_point now_{};

  std::optional<std::array<uint8_t, kConfigBlockLength>> config_;
  std::vector<uint8_t> storedFlash_;
  std::vector<uint8_t> storedEep_;
  EmulatedChip chip_;
  uint32_t chipsInserted_ = 0;

  bool standalone_ = false;
  uint64_t restarts_ = 0;
  std::optional<SimClock::time_point> nextInsertion_;
  uint32_t sessionCycles_ = 0;
  uint32_t goodParts_ = 0;
  uint32_t serial_ = 0;

  std::vector<uint8_t> firmware_;
  uint32_t firmwareBlocks_ = 0;  // blocks received in the upgrade running

  std::optional<SimClock::time_point> nextBabble_;  // babbling since the first request
  bool babbleOpened_ = false;
  uint8_t babbleByte_ = 0;
  std::optional<SimClock::time_point> nextFlood_;  // flooding while standalone

  Echo last_;  // the last request, for replies nobody asked for
  std::optional<SimClock::time_point> lateFailureAt_;
  Echo lateFailureTo_;
  std::optional<SimClock::time_point> nextSurplus_;
  std::optional<SimClock::time_point> nextStatusFlood_;
};

// The chip a settings header describes (the first 34 bytes suffice).
ChipGeometry GeometryOf(std::span<const uint8_t> header);

}  // namespace tarvel::unitsim
