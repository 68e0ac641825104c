/*
 * Loads the control and read tokens from their own private files, making each missing one with 32
 * fresh random bytes written as 64 hex digits, and then reads the optional named-tokens file,
 * checking every name and token in it against those two. Files are opened without following a
 * final symbolic link and are taken only when they are regular files of the effective user with no
 * group or other permission bits. Both holder and SameToken compare without early exits, so the
 * time a lookup takes does not depend on which token matched or how close a guess came.
 */
#include "service/StationTokens.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace tarvel {
namespace {

// getrandom may return fewer bytes than asked, or be interrupted, so it loops until all 32 are in;
// EINTR retries, and any other failure or a zero return throws. Each byte becomes two lowercase
// hex digits, high half first, so 0xA7 gives "a7" and the token is 64 characters.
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

// The text of a file only this user may read, up to `limit` bytes.
std::string ReadPrivateFile(const std::filesystem::path& file, size_t limit) {
  const std::string name = file.string();
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps a FIFO from blocking the
  // open; the descriptor is closed before any check below can throw.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw ServiceError("cannot open " + name + ": " + std::strerror(errno));
  struct stat st {};
  std::string text;
  const bool statted = ::fstat(fd, &st) == 0;
  // The file is read only when every condition holds; otherwise the checks below throw in order:
  // not regular, another owner, readable by others, too large.
  if (statted && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      static_cast<size_t>(st.st_size) <= limit) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= limit) text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!statted || !S_ISREG(st.st_mode)) throw ServiceError(name + " is not a regular file");
  if (st.st_uid != ::geteuid()) throw ServiceError(name + " belongs to another user");
  if ((st.st_mode & 077) != 0)
    throw ServiceError(name + " can be read by others; only its owner may (chmod 600 " + name + ")");
  // The read size is checked as well as st_size, since the file may have grown after fstat.
  if (text.size() > limit || static_cast<size_t>(st.st_size) > limit)
    throw ServiceError(name + " is larger than " + std::to_string(limit / 1024) + " KiB");
  return text;
}

// Short or empty text fails at once; each character must lie between '!' and '~', so spaces, tabs
// and control bytes fail.
bool UsableToken(std::string_view token) {
  bool printable = token.size() >= 16;
  for (char c : token) printable = printable && c > ' ' && c < 0x7F;
  return printable;
}

std::string ReadToken(const std::filesystem::path& file) {
  const std::string name = file.string();
  const std::string text = ReadPrivateFile(file, 4096);
  // Only the first line counts, with trailing spaces and tabs dropped: "abc…xyz \r\nmore" gives
  // "abc…xyz", while a space inside the token still fails UsableToken.
  const size_t end = text.find_first_of("\r\n");
  std::string token = text.substr(0, end);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.pop_back();
  if (!UsableToken(token))
    throw ServiceError(name + ": the token must be one line of at least 16 printable characters without spaces");
  return token;
}

std::string LoadOrMake(const std::filesystem::path& file) {
  const std::string name = file.string();
  // O_EXCL makes creation atomic: when the file exists (EEXIST) it is read instead, so a token the
  // user wrote is never overwritten; a new file gets mode 0600.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return ReadToken(file);
    throw ServiceError("cannot make " + name + ": " + std::strerror(errno));
  }
  const std::string token = NewToken();
  const std::string line = token + "\n";
  // A short write or failed fsync unlinks the file, so the next start makes a new one instead of
  // reading a partial token.
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(name.c_str());
    throw ServiceError("cannot write " + name + ": " + std::strerror(errno));
  }
  return token;
}

}  // namespace

std::vector<NamedToken> ParseNamedTokens(std::string_view text, const std::string& file,
                                         const std::vector<NamedToken>& taken) {
  std::vector<NamedToken> tokens;
  size_t lineNumber = 0;
  // Line numbers count every line, blank and comment ones included, so messages match what an
  // editor shows; a trailing '\r' is dropped from each line.
  while (!text.empty()) {
    ++lineNumber;
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> words;
    // Words are split on runs of spaces and tabs; leading and repeated separators produce no empty
    // words.
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ' || line[i] == '\t') {
        ++i;
        continue;
      }
      const size_t end = std::min(line.find_first_of(" \t", i), line.size());
      words.push_back(line.substr(i, end - i));
      i = end;
    }
    if (words.empty() || words.front().starts_with('#')) continue;
    const std::string where = file + " line " + std::to_string(lineNumber) + ": ";
    if (words.size() != 3) throw ServiceError(where + "a line is NAME ROLE TOKEN (ROLE control or read)");
    NamedToken t;
    t.name = std::string(words[0]);
    bool nameOk = t.name.size() <= 64;
    for (char c : t.name)
      nameOk = nameOk && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-' || c == '@');
    if (!nameOk)
      throw ServiceError(where + "a name is up to 64 letters, digits and . _ - @, not \"" + t.name + "\"");
    if (words[1] == "control")
      t.role = TokenRole::Control;
    else if (words[1] == "read")
      t.role = TokenRole::Read;
    else
      throw ServiceError(where + "the role is control or read, not \"" + std::string(words[1]) + "\"");
    if (!UsableToken(words[2]))
      throw ServiceError(where + "the token must be at least 16 printable characters without spaces");
    t.token = std::string(words[2]);
    // Each entry is checked against `taken` and against the lines accepted before it, so a
    // repeated name or token throws with the later line's number.
    for (const auto& list : {std::cref(taken), std::cref(tokens)})
      for (const NamedToken& before : list.get()) {
        if (before.name == t.name) throw ServiceError(where + "the name " + t.name + " is given twice");
        if (SameToken(before.token, t.token))
          throw ServiceError(where + "the token of " + t.name + " is that of " + before.name + "; every token must differ");
      }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

StationTokens LoadStationTokens(const std::filesystem::path& dir) {
  StationTokens t;
  t.control = LoadOrMake(dir / kControlTokenFile);
  t.read = LoadOrMake(dir / kReadTokenFile);
  // Distinct tokens keep a read holder from ever being taken for control.
  if (SameToken(t.control, t.read))
    throw ServiceError(std::string(kControlTokenFile) + " and " + kReadTokenFile + " hold the same token; they must differ");
  const std::filesystem::path file = dir / kNamedTokensFile;
  std::error_code ec;
  // symlink_status makes a dangling link count as present, so it is refused when opened rather
  // than silently skipped; only a missing file means no named tokens.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return t;
  // The two files' tokens carry the names control and read: another "control" could not be told from them.
  t.named = ParseNamedTokens(ReadPrivateFile(file, 64 * 1024), file.string(),
                             {{"control", TokenRole::Control, t.control}, {"read", TokenRole::Read, t.read}});
  return t;
}

std::optional<NamedToken> StationTokens::holder(std::string_view token) const {
  // Every token is compared and a match only noted, so that no early return tells which one it was.
  // 0: none; 1: control; 2: read; 3...: the tokens file's.
  size_t found = 0;
  // The ternary keeps the first match while every token is still compared.
  auto check = [&](std::string_view t, size_t k) {
    const bool same = SameToken(token, t);
    found = same && found == 0 ? k : found;
  };
  check(control, 1);
  check(read, 2);
  // Named entries are numbered from 3, so named[0] is 3 and is found again as named[found - 3].
  for (size_t i = 0; i < named.size(); ++i) check(named[i].token, i + 3);
  if (found == 0) return std::nullopt;
  if (found == 1) return NamedToken{"control", TokenRole::Control, control};
  if (found == 2) return NamedToken{"read", TokenRole::Read, read};
  return named[found - 3];
}

bool SameToken(std::string_view a, std::string_view b) {
  // A length mismatch sets diff up front, yet the loop still runs over all of `a`, padding `b`
  // with zeros, so the time depends only on the length of `a`.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = a.size();
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

}  // namespace tarvel
