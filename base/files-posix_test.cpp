#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/scratch_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class ReadRegularFileTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return (dir_ / name).string(); }
  const base::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST_F(ReadRegularFileTest, ReadsARegularFileWhole) {
  std::ofstream(path("a")) << "alpha=1\n";
  const FileContents got = readRegularFile(path("a"));
  ASSERT_TRUE(got.data) << got.error;
  EXPECT_EQ(*got.data, "alpha=1\n");
  EXPECT_TRUE(got.error.empty());
}

// Each refusal comes before a byte is read: a FIFO or /dev/zero would
// otherwise hang the program or fill its memory.
TEST_F(ReadRegularFileTest, RefusesWhatIsNotASmallRegularFile) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  {
    std::ofstream big(path("big"));
    big << std::string(1001, 'x');
  }
  const struct {
    std::string path;
    std::uint64_t limit;
    std::string error;
  } cases[] = {
      {path("missing"), MAX_INPUT_FILE_SIZE, "no such file"},
      {dir_.string(), MAX_INPUT_FILE_SIZE, "is a folder"},
      {path("fifo"), MAX_INPUT_FILE_SIZE, "not a regular file"},
      {"/dev/zero", MAX_INPUT_FILE_SIZE, "not a regular file"},
      {path("big"), 1000, "larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    const FileContents got = readRegularFile(c.path, c.limit);
    EXPECT_FALSE(got.data) << c.path;
    EXPECT_EQ(got.error, c.error) << c.path;
  }
  EXPECT_EQ(sizeLimitText(MAX_INPUT_FILE_SIZE), "larger than 16 MiB");
}

TEST_F(ReadRegularFileTest, GivesTheSystemsReasonForAnUnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  std::ofstream(path("secret")) << "x";
  ::chmod(path("secret").c_str(), 0);
  const FileContents got = readRegularFile(path("secret"));
  EXPECT_FALSE(got.data);
  EXPECT_EQ(got.error, "Permission denied");
}

// A report file is checked before any board is touched: what a record can be
// appended to, and why anything else cannot; nothing is made by the check.
TEST_F(ReadRegularFileTest, AppendRefusalTellsWhatCannotTakeARecord) {
  std::ofstream(path("report")) << "{}\n";
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directories(path("folder"));
  struct Case {
    std::string path;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {path("report"), std::nullopt},
      {path("new.jsonl"), std::nullopt},
      {path("folder"), "is a directory"},
      {path("fifo"), "not a regular file"},
      {path("missing") + "/r.jsonl", "the folder " + path("missing") + " does not exist"},
      {path("report") + "/r.jsonl", path("report") + " is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(appendRefusal(c.path), c.refusal);
  }
  EXPECT_FALSE(fs::exists(path("new.jsonl"))) << "the check makes no file";
  if (::geteuid() != 0) {
    ::chmod(path("report").c_str(), 0400);
    EXPECT_EQ(appendRefusal(path("report")), "Permission denied");
    ::chmod(path("folder").c_str(), 0500);
    EXPECT_EQ(appendRefusal(path("folder") + "/r.jsonl"), "cannot make a file in " + path("folder"));
    ::chmod(path("folder").c_str(), 0700);
  }
}

// A FIFO that takes the report's place after the check fails the append at
// once instead of waiting for a reader.
TEST_F(ReadRegularFileTest, AppendingToAFifoWithoutReaderFailsAtOnce) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_THROW(appendFileDurably(path("fifo"), "{}\n"), FileWriteError);
}

}  // namespace
}  // namespace base
