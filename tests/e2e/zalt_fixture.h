// Test helper for the end-to-end tests of zalt: a scratch directory per test
// (removed afterwards) and zalt-board processes on pseudo-terminals, each
// with a state file "<name>.json" in that directory. Header-only.
//
// Thread rules: one fixture per test, used on the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "sim/testing/board_process.h"

namespace zalt_e2e {

inline std::string zaltProgram() { return std::string(ZALT_BIN_DIR) + "/provisioning/zalt"; }

class ZaltFixture : public ::testing::Test {
 protected:
  void TearDown() override { boards_.clear(); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  std::string read(const std::string& name) const { return sim::testing::readText(path(name)); }

  // Starts a board with a state file "<name>.json" (short boot and erase
  // times); returns its port.
  std::string board(const std::string& name, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"--state", path(name + ".json"), "--boot-time",
                                  "0.3",     "--erase-time",       "0.05"};
    args.insert(args.end(), options.begin(), options.end());
    boards_[name] = std::make_unique<sim::testing::BoardProcess>(args);
    return boards_[name]->port();
  }
  // Stops the board and reads its state file.
  rapidjson::Document state(const std::string& name) {
    boards_.at(name)->stop();
    rapidjson::Document doc;
    const std::string text = read(name + ".json");
    doc.Parse<rapidjson::kParseNanAndInfFlag | rapidjson::kParseFullPrecisionFlag>(text.c_str());
    EXPECT_FALSE(doc.HasParseError()) << text.substr(0, 200);
    return doc;
  }
  static std::map<std::string, double> parameters(const rapidjson::Document& s) {
    std::map<std::string, double> values;
    for (const auto& p : s["parameters"].GetArray())
      values[p["name"].GetString()] = p["value"].GetDouble();
    return values;
  }
  static std::vector<std::string> modes(const rapidjson::Document& s) {
    std::vector<std::string> out;
    for (const auto& m : s["modes"].GetArray()) out.push_back(m["mode"].GetString());
    return out;
  }

  // A file of `size` pseudo-random bytes; returns its path.
  std::string makeImage(const std::string& name, std::size_t size, unsigned seed) const {
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    write(name, bytes);
    return path(name);
  }

  const base::testing::ScratchDir scratch_;
  const std::filesystem::path dir_ = scratch_.path();
  std::map<std::string, std::unique_ptr<sim::testing::BoardProcess>> boards_;
};

}  // namespace zalt_e2e
