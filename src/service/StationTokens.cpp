#include "service/StationTokens.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvel {
namespace {

std::string NewToken() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ServiceError(std::string("no random bytes for a token: ") + std::strerror(errno));
    got += static_cast<size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 15]);
  }
  return token;
}

std::string ReadToken(const std::filesystem::path& file) {
  const std::string name = file.string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw ServiceError("cannot open " + name + ": " + std::strerror(errno));
  struct stat st {};
  std::string text;
  const bool statted = ::fstat(fd, &st) == 0;
  if (statted && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 && st.st_size <= 4096) {
    char buffer[4097];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= 4096) text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!statted || !S_ISREG(st.st_mode)) throw ServiceError(name + " is not a regular file");
  if (st.st_uid != ::geteuid()) throw ServiceError(name + " belongs to another user");
  if ((st.st_mode & 077) != 0)
    throw ServiceError(name + " can be read by others; only its owner may (chmod 600 " + name + ")");
  if (text.size() > 4096) throw ServiceError(name + " is larger than 4 KiB");
  const size_t end = text.find_first_of("\r\n");
  std::string token = text.substr(0, end);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.pop_back();
  bool printable = token.size() >= 16;
  for (char c : token) printable = printable && c > ' ' && c < 0x7F;
  if (!printable) throw ServiceError(name + ": the token must be one line of at least 16 printable characters without spaces");
  return token;
}

std::string LoadOrMake(const std::filesystem::path& file) {
  const std::string name = file.string();
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return ReadToken(file);
    throw ServiceError("cannot make " + name + ": " + std::strerror(errno));
  }
  const std::string token = NewToken();
  const std::string line = token + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(name.c_str());
    throw ServiceError("cannot write " + name + ": " + std::strerror(errno));
  }
  return token;
}

}  // namespace

StationTokens LoadStationTokens(const std::filesystem::path& dir) {
  StationTokens t;
  t.control = LoadOrMake(dir / kControlTokenFile);
  t.read = LoadOrMake(dir / kReadTokenFile);
  if (SameToken(t.control, t.read))
    throw ServiceError(std::string(kControlTokenFile) + " and " + kReadTokenFile + " hold the same token; they must differ");
  return t;
}

bool SameToken(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = a.size();
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

}  // namespace tarvel
