/*
 * Tests the diagnostics channels by pointing stderr at a temporary file. The fixture saves the
 * real stderr descriptor, reopens stderr onto the file, and reads the file back after a flush. One
 * test checks that each flag gates only its own channel, and it checks the line format. The other
 * checks that lines from four threads stay whole.
 */
#include "proto/wire/diagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace trov {
namespace {

// Sends standard error to a temporary file for the life of the fixture and
// restores both channel flags afterwards.
class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    // Flushed first so that nothing buffered for the real stderr ends up in the file.
    std::fflush(stderr);
    path_ = ::testing::TempDir() + "diagnostics_test.txt";
    saved_ = ::dup(STDERR_FILENO);
    ASSERT_NE(std::freopen(path_.c_str(), "w", stderr), nullptr);
  }
  void TearDown() override {
    debugEnabled = false;
    verboseEnabled = false;
    // Flushing before dup2 puts every buffered line into the file rather than onto the restored
    // stderr.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::remove(path_.c_str());
  }
  std::string captured() {
    // stdio may still hold text, so the flush makes the file complete before it is read.
    std::fflush(stderr);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST_F(Diagnostics, EachChannelWritesOnlyWhenOn) {
  ASSERT_FALSE(debugEnabled.load());
  ASSERT_FALSE(verboseEnabled.load());
  debug("hidden debug");
  verbose("hidden verbose");
  EXPECT_EQ(captured(), "");

  debugEnabled = true;
  debug("RX: PARAM{}");
  verbose("not shown");
  verboseEnabled = true;
  debugEnabled = false;
  verbose("Component 1");
  debug("not shown either");

  const std::string out = captured();
  const std::regex line(R"(\[(\d+\.\d{6})\] ([^\r\n]*)\r\n)");
  std::vector<std::string> texts;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    texts.push_back((*it)[2]);
    const double stamp = std::stod((*it)[1]);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The broad 60 s window only proves the stamp is seconds since the epoch, not that it is a
    // precise time.
    EXPECT_NEAR(stamp, now, 60.0);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"RX: PARAM{}", "Component 1"}));
  EXPECT_EQ(std::regex_replace(out, line, ""), "");  // nothing but whole lines
}

TEST_F(Diagnostics, LinesFromManyThreadsNeverInterleave) {
  debugEnabled = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const std::string text(200, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) debug(text);
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = captured();
  const std::regex line(R"(\[\d+\.\d{6}\] (a{200}|b{200}|c{200}|d{200})\r\n)");
  const auto count =
      std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator());
  // 4 threads times 50 lines make 200. Any interleaving would break a line's match and lower the
  // count.
  EXPECT_EQ(count, 200);
  EXPECT_EQ(std::regex_replace(out, line, ""), "");
}

}  // namespace
}  // namespace trov
