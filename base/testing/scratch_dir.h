// The tests' scratch folder: a fresh, empty folder under the system's
// temporary folder (or another given), removed with everything in it at the end; and the same
// made the working folder while it lives (for code that writes beside it:
// dumps, records, settings). Every layer's tests use it. Header-only and
// portable (the Windows runner uses it too).
//
// Thread rules: a ScratchDir belongs to one test's thread; tests on several
// threads (or in several processes) each take their own, and each gets a
// folder of its own. The working folder is the process's: while a
// WorkingScratchDir lives, no other thread may rely on the working folder
// it replaced, and two must not live at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace base::testing {

class ScratchDir {
 public:
  // Under `parent` (an existing folder) when given.
  explicit ScratchDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = parent / ("zalt-test-" + std::to_string(random()) + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) return;
    }
    throw std::runtime_error("no fresh folder under " + parent.string());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` in the folder.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // Writes `contents` to the file at `relative` (its folders created) and
  // returns its path.
  std::string file(const std::string& relative, const std::string& contents = "") const {
    const std::filesystem::path p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
    return p.string();
  }
  // The same with bytes.
  std::string save(const std::string& relative, const std::vector<std::uint8_t>& data) const {
    return file(relative, std::string(data.begin(), data.end()));
  }

 private:
  std::filesystem::path path_;
};

// A ScratchDir that is the working folder while it lives; the one before
// is the working folder again at the end.
class WorkingScratchDir : public ScratchDir {
 public:
  WorkingScratchDir() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path());
  }
  ~WorkingScratchDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }

 private:
  std::filesystem::path previous_;
};

}  // namespace base::testing
