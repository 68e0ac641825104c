// The firmware upgrade of the units: the firmware image goes out block by block, then the unit restarts.
#include "base/Format.h"
#include "link/StatusCodes.h"
#include "ops/Commands.h"
#include "ops/UnitOperations.h"

namespace tarvel {
namespace {

constexpr uint64_t kFirmwareBlockBytes = 2048;  // firmware image bytes one block carries

}  // namespace

// Starts the upgrade on one channel and sends only the first block. It does nothing unless the
// loaded firmware is valid. Here position and endPosition count 2048-byte blocks, not KiB.
void UnitOperations::StartFirmwareUpgrade(int ch) {
  if (!firmware.valid) return;
  ProgrammerChannel& c = channel(ch);
  beginOperation(ch, UnitOperation::Upgrade);
  upgradeStarted = true;
  c.upgrading = true;
  c.connected = true;  // its replies go to the operation handlers
  c.state = OperationState::FirmwareUpgrade;
  c.gaugeAdvance = false;
  c.busy = true;
  c.position = 0;
  c.endPosition = static_cast<uint16_t>(firmware.blockCount());
  // The last argument is the image size in KiB: for example, 40 blocks of 2048 bytes give 80.
  armWatchdogs(ch, kFirstReplyTicks, static_cast<uint32_t>(c.endPosition * kFirmwareBlockBytes / 1024));
  setGauge(ch, 2, c.endPosition);
  setColour(ch, GaugeColour::Blue);
  publish(ch, UnitEvent::Phase{c.operation, c.state});
  ChannelMessage(ch, Format("开始升级编程器%d固件......", ch + 1));
  // The remaining blocks go out from onFirmwareBlock as each one is acknowledged, so only one
  // block is ever outstanding.
  SendFirmwareBlock(c, 0, firmware.image, random_);
}

// Any status other than an acknowledgement ends the operation through ReportResult. After the last
// block, it sends the done message and finishes the channel.
void UnitOperations::onFirmwareBlock(int ch, uint8_t status) {
  ProgrammerChannel& c = channel(ch);
  if (status != kStatusAck) {
    ReportResult(status, ch);
    return;
  }
  if (c.gauge) ++c.gauge->progress;
  ++c.position;
  blockDone(ch, kFirmwareBlockBytes, c.position * kFirmwareBlockBytes, c.endPosition * kFirmwareBlockBytes);
  if (c.position < c.endPosition) {
    SendFirmwareBlock(c, c.position, firmware.image, random_);
    return;
  }
  // Cleared before the done message, so AnyUpgrading no longer counts this unit.
  c.upgrading = false;
  SendFirmwareDone(c);
  const std::string done = Format("Firmware %d Upgrade Completed!", ch + 1);
  ChannelMessage(ch, done);
  FinishChannelOperation(ch, false, 0, done);
}

// Only channels below both unitCount and kChannelCount are checked.
bool UnitOperations::AnyUpgrading() const {
  for (int i = 0; i < unitCount && i < kChannelCount; ++i)
    if (channel(i).upgrading) return true;
  return false;
}

}  // namespace tarvel
