// The comparison behind `zalt --tr_verify_parameters` and `trov diff`, for a
// board of 250 parameters: what the compare adds to the one reading of the
// board's parameter list (goal: under 10 ms).
//
//  - Review: trov::compareParameters of a 250-pair file against a 250-parameter
//    list (one value in ten differs, one name in fifty is not on the board).
//  - ReadAndReview: the file's text read as a parameter file
//    (trov::parseParameters), then compared.
// Time is per compare, in microseconds (the goal: under 10 000).
#include <benchmark/benchmark.h>

#include <string>

#include "provisioning/parameter_review.h"
#include "provisioning/parameter_files.h"

namespace {

constexpr int COUNT = 250;

zalt::ParameterList boardList() {
  zalt::ParameterList list;
  for (int i = 0; i < COUNT; ++i) {
    const double value = static_cast<float>(i * 0.37 + (i % 7) * 1e-5);
    list[i] = {"Group" + std::to_string(i % 9) + "_param_" + std::to_string(i), value};
  }
  return list;
}

std::string fileText(const zalt::ParameterList& list) {
  std::string text;
  for (const auto& [index, parameter] : list) {
    const std::string name =
        index % 50 == 49 ? "Not_on_board_" + std::to_string(index) : parameter.first;
    const double value = index % 10 == 3 ? parameter.second + 1 : parameter.second;
    text += zalt::parameter_line(name, value);
  }
  return text;
}

void Review(benchmark::State& state) {
  const auto list = boardList();
  const auto file = *trov::parseParameters(fileText(list));
  for (auto _ : state) {
    auto review = trov::compareParameters(file, list);
    benchmark::DoNotOptimize(review);
  }
}
BENCHMARK(Review)->Unit(benchmark::kMicrosecond);

void ReadAndReview(benchmark::State& state) {
  const auto list = boardList();
  const std::string text = fileText(list);
  for (auto _ : state) {
    auto review = trov::compareParameters(*trov::parseParameters(text), list);
    benchmark::DoNotOptimize(review);
  }
}
BENCHMARK(ReadAndReview)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
