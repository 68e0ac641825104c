// Whole-file reading and crash-safe writing. Every file the program reads goes through OpenRegularFile or
// ReadRegularFile, so that a device, a FIFO or a huge file is refused by name instead of blocking or
// filling memory. Every file the program saves goes through WriteFileAtomically, so a failure never leaves
// a half-written file where a good one stood; log files are appended to as the run goes (OpenLogFile).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

class FileError : public std::runtime_error {
 public:
  explicit FileError(const std::string& what, int error = 0) : std::runtime_error(what), error_(error) {}
  // The errno behind the failure; 0 when the file was refused for what it is (its kind, its size).
  int error() const { return error_; }

 private:
  int error_;
};

// A file descriptor, closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What kind of file is read, for the limit of its size and the message that refuses a larger one.
struct FileKind {
  uint64_t limit;    // bytes
  const char* what;  // "an object file": "... larger than the 64 MiB limit for an object file"
};
// HEX, S-record, BIN, ELF, SoC project, sectioned firmware, EEP and boot-loader data.
inline constexpr FileKind kObjectFileKind{64ull << 20, "an object file"};
inline constexpr FileKind kProjectFileKind{16ull << 20, "a project file"};
// ConfigKqn.ini, GenLogX.cfg, SerialNumbers.txt.
inline constexpr FileKind kSettingsFileKind{1ull << 20, "a settings file"};
inline constexpr FileKind kFirmwareFileKind{16ull << 20, "the firmware file"};

// Opens `path` for reading, without ever blocking: it must exist, be a regular file (not a directory,
// device, FIFO or socket) and hold at most `limit` bytes. Throws FileError naming the file and the reason:
// "Cannot open file \"...\": not a regular file (a FIFO)", "Cannot read file \"...\": larger than the
// 64 MiB limit for an object file (1073741824 bytes)".
UniqueFd OpenRegularFile(const std::filesystem::path& path, uint64_t limit, std::string_view what);
// The whole file, read as OpenRegularFile allows; a file that grows past `limit` while it is read is
// refused too.
std::vector<uint8_t> ReadRegularFile(const std::filesystem::path& path, uint64_t limit,
                                     std::string_view what);
inline std::vector<uint8_t> ReadRegularFile(const std::filesystem::path& path, const FileKind& kind) {
  return ReadRegularFile(path, kind.limit, kind.what);
}
// Reads a regular file of any size (tools and tests; the program's readers have limits).
std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path);

// Why `path` cannot be read (the text ReadRegularFile would throw), or nothing when it can. Never blocks.
std::optional<std::string> WhyUnreadable(const std::filesystem::path& path, uint64_t limit = UINT64_MAX,
                                         std::string_view what = {});
inline std::optional<std::string> WhyUnreadable(const std::filesystem::path& path, const FileKind& kind) {
  return WhyUnreadable(path, kind.limit, kind.what);
}

// The directory of the running executable.
std::filesystem::path ExecutableDirectory();

// ---- the program directory ----
//
// The program keeps its files (settings, the units' firmware file, logs, serial numbers, records) in its
// program directory. When no --dir names one, it is the executable's directory if the program runs from
// where it was built or unpacked: this user may write that directory and it is not a `bin` directory (an
// installed program, whose programs and data are kept apart). Otherwise it is "tarvel200" in the user's
// data directory: $XDG_DATA_HOME, or HOME/.local/share when XDG_DATA_HOME is unset, empty or relative.

inline constexpr const char* kDataDirectoryName = "tarvel200";

struct ProgramDirectoryInputs {
  std::filesystem::path executableDir;
  bool executableDirWritable = false;
  std::string dataHome;  // $XDG_DATA_HOME as set ("" when unset)
  std::string home;      // the user's home directory ("" when unknown)
};

// The rule above on given inputs; touches nothing. Empty when the data directory is needed and there is
// no absolute home directory to put it in.
std::filesystem::path ChooseProgramDirectory(const ProgramDirectoryInputs& in);

// The rule on this process ($HOME, or the home directory of the user's password entry when HOME is not
// absolute). With `create`, a data directory that does not exist yet is made, with its missing parents
// (mode 0700). Throws FileError when it cannot be made, or when there is no home directory.
std::filesystem::path DefaultProgramDirectory(bool create = true);

// Makes `dir` and every missing parent with `mode` (less the umask); directories already there are left
// as they are. Throws FileError naming the directory that could not be made.
void CreateDirectories(const std::filesystem::path& dir, unsigned mode);

// Writes to a temporary file beside `path` (".NAME.tarvel-XXXXXX"), flushes it to disk and renames it over
// `path`. Throws FileError; on failure the previous file (if any) is left as it was.
void WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);
void WriteFileAtomically(const std::filesystem::path& path, std::string_view text);

// Writes a file that replaces none: under `path` if that name is free, else under the first free one of
// "stem_2.ext", "stem_3.ext" ... up to kMaxNumberedNames; also when another process picks a name at the
// same moment. The file appears under its name complete and on disk. Returns the name it got; throws
// FileError.
inline constexpr int kMaxNumberedNames = 1000;
std::filesystem::path WriteNewFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);
std::filesystem::path WriteNewFile(const std::filesystem::path& path, std::string_view text);

// Whether `name` is one of WriteFileAtomically's temporary files.
bool IsOwnTemporaryName(std::string_view name);
// Removes the temporary files that saves killed half way left in `dir`: regular files of this user named
// as IsOwnTemporaryName says, or ".TARGET.XXXXXX" for a TARGET that `earlierTarget` accepts (the names
// earlier versions gave them), unchanged for at least `minAge` (a running program may be writing one).
// Never follows a symbolic link. Returns the names removed; errors are ignored.
std::vector<std::filesystem::path> RemoveStaleTemporaries(
    const std::filesystem::path& dir, std::chrono::seconds minAge,
    const std::function<bool(std::string_view target)>& earlierTarget = {});

// ---- log files ----

enum class LogFileMode {
  New,      // a file of its own: `path` or the first free "stem_2.ext", "stem_3.ext" ...; never replaces one
  Replace,  // an existing file emptied first, or a new one
  Append,   // an existing file appended to, or a new one that starts with the header
};

struct OpenedLogFile {
  UniqueFd fd;  // for writing, O_APPEND
  std::filesystem::path path;
  bool created = false;
};

// Opens a log file to be written by appends only. It never writes through a symbolic link or into
// anything but a regular file it opened itself, and takes over an existing file only when it belongs to
// the user running the program. A file it creates gets mode 0640 (less as the umask says). In Append mode,
// a new file appears with `header` as its beginning, so that another run appending at the same moment
// comes after it. Throws FileError naming the file and the reason.
OpenedLogFile OpenLogFile(const std::filesystem::path& path, LogFileMode mode, std::string_view header = {});

// Writes all of `bytes` at the file's end: one write() call unless the system takes less at once. Throws
// FileError ("Cannot write file \"...\": ...") with `path` as the file's name.
void AppendToFile(int fd, std::span<const uint8_t> bytes, const std::filesystem::path& path);

}  // namespace tarvel
