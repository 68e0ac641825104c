// The station in the Prometheus text exposition format (version 0.0.4), for a plant's monitoring:
// GET /metrics. Counters end in _total, durations are in seconds, every name begins with tarvel_.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Upper bounds of the duration histogram's buckets, in seconds: from a blank check of a small chip to
// the download of a large one.
inline constexpr std::array<double, 12> kDurationBuckets = {0.1, 0.25, 0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300};

// How long the operations took, a histogram per operation (auto, program, download, ...).
class OperationDurations {
 public:
  struct Histogram {
    std::array<uint64_t, kDurationBuckets.size()> buckets{};  // each: operations no longer than its bound
    uint64_t count = 0;
    double sum = 0;
  };
  void add(std::string_view operation, double seconds);
  const std::map<std::string, Histogram, std::less<>>& byOperation() const { return histograms_; }

 private:
  std::map<std::string, Histogram, std::less<>> histograms_;
};

// What the metrics tell, gathered on the station's logic thread.
struct MetricsSnapshot {
  std::string station, version;
  double startTime = 0;  // Unix time of the program's start, in seconds
  double uptime = 0;     // seconds since
  struct Unit {
    int unit = 0;  // from 1
    bool connected = false, busy = false;
    int64_t ok = 0, ng = 0;
  };
  std::vector<Unit> units;
  bool keepsRecords = false;
  int64_t recordsStored = 0, recordsLost = 0, recordsWaiting = 0;
  int streamClients = 0, connections = 0;
  const OperationDurations* durations = nullptr;
};

// The exposition: each metric's HELP and TYPE, then its samples.
std::string MetricsText(const MetricsSnapshot& s);

// A label value as the format writes it: backslash, double quote and line feed escaped.
std::string MetricLabelValue(std::string_view value);

}  // namespace tarvel
