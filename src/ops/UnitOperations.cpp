#include "ops/UnitOperations.h"

#include <algorithm>

#include "base/Format.h"
#include "link/DeviceDiscovery.h"
#include "link/StatusCodes.h"
#include "ops/Commands.h"

namespace tarvel {

UnitOperations::UnitOperations(EventLoop& loop, InfoLog& log, DialogService& dialogs, ChipSettings& chip,
                               MemoryImage& image, RandomSource& random, PortFactory portFactory)
    : loop_(loop), log_(log), dialogs_(dialogs), chip_(chip), image_(image), random_(random),
      portFactory_(std::move(portFactory)) {
  for (int i = 0; i < kChannelCount; ++i) {
    channels_[static_cast<size_t>(i)] = std::make_unique<ProgrammerChannel>(i);
    ProgrammerChannel& c = channel(i);
    c.port = portFactory_(loop_);
    c.link.setFrameHandler([this, i](std::span<const uint8_t> frame) { onFrame(i, frame); });
    c.port->setOnReceiveData([this, i](std::span<const uint8_t> bytes) {
      ProgrammerChannel& ch = channel(i);
      ++ch.chunksReceived;
      ch.link.ReceiveData(bytes);
    });
    // A unit that went away: its port closes and the channel is neither connected nor busy. An idle
    // unit goes quietly; one in the middle of an operation has failed it, and says so.
    c.port->setOnRequestHangup([this, i] { PortGone(i); });
    // Bytes around a line error cannot be trusted: start the frame search afresh.
    c.port->setOnReceiveError([this, i](uint32_t) { channel(i).link.ResetReceive(); });
    c.port->setOnNotice([this, i](const std::string& text) { ChannelMessage(i, text); });
  }
}

UnitOperations::~UnitOperations() { CloseAllPorts(); }

// A unit that went away: its port closes and the channel is neither connected nor busy. An idle unit goes
// quietly; one in the middle of an operation has failed it, and says so.
void UnitOperations::PortGone(int ch) {
  ProgrammerChannel& c = channel(ch);
  c.port->ClosePort();
  if (c.connected && c.busy) {
    FinishChannelOperation(ch, true, kResultUnitGone, kUnitGoneMessage);
    ChannelMessage(ch, kUnitGoneMessage);
  }
  const bool wasConnected = c.connected;
  c.connected = false;
  c.busy = false;
  c.state = OperationState::Idle;
  if (wasConnected) {
    foundCount = std::max(0, foundCount - 1);
    publish(ch, UnitEvent::Lost{"unplugged"});
  }
}

void UnitOperations::CloseAllPorts() {
  for (auto& c : channels_)
    if (c && c->port) c->port->ClosePort();
}

void UnitOperations::after(int milliseconds, std::function<void()> task) {
  auto id = std::make_shared<EventLoop::TimerId>(0);
  *id = loop_.addTimer(std::chrono::milliseconds(milliseconds), [this, id, task = std::move(task)] {
    loop_.removeTimer(*id);
    task();
  });
}

void UnitOperations::setGauge(int ch, int64_t progress, int64_t maximum) {
  GaugeState* g = channel(ch).gauge;
  if (!g) return;
  g->progress = progress;
  g->maxValue = maximum;
}

void UnitOperations::setColour(int ch, GaugeColour colour) {
  if (GaugeState* g = channel(ch).gauge) g->colour = colour;
}

OperationHeader UnitOperations::header(int ch, uint16_t parameter) {
  OperationHeader h = BuildSettingsHeader(chip_, image_, settings, random_, parameter);
  if (const auto& own = channel(ch).flashChecksums; own && serialInImage_) {
    h[48] = static_cast<uint8_t>(own->first), h[49] = static_cast<uint8_t>(own->first >> 8);
    h[50] = static_cast<uint8_t>(own->second), h[51] = static_cast<uint8_t>(own->second >> 8);
  }
  return h;
}

// ---- channel bookkeeping ------------------------------------------------------------------------------

void UnitOperations::BeginChannelOperation(int ch, uint16_t timeout, uint16_t total, bool blockMode) {
  ProgrammerChannel& c = channel(ch);
  c.position = 0;
  c.busy = true;
  c.endPosition = total != 0 ? total : 2;
  armWatchdogs(ch, timeout, c.endPosition);
  if (!blockMode)
    setGauge(ch, timeout / 100 + 10, timeout);
  else if (total != 0)
    setGauge(ch, 4, total);
  else
    setGauge(ch, 2, 4);
  setColour(ch, GaugeColour::Blue);
  publish(ch, UnitEvent::Phase{c.operation, c.state});
  if (blockMode) publish(ch, UnitEvent::Progress{c.operation, c.state, 0, uint64_t{c.endPosition} * 1024});
}

void UnitOperations::armWatchdogs(int ch, uint16_t timeout, uint32_t kib) {
  ProgrammerChannel& c = channel(ch);
  c.countdown = timeout;
  c.replyCountdown = static_cast<uint16_t>(timeout + kReplyGraceTicks);
  // Whole blocks: a step of 6 KiB moves two blocks of 4.
  const uint64_t blocksKiB = (uint64_t{kib} + 3) / 4 * 4;
  const uint64_t limit = uint64_t{kStepLimitFirstReplies} * timeout + kStepLimitTicksPerKiB * blocksKiB;
  c.stepLimitTicks = c.stepTicksLeft = static_cast<uint32_t>(std::min<uint64_t>(limit, 0xFFFFFFFFu));
}

void UnitOperations::FinishChannelOperation(int ch, bool failed, int status, std::string message, std::string detail,
                                            std::function<void()> confirmed) {
  ProgrammerChannel& c = channel(ch);
  UnitResult r;
  r.operation = c.operation;
  // A failure that ends a success still in its quiet period ends it in the phase the success came from.
  r.phase = c.pendingSuccess ? c.pendingSuccess->result.phase : c.state;
  r.ok = !failed;
  r.status = failed ? status : 0;
  r.message = message.empty() ? StatusMessage(failed ? static_cast<uint8_t>(status) : 0) : std::move(message);
  r.detail = std::move(detail);
  r.started = c.operationStarted;
  r.ended = eventClock();
  r.bytes = c.operationBytes;
  r.serial = c.operationSerial;
  c.state = OperationState::Idle;
  c.pendingSuccess.reset();
  if (failed || quietMs <= 0) {
    publishFinished(ch, std::move(r));
    if (!failed && confirmed) confirmed();
    return;
  }
  // The success waits for the quiet period; the channel stays busy meanwhile, but no reply is taken.
  c.busy = true;
  const uint64_t generation = ++c.settleGeneration;
  c.pendingSuccess = ProgrammerChannel::PendingSuccess{std::move(r), std::move(confirmed), c.chunksReceived, 0,
                                                       generation};
  after(quietMs, [this, ch, generation] { settle(ch, generation); });
}

void UnitOperations::settle(int ch, uint64_t generation) {
  ProgrammerChannel& c = channel(ch);
  if (!c.pendingSuccess || c.pendingSuccess->generation != generation) return;
  ProgrammerChannel::PendingSuccess& p = *c.pendingSuccess;
  p.waitedMs += quietMs;
  // Quiet: nothing arrived since the last look, and no frame is on its way. A unit that keeps sending
  // bytes that make no frame does not hold the result back for ever.
  const bool quiet = c.chunksReceived == p.chunksSeen && c.link.rxLength() == 0;
  if (!quiet && p.waitedMs < kQuietLimitMs) {
    p.chunksSeen = c.chunksReceived;
    after(quietMs, [this, ch, generation] { settle(ch, generation); });
    return;
  }
  ProgrammerChannel::PendingSuccess done = std::move(p);
  c.pendingSuccess.reset();
  publishFinished(ch, std::move(done.result));
  if (done.confirmed) done.confirmed();
}

void UnitOperations::publishFinished(int ch, UnitResult result) {
  ProgrammerChannel& c = channel(ch);
  // The result is fixed before anything else can happen (a box shown afterwards never changes it).
  c.lastResult = std::move(result);
  c.busy = false;
  c.state = OperationState::Idle;
  setColour(ch, c.lastResult.ok ? GaugeColour::Blue : GaugeColour::Red);
  if (GaugeState* g = c.gauge) g->progress = g->maxValue;
  publish(ch, UnitEvent::Finished{c.lastResult});
}

bool UnitOperations::strayTellDue(int ch) const {
  const ProgrammerChannel& c = channel(ch);
  return !c.strayToldTick || ticks_ - *c.strayToldTick >= kStrayTellTicks;
}

void UnitOperations::tellStray(int ch, const char* what, const std::string& line, const std::string& detail,
                               uint64_t count) {
  ProgrammerChannel& c = channel(ch);
  c.strayToldTick = ticks_;
  ChannelMessage(ch, count == 1 ? Format("%s: %s", line, detail) : Format("%s: %s (%u so far)", line, detail, count));
  publish(ch, UnitEvent::Stray{what, detail, count});
}

void UnitOperations::ReportResult(uint8_t code, int ch, std::string detail) {
  FinishChannelOperation(ch, !IsSuccess(code), code, StatusMessage(code), std::move(detail));
  ChannelMessage(ch, StatusMessage(code));
}

void UnitOperations::publish(int ch, UnitEvent::Kind kind) {
  const ProgrammerChannel& c = channel(ch);
  UnitEvent e;
  e.unit = ch;
  e.time = eventClock();
  e.port = c.port ? c.port->CommName() : std::string();
  e.kind = std::move(kind);
  events.publish(e);
}

void UnitOperations::beginOperation(int ch, UnitOperation operation) {
  ProgrammerChannel& c = channel(ch);
  c.operation = operation;
  c.operationStarted = eventClock();
  c.operationBytes = 0;
  c.operationReplies = 0;
  c.operationSerial.reset();
  publish(ch, UnitEvent::Started{operation});
}

void UnitOperations::blockDone(int ch, uint64_t bytes, uint64_t done, uint64_t total) {
  ProgrammerChannel& c = channel(ch);
  c.operationBytes += bytes;
  publish(ch, UnitEvent::Progress{c.operation, c.state, std::min(done, total), total});
}

void UnitOperations::Tick() {
  ++ticks_;
  // Records held as too close count once the unit has been quiet long enough to show it is no flood.
  for (int i = 0; i < kChannelCount; ++i) {
    const ProgrammerChannel::RecordPace& pace = channel(i).pace;
    if (pace.heldCount > 0 && pace.lastCompletion && ticks_ - *pace.lastCompletion >= kPartRecordGapTicks)
      countHeldParts(i);
  }
  for (int i = 0; i < kChannelCount; ++i) {
    ProgrammerChannel& c = channel(i);
    if (!c.busy || c.pendingSuccess) continue;
    if (c.gaugeAdvance && c.gauge) ++c.gauge->progress;
    if (c.countdown > 0) --c.countdown;
    if (c.replyCountdown > 0) --c.replyCountdown;
    if (c.stepTicksLeft > 0) --c.stepTicksLeft;
    // Silence keeps its own message: the watchdog is looked at first.
    if (c.countdown == 0) {
      ChannelMessage(i, kTimeoutMessage);
      FinishChannelOperation(i, true, kResultTimeout, kTimeoutMessage);
    } else if (c.replyCountdown == 0) {
      ChannelMessage(i, kNoReplyMessage);
      FinishChannelOperation(i, true, kResultNoReply, kNoReplyMessage);
    } else if (c.stepTicksLeft == 0) {
      const std::string text =
          Format("step not finished within its time limit of %u s", c.stepLimitTicks / 100);
      ChannelMessage(i, text);
      FinishChannelOperation(i, true, kResultStepTooLong, text);
    }
  }
}

void UnitOperations::InterruptRunning(const std::string& message) {
  for (int i = 0; i < kChannelCount; ++i) {
    ProgrammerChannel& c = channel(i);
    if (!c.busy || c.operation == UnitOperation::None) continue;
    c.upgrading = false;
    ChannelMessage(i, message);
    FinishChannelOperation(i, true, kResultInterrupted, message);
  }
}

bool UnitOperations::AnyBusy() const {
  if (pendingRequests_ > 0) return true;
  for (int i = 0; i < kChannelCount; ++i)
    if (channel(i).busy) return true;
  return false;
}

// ---- the receive side ---------------------------------------------------------------------------------

void UnitOperations::openChannel(int ch, const std::string& portName) {
  ProgrammerChannel& c = channel(ch);
  c.port->setCommName(portName);
  c.port->OpenPort();
}

void UnitOperations::closeChannel(int ch) { channel(ch).port->ClosePort(); }

void UnitOperations::setTrace(WireTrace* trace) {
  for (int i = 0; i < kChannelCount; ++i) {
    ProgrammerChannel& c = channel(i);
    c.trace = trace;
    if (!trace) {
      c.link.setSkipHandler(nullptr);
      continue;
    }
    c.link.setSkipHandler([trace, i](std::span<const uint8_t> bytes, bool tooLong) {
      if (tooLong)
        trace->tooLong(i + 1, true, bytes);
      else
        trace->noise(i + 1, true, bytes);
    });
  }
}

void UnitOperations::onFrame(int ch, std::span<const uint8_t> frame) {
  if (WireTrace* trace = channel(ch).trace) trace->fromUnit(ch + 1, frame);
  if (channel(ch).connected)
    dispatchReply(ch, frame);
  else
    discoveryReply(ch, frame);
}

namespace {

// The steps whose replies carry data (a block read back, the checksum, the option bytes, ...).
bool TakesData(OperationState state) {
  switch (state) {
    case OperationState::VerifyFlash:
    case OperationState::VerifyEep:
    case OperationState::ReadFlash:
    case OperationState::ReadEep:
    case OperationState::ReadOption:
    case OperationState::ReadChecksum:
    case OperationState::ReadChipInfo:
    case OperationState::ReadRange:
      return true;
    default:
      return false;
  }
}

}  // namespace

void UnitOperations::dispatchReply(int ch, std::span<const uint8_t> frame) {
  ProgrammerChannel& c = channel(ch);
  const DecodedFrame d = c.link.Decode(frame);
  if (d.status != kFrameGood) {
    // Undecodable: the running operation fails. An idle channel has nothing to end, and noise is no
    // reply: it cannot fail a success waiting for its quiet period.
    if ((c.state == OperationState::Idle && !c.busy) || c.pendingSuccess) return;
    ReportResult(kPacketError, ch);
    return;
  }
  const std::span<const uint8_t> packet(c.link.packetBuffer.data(), d.length);
  if (packet[0] == kProgressRecordMark) {
    progressRecord(ch, packet);
    return;
  }
  // The answer to a restart or to the end of an upgrade, which nobody waits for: it may come after the
  // next command went out, and must not be taken for that command's reply.
  if (packet[0] == kIgnoredReplyMark) {
    c.replyToDrop = false;
    return;
  }
  const uint8_t status = ReplyStatus(packet);
  ReplyPayload reply;
  if (packet.size() >= kPacketOverhead) {
    reply.bytes = packet.subspan(kPacketHeaderLength, packet.size() - kPacketOverhead);
    reply.claimed = PacketPayloadLength(packet);
  } else {
    reply.claimed = SIZE_MAX;  // no room for a payload, whatever the length field says
  }
  // One reply per request: the first reply after a request is its answer; any other is a reply nobody
  // asked for, but the one of a restart (unmarked, from a unit that does not mark it).
  const bool asked = c.awaitingReply;
  c.awaitingReply = false;
  if (!asked) {
    if (c.replyToDrop) {
      c.replyToDrop = false;
      return;
    }
    unaskedReply(ch, reply);
    return;
  }
  // A reply the running step takes (only replies do: bytes, progress records and replies to nobody
  // leave the reply countdown running). Reloaded before the handler, which may start the next step.
  // The late answer to a request whose operation has ended (a time-out, an abort) is dropped.
  const bool taken =
      c.busy && c.state != OperationState::Idle &&
      (ch == 0 || (c.state != OperationState::ReadChipInfo && c.state != OperationState::ReadRange));
  if (!taken) return;
  ++c.operationReplies;
  c.replyCountdown = ChannelLink::kReceiveCountdown + kReplyGraceTicks;
  // A reply must fit its request. The steps that give the unit data or a command get a status reply (a
  // payload of one or two bytes); a reply holding more, or whose length field disagrees with what it
  // holds, is no answer to them, however good its check word. (Reads and verifies check their data.)
  if (!TakesData(c.state) && (!reply.wellFormed() || reply.claimed > 2)) {
    replyMismatch(ch, reply.wellFormed()
                          ? Format("a status reply was expected; a data reply of %u bytes came", reply.bytes.size())
                          : Format("a status reply was expected; the reply's length field says %u, it holds %u "
                                   "bytes",
                                   PacketPayloadLength(packet), reply.bytes.size()));
    return;
  }
  switch (c.state) {
    case OperationState::DownloadConfig:
    case OperationState::DownloadFlash:
    case OperationState::DownloadEep: onDownload(ch, status); break;
    case OperationState::BlankCheck: onBlankCheck(ch, status); break;
    case OperationState::Erase: onErase(ch, status); break;
    case OperationState::ProgramFlash: onProgram(ch, status, false); break;
    case OperationState::ProgramEep: onProgram(ch, status, true); break;
    case OperationState::VerifyFlash: onVerify(ch, status, false, reply); break;
    case OperationState::VerifyEep: onVerify(ch, status, true, reply); break;
    case OperationState::WriteOption: onWriteOption(ch, status); break;
    case OperationState::ReadFlash:
    case OperationState::ReadEep:
    case OperationState::ReadOption:
    case OperationState::ReadChecksum:
    case OperationState::ReadChipInfo:
    case OperationState::ReadRange: onRead(ch, status, reply); break;
    case OperationState::FirmwareUpgrade: onFirmwareBlock(ch, status); break;
    default: break;  // no handler (Idle among them): the reply is dropped
  }
}

void UnitOperations::replyMismatch(int ch, const std::string& detail) {
  ChannelMessage(ch, detail);
  ChannelMessage(ch, kReplyMismatchMessage);
  FinishChannelOperation(ch, true, kResultReplyMismatch, kReplyMismatchMessage, detail);
}

void UnitOperations::unaskedReply(int ch, const ReplyPayload& reply) {
  ProgrammerChannel& c = channel(ch);
  ++c.unaskedReplies;
  const bool statusReply = reply.claimed <= 2 && !reply.bytes.empty();
  const uint8_t status = statusReply ? reply.bytes[0] : 0;
  // An operation that is running, or whose success waits for its quiet period, cannot stand on it. A unit
  // that floods replies costs a count, nothing built, between the times it is told.
  const bool ends = c.busy && c.operation != UnitOperation::None;
  if (!ends && !strayTellDue(ch)) return;
  const std::string what = statusReply ? Format("a status reply (0x%0.2x)", status)
                                        : Format("a reply of %u bytes", reply.bytes.size());
  if (strayTellDue(ch)) tellStray(ch, "reply", kUnaskedReplyMessage, what, c.unaskedReplies);
  if (!ends) return;
  const std::string detail = what + " came while nothing was asked";
  if (statusReply && !IsSuccess(status)) {
    // The unit says the operation failed after all.
    ReportResult(status, ch, detail);
    return;
  }
  ChannelMessage(ch, kUnaskedReplyMessage);
  FinishChannelOperation(ch, true, kResultUnasked, kUnaskedReplyMessage, detail);
}

// ---- device discovery ---------------------------------------------------------------------------------

void UnitOperations::SearchDevices() {
  for (int i = 0; i < kChannelCount; ++i) {
    ProgrammerChannel& c = channel(i);
    closeChannel(i);
    c.connected = false;
    c.busy = false;
    setGauge(i, 0, 100);
    setColour(i, GaugeColour::Blue);
  }
  const std::vector<std::string> ports = searchPorts ? searchPorts() : std::vector<std::string>{};
  if (!ports.empty()) {
    foundCount = 0;
    for (int i = 0; i < static_cast<int>(ports.size()) && i < unitCount && i < kChannelCount; ++i) {
      ProgrammerChannel& c = channel(i);
      closeChannel(i);
      c.link.ResetReceive();
      c.countdown = kSearchTicks;
      c.connected = false;
      if (c.gauge) c.gauge->progress = 0;
      if (onInfoPanel) onInfoPanel("Searching Devices............");
      log_.MainMessage(Format("Checking Device %d In %s............", i + 1, ports[static_cast<size_t>(i)]));
      // A port that cannot be opened costs its own unit only: say why, and go on with the next port.
      c.openFailure.clear();
      try {
        openChannel(i, ports[static_cast<size_t>(i)]);
      } catch (const ECommsError& e) {
        c.openFailure = PortOpenFailureText(e);
        ChannelMessage(i, c.openFailure);
      }
    }
  }
  if (unitCount == 0) {
    log_.MainMessage("No Device has been Connected!");
    return;
  }
  // The requests go out 100 ms apart, after a first 50 ms; replies are handled whenever they come.
  const int count = std::min(unitCount, kChannelCount);
  pendingRequests_ = count;
  for (int i = 0; i < count; ++i) {
    after(50 + 100 * (i + 1), [this, i] {
      if (channel(i).port->isOpen()) SendDiscoveryRequest(channel(i));
      --pendingRequests_;
    });
  }
}

void UnitOperations::SearchOnePort(int ch, const std::string& port) {
  ProgrammerChannel& c = channel(ch);
  closeChannel(ch);
  c.link.ResetReceive();
  c.countdown = kSearchTicks;
  c.connected = false;
  c.busy = false;
  c.state = OperationState::Idle;
  setGauge(ch, 0, 100);
  setColour(ch, GaugeColour::Blue);
  unitCount = std::max(unitCount, ch + 1);
  log_.MainMessage(Format("Checking Device %d In %s............", ch + 1, port));
  c.openFailure.clear();
  try {
    openChannel(ch, port);
  } catch (const ECommsError& e) {
    c.openFailure = PortOpenFailureText(e);
    ChannelMessage(ch, c.openFailure);
    return;
  }
  ++pendingRequests_;
  after(50, [this, ch] {
    if (channel(ch).port->isOpen() && !channel(ch).connected) SendDiscoveryRequest(channel(ch));
    --pendingRequests_;
  });
}

void UnitOperations::discoveryReply(int ch, std::span<const uint8_t> frame) {
  ProgrammerChannel& c = channel(ch);
  const DecodedFrame d = c.link.Decode(frame);
  if (d.status != kFrameGood) return;
  const std::span<const uint8_t> packet(c.link.packetBuffer.data(), d.length);
  if (packet[0] == kProgressRecordMark) {
    progressRecord(ch, packet);
    return;
  }
  if (packet[0] == kIgnoredReplyMark) return;
  const IdentifyResult mine = IdentifyUnit(packet, kHostModelName, firmwareVersion);
  if (mine.result != Identification::NoMatch) {
    ++foundCount;
    c.connected = true;
    c.state = OperationState::Idle;
    c.awaitingReply = false;
    c.replyToDrop = false;
    c.countdown = kConnectedTicks;
    if (onInfoPanel) onInfoPanel(mine.text);
    ChannelMessage(ch, Format("找到设备：%s!", mine.text));
    publish(ch, UnitEvent::Found{mine.text, mine.version});
    if (mine.result == Identification::Older && onFirmwareUpgradeNeeded) onFirmwareUpgradeNeeded(ch);
    return;
  }
  const IdentifyResult generic = IdentifyUnit(packet, kGenericModelName, firmwareVersion);
  if (generic.result != Identification::NoMatch) {
    if (onFirmwareUpgradeNeeded) onFirmwareUpgradeNeeded(ch);
    return;
  }
  c.connected = false;
  if (onInfoPanel) onInfoPanel("未找到设备！");
  ChannelMessage(ch, "未找到设备!");
}

// ---- progress records of units that program on their own ----------------------------------------------

void UnitOperations::progressRecord(int ch, std::span<const uint8_t> packet) {
  if (packet.size() < kProgressRecordLength) return;
  uint8_t sum = 0;
  for (size_t i = 0; i < kProgressRecordLength; ++i) sum = static_cast<uint8_t>(sum + packet[i]);
  if (sum != 0) return;
  ProgrammerChannel& c = channel(ch);
  const uint8_t stage = packet[1];
  const uint8_t sub = packet[2];
  const uint16_t value = static_cast<uint16_t>(packet[3] | packet[4] << 8);
  const uint16_t second = static_cast<uint16_t>(packet[5] | packet[6] << 8);
  // The run the record belongs to: the interface stage opens one; the stages after it come in their
  // order (a stage of a lower code than the run reached breaks the run).
  switch (stage) {
    case ProgressStage::Interface: c.runStage = stage; break;
    case ProgressStage::BlankCheck:
    case ProgressStage::Erase:
    case ProgressStage::ProgramFlash:
    case ProgressStage::ProgramDataSection:
    case ProgressStage::ProgramEep:
    case ProgressStage::VerifyFlash:
    case ProgressStage::VerifyEep:
    case ProgressStage::Option:
      if (c.runStage != 0) c.runStage = stage >= c.runStage ? stage : 0;
      break;
    default: break;
  }
  // A flood of completion records lasts until the unit pauses; its stage lines are left out meanwhile.
  ProgrammerChannel::RecordPace& pace = c.pace;
  if (!pace.lastRecord || ticks_ - *pace.lastRecord >= kPartRecordGapTicks) pace.flood = false;
  pace.lastRecord = ticks_;
  // Nothing is built for a line left out: a flood costs no allocation.
  // Stage lines wait too while records are held as too close: they may be a flood's.
  auto say = [&](const char* text) {
    if (!pace.flood && pace.heldCount == 0) ChannelMessage(ch, text);
  };
  auto halfway = [&](const char* text, bool blue) {
    say(text);
    setGauge(ch, 50, 100);
    if (blue) setColour(ch, GaugeColour::Blue);
  };
  switch (stage) {
    case ProgressStage::Interface:
      if (sub == ProgressSubCode::InterfaceReady) {
        say("Initial Programming Interface ....");
        setGauge(ch, 5, 100);
        setColour(ch, GaugeColour::Blue);
      } else if (sub == ProgressSubCode::ChipIdRead) {
        if (!pace.flood && pace.heldCount == 0)
          ChannelMessage(ch, Format("Read Chip ID is : 0x%0.2x,0x%0.2x.", value, second));
        setGauge(ch, 10, 100);
        setColour(ch, GaugeColour::Blue);
      }
      break;
    case ProgressStage::BlankCheck: halfway("Chip Blank Checking....", false); break;
    case ProgressStage::Erase: halfway("Do Chip Erasing....", false); break;
    case ProgressStage::ProgramFlash:
      if (value == 0) say("Do Main Flash Programming....");
      setGauge(ch, value + 2, second);
      setColour(ch, GaugeColour::Blue);
      break;
    case ProgressStage::ProgramDataSection:
      halfway(sub == ProgressSubCode::ParametersSection ? "Do Parameters Data Section Programming...."
                                                        : "Do Script Data Section Programming....",
              true);
      break;
    case ProgressStage::ProgramEep:
      if (value == 0) say("Do EEP Data Programming....");
      setGauge(ch, value + 2, second);
      break;
    case ProgressStage::VerifyFlash: halfway("Do Main Flash Verification....", true); break;
    case ProgressStage::VerifyEep: halfway("Do EEP Data Verification....", false); break;
    case ProgressStage::Option: halfway("Do Chip Option Byte Programming....", false); break;
    case ProgressStage::Result: {
      // Only the end of a run is a part; a completion record of no run is counted as such, never as a
      // part, whatever came before it.
      const bool endsRun = c.runStage != 0;
      c.runStage = 0;
      if (!endsRun) {
        // Close after the completion record before it, it is a flood: the stage lines wait too.
        if (completionTooSoon(ch)) pace.flood = true;
        ++c.strayRecords;
        if (strayTellDue(ch))
          tellStray(ch, "record", std::string(kStrayRecordMessage) + ": record ignored",
                    Format("a completion record (0x%0.2x) that ends no run", sub), c.strayRecords);
        // A unit that has answered the host's command cannot be at the end of a part of its own: no
        // result of that command stands on what it says. (A record still on its way when the command
        // went out comes before the unit's first reply.)
        if (c.busy && c.operation != UnitOperation::None && c.operationReplies > 0) {
          ChannelMessage(ch, kStrayRecordMessage);
          FinishChannelOperation(ch, true, kResultUnasked, kStrayRecordMessage,
                                 Format("a completion record (0x%0.2x) came while the unit answered the host", sub));
        }
        break;
      }
      holdPart(ch, sub);
      break;
    }
    default: break;
  }
}

void UnitOperations::countPart(int ch, uint8_t sub) {
  ProgrammerChannel& c = channel(ch);
  const bool ok = sub == kStatusAck;
  if (ok)
    ++c.okCount;
  else
    ++c.ngCount;
  ChannelMessage(ch, ok ? std::string("Progrmming Completed : Successed !")
                        : Format("Progrmming Completed : Failed : Error=0x%0.2x!", sub));
  ChannelMessage(ch, Format("OK=%d, NG=%d.", c.okCount, c.ngCount));
  setColour(ch, ok ? GaugeColour::Blue : GaugeColour::Red);
  if (c.gauge) c.gauge->progress = c.gauge->maxValue;
  PartRecord part;
  part.ok = ok;
  part.code = sub;
  part.message = StatusMessage(sub);
  part.okCount = c.okCount;
  part.ngCount = c.ngCount;
  part.time = eventClock();
  countStandalonePart(ch, ok, part);
  publish(ch, UnitEvent::Part{std::move(part)});
}

// No cycle of inserting, programming and removing a chip is shorter than kPartRecordGapTicks. Every part
// is held until what follows tells: kPartRecordGapTicks without another completion record, and it counts.
// Records of real parts come close together only when they were held up on the way (a busy port or loop),
// a few at a time: once the unit's records space out again, the held ones are counted. More than
// kHeldPartRecords close records in a row are a flood: none of them is a part, the first one included, no
// record is counted or written until the unit pauses, and the first flood of a run says so once.
bool UnitOperations::completionTooSoon(int ch) {
  ProgrammerChannel::RecordPace& pace = channel(ch).pace;
  const bool tooSoon = pace.lastCompletion && ticks_ - *pace.lastCompletion < kPartRecordGapTicks;
  pace.lastCompletion = ticks_;
  return tooSoon;
}

void UnitOperations::holdPart(int ch, uint8_t sub) {
  ProgrammerChannel::RecordPace& pace = channel(ch).pace;
  const bool tooSoon = completionTooSoon(ch);
  if (pace.flood && tooSoon) {
    ++pace.ignored;
    return;
  }
  // Those held before were followed by a pause: parts. This one waits for its own.
  if (!tooSoon) countHeldParts(ch);
  if (pace.heldCount < pace.held.size()) {
    pace.held[pace.heldCount++] = sub;
    return;
  }
  pace.flood = true;
  pace.ignored += pace.heldCount + 1;
  pace.heldCount = 0;
  if (!pace.told) {
    pace.told = true;
    ChannelMessage(ch, "unit reports parts faster than it can program them: records ignored");
  }
}

void UnitOperations::CountHeldParts() {
  for (int i = 0; i < kChannelCount; ++i) countHeldParts(i);
}

void UnitOperations::countHeldParts(int ch) {
  ProgrammerChannel::RecordPace& pace = channel(ch).pace;
  const size_t count = pace.heldCount;
  pace.heldCount = 0;
  for (size_t i = 0; i < count; ++i) countPart(ch, pace.held[i]);
}

// The number a unit programming on its own gave this part. A unit gives each good part the next number
// and a failed part the number the next part will get again, so the host reckons from the good parts
// since the download. A station alone keeps the next free number one round of units ahead, for the parts
// in progress; a line's numbers were all reserved at the download, and a number past them belongs to
// nobody here: a failed part is not given it, and a good part that got it is told.
void UnitOperations::countStandalonePart(int ch, bool good, PartRecord& part) {
  ProgrammerChannel& c = channel(ch);
  if (!c.numbering) return;
  ProgrammerChannel::StandaloneNumbering& n = *c.numbering;
  const uint64_t number = n.first + n.goodParts * n.step;
  const bool reserved = number < n.end;
  if (reserved || !n.lineWide || good) part.serial = static_cast<uint32_t>(number);
  if (!good) return;
  ++n.goodParts;
  if (n.lineWide) {
    if (!reserved && !n.toldBeyond) {
      n.toldBeyond = true;
      ChannelMessage(ch, Format("The unit numbered a part 0x%0.8x, past the numbers reserved for it: another "
                                "station of the line may give out the same number.",
                                static_cast<uint32_t>(number)));
    }
    return;
  }
  const uint64_t next = n.start + (n.goodParts + 1ull) * n.step;
  if (next <= n.end || next > kSerialNumbersEnd) return;
  try {
    if (serialStore) serialStore->take(n.key, next, 0);
    n.end = next;
  } catch (const std::exception& e) {
    ChannelMessage(ch, std::string("The next serial number cannot be kept: ") + e.what());
  }
  if (next > reservedNext_) {
    reservedNext_ = static_cast<uint32_t>(next);
    if (onSerialChanged) onSerialChanged(reservedNext_);
  }
}

// ---- off-line start -----------------------------------------------------------------------------------

void UnitOperations::StartOffline() {
  log_.MainMessage("Start Off-Line Programming......");
  for (int i = 0; i < unitCount && i < kChannelCount; ++i) {
    ProgrammerChannel& c = channel(i);
    c.link.ResetReceive();
    c.connected = false;
    c.busy = false;
    c.state = OperationState::Idle;
    if (c.gauge) c.gauge->progress = 0;
    closeChannel(i);
  }
  const std::vector<std::string> ports = searchPorts ? searchPorts() : std::vector<std::string>{};
  // Ports that cannot be opened are skipped: the next listed port goes to the next channel.
  int ch = 0;
  for (size_t p = 0; p < ports.size() && ch < unitCount && ch < kChannelCount; ++p) {
    ProgrammerChannel& c = channel(ch);
    c.countdown = kSearchTicks;
    try {
      openChannel(ch, ports[p]);
    } catch (const std::exception&) {
      continue;
    }
    const int opened = ch++;
    after(30, [this, opened] {
      if (channel(opened).port->isOpen()) SendRestartUnit(channel(opened));
    });
  }
}

}  // namespace tarvel
