/*
 * Describes each record field once, as a table of name, kind, column types, constraint and a pair
 * of accessor functions, and builds the JSON and CSV output on that table. The templates turn a
 * pointer to a ProductionRecord member into the plain get and set functions that RecordField
 * keeps, so the order of RecordFields() drives every listing. ParseUtcTime hands its result to
 * UtcIsoTime, so a parsed time and a written time come out in the same text form. NewRecordId
 * gives each record its random key.
 */
#include "records/ProductionRecord.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <type_traits>
#include <utility>

namespace tarvel {
namespace {

// An int widens to int64_t; an empty optional becomes monostate, which the stores write as NULL.
FieldValue ValueOf(const std::string& v) { return v; }
FieldValue ValueOf(int v) { return int64_t{v}; }
template <class T>
FieldValue ValueOf(const std::optional<T>& v) {
  return v ? FieldValue(static_cast<int64_t>(*v)) : FieldValue();
}

// A value of the other kind, or none, clears the member to an empty string, 0 or nullopt rather
// than failing.
void Assign(std::string& member, FieldValue v) {
  std::string* text = std::get_if<std::string>(&v);
  member = text ? std::move(*text) : std::string();
}
void Assign(int& member, FieldValue v) {
  const int64_t* n = std::get_if<int64_t>(&v);
  member = n ? static_cast<int>(*n) : 0;
}
template <class T>
void Assign(std::optional<T>& member, FieldValue v) {
  const int64_t* n = std::get_if<int64_t>(&v);
  member = n ? std::optional<T>(static_cast<T>(*n)) : std::nullopt;
}

// One instantiation per member pointer, so each Get and Set is an ordinary function whose address
// fits RecordField's function pointers.
template <auto Member>
FieldValue Get(const ProductionRecord& r) {
  return ValueOf(r.*Member);
}
template <auto Member>
void Set(ProductionRecord& r, FieldValue v) {
  Assign(r.*Member, std::move(v));
}

// The member's type without reference or const, e.g. std::optional<int64_t> for &R::durationMs.
template <auto Member>
using MemberType = std::remove_cvref_t<decltype(std::declval<ProductionRecord>().*Member)>;

// True only for std::optional, so a field's nullable flag follows its member's declared type:
// durationMs and serial are nullable, the others NOT NULL.
template <class T>
constexpr bool kOptional = false;
template <class T>
constexpr bool kOptional<std::optional<T>> = true;

// A field kept in a member of the record; nullable when the member is optional.
template <auto Member>
RecordField MemberField(std::string_view name, FieldKind kind, std::string_view sqlite, std::string_view postgres,
                        std::string_view constraint = {}) {
  return {name, kind, kOptional<MemberType<Member>>, sqlite, postgres, constraint, &Get<Member>, &Set<Member>};
}

// Texts are TEXT columns in SQLite and text in PostgreSQL; numbers are INTEGER in SQLite.
template <auto Member>
RecordField Text(std::string_view name, std::string_view constraint = {}) {
  // A text field bound to a member that is not a std::string fails to compile here, not at run
  // time.
  static_assert(std::is_same_v<MemberType<Member>, std::string>);
  return MemberField<Member>(name, FieldKind::Text, "TEXT", "text", constraint);
}

template <auto Member>
RecordField Number(std::string_view name, std::string_view postgres, std::string_view constraint = {}) {
  static_assert(!std::is_same_v<MemberType<Member>, std::string>);
  return MemberField<Member>(name, FieldKind::Number, "INTEGER", postgres, constraint);
}

// The result is the text "ok" or "failed".
FieldValue ResultOf(const ProductionRecord& r) { return std::string(r.ok ? "ok" : "failed"); }
// Anything but the exact text "ok", a number or none included, reads back as failed.
void SetResult(ProductionRecord& r, FieldValue v) {
  const std::string* text = std::get_if<std::string>(&v);
  r.ok = text && *text == "ok";
}

// Quotes only when a comma, quote or line break is present and doubles inner quotes: a"b,c becomes
// "a""b,c".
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

const std::vector<RecordField>& RecordFields() {
  using R = ProductionRecord;
  // Built once, on first use; the result entry is the only one not bound to a member and maps the
  // bool ok to the text "ok" or "failed".
  static const std::vector<RecordField> kFields = {
      Text<&R::id>("id", "PRIMARY KEY"),
      MemberField<&R::time>("time", FieldKind::Time, "TEXT", "timestamptz"),
      Number<&R::durationMs>("duration_ms", "bigint"),
      Text<&R::station>("station"),
      Number<&R::unit>("unit", "integer"),
      Text<&R::port>("port"),
      Text<&R::adapter>("adapter"),
      Text<&R::unitModel>("unit_model"),
      Text<&R::unitVersion>("unit_version"),
      Text<&R::mode>("mode", "CHECK (mode IN ('host', 'standalone'))"),
      Text<&R::operation>("operation"),
      Number<&R::attempt>("attempt", "integer"),
      Text<&R::chip>("chip"),
      Text<&R::project>("project"),
      Text<&R::projectSha256>("project_sha256"),
      Text<&R::imageChecksums>("image_checksums"),
      Number<&R::serial>("serial", "bigint"),
      {"result", FieldKind::Text, false, "TEXT", "text", "CHECK (result IN ('ok', 'failed'))", &ResultOf,
       &SetResult},
      Number<&R::status>("status", "integer"),
      Text<&R::message>("message"),
      Text<&R::detail>("detail", "DEFAULT ''"),
      Text<&R::file>("file", "DEFAULT ''"),
      Text<&R::fileSha256>("file_sha256", "DEFAULT ''"),
      Number<&R::badLines>("bad_lines", "integer", "DEFAULT 0"),
      Text<&R::startedBy>("started_by", "DEFAULT ''"),
  };
  return kFields;
}

const std::vector<std::string_view>& RecordFieldNames() {
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> names;
    for (const RecordField& f : RecordFields()) names.push_back(f.name);
    return names;
  }();
  return kNames;
}

// operator[] creates the key holding null, so a monostate field stays null in the output while
// keeping its place in the key order.
std::string RecordJson(const ProductionRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const RecordField& f : RecordFields()) {
    const FieldValue v = f.get(r);
    nlohmann::ordered_json& value = j[std::string(f.name)];
    if (const auto* n = std::get_if<int64_t>(&v))
      value = *n;
    else if (const auto* text = std::get_if<std::string>(&v))
      value = *text;
  }
  // Texts from units and files may hold bytes that are not UTF-8: they are replaced, never refused.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
  std::string line;
  for (const RecordField& f : RecordFields()) {
    // The comma is skipped only before the first entry, found by address; a monostate value writes
    // nothing, leaving an empty field between commas.
    if (&f != &RecordFields().front()) line += ',';
    const FieldValue v = f.get(r);
    if (const auto* n = std::get_if<int64_t>(&v))
      line += std::to_string(*n);
    else if (const auto* text = std::get_if<std::string>(&v))
      line += CsvField(*text);
  }
  return line;
}

std::string UtcIsoTime(EventClock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds toward minus infinity for times before the epoch: ms = -1 gives (-1 - 999) / 1000 = -1
  // second and a millisecond part of -1 - (-1000) = 999, i.e. 23:59:59.999 the day before.
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms - int64_t{seconds} * 1000));
  return text;
}

std::optional<std::string> ParseUtcTime(std::string_view text) {
  // A date, a time of day, and with a time its offset from UTC (Z, +01:00, -0500; none is UTC).
  static const std::regex kForm(
      R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?(?:Z|([+-])(\d{2}):?(\d{2}))?)?Z?)");
  std::cmatch m;
  if (!std::regex_match(text.data(), text.data() + text.size(), m, kForm)) return std::nullopt;
  // An unmatched optional group yields the given default, so "2026-12-13" becomes midnight.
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
    // Fraction digits are padded on the right: ".5" becomes 500 ms and ".12" becomes 120 ms.
    digits.resize(3, '0');
    ms = std::stoi(digits);
  }
  // timegm would quietly normalise out-of-range fields, so these bounds are checked first; a
  // second of 60 passes and is carried into the next minute.
  if (t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60)
    return std::nullopt;
  const int mday = t.tm_mday;
  std::time_t seconds = timegm(&t);
  if (t.tm_mday != mday) return std::nullopt;  // 2026-02-30 became March
  if (m[8].matched) {
    const int hours = number(9, 0), minutes = number(10, 0);
    if (hours > 23 || minutes > 59) return std::nullopt;
    const std::time_t offset = hours * 3600 + minutes * 60;
    // An offset gives local time, so a plus sign subtracts: 2026-12-13T09:00:00+01:00 becomes
    // 08:00:00 UTC.
    seconds += m[8].str() == "+" ? -offset : offset;
  }
  // Rewritten through UtcIsoTime, so every accepted form comes back with milliseconds and a
  // trailing Z.
  return UtcIsoTime(EventClock::time_point(std::chrono::seconds(seconds)) + std::chrono::milliseconds(ms));
}

std::string NewRecordId() {
  uint8_t b[16];
  size_t got = 0;
  // Loops over short reads, over EINTR and over a zero return; any other failure switches to
  // std::random_device for all 16 bytes.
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
  // Sets the version nibble to 4 and the variant bits to 10, as UUID version 4 requires.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace tarvel
