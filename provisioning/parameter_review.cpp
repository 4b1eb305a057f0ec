/*
 * Picks the file's pairs whose names were chosen: one per name, placed at its first line and
 * holding its last value.
 */
#include "provisioning/parameter_review.h"

#include <map>
#include <set>

namespace zalt {

ParameterSet chosen_parameters(const ParameterSet& file, const std::vector<std::string>& names) {
  const std::set<std::string> chosen(names.begin(), names.end());
  std::map<std::string, double> last;
  for (const auto& [name, value] : file) last[name] = value;
  ParameterSet out;
  std::set<std::string> seen;
  for (const auto& [name, ignored] : file) {
    // Example: A=1, B=2, A=3 with A chosen gives the single pair A=3.
    if (chosen.contains(name) && seen.insert(name).second) out.emplace_back(name, last.at(name));
  }
  return out;
}

}  // namespace zalt
