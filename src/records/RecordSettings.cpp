#include "records/RecordSettings.h"

#include <regex>

#include "base/Files.h"
#include "records/RecordKeeper.h"
#include "records/RecordStore.h"

namespace tarvel {
namespace {

// "sqlite:relative/path" taken from `base`; other URLs as they are.
std::string Anchored(const std::string& url, const std::filesystem::path& base) {
  if (!url.starts_with("sqlite:")) return url;
  const std::filesystem::path path = url.substr(7);
  if (path.empty() || path.is_absolute()) return url;
  return "sqlite:" + (base / path).lexically_normal().string();
}

std::string Trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

RecordSettings ResolveRecordSettings(const std::filesystem::path& programDir, const std::optional<std::string>& commandUrl,
                                     const std::optional<std::string>& commandStation) {
  RecordSettings s{"sqlite:" + (programDir / kRecordsFile).string(), HostName(), {}};
  const std::filesystem::path file = programDir / kRecordSettingsFile;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
    std::string text;
    try {
      const std::vector<uint8_t> bytes = ReadRegularFile(file, kSettingsFileKind);
      text.assign(bytes.begin(), bytes.end());
    } catch (const FileError& e) {
      throw RecordError(e.what());
    }
    size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = Trimmed(text.substr(start, end - start));
      start = end + 1;
      if (line.empty() || line[0] == '#') continue;
      const size_t eq = line.find('=');
      const std::string name = eq == std::string::npos ? line : Trimmed(line.substr(0, eq));
      const std::string value = eq == std::string::npos ? "" : Trimmed(line.substr(eq + 1));
      if (eq != std::string::npos && name == "records" && !value.empty())
        s.url = value == "off" ? "" : Anchored(value, programDir);
      else if (eq != std::string::npos && name == "station" && !value.empty())
        s.station = value;
      else if (eq != std::string::npos && name == "trace" && !value.empty())
        s.trace = (programDir / value).lexically_normal().string();
      else
        throw RecordError(file.string() + " line " + std::to_string(number) +
                          ": expected records=URL, station=NAME or trace=FILE, not \"" + line + "\"");
    }
  }
  if (commandUrl) s.url = *commandUrl == "off" ? "" : Anchored(*commandUrl, std::filesystem::current_path(ec));
  if (commandStation) {
    if (commandStation->empty()) throw RecordError("--station needs a name");
    s.station = *commandStation;
  }
  return s;
}

std::string UrlWithoutPassword(const std::string& url) {
  // scheme://user:password@host... and password=... in the query.
  static const std::regex kUserPassword(R"(^([a-z]+://[^:/@?]*):[^@/?]*@)");
  static const std::regex kQueryPassword(R"(([?&]password=)[^&]*)");
  std::string out = std::regex_replace(url, kUserPassword, "$1:***@");
  return std::regex_replace(out, kQueryPassword, "$1***");
}

}  // namespace tarvel
