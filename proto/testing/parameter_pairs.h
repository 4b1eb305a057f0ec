// Test helper: compares parameter pairs (name, value) exactly. Header-only.
//
// Thread rules: a pure function; any thread may call it.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/strings.h"
#include "proto/device/parameter_file.h"

namespace trov::testing {

// Names equal and values bit for bit (so -0.0 differs from 0.0; any NaN
// equals any NaN).
inline ::testing::AssertionResult samePairs(const ParameterPairs& actual,
                                            const ParameterPairs& expected) {
  bool same = actual.size() == expected.size();
  for (std::size_t i = 0; same && i < actual.size(); ++i) {
    same = actual[i].first == expected[i].first &&
           (std::bit_cast<std::uint64_t>(actual[i].second) ==
                std::bit_cast<std::uint64_t>(expected[i].second) ||
            (std::isnan(actual[i].second) && std::isnan(expected[i].second)));
  }
  if (same) return ::testing::AssertionSuccess();
  auto show = [](const ParameterPairs& pairs) {
    std::string text;
    for (const auto& [name, value] : pairs)
      text += "(" + name + ", " + base::shortestDouble(value) + ") ";
    return text;
  };
  return ::testing::AssertionFailure() << "got " << show(actual) << "\nwanted " << show(expected);
}

}  // namespace trov::testing
