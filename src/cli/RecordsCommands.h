// tarvelctl's reading of the production records: "records" lists them (JSON Lines or CSV), "report"
// sums them up (yield, first-pass yield, parts per hour, failures by status code).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "records/RecordStore.h"

namespace tarvel {

// Whether the command line asks for "records" or "report" (its first word that is no option or value).
bool IsRecordsCommand(const std::vector<std::string>& args);
// Runs it; the exit status.
int RunRecordsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// A report as a table for people (ReportJson in records/RecordQuery.h gives it as one JSON object).
void PrintReportTable(std::ostream& out, const RecordReport& report, ReportGrouping by);

}  // namespace tarvel
