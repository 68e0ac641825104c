/*
 * Turns a MetricsSnapshot into Prometheus text exposition and keeps the per-operation duration
 * histograms it reads. MetricsText writes each metric family through Exposition: first the HELP
 * and TYPE lines, then that family's samples. It then hands the whole text back with take(). Label
 * values go through MetricLabelValue, so any text from the station's name or an operation's name
 * stays within its quotes. OperationDurations::add fills cumulative buckets, so each bucket
 * already counts every shorter bucket's operations, as the format expects.
 */
#include "service/StationMetrics.h"

#include <charconv>
#include <cmath>

namespace tarvel {
namespace {

// A number as the format reads it: the shortest text that reads back as the same double.
std::string Number(double v) {
  // Infinities and NaN are spelled the way the format spells them, because to_chars would write
  // "inf" and "nan".
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  char text[64];
  // to_chars with no format given writes the shortest round-trip form, so 1.0 becomes "1" and 0.25
  // stays "0.25"; on an error the text is empty.
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return std::string(text, ec == std::errc() ? end : text);
}

// Builds the exposition in one string; the caller must write all samples of a family right after
// that family's HELP and TYPE lines.
class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // With no labels the sample is written as "name value"; otherwise as "name{labels} value", where
  // labels are already joined by the caller.
  void sample(std::string_view name, const std::string& labels, double value) {
    text_ += name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += ' ';
    text_ += Number(value);
    text_ += '\n';
  }
  // Moves the text out, so the Exposition is left empty.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Example: Label("unit", "3") gives unit="3"; the value is escaped, the name is not.
std::string Label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + MetricLabelValue(value) + "\"";
}

}  // namespace

void OperationDurations::add(std::string_view operation, double seconds) {
  auto it = histograms_.find(operation);
  // An operation seen for the first time gets a zeroed histogram; the map's transparent comparator
  // allows the lookup with a string_view.
  if (it == histograms_.end()) it = histograms_.emplace(std::string(operation), Histogram{}).first;
  Histogram& h = it->second;
  // Cumulative: a 0.3 s operation adds one to each bucket from 0.5 up to 300 (ten of the twelve),
  // and to none below 0.5.
  for (size_t i = 0; i < kDurationBuckets.size(); ++i)
    if (seconds <= kDurationBuckets[i]) ++h.buckets[i];
  ++h.count;
  h.sum += seconds;
}

// Example: a"b\c becomes a\"b\\c, and a line feed becomes the two characters \n; every other byte
// is copied as it is.
std::string MetricLabelValue(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string MetricsText(const MetricsSnapshot& s) {
  Exposition e;
  e.family("tarvel_station_info", "gauge", "The station's name and the program's version (always 1).");
  e.sample("tarvel_station_info", Label("station", s.station) + "," + Label("version", s.version), 1);
  e.family("tarvel_start_time_seconds", "gauge", "When the station started, in seconds since the Unix epoch.");
  e.sample("tarvel_start_time_seconds", "", s.startTime);
  e.family("tarvel_uptime_seconds", "gauge", "Seconds since the station started.");
  e.sample("tarvel_uptime_seconds", "", s.uptime);

  e.family("tarvel_parts_total", "counter",
           "Parts counted per unit and result (ok, ng), as the station's counters and report count them.");
  for (const auto& u : s.units) {
    const std::string unit = Label("unit", std::to_string(u.unit));
    e.sample("tarvel_parts_total", unit + "," + Label("result", "ok"), static_cast<double>(u.ok));
    e.sample("tarvel_parts_total", unit + "," + Label("result", "ng"), static_cast<double>(u.ng));
  }
  e.family("tarvel_unit_connected", "gauge", "1 while the unit is connected, else 0.");
  // A second pass over the units, because each unit's connected sample must come after the
  // tarvel_unit_connected header and not among the parts samples; the same pass counts the
  // connected and busy units for the totals below.
  int connected = 0, running = 0;
  for (const auto& u : s.units) {
    e.sample("tarvel_unit_connected", Label("unit", std::to_string(u.unit)), u.connected ? 1 : 0);
    connected += u.connected ? 1 : 0;
    running += u.busy ? 1 : 0;
  }
  e.family("tarvel_units_connected", "gauge", "Units connected.");
  e.sample("tarvel_units_connected", "", connected);
  e.family("tarvel_units", "gauge", "Units configured (the port list).");
  e.sample("tarvel_units", "", static_cast<double>(s.units.size()));
  e.family("tarvel_operations_running", "gauge", "Operations running on the units.");
  e.sample("tarvel_operations_running", "", running);

  // The family header is written even when no histogram is given; only its samples depend on
  // s.durations.
  e.family("tarvel_operation_duration_seconds", "histogram", "How long the units' operations took, per operation.");
  if (s.durations) {
    for (const auto& [operation, h] : s.durations->byOperation()) {
      const std::string op = Label("operation", operation);
      for (size_t i = 0; i < kDurationBuckets.size(); ++i)
        e.sample("tarvel_operation_duration_seconds_bucket", op + "," + Label("le", Number(kDurationBuckets[i])),
                 static_cast<double>(h.buckets[i]));
      // The +Inf bucket holds every operation, so it equals the count.
      e.sample("tarvel_operation_duration_seconds_bucket", op + "," + Label("le", "+Inf"), static_cast<double>(h.count));
      e.sample("tarvel_operation_duration_seconds_sum", op, h.sum);
      e.sample("tarvel_operation_duration_seconds_count", op, static_cast<double>(h.count));
    }
  }

  // The record families appear only on a station that keeps records; otherwise they are left out,
  // not written as zero.
  if (s.keepsRecords) {
    e.family("tarvel_records_stored_total", "counter", "Production records stored since the start.");
    e.sample("tarvel_records_stored_total", "", static_cast<double>(s.recordsStored));
    e.family("tarvel_records_lost_total", "counter", "Production records that could not be stored.");
    e.sample("tarvel_records_lost_total", "", static_cast<double>(s.recordsLost));
    e.family("tarvel_records_waiting", "gauge", "Records in the local queue, waiting for the line's database.");
    e.sample("tarvel_records_waiting", "", static_cast<double>(s.recordsWaiting));
  }
  e.family("tarvel_event_stream_clients", "gauge", "Clients of the event stream.");
  e.sample("tarvel_event_stream_clients", "", s.streamClients);
  e.family("tarvel_http_connections", "gauge", "Open connections to the station service.");
  e.sample("tarvel_http_connections", "", s.connections);
  return e.take();
}

}  // namespace tarvel
