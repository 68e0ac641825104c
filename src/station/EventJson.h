// The unit events as JSON objects: the fields of tarvelctl's JSON Lines stream and of the station
// service's event stream, which are the same so that one reader serves both.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "ops/UnitEvents.h"
#include "station/StationEvents.h"

namespace tarvel {

// An event's fields after "type" and "time": "unit" (1-based), "port", and what its type carries.
nlohmann::ordered_json UnitEventFields(const UnitEvent& e);

// A committed record's event: "unit" (1-based), "id", "result" ("ok" or "failed").
nlohmann::ordered_json RecordEventFields(const StationEvent::RecordStored& r);
// The records' database stopped or started answering: `reachable`, `store`, `why`.
nlohmann::ordered_json RecordsReachFields(const StationEvent::RecordsReach& r);
// A unit's counts: "unit" (1-based), "ok", "ng", "marked".
nlohmann::ordered_json CountsFields(int unit, const PartCount& count);
// How the records fare: "store", "stored", "lost", "waiting".
nlohmann::ordered_json RecordsStateJson(const RecordsState& records);

// One object with "type" and "time" (UTC, ISO 8601 with milliseconds) first, then `fields`.
nlohmann::ordered_json EventObject(std::string_view type, EventClock::time_point time, nlohmann::ordered_json fields);

// One line of JSON; texts from units or files that are not UTF-8 are replaced, never a broken stream.
std::string JsonText(const nlohmann::ordered_json& j);

}  // namespace tarvel
