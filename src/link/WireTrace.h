// A trace of what goes over the units' wires: one line per frame sent or received, per unit, for whoever
// must find out what a unit and the host said to each other. The host and the simulated units write the
// same format, so a trace from the field can be laid beside one of the simulator.
//
//   <µs> C<unit> <dir> <what> | <bytes>
//
// <µs> is the monotonic clock (CLOCK_MONOTONIC) in microseconds, the same for every process of the
// machine; <dir> is ">" for host to unit and "<" for unit to host; <bytes> are the frame's bytes in hex as
// they went over the wire (escaped, both ENDs included, without the five 0xFF after a sent frame). <what>
// decodes them:
//
//   ChipCommand arg=0x0005 len=80             a request: the command's name, argument and payload length
//   Discovery                                 the search's request
//   status 0x00 "操作成功！" len=1             a status reply and its text
//   data len=4096                             a data reply (or the identification reply)
//   progress stage=0x40 sub=0x00 value=4/16   a progress record a unit sends by itself
//   ignored-reply status 0x00 len=1           a reply the unit marked as not waited for
//   broken frame: <why>                       a frame that does not decode, or whose check word is wrong
//   noise <n> bytes                           bytes outside any frame
//
// Writing happens on a thread of its own through a bounded queue: the caller only formats. A trace that
// reaches its size is renamed to <file>.1 (the previous one replaced) and begun again, so at most two
// sizes are kept. Lines the disk could not take in time are counted and said in the trace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace tarvel {

class WireTrace {
 public:
  // Truncates `path`. Throws FileError when it cannot be opened.
  explicit WireTrace(std::filesystem::path path, uint64_t rotateAt = 64ull << 20);
  ~WireTrace();
  WireTrace(const WireTrace&) = delete;
  WireTrace& operator=(const WireTrace&) = delete;

  // `unit` counts from 1. Any thread; the lines of one unit keep their order. A frame as it went over
  // the wire, from the host to the unit or back; the trailer of 0xFF after it is left out.
  void toUnit(int unit, std::span<const uint8_t> frame);
  void fromUnit(int unit, std::span<const uint8_t> frame);
  // Bytes outside any frame, in the direction given.
  void noise(int unit, bool fromUnit, std::span<const uint8_t> bytes);
  // A frame longer than any packet, dropped by a receive path: its first bytes.
  void tooLong(int unit, bool fromUnit, std::span<const uint8_t> start);

  // Waits until every line given so far is in the file.
  void flush();
  uint64_t droppedLines() const;

  // What the line of a frame says (the <what> field), without time, unit and bytes.
  static std::string Describe(bool fromUnit, std::span<const uint8_t> frame);

  struct Writer;

 private:
  void line(int unit, char direction, const std::string& what, std::span<const uint8_t> bytes);
  std::unique_ptr<Writer> writer_;
};

}  // namespace tarvel
