/*
 * Turns unit, record, count and records-state events into JSON objects whose keys keep insertion
 * order; EventObject puts "type" and "time" ahead of a kind's fields, and JsonText writes the
 * result as one line.
 */
#include "station/EventJson.h"

#include <type_traits>

#include "base/Format.h"
#include "records/ProductionRecord.h"

namespace tarvel {
namespace {

int64_t Milliseconds(EventClock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

nlohmann::ordered_json UnitEventFields(const UnitEvent& e) {
  nlohmann::ordered_json j;
  // Units are 0-based inside the station and 1-based in JSON: unit 0 is written as 1.
  j["unit"] = e.unit + 1;
  j["port"] = e.port;
  // if constexpr picks the fields of whichever alternative the variant holds; a kind not listed
  // adds nothing beyond unit and port.
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, UnitEvent::Found>) {
          j["model"] = k.model;
          j["version"] = k.version;
        } else if constexpr (std::is_same_v<K, UnitEvent::Lost>) {
          j["why"] = k.why;
        } else if constexpr (std::is_same_v<K, UnitEvent::Started>) {
          j["operation"] = std::string(OperationName(k.operation));
        } else if constexpr (std::is_same_v<K, UnitEvent::Phase>) {
          j["operation"] = std::string(OperationName(k.operation));
          j["phase"] = std::string(PhaseName(k.phase));
        } else if constexpr (std::is_same_v<K, UnitEvent::Progress>) {
          j["operation"] = std::string(OperationName(k.operation));
          j["phase"] = std::string(PhaseName(k.phase));
          j["done"] = k.done;
          j["total"] = k.total;
        } else if constexpr (std::is_same_v<K, UnitEvent::Finished>) {
          const UnitResult& r = k.result;
          j["operation"] = std::string(OperationName(r.operation));
          j["phase"] = std::string(PhaseName(r.phase));
          j["result"] = r.ok ? "ok" : "failed";
          j["status"] = r.status;
          j["message"] = r.message;
          if (!r.detail.empty()) j["detail"] = r.detail;
          j["bytes"] = r.bytes;
          // The duration is truncated to whole milliseconds: 1.9996 s becomes 1999.
          j["duration_ms"] = Milliseconds(r.ended - r.started);
          if (r.serial) j["serial"] = *r.serial;
        } else if constexpr (std::is_same_v<K, UnitEvent::Part>) {
          const PartRecord& p = k.part;
          j["result"] = p.ok ? "ok" : "failed";
          j["status"] = p.code;
          j["message"] = p.message;
          if (p.serial) j["serial"] = *p.serial;
          j["ok"] = p.okCount;
          j["ng"] = p.ngCount;
        } else if constexpr (std::is_same_v<K, UnitEvent::Stray>) {
          j["what"] = k.what;
          j["detail"] = k.detail;
          j["count"] = k.count;
        }
      },
      e.kind);
  return j;
}

nlohmann::ordered_json RecordEventFields(const StationEvent::RecordStored& r) {
  return {{"unit", r.unit + 1}, {"id", r.id}, {"result", r.ok ? "ok" : "failed"}};
}

nlohmann::ordered_json RecordsReachFields(const StationEvent::RecordsReach& r) {
  return {{"reachable", r.reachable}, {"store", r.store}, {"why", r.why}};
}

nlohmann::ordered_json CountsFields(int unit, const PartCount& count) {
  return {{"unit", unit + 1}, {"ok", count.ok}, {"ng", count.ng}, {"marked", count.marked}};
}

nlohmann::ordered_json RecordsStateJson(const RecordsState& records) {
  nlohmann::ordered_json j{
      {"store", records.url}, {"stored", records.stored}, {"lost", records.lost}, {"waiting", records.waiting}};
  // The reason is present only when records are waiting, so readers can take its presence to mean
  // a backlog.
  if (records.waiting > 0) j["waiting_because"] = records.waitingBecause;
  return j;
}

nlohmann::ordered_json EventObject(std::string_view type, EventClock::time_point time, nlohmann::ordered_json fields) {
  nlohmann::ordered_json j;
  j["type"] = std::string(type);
  j["time"] = UtcIsoTime(time);
  // Fields are moved in after type and time; a field with either name would replace that value in
  // its first place.
  for (auto& [key, value] : fields.items()) j[key] = std::move(value);
  return j;
}

std::string JsonText(const nlohmann::ordered_json& j) {
  // An indent of -1 gives compact output with no newlines, ASCII escaping is off, and invalid
  // UTF-8 is replaced with U+FFFD instead of making dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarvel
