// What a reader of the production records asks for, by named parameters: the same names on
// tarvelctl's command line ("--since ...") and in the station service's queries ("?since=..."), and the
// report as one JSON object.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "records/RecordStore.h"

namespace tarvel {

class RecordQueryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RecordQuery {
  RecordFilter filter;
  ReportGrouping by = ReportGrouping::All;
  std::string format = "json";  // of a listing: json or csv
};

// Takes one parameter: since, until (UTC times), unit (1..10), serial (decimal or 0x hex), result (ok or
// failed), station, started_by (who started the jobs), format (json or csv), by (unit, chip, day,
// station, or started_by, also spelt started-by as tarvelctl's options are). `shown` is the name as the user
// wrote it, for the message. False for a name it does not know; throws RecordQueryError for a bad value.
bool SetRecordQueryParameter(RecordQuery& query, const std::string& name, const std::string& value,
                             const std::string& shown);

// "unit", "chip", "day", "station", "started_by" or "all".
const char* GroupingName(ReportGrouping by);
// Parts per hour over the time the group's records span; none for a span under a minute.
std::optional<double> PartsPerHour(const ReportGroup& g);
// Good parts / parts; none without parts.
std::optional<double> YieldOf(int64_t good, int64_t parts);

std::string ReportJson(const RecordReport& report, ReportGrouping by);

}  // namespace tarvel
