// Test helpers: temporary image files, and a flasher run with short pauses
// whose output and prompts are captured. Header-only.
//
// Thread rules: one object per test; nothing shared.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "miniloader/flasher.h"
#include "proto/transport/byte_stream.h"

namespace miniloader::testing {

// A file under the test temp directory holding `bytes`; removed on
// destruction.
class ImageFile {
 public:
  ImageFile(const std::string& name, const trov::Bytes& bytes)
      : path_(::testing::TempDir() + "/" + name) {
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  ~ImageFile() { std::remove(path_.c_str()); }
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `size` bytes of a pattern that repeats only every 256 bytes and differs
// between seeds.
inline trov::Bytes patternImage(std::size_t size, unsigned seed = 0) {
  trov::Bytes image(size);
  for (std::size_t i = 0; i < size; ++i) {
    image[i] = static_cast<std::uint8_t>(i * 13 + 5 + seed * 101 + (i >> 8) * 7);
  }
  return image;
}

// The whole content of a file; empty when it cannot be read.
inline trov::Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return trov::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ProgramOutcome {
  int status = -1;     // exit status; -1 when it did not exit normally
  std::string output;  // standard output and error, interleaved
};

// Runs zalt-miniloader with `args` (already shell-quoted where needed) and
// standard input from /dev/null, so its prompts return at once.
inline ProgramOutcome runFlasherProgram(const std::string& args) {
  const std::string command =
      std::string(ZALT_BIN_DIR) + "/miniloader/zalt-miniloader " + args + " </dev/null 2>&1";
  ProgramOutcome outcome;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return outcome;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    outcome.output.append(buffer, n);
  const int raw = ::pclose(pipe);
  outcome.status = raw >= 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return outcome;
}

// A flasher run with every pause cut to `pause` seconds, the output and
// error streams captured and the prompts recorded instead of waited on.
struct FlasherRun {
  std::ostringstream out, err;
  std::vector<std::string> prompts;
  FlasherIo io;
  FlasherTimings timings;

  explicit FlasherRun(double pause = 0.01) {
    io.out = &out;
    io.err = &err;
    io.prompt = [this](const std::string& p) { prompts.push_back(p); };
    io.writer.eraseTimeout = 1.0;  // test bootloaders erase within a few ms
    io.writer.replyTimeout = 1.0;  // a busy machine may delay a peer process
    timings.afterWakeUp = pause;
    timings.beforeClose = pause;
    timings.beforeReopen = pause;
    timings.reopenTimeout = 1.0;
    timings.beforeSwitch = pause;
    timings.beforeSecondOpen = pause;
  }
  int operator()(const FlasherOptions& options) { return runFlasher(options, io, timings); }
};

}  // namespace miniloader::testing
