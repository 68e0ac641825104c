// The unit events as JSON objects: the fields of tarvelctl's JSON Lines stream and of the station
// service's event stream, which are the same so that one reader serves both.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "ops/UnitEvents.h"

namespace tarvel {

// "2026-12-12T21:56:30.123+01:00": local time with its offset from UTC.
std::string IsoTime(EventClock::time_point t);

// An event's fields after "type" and "time": "unit" (1-based), "port", and what its type carries.
nlohmann::ordered_json UnitEventFields(const UnitEvent& e);

// The text of a part a unit programmed on its own: "Successed !" or "Failed : Error=0x31!".
std::string PartMessage(const PartRecord& p);

// One object with "type" and "time" first, then `fields`.
nlohmann::ordered_json EventObject(std::string_view type, EventClock::time_point time, nlohmann::ordered_json fields);

// One line of JSON; texts from units or files that are not UTF-8 are replaced, never a broken stream.
std::string JsonText(const nlohmann::ordered_json& j);

}  // namespace tarvel
