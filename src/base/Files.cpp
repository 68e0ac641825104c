#include "base/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvel {
namespace {

std::string Describe(const char* what, const std::filesystem::path& path, int err) {
  return std::string(what) + " \"" + path.string() + "\": " + std::strerror(err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// The process umask, read without changing it (umask() would briefly change it for every thread).
mode_t CurrentUmask() {
  static const mode_t mask = [] {
    Fd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    char buf[4096];
    const ssize_t n = fd.get() >= 0 ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
    if (n > 0) {
      buf[n] = '\0';
      if (const char* p = std::strstr(buf, "Umask:")) return static_cast<mode_t>(std::strtoul(p + 6, nullptr, 8));
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

}  // namespace

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw FileError(Describe("Cannot open file", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw FileError(Describe("Cannot read file", path, errno));
  if (S_ISDIR(st.st_mode)) throw FileError(Describe("Cannot read file", path, EISDIR));
  // One allocation of the expected size and few large reads; the file may still grow or shrink meanwhile.
  std::vector<uint8_t> data(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536);
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(Describe("Cannot read file", path, errno));
    }
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  return data;
}

std::optional<std::string> WhyUnreadable(const std::filesystem::path& path) {
  constexpr const char* kCannotOpen = "Cannot open file";
  // stat first: opening a FIFO would wait for a writer, opening a device may do anything.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Describe(kCannotOpen, path, errno);
  if (S_ISDIR(st.st_mode)) return Describe(kCannotOpen, path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "of an unknown kind";
    return std::string(kCannotOpen) + " \"" + path.string() + "\": not a regular file (" + kind + ")";
  }
  // O_NONBLOCK in case the path was replaced by a FIFO since the stat.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Describe(kCannotOpen, path, errno);
  return std::nullopt;
}

std::filesystem::path ExecutableDirectory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

namespace {

std::filesystem::path DirectoryOf(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : ".";
}

// The bytes in a new temporary file beside `path`, flushed to disk and closed; returns its name.
std::string WriteTemporary(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::string tmpl = (DirectoryOf(path) / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkstemp(tmpl.data()));
  if (fd.get() < 0) throw FileError(Describe("Cannot create file", path, errno));
  const std::string tmpPath = tmpl;
  auto fail = [&](const char* what, int err) {
    ::unlink(tmpPath.c_str());
    throw FileError(Describe(what, path, err));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write file", errno);
    }
    done += static_cast<size_t>(n);
  }
  // mkstemp creates 0600; files for people and units follow the usual umask.
  if (::fchmod(fd.get(), 0666 & ~CurrentUmask()) != 0) fail("Cannot set permissions of file", errno);
  if (::fsync(fd.get()) != 0) fail("Cannot write file", errno);
  if (::close(fd.release()) != 0) fail("Cannot write file", errno);
  return tmpPath;
}

// The new name on disk too, so that a power cut after saving does not bring the old state back. The
// file itself is complete either way; a directory that cannot be synced is no reason to fail.
void SyncDirectory(const std::filesystem::path& dir) {
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
}

// "name.log", then "name_2.log", "name_3.log" ...
std::filesystem::path NumberedName(const std::filesystem::path& path, int n) {
  if (n == 1) return path;
  return DirectoryOf(path) / (path.stem().string() + "_" + std::to_string(n) + path.extension().string());
}

}  // namespace

void WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  const std::string tmpPath = WriteTemporary(path, bytes);
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpPath.c_str());
    throw FileError(Describe("Cannot replace file", path, err));
  }
  SyncDirectory(DirectoryOf(path));
}

std::filesystem::path WriteNewFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  const std::string tmpPath = WriteTemporary(path, bytes);
  auto fail = [&](const std::filesystem::path& name, int err) {
    ::unlink(tmpPath.c_str());
    throw FileError(Describe("Cannot create file", name, err));
  };
  // link() never replaces a name, so whoever gets a name first keeps it, and the file appears complete.
  // A file system without hard links gets the name reserved by an exclusive create, then filled by rename.
  bool hardLinks = true;
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    const std::filesystem::path name = NumberedName(path, n);
    if (hardLinks) {
      if (::link(tmpPath.c_str(), name.c_str()) == 0) {
        ::unlink(tmpPath.c_str());
        SyncDirectory(DirectoryOf(path));
        return name;
      }
      if (errno == EEXIST) continue;
      if (errno != EPERM && errno != EOPNOTSUPP) fail(name, errno);
      hardLinks = false;
    }
    Fd reserved(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (reserved.get() < 0) {
      if (errno == EEXIST) continue;
      fail(name, errno);
    }
    if (::rename(tmpPath.c_str(), name.c_str()) != 0) {
      const int err = errno;
      ::unlink(name.c_str());
      fail(name, err);
    }
    SyncDirectory(DirectoryOf(path));
    return name;
  }
  fail(path, EEXIST);
  return path;  // not reached
}

std::filesystem::path WriteNewFile(const std::filesystem::path& path, std::string_view text) {
  return WriteNewFile(path,
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void WriteFileAtomically(const std::filesystem::path& path, std::string_view text) {
  WriteFileAtomically(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                                     text.size()));
}

}  // namespace tarvel
