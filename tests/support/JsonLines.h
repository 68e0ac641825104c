// Output in JSON Lines (tarvelctl --json, records, the simulator's request log): each non-empty line as
// one JSON value. A line that is not JSON becomes a discarded value, which the test's checks then show.
#pragma once

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace tarvel::testing {

inline std::vector<nlohmann::json> JsonLinesOf(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

}  // namespace tarvel::testing
