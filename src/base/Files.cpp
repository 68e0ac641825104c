#include "base/Files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tarvel {
namespace {

std::string Quoted(const char* what, const std::filesystem::path& path) {
  return std::string(what) + " \"" + path.string() + "\"";
}

std::string Describe(const char* what, const std::filesystem::path& path, int err) {
  return Quoted(what, path) + ": " + std::strerror(err);
}

[[noreturn]] void Fail(const char* what, const std::filesystem::path& path, int err) {
  throw FileError(Describe(what, path, err), err);
}

// The process umask, read without changing it (umask() would briefly change it for every thread).
mode_t CurrentUmask() {
  static const mode_t mask = [] {
    UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    char buf[4096];
    const ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
    if (n > 0) {
      buf[n] = '\0';
      if (const char* p = std::strstr(buf, "Umask:"))
        return static_cast<mode_t>(std::strtoul(p + 6, nullptr, 8));
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

const char* KindOf(mode_t mode) {
  return S_ISDIR(mode)    ? "a directory"
         : S_ISFIFO(mode) ? "a FIFO"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISSOCK(mode) ? "a socket"
         : S_ISLNK(mode)  ? "a symbolic link"
                          : "of an unknown kind";
}

std::string SizeText(uint64_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

[[noreturn]] void TooLarge(const std::filesystem::path& path, uint64_t limit, std::string_view what,
                           std::optional<uint64_t> size) {
  std::string text = Quoted("Cannot read file", path) + ": larger than the " + SizeText(limit) + " limit";
  if (!what.empty()) text += " for " + std::string(what);
  if (size) text += " (" + std::to_string(*size) + " bytes)";
  throw FileError(text);
}

// A file to be read must be a regular file within its limit: opening a FIFO would wait for a writer,
// opening a device may do anything, and reading either (or a huge file) may never end.
void CheckReadable(const std::filesystem::path& path, const struct stat& st, uint64_t limit,
                   std::string_view what) {
  if (S_ISDIR(st.st_mode)) Fail("Cannot open file", path, EISDIR);
  if (!S_ISREG(st.st_mode))
    throw FileError(Quoted("Cannot open file", path) + ": not a regular file (" + KindOf(st.st_mode) + ")");
  if (static_cast<uint64_t>(st.st_size) > limit)
    TooLarge(path, limit, what, static_cast<uint64_t>(st.st_size));
}

UniqueFd OpenForReading(const std::filesystem::path& path, uint64_t limit, std::string_view what,
                        struct stat& st) {
  if (::stat(path.c_str(), &st) != 0) Fail("Cannot open file", path, errno);
  CheckReadable(path, st, limit, what);
  // O_NONBLOCK in case the path was replaced by a FIFO since the stat; the descriptor is checked again.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) Fail("Cannot open file", path, errno);
  if (::fstat(fd.get(), &st) != 0) Fail("Cannot open file", path, errno);
  CheckReadable(path, st, limit, what);
  return fd;
}

std::filesystem::path DirectoryOf(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : ".";
}

constexpr std::string_view kTemporaryInfix = ".tarvel-";
constexpr size_t kRandomChars = 6;  // mkstemp's XXXXXX

bool RandomPart(std::string_view s) {
  return s.size() == kRandomChars && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0;
         });
}

// A new temporary file beside `path`, named as IsOwnTemporaryName expects; `flags` as mkostemp takes them.
UniqueFd CreateTemporary(const std::filesystem::path& path, std::string& name, int flags) {
  // Appended piece by piece: GCC 12 at -O3 sees a false overlap in "." + string (-Wrestrict).
  std::string leaf = ".";
  leaf += path.filename().string();
  leaf += kTemporaryInfix;
  leaf.append(kRandomChars, 'X');
  std::string tmpl = (DirectoryOf(path) / leaf).string();
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC | flags));
  if (!fd) Fail("Cannot create file", path, errno);
  name = tmpl;
  return fd;
}

// The bytes in a new temporary file beside `path`, flushed to disk and closed; returns its name.
std::string WriteTemporary(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::string tmpPath;
  UniqueFd fd = CreateTemporary(path, tmpPath, 0);
  auto fail = [&](const char* what, int err) {
    ::unlink(tmpPath.c_str());
    Fail(what, path, err);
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
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd) ::fsync(dirFd.get());
}

// "name.log", then "name_2.log", "name_3.log" ...
std::filesystem::path NumberedName(const std::filesystem::path& path, int n) {
  if (n == 1) return path;
  return DirectoryOf(path) / (path.stem().string() + "_" + std::to_string(n) + path.extension().string());
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd OpenRegularFile(const std::filesystem::path& path, uint64_t limit, std::string_view what) {
  struct stat st {};
  return OpenForReading(path, limit, what, st);
}

std::vector<uint8_t> ReadRegularFile(const std::filesystem::path& path, uint64_t limit,
                                     std::string_view what) {
  struct stat st {};
  const UniqueFd fd = OpenForReading(path, limit, what, st);
  // One byte more than the limit tells a file that grew past it while it was read.
  const uint64_t most = limit < UINT64_MAX ? limit + 1 : UINT64_MAX;
  const uint64_t expected = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) + 1 : 65536;
  std::vector<uint8_t> data(static_cast<size_t>(std::min(expected, most)));
  size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (used >= most) TooLarge(path, limit, what, std::nullopt);
      data.resize(static_cast<size_t>(std::min<uint64_t>(uint64_t{data.size()} * 2, most)));
    }
    const ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot read file", path, errno);
    }
    used += static_cast<size_t>(n);
  }
  if (used > limit) TooLarge(path, limit, what, std::nullopt);
  data.resize(used);
  return data;
}

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path) {
  return ReadRegularFile(path, UINT64_MAX, {});
}

std::optional<std::string> WhyUnreadable(const std::filesystem::path& path, uint64_t limit,
                                         std::string_view what) {
  try {
    OpenRegularFile(path, limit, what);
  } catch (const FileError& e) {
    return e.what();
  }
  return std::nullopt;
}

std::filesystem::path ExecutableDirectory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

std::filesystem::path ChooseProgramDirectory(const ProgramDirectoryInputs& in) {
  if (in.executableDirWritable && in.executableDir.filename() != "bin") return in.executableDir;
  const std::filesystem::path dataHome(in.dataHome);
  if (dataHome.is_absolute()) return dataHome / kDataDirectoryName;
  const std::filesystem::path home(in.home);
  if (home.is_absolute()) return home / ".local" / "share" / kDataDirectoryName;
  return {};
}

void CreateDirectories(const std::filesystem::path& dir, unsigned mode) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir.lexically_normal(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) Fail("Cannot create directory", p, ENOTDIR);
      break;
    }
    if (errno != ENOENT) Fail("Cannot create directory", p, errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      Fail("Cannot create directory", *it, errno);
}

std::filesystem::path DefaultProgramDirectory(bool create) {
  ProgramDirectoryInputs in;
  in.executableDir = ExecutableDirectory();
  in.executableDirWritable = ::access(in.executableDir.c_str(), W_OK) == 0;
  if (const char* v = std::getenv("XDG_DATA_HOME")) in.dataHome = v;
  if (const char* v = std::getenv("HOME"); v && v[0] == '/') {
    in.home = v;
  } else {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
      in.home = found->pw_dir;
  }
  const std::filesystem::path dir = ChooseProgramDirectory(in);
  if (dir.empty())
    throw FileError("no home directory to keep the program's files in (HOME is not set): name a directory with --dir");
  if (create && dir != in.executableDir) CreateDirectories(dir, 0700);
  return dir;
}

void WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  const std::string tmpPath = WriteTemporary(path, bytes);
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpPath.c_str());
    Fail("Cannot replace file", path, err);
  }
  SyncDirectory(DirectoryOf(path));
}

std::filesystem::path WriteNewFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  const std::string tmpPath = WriteTemporary(path, bytes);
  auto fail = [&](const std::filesystem::path& name, int err) {
    ::unlink(tmpPath.c_str());
    Fail("Cannot create file", name, err);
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
    UniqueFd reserved(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!reserved) {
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

// ---- stale temporaries ----

bool IsOwnTemporaryName(std::string_view name) {
  constexpr size_t kTail = kTemporaryInfix.size() + kRandomChars;
  return name.size() > 1 + kTail && name[0] == '.' &&
         name.substr(name.size() - kTail, kTemporaryInfix.size()) == kTemporaryInfix &&
         RandomPart(name.substr(name.size() - kRandomChars));
}

std::vector<std::filesystem::path> RemoveStaleTemporaries(
    const std::filesystem::path& dir, std::chrono::seconds minAge,
    const std::function<bool(std::string_view)>& earlierTarget) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return removed;
  const std::time_t before = std::time(nullptr) - static_cast<std::time_t>(minAge.count());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    bool ours = IsOwnTemporaryName(name);
    // ".TARGET.XXXXXX", as earlier versions named them: only for a target the caller knows to be a save.
    if (!ours && earlierTarget && name.size() > 2 + kRandomChars && name[0] == '.' &&
        name[name.size() - kRandomChars - 1] == '.' &&
        RandomPart(std::string_view(name).substr(name.size() - kRandomChars)))
      ours = earlierTarget(std::string_view(name).substr(1, name.size() - kRandomChars - 2));
    if (!ours) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_mtime > before)
      continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  return removed;
}

// ---- log files ----

namespace {

constexpr mode_t kLogFileMode = 0640;
constexpr int kLogWriteFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;

// An existing file the log takes over must be a regular file of the user running the program: never a
// link that may lead anywhere, a device, a FIFO, or a file another user put (or left) there.
void RefuseUnlessOwnRegularFile(const std::filesystem::path& path, const struct stat& st) {
  std::string why;
  if (S_ISLNK(st.st_mode))
    why = "a symbolic link";
  else if (!S_ISREG(st.st_mode))
    why = std::string("not a regular file (") + KindOf(st.st_mode) + ")";
  else if (st.st_uid != ::geteuid())
    why = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
  if (!why.empty()) throw FileError(Quoted("Cannot open file", path) + ": " + why);
}

// The existing file at `path` opened for appending, or an empty descriptor when there is none.
UniqueFd OpenExistingForAppending(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    Fail("Cannot open file", path, errno);
  }
  // Checked before opening, so that a device is never opened; O_NONBLOCK, so that a FIFO swapped in
  // meanwhile does not wait for a reader; checked again on the descriptor, which is what gets written.
  RefuseUnlessOwnRegularFile(path, st);
  UniqueFd fd(::open(path.c_str(), kLogWriteFlags | O_NONBLOCK));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return {};
    if (err == ELOOP) throw FileError(Quoted("Cannot open file", path) + ": a symbolic link");
    Fail("Cannot open file", path, err);
  }
  if (::fstat(fd.get(), &st) != 0) Fail("Cannot open file", path, errno);
  RefuseUnlessOwnRegularFile(path, st);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// A new file under `path`, or an empty descriptor (errno EEXIST) when the name is taken.
UniqueFd CreateExclusive(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), kLogWriteFlags | O_CREAT | O_EXCL, kLogFileMode));
  if (!fd && errno != EEXIST) Fail("Cannot create file", path, errno);
  return fd;
}

// A new file that appears under `path` with `header` already in it (link() never replaces a name), or an
// empty descriptor when the name is taken.
UniqueFd CreateWithHeader(const std::filesystem::path& path, std::string_view header) {
  std::string tmpPath;
  UniqueFd fd = CreateTemporary(path, tmpPath, O_APPEND);
  auto fail = [&](const char* what, int err) {
    ::unlink(tmpPath.c_str());
    Fail(what, path, err);
  };
  if (::fchmod(fd.get(), kLogFileMode & ~CurrentUmask()) != 0) fail("Cannot set permissions of file", errno);
  try {
    AppendToFile(fd.get(),
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(header.data()), header.size()),
                 path);
  } catch (const FileError&) {
    ::unlink(tmpPath.c_str());
    throw;
  }
  if (::link(tmpPath.c_str(), path.c_str()) == 0) {
    ::unlink(tmpPath.c_str());
    return fd;
  }
  const int err = errno;
  ::unlink(tmpPath.c_str());
  if (err == EEXIST) return {};
  if (err != EPERM && err != EOPNOTSUPP) Fail("Cannot create file", path, err);
  // No hard links here: the name by an exclusive create, the header right after it.
  UniqueFd created = CreateExclusive(path);
  if (created)
    AppendToFile(created.get(),
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(header.data()), header.size()),
                 path);
  return created;
}

}  // namespace

OpenedLogFile OpenLogFile(const std::filesystem::path& path, LogFileMode mode, std::string_view header) {
  OpenedLogFile out;
  if (mode == LogFileMode::New) {
    for (int n = 1; n <= kMaxNumberedNames; ++n) {
      const std::filesystem::path name = NumberedName(path, n);
      out.fd = CreateExclusive(name);
      if (!out.fd) continue;  // another run's
      out.path = name;
      out.created = true;
      SyncDirectory(DirectoryOf(name));
      return out;
    }
    Fail("Cannot create file", path, EEXIST);
  }
  out.path = path;
  // Another program may create or remove the file between the two attempts; a few rounds settle it.
  for (int attempt = 0; attempt < 10; ++attempt) {
    out.fd = OpenExistingForAppending(path);
    if (out.fd) {
      if (mode == LogFileMode::Replace && ::ftruncate(out.fd.get(), 0) != 0)
        Fail("Cannot write file", path, errno);
      return out;
    }
    out.fd = mode == LogFileMode::Append && !header.empty() ? CreateWithHeader(path, header)
                                                            : CreateExclusive(path);
    if (out.fd) {
      out.created = true;
      SyncDirectory(DirectoryOf(path));
      return out;
    }
  }
  Fail("Cannot open file", path, EAGAIN);
}

void AppendToFile(int fd, std::span<const uint8_t> bytes, const std::filesystem::path& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot write file", path, errno);
    }
    if (n == 0) Fail("Cannot write file", path, ENOSPC);
    done += static_cast<size_t>(n);
  }
}

}  // namespace tarvel
