/*
 * Turns named query parameters into a RecordQuery, checking each value and throwing
 * RecordQueryError with the name as the user spelt it. It also renders a RecordReport as one JSON
 * object, adding yield and rate figures. PartsPerHour and YieldOf give none where a figure has no
 * meaning, and ReportJson writes that as null.
 */
#include "records/RecordQuery.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace tarvel {

bool SetRecordQueryParameter(RecordQuery& query, const std::string& name, const std::string& value,
                             const std::string& shown) {
  RecordFilter& f = query.filter;
  if (name == "since" || name == "until") {
    // The normalised UtcIsoTime text is stored, not the value as typed.
    const auto t = ParseUtcTime(value);
    if (!t)
      throw RecordQueryError(shown + " takes a time such as 2026-12-13 (UTC), 2026-12-13T08:00:00Z or "
                             "2026-12-13T09:00:00+01:00, not \"" + value + "\"");
    (name == "since" ? f.since : f.until) = *t;
  } else if (name == "unit") {
    int unit = 0;
    // The round trip through to_string rejects "03", "+3" and "3x", which sscanf alone would
    // accept.
    if (std::sscanf(value.c_str(), "%d", &unit) != 1 || std::to_string(unit) != value || unit < 1 || unit > 10)
      throw RecordQueryError(shown + " takes a unit number 1..10, not \"" + value + "\"");
    f.unit = unit;
  } else if (name == "serial") {
    try {
      size_t used = 0;
      // Base 0 reads "0x1F" as hex, "31" as decimal, and "010" as octal 8; stoull would wrap "-1",
      // hence the sign check, and the out_of_range thrown here is caught below and reworded.
      const unsigned long long n = std::stoull(value, &used, 0);
      if (used != value.size() || n > 0xFFFFFFFFull || value.starts_with('-')) throw std::out_of_range(value);
      f.serial = static_cast<uint32_t>(n);
    } catch (const std::exception&) {
      throw RecordQueryError(shown + " takes a serial number (decimal or 0x hex), not \"" + value + "\"");
    }
  } else if (name == "result") {
    if (value != "ok" && value != "failed") throw RecordQueryError(shown + " takes ok or failed, not \"" + value + "\"");
    f.ok = value == "ok";
  } else if (name == "station") {
    f.station = value;
  } else if (name == "started_by") {
    f.startedBy = value;
  } else if (name == "format") {
    if (value != "json" && value != "csv") throw RecordQueryError(shown + " takes json or csv, not \"" + value + "\"");
    query.format = value;
  } else if (name == "by") {
    // Both spellings map to StartedBy; a match returns at once.
    static const std::pair<const char*, ReportGrouping> kBy[] = {{"unit", ReportGrouping::Unit},
                                                                 {"chip", ReportGrouping::Chip},
                                                                 {"day", ReportGrouping::Day},
                                                                 {"station", ReportGrouping::Station},
                                                                 {"started_by", ReportGrouping::StartedBy},
                                                                 {"started-by", ReportGrouping::StartedBy}};
    for (const auto& [text, by] : kBy)
      if (value == text) {
        query.by = by;
        return true;
      }
    throw RecordQueryError(shown + " takes unit, chip, day, station or started-by, not \"" + value + "\"");
  } else {
    // An unknown name leaves the query untouched.
    return false;
  }
  return true;
}

const char* GroupingName(ReportGrouping by) {
  switch (by) {
    case ReportGrouping::Unit: return "unit";
    case ReportGrouping::Chip: return "chip";
    case ReportGrouping::Day: return "day";
    case ReportGrouping::Station: return "station";
    case ReportGrouping::StartedBy: return "started_by";
    case ReportGrouping::All: break;
  }
  // Reached for All and for any value outside the enum.
  return "all";
}

std::optional<double> PartsPerHour(const ReportGroup& g) {
  // Parsing both ends first rejects a group without valid times and gives the full form with
  // milliseconds that the sscanf below expects.
  const auto first = ParseUtcTime(g.first), last = ParseUtcTime(g.last);
  if (!first || !last) return std::nullopt;
  auto seconds = [](const std::string& iso) {
    std::tm t{};
    int ms = 0;
    std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &ms);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<double>(timegm(&t)) + ms / 1000.0;
  };
  const double span = seconds(*last) - seconds(*first);
  // Example: 120 parts from 08:00:00.000Z to 09:00:00.000Z span 3600 s, giving 120 per hour; a
  // single record spans 0 s and gets none.
  if (span < 60) return std::nullopt;
  return static_cast<double>(g.parts) * 3600.0 / span;
}

std::optional<double> YieldOf(int64_t good, int64_t parts) {
  if (parts <= 0) return std::nullopt;
  return static_cast<double>(good) / static_cast<double>(parts);
}

std::string ReportJson(const RecordReport& report, ReportGrouping by) {
  auto number = [](std::optional<double> v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json j;
  j["by"] = GroupingName(by);
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const ReportGroup& g : report.groups) {
    nlohmann::ordered_json row;
    row["key"] = g.key;
    row["records"] = g.records;
    row["parts"] = g.parts;
    row["good"] = g.good;
    row["failed"] = g.failed;
    row["yield"] = number(YieldOf(g.good, g.parts));
    row["first_pass_yield"] = number(YieldOf(g.firstPass, g.parts));
    row["parts_per_hour"] = number(PartsPerHour(g));
    row["first"] = g.first;
    row["last"] = g.last;
    groups.push_back(std::move(row));
  }
  j["groups"] = std::move(groups);
  nlohmann::ordered_json failures = nlohmann::ordered_json::array();
  for (const FailureCount& f : report.failures)
    failures.push_back({{"status", f.status}, {"message", f.message}, {"count", f.count}});
  j["failures"] = std::move(failures);
  // "duplicates" holds the count; "duplicate_serials" lists them.
  j["duplicates"] = report.duplicates.size();
  nlohmann::ordered_json duplicates = nlohmann::ordered_json::array();
  for (const DuplicateSerial& d : report.duplicates)
    duplicates.push_back({{"chip", d.chip}, {"serial", d.serial}, {"parts", d.parts}});
  j["duplicate_serials"] = std::move(duplicates);
  // Invalid UTF-8 in keys or messages is replaced, as in RecordJson.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarvel
