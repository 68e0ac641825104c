/*
 * Turns unit events into ordered JSON objects and single-line text. Each object starts with a type
 * and a local ISO time, followed by fields chosen by the event's type. Part outcomes reuse
 * PartMessage, so streamed and stored texts match.
 */
#include "service/EventJson.h"

#include <ctime>

#include "base/Format.h"

namespace tarvel {
namespace {

int64_t Milliseconds(EventClock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

std::string IsoTime(EventClock::time_point t) {
  const std::time_t seconds = EventClock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  // The remainder is negative for times before the epoch, which the argument below folds back into
  // 0..999.
  const int64_t ms = Milliseconds(t.time_since_epoch()) % 1000;
  // tm_gmtoff is in seconds east of UTC; -19800 s gives -330 min, printed as "-05:30".
  const long offset = local.tm_gmtoff / 60;
  const long magnitude = offset < 0 ? -offset : offset;
  return Format("%s.%0.3d%s%0.2d:%0.2d", text, ms < 0 ? ms + 1000 : ms, offset < 0 ? "-" : "+",
                static_cast<int64_t>(magnitude / 60), static_cast<int64_t>(magnitude % 60));
}

nlohmann::ordered_json UnitEventFields(const UnitEvent& e) {
  nlohmann::ordered_json j;
  // Units are held zero-based; the JSON shows them from 1.
  j["unit"] = e.unit + 1;
  j["port"] = e.port;
  switch (e.type) {
    case UnitEvent::Type::Found:
      j["model"] = e.model;
      j["version"] = e.version;
      break;
    case UnitEvent::Type::Lost:
      break;
    case UnitEvent::Type::Started:
      j["operation"] = std::string(OperationName(e.operation));
      break;
    case UnitEvent::Type::Phase:
      j["operation"] = std::string(OperationName(e.operation));
      j["phase"] = std::string(PhaseName(e.phase));
      break;
    case UnitEvent::Type::Progress:
      j["operation"] = std::string(OperationName(e.operation));
      j["phase"] = std::string(PhaseName(e.phase));
      j["done"] = e.done;
      j["total"] = e.total;
      break;
    case UnitEvent::Type::Finished: {
      // Finished events are read through e.result, so one without a result must not reach this
      // case.
      const UnitResult& r = *e.result;
      j["operation"] = std::string(OperationName(r.operation));
      j["phase"] = std::string(PhaseName(r.phase));
      j["result"] = r.ok ? "ok" : "failed";
      j["status"] = r.status;
      j["message"] = r.message;
      if (!r.detail.empty()) j["detail"] = r.detail;
      j["bytes"] = r.bytes;
      j["duration_ms"] = Milliseconds(r.ended - r.started);
      if (r.serial) j["serial"] = *r.serial;
      break;
    }
    case UnitEvent::Type::Part: {
      const PartRecord& p = *e.part;
      j["result"] = p.ok ? "ok" : "failed";
      j["status"] = p.code;
      j["message"] = PartMessage(p);
      if (p.serial) j["serial"] = *p.serial;
      j["ok"] = p.okCount;
      j["ng"] = p.ngCount;
      break;
    }
  }
  return j;
}

std::string PartMessage(const PartRecord& p) {
  return p.ok ? std::string("Successed !") : Format("Failed : Error=0x%0.2x!", p.code);
}

nlohmann::ordered_json EventObject(std::string_view type, EventClock::time_point time, nlohmann::ordered_json fields) {
  nlohmann::ordered_json j;
  j["type"] = std::string(type);
  j["time"] = IsoTime(time);
  // ordered_json keeps insertion order, so type and time stay first. A field with either name
  // overwrites that value in place.
  for (auto& [key, value] : fields.items()) j[key] = std::move(value);
  return j;
}

std::string JsonText(const nlohmann::ordered_json& j) {
  // Indent -1 keeps the object on one line. With the replace handler, invalid UTF-8 is written as
  // U+FFFD instead of dump throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarvel
