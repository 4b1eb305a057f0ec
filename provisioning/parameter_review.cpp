#include "provisioning/parameter_review.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"

namespace zalt {

std::string ParameterReview::summary() const {
  return std::to_string(in_file) + " in file, " + std::to_string(differ.size()) + " differ, " +
         std::to_string(unchanged.size()) + " unchanged, " + std::to_string(missing.size()) +
         " not on the board";
}

ParameterReview review_parameters(const ParameterSet& file, const ParameterList& board) {
  std::map<std::string, double> onBoard;  // the first listing of each name
  for (const auto& [index, parameter] : board)
    onBoard.try_emplace(parameter.first, parameter.second);
  std::map<std::string, double> last;  // the file's last value of each name
  for (const auto& [name, value] : file) last[name] = value;
  ParameterReview review;
  std::set<std::string> seen;
  for (const auto& [name, ignored] : file) {
    if (!seen.insert(name).second) continue;
    ++review.in_file;
    const double wanted = last.at(name);
    const auto held = onBoard.find(name);
    if (held == onBoard.end()) {
      review.missing.push_back(name);
    } else if (board_holds(held->second, wanted)) {
      review.unchanged.push_back(name);
    } else {
      review.differ.push_back({name, held->second, wanted});
    }
  }
  return review;
}

ParameterSet chosen_parameters(const ParameterSet& file, const std::vector<std::string>& names) {
  const std::set<std::string> chosen(names.begin(), names.end());
  std::map<std::string, double> last;
  for (const auto& [name, value] : file) last[name] = value;
  ParameterSet out;
  std::set<std::string> seen;
  for (const auto& [name, ignored] : file) {
    if (chosen.contains(name) && seen.insert(name).second) out.emplace_back(name, last.at(name));
  }
  return out;
}

std::string difference_line(const ParameterDifference& difference) {
  return difference.name + ": board " + base::shortestFloat(difference.board) + ", file " +
         base::shortestFloat(difference.file);
}

}  // namespace zalt
