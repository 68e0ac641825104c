// A programmer unit played by a test on a FakeSerialPort: it reads the frames the host sent and answers
// with status replies, data replies, identification replies or progress records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/ManualEventLoop.h"
#include "image/Checksums.h"
#include "link/DeviceDiscovery.h"
#include "link/LinkPacket.h"
#include "link/FrameLayer.h"
#include "link/ProtocolValues.h"
#include "link/SerialPort.h"

namespace tarvel::testing {

struct SentPacket {
  bool discovery = false;  // the fixed discovery request
  uint8_t command = 0;
  uint16_t argument = 0;
  std::vector<uint8_t> payload;
  bool checkOk = false;
};

class FakeUnit {
 public:
  FakeUnit(FakeSerialPort& port, ManualEventLoop& loop) : port_(port), loop_(loop) {}

  // Everything the host sent since the last call, decoded.
  std::vector<SentPacket> take() {
    std::vector<SentPacket> out;
    for (const auto& bytes : port_.takeSent()) {
      SentPacket p;
      // The discovery request is sent without framing, so it is compared byte for byte before any
      // frame decoding.
      if (std::equal(bytes.begin(), bytes.end(), kDiscoveryRequest.begin(), kDiscoveryRequest.end())) {
        p.discovery = true;
        out.push_back(p);
        continue;
      }
      std::vector<uint8_t> packet(8192);
      const DecodedFrame d = DecodeFrame(bytes, packet);
      // A frame that fails to decode, or is shorter than the 8-byte header plus the 2-byte check,
      // is dropped and leaves no record.
      if (d.status != kFrameGood || d.length < 10) continue;
      packet.resize(d.length);
      p.command = packet[0];
      // Layout as read here: the command at 0, a little-endian argument at 1..2, the payload
      // length at 6..7, the payload from 8, and a little-endian CRC in the last two bytes.
      p.argument = static_cast<uint16_t>(packet[1] | packet[2] << 8);
      const size_t n = static_cast<size_t>(packet[6] | packet[7] << 8);
      // The payload is cut to what the frame holds, so a length field that claims more than
      // length-10 bytes cannot read into the check.
      p.payload.assign(packet.begin() + 8, packet.begin() + 8 + static_cast<std::ptrdiff_t>(std::min(n, d.length - 10)));
      const uint16_t check = static_cast<uint16_t>(packet[d.length - 2] | packet[d.length - 1] << 8);
      // The CRC covers bytes 0..length-3, which is every byte but the check. A mismatch is
      // recorded in checkOk and the packet is kept.
      p.checkOk = ImageCrc16(packet, 0, static_cast<uint32_t>(d.length - 3)) == check;
      out.push_back(std::move(p));
    }
    return out;
  }

  void sendPacket(std::vector<uint8_t> packet, bool goodCheck = true) {
    // The CRC is computed before the check is appended, over indices 0..size-1, the same span
    // take() verifies.
    const uint16_t check = ImageCrc16(packet, 0, static_cast<uint32_t>(packet.size() - 1));
    // A bad check adds 1 to the low byte only, so the host receives a well-formed frame with a
    // wrong CRC.
    packet.push_back(static_cast<uint8_t>(check + (goodCheck ? 0 : 1)));
    packet.push_back(static_cast<uint8_t>(check >> 8));
    std::vector<uint8_t> frame(packet.size() * 2 + 8);
    // The buffer is trimmed to the length EncodeFrame reports.
    frame.resize(EncodeFrame(packet, frame));
    feed(frame);
  }
  void status(uint8_t command, uint8_t code, bool goodCheck = true) {
    // A one-byte payload: length 1 in bytes 6..7 and the code at byte 8.
    sendPacket({command, 0, 0, 0x53, 0, 0, 1, 0, code}, goodCheck);
  }
  void data(uint8_t command, std::span<const uint8_t> bytes) {
    std::vector<uint8_t> p = {command, 0, 0, 0x53, 0, 0, static_cast<uint8_t>(bytes.size()),
                              static_cast<uint8_t>(bytes.size() >> 8)};
    p.insert(p.end(), bytes.begin(), bytes.end());
    sendPacket(std::move(p));
  }
  void identify(const std::string& text) {
    // Zero bytes up to the text offset, the signature at the start, the text length at byte 6,
    // then the text and a terminating zero.
    std::vector<uint8_t> p(kIdentificationTextOffset, 0);
    std::copy(kDiscoverySignature.begin(), kDiscoverySignature.end(), p.begin());
    p[6] = static_cast<uint8_t>(text.size());
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    sendPacket(std::move(p));
  }
  void progress(uint8_t stage, uint8_t sub, uint16_t value, uint16_t second) {
    std::vector<uint8_t> r(kProgressRecordLength, 0);
    r[0] = kProgressRecordMark, r[1] = stage, r[2] = sub;
    WriteLe16(r, 3, value);
    WriteLe16(r, 5, second);
    uint8_t sum = 0;
    for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
    // Makes the record's bytes sum to zero modulo 256. The last byte is still 0 when the sum is
    // taken, so a sum of 0x37 gives 0xC9.
    r.back() = static_cast<uint8_t>(-sum);
    sendPacket(std::move(r));
  }
  void feed(std::span<const uint8_t> bytes) {
    port_.feed(bytes);
    // Running the loop's pending work at once lets the host's handlers react before the test goes
    // on.
    loop_.runPending();
  }

  // Answers every packet with what `reply` does, until the host sends nothing more.
  void serve(const std::function<void(FakeUnit&, const SentPacket&)>& reply, int maxRounds = 10000) {
    // maxRounds ends an exchange in which the host answers every reply with another packet.
    for (int round = 0; round < maxRounds; ++round) {
      const auto packets = take();
      if (packets.empty()) return;
      for (const SentPacket& p : packets) reply(*this, p);
    }
  }
  // Every packet the unit has answered through serve().
  FakeSerialPort& port() { return port_; }

 private:
  FakeSerialPort& port_;
  ManualEventLoop& loop_;
};

}  // namespace tarvel::testing
