// The metrics' text: what monitoring reads must parse whatever a station is named, and a histogram's
// buckets count every operation no longer than their bound.
#include <gtest/gtest.h>

#include "service/StationMetrics.h"

namespace tarvel {
namespace {

TEST(StationMetrics, NamesAreEscapedAndBucketsCountUpToTheirBound) {
  EXPECT_EQ(MetricLabelValue(R"(line "3" \ left)" "\n"), R"(line \"3\" \\ left\n)");

  OperationDurations durations;
  for (double seconds : {0.05, 0.1, 0.7, 4.0, 400.0}) durations.add("auto", seconds);
  MetricsSnapshot m;
  m.station = "line \"3\"";
  m.version = "1.0";
  m.units = {{1, true, false, 4, 1}};
  m.durations = &durations;
  const std::string text = MetricsText(m);
  for (const char* line : {"tarvel_station_info{station=\"line \\\"3\\\"\",version=\"1.0\"} 1\n",
                           "tarvel_operation_duration_seconds_bucket{operation=\"auto\",le=\"0.1\"} 2\n",
                           "tarvel_operation_duration_seconds_bucket{operation=\"auto\",le=\"1\"} 3\n",
                           "tarvel_operation_duration_seconds_bucket{operation=\"auto\",le=\"5\"} 4\n",
                           "tarvel_operation_duration_seconds_bucket{operation=\"auto\",le=\"300\"} 4\n",
                           "tarvel_operation_duration_seconds_bucket{operation=\"auto\",le=\"+Inf\"} 5\n",
                           "tarvel_operation_duration_seconds_count{operation=\"auto\"} 5\n",
                           "tarvel_operation_duration_seconds_sum{operation=\"auto\"} 404.85\n",
                           "tarvel_parts_total{unit=\"1\",result=\"ng\"} 1\n", "tarvel_units_connected 1\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // Without records kept, no record metrics at all rather than zeros that would look like a station
  // that stores nothing.
  EXPECT_EQ(text.find("tarvel_records_"), std::string::npos);
}

}  // namespace
}  // namespace tarvel
