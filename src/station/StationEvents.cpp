/*
 * Gives each station event kind its short name by visiting the variant with one overload per
 * alternative; an alternative added without an overload will not compile.
 */
#include "station/StationEvents.h"

namespace tarvel {

std::string_view EventTypeName(const StationEvent& e) {
  struct Name {
    std::string_view operator()(const StationEvent::Counts&) const { return "counts"; }
    std::string_view operator()(const StationEvent::RecordStored&) const { return "record"; }
    std::string_view operator()(const StationEvent::RecordLost&) const { return "record-lost"; }
    std::string_view operator()(const StationEvent::RecordsReach&) const { return "records"; }
  };
  return std::visit(Name{}, e.kind);
}

}  // namespace tarvel
