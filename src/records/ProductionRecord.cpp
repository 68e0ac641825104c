#include "records/ProductionRecord.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

namespace tarvel {

const std::vector<std::string_view>& RecordFieldNames() {
  static const std::vector<std::string_view> kNames = {
      "id",        "time",     "duration_ms", "station", "unit",           "port",            "adapter",
      "unit_model", "unit_version", "mode",   "operation", "attempt",      "chip",            "project",
      "project_sha256", "image_checksums", "serial", "result", "status",   "message"};
  return kNames;
}

namespace {

nlohmann::ordered_json ToJson(const ProductionRecord& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["time"] = r.time;
  j["duration_ms"] = r.durationMs ? nlohmann::ordered_json(*r.durationMs) : nlohmann::ordered_json(nullptr);
  j["station"] = r.station;
  j["unit"] = r.unit;
  j["port"] = r.port;
  j["adapter"] = r.adapter;
  j["unit_model"] = r.unitModel;
  j["unit_version"] = r.unitVersion;
  j["mode"] = r.mode;
  j["operation"] = r.operation;
  j["attempt"] = r.attempt;
  j["chip"] = r.chip;
  j["project"] = r.project;
  j["project_sha256"] = r.projectSha256;
  j["image_checksums"] = r.imageChecksums;
  j["serial"] = r.serial ? nlohmann::ordered_json(*r.serial) : nlohmann::ordered_json(nullptr);
  j["result"] = r.ok ? "ok" : "failed";
  j["status"] = r.status;
  j["message"] = r.message;
  return j;
}

std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + '"';
}

}  // namespace

std::string RecordJson(const ProductionRecord& r) {
  // Texts from units and files may hold bytes that are not UTF-8: they are replaced, never refused.
  return ToJson(r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string RecordCsvHeader() {
  std::string line;
  for (std::string_view name : RecordFieldNames()) {
    if (!line.empty()) line += ',';
    line += name;
  }
  return line;
}

std::string RecordCsv(const ProductionRecord& r) {
  const std::string fields[] = {
      r.id, r.time, r.durationMs ? std::to_string(*r.durationMs) : "", r.station, std::to_string(r.unit), r.port,
      r.adapter, r.unitModel, r.unitVersion, r.mode, r.operation, std::to_string(r.attempt), r.chip, r.project,
      r.projectSha256, r.imageChecksums, r.serial ? std::to_string(*r.serial) : "", r.ok ? "ok" : "failed",
      std::to_string(r.status), r.message};
  std::string line;
  for (const std::string& f : fields) {
    if (&f != &fields[0]) line += ',';
    line += CsvField(f);
  }
  return line;
}

std::string UtcIsoTime(EventClock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms - int64_t{seconds} * 1000));
  return text;
}

std::optional<std::string> ParseUtcTime(std::string_view text) {
  static const std::regex kForm(
      R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?)?Z?)");
  std::cmatch m;
  if (!std::regex_match(text.data(), text.data() + text.size(), m, kForm)) return std::nullopt;
  auto number = [&](int k, int otherwise) { return m[k].matched ? std::stoi(m[k].str()) : otherwise; };
  std::tm t{};
  t.tm_year = number(1, 1970) - 1900;
  t.tm_mon = number(2, 1) - 1;
  t.tm_mday = number(3, 1);
  t.tm_hour = number(4, 0);
  t.tm_min = number(5, 0);
  t.tm_sec = number(6, 0);
  int ms = 0;
  if (m[7].matched) {
    std::string digits = m[7].str();
    digits.resize(3, '0');
    ms = std::stoi(digits);
  }
  if (t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60)
    return std::nullopt;
  const int mday = t.tm_mday;
  const std::time_t seconds = timegm(&t);
  if (t.tm_mday != mday) return std::nullopt;  // 2026-02-30 became March
  return UtcIsoTime(EventClock::time_point(std::chrono::seconds(seconds)) + std::chrono::milliseconds(ms));
}

std::string NewRecordId() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No kernel random source: the standard library's is good enough for an id.
      std::random_device device;
      for (uint8_t& byte : b) byte = static_cast<uint8_t>(device());
      break;
    }
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace tarvel
