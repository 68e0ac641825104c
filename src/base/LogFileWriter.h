// The run's log file, written as the run goes: every line of the information panel, GBK with CR LF, held
// in a buffer and written by whole lines, each batch with one write() at the file's end. Runs appending to
// one file at once interleave whole lines, and a run that is killed loses only what was not written yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Files.h"

namespace tarvel {

class LogFileWriter {
 public:
  struct Target {
    std::filesystem::path path;
    LogFileMode mode = LogFileMode::New;
    std::string header;          // GBK: how an Append-mode file this run creates begins
    size_t minLines = 0;         // no file before this many lines have come (a short run leaves none)
    bool makeDirectory = false;  // create the file's directory when it is missing
  };
  // The buffer is written when it holds this much, whatever the time.
  static constexpr size_t kBufferBytes = 64 * 1024;

  LogFileWriter() = default;
  ~LogFileWriter();
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Lines come before the file is chosen (the settings are read after the first line): they are held
  // until start() names the file, or dropped by disable() when the run has none.
  void start(Target target);
  void disable();
  bool started() const { return state_ != State::Holding; }
  // Whether the lines go to a file (or will, once it is due): false when disabled, failed or closed.
  bool active() const { return state_ == State::Due || state_ == State::Open || state_ == State::Holding; }

  // One line of the panel (UTF-8, without its line end).
  void add(std::string_view line);
  // Writes what is held; with `sync`, also to the disk, so that a power cut loses nothing written. Opens
  // the file when it is due.
  void flush(bool sync = false);
  // Flushes to the disk and closes the file; lines after it are not written.
  void close();

  // The first failure to open or write the file, handed out once; nothing is written after it.
  std::optional<std::string> takeError();
  // The file written to, once it is open ("" before).
  const std::filesystem::path& path() const { return path_; }

 private:
  enum class State { Holding, Due, Open, Failed, Off, Closed };
  void open();
  void fail(const std::string& why);

  State state_ = State::Holding;
  Target target_;
  std::string pending_;  // UTF-8 lines, each with CR LF
  uint64_t lines_ = 0;   // lines come so far
  bool unsynced_ = false;
  UniqueFd fd_;
  std::filesystem::path path_;
  std::optional<std::string> error_;
  bool errorTaken_ = false;
};

}  // namespace tarvel
