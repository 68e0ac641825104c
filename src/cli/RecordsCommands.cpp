/*
 * Implements the records and report actions. Parse turns the arguments into a RecordQuery plus an
 * optional program directory and store location, and rejects options the chosen action does not
 * take. RunRecordsCommand resolves the record settings, opens the existing store, and either
 * streams each matching record as CSV or JSON or prints a report as JSON or as PrintReportTable's
 * text. Usage, record and file errors give kExitUsage; a stdout that cannot be written gives
 * kExitOutput.
 */
#include "cli/RecordsCommands.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Format.h"
#include "cli/Cli.h"
#include "records/RecordQuery.h"
#include "records/RecordSettings.h"

namespace tarvel {
namespace {

// A type of its own, so Parse's usage errors are caught apart from RecordError and get the help
// hint.
class RecordsUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Options that take a value, wherever they stand.
bool TakesValue(const std::string& a) {
  // IsRecordsCommand uses this list too, to skip an option's value while looking for the action
  // word.
  static const char* kWithValue[] = {"--dir", "--records", "--station", "--since", "--until", "--unit",
                                     "--serial", "--result", "--format", "--by", "--started-by", "--answer", "--offset"};
  for (const char* o : kWithValue)
    if (a == o) return true;
  return false;
}

// byGiven, formatGiven and serialOrResult note which options appeared, for the checks at the end
// of Parse.
struct RecordsOptions {
  std::string command;
  std::optional<std::string> dir, url;
  RecordQuery query;
  bool json = false;
  bool byGiven = false, formatGiven = false, serialOrResult = false;
};

RecordsOptions Parse(const std::vector<std::string>& args) {
  RecordsOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Advances i past the value; throws when the option is the last argument.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw RecordsUsage("option " + a + " needs a value");
      return args[++i];
    };
    if (!a.starts_with("--")) {
      // The first plain word is the action, and a second one is an error.
      if (!o.command.empty()) throw RecordsUsage(o.command + " takes options only, not \"" + a + "\"");
      o.command = a;
    } else if (a == "--dir") {
      o.dir = value();
    } else if (a == "--records") {
      o.url = value();
    } else if (a == "--json") {
      o.json = true;
    } else if (TakesValue(a) && a != "--answer" && a != "--offset") {
      // --started-by is the parameter started_by.
      std::string name = a.substr(2);
      // Example: "--started-by" becomes "started_by".
      std::replace(name.begin(), name.end(), '-', '_');
      try {
        // A RecordQueryError for a bad value is turned into a usage error.
        SetRecordQueryParameter(o.query, name, value(), a);
      } catch (const RecordQueryError& e) {
        throw RecordsUsage(e.what());
      }
      o.byGiven = o.byGiven || name == "by";
      o.formatGiven = o.formatGiven || name == "format";
      o.serialOrResult = o.serialOrResult || name == "serial" || name == "result";
    } else {
      throw RecordsUsage("unknown option " + a + " for " + (o.command.empty() ? "records" : o.command));
    }
  }
  // Checked after the loop, so the order of the options does not matter.
  if (o.command == "records" && (o.json || o.byGiven))
    throw RecordsUsage("records takes --format json|csv (and no --by or --json)");
  if (o.command == "report" && (o.formatGiven || o.serialOrResult))
    throw RecordsUsage("report takes --since, --until, --unit, --station, --started-by, --by and --json");
  return o;
}

// One decimal. Example: a ratio of 0.9876 times 100 gives "98.8".
std::string Fixed1(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// An absent ratio prints as "-".
std::string Percent(std::optional<double> r) { return r ? Fixed1(*r * 100) + " %" : "-"; }

// Statuses above 0xFF print in decimal, others as two hex digits: 5 gives "0x05", 300 gives "300".
std::string StatusText(int status) { return status > 0xFF ? std::to_string(status) : Format("0x%0.2x", status); }

}  // namespace

// Example: {"--since", "report", "records"} is true, because "report" is skipped as the value of
// --since and "records" is the action.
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
  const std::string head = by == ReportGrouping::All ? "" : GroupingName(by);
  // The key column is at least 3 wide and as wide as the longest key; grouping All has no heading.
  size_t keyWidth = std::max<size_t>(head.size(), 3);
  for (const ReportGroup& g : report.groups) keyWidth = std::max(keyWidth, g.key.size());
  out << Format("%-*s %9s %9s %9s %9s %8s %10s %9s\n", static_cast<int>(keyWidth), head, "records", "parts", "good",
                "failed", "yield", "first-pass", "parts/h");
  for (const ReportGroup& g : report.groups) {
    // When PartsPerHour has no value, the column shows "-".
    const auto perHour = PartsPerHour(g);
    // A group of records that name nobody (parts no one here started, say) is not a blank line.
    out << Format("%-*s %9d %9d %9d %9d %8s %10s %9s\n", static_cast<int>(keyWidth), g.key.empty() ? "-" : g.key, g.records, g.parts, g.good,
                  g.failed, Percent(YieldOf(g.good, g.parts)), Percent(YieldOf(g.firstPass, g.parts)),
                  perHour ? Fixed1(*perHour) : std::string("-"));
  }
  if (report.groups.empty()) out << "(no records)\n";
  if (!report.failures.empty()) {
    out << "\nfailures by status:\n";
    for (const FailureCount& f : report.failures)
      out << Format("  %-6s %9d  ", StatusText(f.status), f.count) << f.message << '\n';
  }
  // Said even when none: a line's report is read for it.
  out << "\nserial numbers given to more than one good part: " << report.duplicates.size() << '\n';
  // At most 20 duplicates are listed, followed by a count of the rest.
  constexpr size_t kListed = 20;
  for (size_t k = 0; k < report.duplicates.size() && k < kListed; ++k) {
    const DuplicateSerial& d = report.duplicates[k];
    out << Format("  %s %d (0x%0.8x): %d parts\n", d.chip, d.serial, d.serial, d.parts);
  }
  if (report.duplicates.size() > kListed)
    out << Format("  ... and %d more (--json lists them all)\n", report.duplicates.size() - kListed);
}

int RunRecordsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  RecordsOptions o;
  try {
    // Options are checked before any directory or store is touched.
    o = Parse(args);
  } catch (const RecordsUsage& e) {
    err << "tarvelctl: " << e.what() << "\n(tarvelctl --help shows the actions and options)\n";
    return kExitUsage;
  }
  try {
    // Reading makes no program directory: without one there are no records to read.
    const std::filesystem::path dir = o.dir ? std::filesystem::path(*o.dir) : DefaultProgramDirectory(false);
    const RecordSettings settings = ResolveRecordSettings(dir, o.url, std::nullopt);
    // An empty URL means recording is off.
    if (settings.url.empty()) throw RecordError("recording is off (records=off): there are no records to read");
    // Reading never creates a store: a mistyped path says so instead of showing an empty one.
    if (settings.url.starts_with("sqlite:") && !std::filesystem::exists(settings.url.substr(7)))
      throw RecordError("no records file " + settings.url.substr(7));
    // Reading needs no queue: nothing is written, not even in the program directory.
    std::unique_ptr<RecordStore> store = OpenRecordStore(settings.url, {});
    if (o.command == "records") {
      if (o.query.format == "csv") out << RecordCsvHeader() << '\n';
      // Called once per matching record. Throwing on a failed stdout stops the listing; the
      // handler below then reports it as kExitOutput.
      store->list(o.query.filter, [&](const ProductionRecord& r) {
        out << (o.query.format == "csv" ? RecordCsv(r) : RecordJson(r)) << '\n';
        if (!out) throw RecordError("stdout could not be written");
      });
    } else {
      const RecordReport report = store->report(o.query.filter, o.query.by);
      if (o.json)
        out << ReportJson(report, o.query.by) << '\n';
      else
        PrintReportTable(out, report, o.query.by);
    }
  } catch (const RecordError& e) {
    // A RecordError caused by stdout gives kExitOutput instead of its own message.
    out.flush();
    if (!out) {
      err << "tarvelctl: stdout could not be written\n";
      return kExitOutput;
    }
    err << "tarvelctl: " << e.what() << '\n';
    return kExitUsage;
  } catch (const FileError& e) {
    // A FileError is reported as a missing program directory.
    err << "tarvelctl: no program directory: " << e.what() << '\n';
    return kExitUsage;
  }
  // Flushed so that a late stdout failure still gives kExitOutput.
  out.flush();
  if (!out) {
    err << "tarvelctl: stdout could not be written\n";
    return kExitOutput;
  }
  return kExitOk;
}

}  // namespace tarvel
