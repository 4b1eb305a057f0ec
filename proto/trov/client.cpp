/*
 * Runs one trov command against a device and turns its outcome into an exit status. The
 * constructor takes the opened link's stream and location and builds the Messenger on that stream,
 * applying any timeout, retry and window options. execute dispatches through runCommand. It
 * converts any failure into one line on standard error and status 1, and a pending signal always
 * turns the result into the interrupted status. The lookup helpers tell a device that stopped
 * answering apart from a missing item. transfer starts a callback-driven transfer and polls every
 * 100 ms for completion, a signal and progress.
 */
#include "proto/trov/client.h"

#ifdef _WIN32
#include <io.h>  // isatty
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "proto/trov/commands.h"
#include "proto/trov/errors.h"
#include "proto/trov/signal_stop.h"

namespace trov::cli {

// stream_ is declared before messenger_, so it is already filled when the Messenger is built on
// it; link.stream itself is empty after the move.
Client::Client(const Options& options, Link link)
    : options_(options),
      stream_(std::move(link.stream)),
      where_(std::move(link.where)),
      messenger_(stream_, options.cache ? std::optional<std::filesystem::path>(*options.cache)
                                        : std::nullopt) {
  // Options left unset keep the Messenger's own defaults.
  if (options.timeout) messenger_.defaultTimeout = *options.timeout;
  if (options.retries) messenger_.defaultRetryCount = *options.retries;
  if (options.window) messenger_.hub->paramWindow = *options.window;
}

// messenger_ is the last member, so it is destroyed before stream_; stopping it here ends its
// activity before any member goes away.
Client::~Client() { messenger_.stop(); }

int Client::execute(const std::string& command, const std::vector<std::string>& args) {
  try {
    const int status = runCommand(*this, command, args);
    // A signal overrides the command's own status, even 0: the run then ends with
    // SignalStop::exitStatus().
    return SignalStop::signal() ? interrupted() : status;
  } catch (const Usage&) {
    // A usage error is rethrown to the caller only when no signal came.
    if (SignalStop::signal()) return interrupted();
    throw;
  } catch (const std::exception& e) {
    if (SignalStop::signal()) return interrupted();
    // Flushing standard output first keeps the error line after output already printed on a shared
    // terminal.
    std::cout << std::flush;
    std::cerr << "trov: " << command << " failed: " << explain(e) << "\n";
    return 1;
  }
}

int Client::interrupted() {
  std::cout << std::flush;
  std::cerr << "trov: interrupted\n";
  return SignalStop::exitStatus();
}

void Client::checkInterrupted() {
  if (SignalStop::signal()) throw Interrupted();
}

bool Client::hungUp() const {
  if (const auto* tcp = dynamic_cast<const NetworkStream*>(stream_.get());
      tcp && tcp->peerClosed()) {
    return true;
  }
  // A receive handler that stopped while no stop was requested means the port failed under it; a
  // deliberate stop, for example from the signal watcher, is not a hang-up.
  return !messenger_.handler->running() && !messenger_.stopping();
}

std::string Client::silence() const {
  return hungUp() ? "the device on " + where_ + " disconnected"
                  : "no answer from the device on " + where_;
}

std::string Client::shortfall(const Hub::ParamListStatus& status) const {
  // Without a known count, only the reason is given. With read 3 and count 10 the text reads "read
  // 3 of 10 parameters; no answer from the device on ... for the others".
  if (!status.count) return silence();
  return base::format("read %d of %d parameters; %s for the others", status.read, *status.count,
                      silence().c_str());
}

std::string Client::explain(const std::exception& e) const {
  if (dynamic_cast<const Failed*>(&e)) return e.what();
  // Waits at most 50 × 10 ms = 500 ms for the handler to stop, so that hungUp below can see the
  // unplugged port.
  if (dynamic_cast<const SerialError*>(&e)) {
    // A write can fail on an unplugged port before the receive thread
    // has noticed; it does within one read time-out.
    for (int i = 0; i < 50 && messenger_.handler->running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const auto* error = dynamic_cast<const CommandError*>(&e);
  // A timeout or a hang-up gets the silence text; any other error keeps its own text.
  if ((error && error->value == Result::GENERIC_TIMEOUT) || hungUp()) return silence();
  return e.what();
}

void Client::connect() {
  hub().connect();
  // Version 0.0.0 means no protocol information came back, so it is reported as a time-out.
  if (hub().version() == Hub::Version{0, 0, 0}) throw CommandTimeout();
}

std::shared_ptr<Component> Client::component(const std::string& item) {
  connect();
  auto c = hub()[item];
  if (c) return c;
  // Example: 2 components known but a count of 3 means Failed "2 of 3 components answered; ...".
  // An unknown count, or one not above the number found, means the component truly does not exist.
  const std::size_t found = hub().components().size();
  const auto counted = hub().getComponentCount();
  if (counted && static_cast<std::size_t>(*counted) > found) {
    throw Failed(
        base::format("%zu of %d components answered; %s", found, *counted, silence().c_str()));
  }
  throw CommandError(Result::COMPONENT_NOT_FOUND);
}

void Client::checkDescribed(Component& c) const {
  std::size_t described = 0;
  {
    // c.fields is read under c.mutex, the lock the other readers of the component's maps also
    // take.
    std::lock_guard lock(c.mutex);
    described = c.fields.size();
  }
  // c.count is the number of fields the component announced; fewer descriptions means some did not
  // arrive.
  if (described < c.count) {
    throw Failed(base::format("%zu of %u fields of \"%s\" described; %s", described, c.count,
                              c.name.c_str(), silence().c_str()));
  }
}

std::shared_ptr<Field> Client::field(Component& c, const std::string& item) {
  auto f = c[item];
  if (f) return f;
  checkDescribed(c);
  throw CommandError(Result::FIELD_NOT_FOUND);
}

std::shared_ptr<File> Client::file(Component& c, const std::string& item) {
  // The range 0..255 lets the index fit the uint8_t that files are keyed by.
  const auto index = toInteger(item, "file index", 0, 255);
  auto f = c.file(static_cast<std::uint8_t>(index));
  if (!f) {
    // Not found by discovery: ask the device itself.
    f = std::make_shared<File>(c, static_cast<std::uint8_t>(index));
    std::lock_guard lock(c.mutex);
    c.files.put(f->index, f);
  }
  return f;
}

Result Client::transfer(const char* verb, const std::function<void(File::DoneCallback)>& start) {
  // The completion state is shared, since the callback may still come
  // while this unwinds.
  struct Done {
    Semaphore sem;
    std::mutex mutex;
    Result result;
  };
  // Shared ownership keeps the state alive for a callback that fires after Interrupted has left
  // this frame.
  auto done = std::make_shared<Done>();
  start([done](File&, Result r) {
    {
      std::lock_guard lock(done->mutex);
      done->result = r;
    }
    done->sem.release();
  });
  // Progress goes to standard error, and only when a person watches it.
  const bool showProgress = ::isatty(STDERR_FILENO) != 0;
  // ~0ull means nothing shown yet; only a shown line gets the closing newline.
  std::uint64_t lastShown = ~0ull;
  // Polls every 100 ms, so a signal or a progress change is noticed within that time.
  while (!done->sem.tryAcquireFor(std::chrono::milliseconds(100))) {
    if (SignalStop::signal()) {
      if (lastShown != ~0ull) std::cerr << "\n";
      throw Interrupted();
    }
    const auto p = messenger_.getProgress();
    // Redraws only when the completed count changed; the leading \r overwrites the previous line.
    if (showProgress && p.total > 0 && p.completed != lastShown) {
      lastShown = p.completed;
      std::cerr << base::format("\r%s %3.0f%% (%llu/%llu bytes)", verb, p.fraction * 100.0,
                                static_cast<unsigned long long>(p.completed),
                                static_cast<unsigned long long>(p.total))
                << std::flush;
    }
  }
  if (lastShown != ~0ull) std::cerr << "\n";
  // The result was written on the callback's thread under this same mutex.
  std::lock_guard lock(done->mutex);
  return done->result;
}

}  // namespace trov::cli
