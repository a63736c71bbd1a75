// The few scripted questions the offline model can answer over the sample
// database. Any question gets the closest one by shared words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::offline {

struct Scenario {
  std::string name;
  std::string description;
  std::vector<std::string> keywords;
  std::vector<std::string> tables;
  std::string sql;
  // Analysis code; "{ROWS}" becomes the SQL result's text (a Python
  // literal) and "{MEDIA}" the media directory (as a Python string).
  std::string code;
  std::string chart_file;  // saved under the media directory
};

const std::vector<Scenario>& Scenarios();
// The scenario sharing the most words with the question (the first on a tie).
const Scenario& ClosestScenario(std::string_view question);

}  // namespace orvane::offline
