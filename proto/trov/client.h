// trov: one command's session with a device — the Messenger over the
// opened link, the lookups the commands share (a component, a field, a
// file), the words for a device that does not answer, and a transfer with
// its progress line. The commands themselves are in commands.h.
//
// Thread rules: made, used and destroyed on the main thread; the Messenger's
// threads call back into the commands' callbacks (commands.cpp says which).
// messenger() may be stopped from the signal watcher's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/proto.h"
#include "proto/trov/connection.h"
#include "proto/trov/options.h"

namespace trov::cli {

class Client {
 public:
  Client(const Options& options, Link link);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Hub& hub() { return *messenger_.hub; }
  Messenger& messenger() { return messenger_; }
  const Options& options() const { return options_; }

  // Runs the command (checked by checkCommand) and reports its failure on
  // standard error; returns the exit status. Usage errors reach the caller.
  int execute(const std::string& command, const std::vector<std::string>& args);

  // Throws Interrupted once a signal came.
  static void checkInterrupted();

  // Connects; a device that gave no protocol information is not there.
  void connect();

  // A component of the device. When it is not found, the device is asked
  // for its component count again: a component that did not answer is not
  // a component that does not exist.
  std::shared_ptr<Component> component(const std::string& item);
  // A component whose fields were not all described is not shown as whole.
  void checkDescribed(Component& c) const;
  std::shared_ptr<Field> field(Component& c, const std::string& item);
  // The file by index; one discovery did not find is asked of the device.
  std::shared_ptr<File> file(Component& c, const std::string& item);

  // What a request that nobody answered means.
  std::string silence() const;
  // "read N of M parameters; <why>", or why nothing could be read.
  std::string shortfall(const Hub::ParamListStatus& status) const;

  // Runs a queued transfer with a progress line; returns its result. A
  // signal ends the wait (the link is being stopped) with Interrupted.
  Result transfer(const char* verb, const std::function<void(File::DoneCallback)>& start);

 private:
  static int interrupted();
  // True when the port failed under the receive thread (an unplugged
  // device, a closed pseudo-terminal), or the TCP peer closed the connection.
  bool hungUp() const;
  // The text of a failure for the user: a request nobody answered and a
  // hang-up say so; the device's own results keep their names.
  std::string explain(const std::exception& e) const;

  const Options& options_;
  std::shared_ptr<ByteStream> stream_;
  const std::string where_;
  Messenger messenger_;
};

}  // namespace trov::cli
