#include "cli/RecordsCommands.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Format.h"
#include "cli/Cli.h"
#include "records/RecordSettings.h"

namespace tarvel {
namespace {

class RecordsUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Options that take a value, wherever they stand.
bool TakesValue(const std::string& a) {
  static const char* kWithValue[] = {"--dir", "--records", "--station", "--since", "--until", "--unit",
                                     "--serial", "--result", "--format", "--by", "--answer", "--offset"};
  for (const char* o : kWithValue)
    if (a == o) return true;
  return false;
}

struct RecordsOptions {
  std::string command;
  std::optional<std::string> dir, url, station;
  RecordFilter filter;
  std::string format = "json";
  ReportGrouping by = ReportGrouping::All;
  bool json = false;
};

std::string TimeOption(const std::string& name, const std::string& value) {
  if (auto t = ParseUtcTime(value)) return *t;
  throw RecordsUsage(name + " takes a UTC time such as 2026-12-13 or 2026-12-13T08:00:00Z, not \"" + value + "\"");
}

RecordsOptions Parse(const std::vector<std::string>& args) {
  RecordsOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw RecordsUsage("option " + a + " needs a value");
      return args[++i];
    };
    if (!a.starts_with("--")) {
      if (!o.command.empty()) throw RecordsUsage(o.command + " takes options only, not \"" + a + "\"");
      o.command = a;
    } else if (a == "--dir") {
      o.dir = value();
    } else if (a == "--records") {
      o.url = value();
    } else if (a == "--station") {
      o.station = value();
      o.filter.station = o.station;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--since") {
      o.filter.since = TimeOption(a, value());
    } else if (a == "--until") {
      o.filter.until = TimeOption(a, value());
    } else if (a == "--unit") {
      const std::string& v = value();
      int unit = 0;
      if (std::sscanf(v.c_str(), "%d", &unit) != 1 || std::to_string(unit) != v || unit < 1 || unit > 10)
        throw RecordsUsage("--unit takes a unit number 1..10, not \"" + v + "\"");
      o.filter.unit = unit;
    } else if (a == "--serial") {
      const std::string& v = value();
      try {
        size_t used = 0;
        const unsigned long long n = std::stoull(v, &used, 0);
        if (used != v.size() || n > 0xFFFFFFFFull || v.starts_with('-')) throw std::out_of_range(v);
        o.filter.serial = static_cast<uint32_t>(n);
      } catch (const std::exception&) {
        throw RecordsUsage("--serial takes a serial number (decimal or 0x hex), not \"" + v + "\"");
      }
    } else if (a == "--result") {
      const std::string& v = value();
      if (v != "ok" && v != "failed") throw RecordsUsage("--result takes ok or failed, not \"" + v + "\"");
      o.filter.ok = v == "ok";
    } else if (a == "--format") {
      o.format = value();
      if (o.format != "json" && o.format != "csv") throw RecordsUsage("--format takes json or csv, not \"" + o.format + "\"");
    } else if (a == "--by") {
      const std::string& v = value();
      static const std::pair<const char*, ReportGrouping> kBy[] = {{"unit", ReportGrouping::Unit},
                                                                   {"chip", ReportGrouping::Chip},
                                                                   {"day", ReportGrouping::Day},
                                                                   {"station", ReportGrouping::Station}};
      bool known = false;
      for (const auto& [name, by] : kBy)
        if (v == name) o.by = by, known = true;
      if (!known) throw RecordsUsage("--by takes unit, chip, day or station, not \"" + v + "\"");
    } else {
      throw RecordsUsage("unknown option " + a + " for " + (o.command.empty() ? "records" : o.command));
    }
  }
  if (o.command == "records" && (o.json || o.by != ReportGrouping::All))
    throw RecordsUsage("records takes --format json|csv (and no --by or --json)");
  if (o.command == "report" && (o.format != "json" || o.filter.serial || o.filter.ok))
    throw RecordsUsage("report takes --since, --until, --unit, --station, --by and --json");
  return o;
}

const char* GroupName(ReportGrouping by) {
  switch (by) {
    case ReportGrouping::Unit: return "unit";
    case ReportGrouping::Chip: return "chip";
    case ReportGrouping::Day: return "day";
    case ReportGrouping::Station: return "station";
    case ReportGrouping::All: break;
  }
  return "all";
}

// Parts per hour over the time the group's records span; none for a span under a minute.
std::optional<double> PartsPerHour(const ReportGroup& g) {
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
  if (span < 60) return std::nullopt;
  return static_cast<double>(g.parts) * 3600.0 / span;
}

std::optional<double> Ratio(int64_t a, int64_t b) {
  if (b <= 0) return std::nullopt;
  return static_cast<double>(a) / static_cast<double>(b);
}

std::string Fixed1(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

std::string Percent(std::optional<double> r) { return r ? Fixed1(*r * 100) + " %" : "-"; }

std::string StatusText(int status) { return status > 0xFF ? std::to_string(status) : Format("0x%0.2x", status); }

}  // namespace

bool IsRecordsCommand(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--")) {
      if (TakesValue(args[i])) ++i;
      continue;
    }
    return args[i] == "records" || args[i] == "report";
  }
  return false;
}

void PrintReportTable(std::ostream& out, const RecordReport& report, ReportGrouping by) {
  const std::string head = by == ReportGrouping::All ? "" : GroupName(by);
  size_t keyWidth = std::max<size_t>(head.size(), 3);
  for (const ReportGroup& g : report.groups) keyWidth = std::max(keyWidth, g.key.size());
  out << Format("%-*s %9s %9s %9s %9s %8s %10s %9s\n", static_cast<int>(keyWidth), head, "records", "parts", "good",
                "failed", "yield", "first-pass", "parts/h");
  for (const ReportGroup& g : report.groups) {
    const auto perHour = PartsPerHour(g);
    out << Format("%-*s %9d %9d %9d %9d %8s %10s %9s\n", static_cast<int>(keyWidth), g.key, g.records, g.parts, g.good,
                  g.failed, Percent(Ratio(g.good, g.parts)), Percent(Ratio(g.firstPass, g.parts)),
                  perHour ? Fixed1(*perHour) : std::string("-"));
  }
  if (report.groups.empty()) out << "(no records)\n";
  if (!report.failures.empty()) {
    out << "\nfailures by status:\n";
    for (const FailureCount& f : report.failures)
      out << Format("  %-6s %9d  ", StatusText(f.status), f.count) << f.message << '\n';
  }
}

std::string ReportJson(const RecordReport& report, ReportGrouping by) {
  auto number = [](std::optional<double> v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json j;
  j["by"] = GroupName(by);
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const ReportGroup& g : report.groups) {
    nlohmann::ordered_json row;
    row["key"] = g.key;
    row["records"] = g.records;
    row["parts"] = g.parts;
    row["good"] = g.good;
    row["failed"] = g.failed;
    row["yield"] = number(Ratio(g.good, g.parts));
    row["first_pass_yield"] = number(Ratio(g.firstPass, g.parts));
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
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int RunRecordsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  RecordsOptions o;
  try {
    o = Parse(args);
  } catch (const RecordsUsage& e) {
    err << "tarvelctl: " << e.what() << "\n(tarvelctl --help shows the actions and options)\n";
    return kExitUsage;
  }
  const std::filesystem::path dir = o.dir ? std::filesystem::path(*o.dir) : ExecutableDirectory();
  try {
    const RecordSettings settings = ResolveRecordSettings(dir, o.url, std::nullopt);
    if (settings.url.empty()) throw RecordError("recording is off (records=off): there are no records to read");
    // Reading never creates a store: a mistyped path says so instead of showing an empty one.
    if (settings.url.starts_with("sqlite:") && !std::filesystem::exists(settings.url.substr(7)))
      throw RecordError("no records file " + settings.url.substr(7));
    // Reading needs no queue: nothing is written, not even in the program directory.
    std::unique_ptr<RecordStore> store = OpenRecordStore(settings.url, {});
    if (o.command == "records") {
      if (o.format == "csv") out << RecordCsvHeader() << '\n';
      store->list(o.filter, [&](const ProductionRecord& r) {
        out << (o.format == "csv" ? RecordCsv(r) : RecordJson(r)) << '\n';
        if (!out) throw RecordError("stdout could not be written");
      });
    } else {
      const RecordReport report = store->report(o.filter, o.by);
      if (o.json)
        out << ReportJson(report, o.by) << '\n';
      else
        PrintReportTable(out, report, o.by);
    }
  } catch (const RecordError& e) {
    out.flush();
    if (!out) {
      err << "tarvelctl: stdout could not be written\n";
      return kExitOutput;
    }
    err << "tarvelctl: " << e.what() << '\n';
    return kExitUsage;
  }
  out.flush();
  if (!out) {
    err << "tarvelctl: stdout could not be written\n";
    return kExitOutput;
  }
  return kExitOk;
}

}  // namespace tarvel
