/*
 * Discovers a device's components and manages its parameters on top of a Messenger. The Messenger
 * builds the Hub, and Messenger::connect runs discovery: protocol info is asked twice, then the
 * component count, then each component's identity and field descriptions, which come from a JSON
 * cache directory or from the device. Parameter reads and writes go through a shared ledger that
 * ties each answer to the call that asked for it. Whole parameter lists go through a request
 * window. System commands get their own time-outs, and component field changes go to one observer
 * that can be replaced. Components, parameters and the connect and list statuses sit under
 * `mutex`; versions and counts are atomics.
 */
#include "proto/device/hub.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "proto/device/request.h"
#include "proto/device/request_window.h"
#include "proto/wire/diagnostics.h"
#include "proto/wire/message.h"
#include "base/files.h"
#include "base/strings.h"

namespace trov {

// ---- The Messenger's parts that need the Hub ----

Messenger::Messenger(std::shared_ptr<ByteStream> stream,
                     std::optional<std::filesystem::path> cache) {
  // The handler has to exist before the Hub, because the Hub's constructor subscribes through this
  // Messenger.
  handler = std::make_shared<StreamHandler>(std::move(stream));
  try {
    hub = std::make_unique<Hub>(*this, std::move(cache));
  } catch (...) {
    handler->stop();
    throw;
  }
  // The request thread starts only after the Hub exists, so a queued request never finds it
  // missing.
  startRequestThread();
}

void Messenger::connect() {
  if (!hub) throw std::logic_error("Messenger made without a Hub");
  hub->connect();
}

namespace {

// Extra seconds some system commands take, on top of defaultTimeout.
const std::map<int, double> TIMEOUT_TABLE = {
    {1, 5.12},    // "Start baro calibration"
    {3, 10.24},   // "Start gyro calibration"
    {8, 2.56},    // "Make accel sample"
    {15, 10.24},  // "Start gyro check"
    {20, 4.0},    // "Run IMU self-test"
};

// Only a small regular file: a FIFO or a device in the cache would hang the
// session.
std::string readWholeFile(const std::filesystem::path& path) {
  // `readRegularFile` reports failure by leaving `data` empty, with the reason in `error`.
  base::FileContents contents = base::readRegularFile(path.string());
  if (!contents.data) throw std::runtime_error(path.string() + ": " + contents.error);
  return std::move(*contents.data);
}

// A name beside `path` that no other writer uses: several processes (and
// Hubs) may share one cache directory.
std::filesystem::path temporaryName(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  // Made once per process from two random words mixed with the pid. Two processes sharing a cache
  // directory therefore get different prefixes even if their pids match.
  static const std::uint64_t process = [] {
    std::random_device random;
    return (std::uint64_t{random()} << 32) ^ random() ^ static_cast<std::uint64_t>(::getpid());
  }();
  // For example "<path>.<16 hex digits>.<n>.tmp", where n counts up within the process.
  return path.string() + base::format(".%016llx.%llu.tmp", static_cast<unsigned long long>(process),
                                      static_cast<unsigned long long>(counter++));
}

// Replaces the file in one step: a reader never sees half a document. On
// any failure the temporary file is removed again.
void writeWholeFile(const std::filesystem::path& path, const std::string& text) {
  const auto temporary = temporaryName(path);
  std::error_code ec;
  try {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + temporary.string());
    out << text;
    out.close();  // the last bytes go out here: its result counts too
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
    // The rename replaces an existing file at `path` in one step.
    std::filesystem::rename(temporary, path, ec);
    if (ec) throw std::runtime_error("cannot write " + path.string() + ": " + ec.message());
  } catch (...) {
    // The error-code form is used so that a failed remove cannot throw over the exception being
    // rethrown.
    std::filesystem::remove(temporary, ec);
    throw;
  }
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) {
    // '\n' is left alone: in paramFromInf the newline has already split the lines.
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<double> parseNumber(std::string_view text) {
  const std::string piece(trim(text));
  // strtod would accept hexadecimal forms such as "0x10", so any x or X rejects the text. Empty or
  // blank text also gives nothing.
  if (piece.empty() || piece.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(piece.c_str(), &end);
  // The whole trimmed text must be used. " 2.5\r" gives 2.5, but "1.5abc" gives nothing.
  if (end != piece.c_str() + piece.size()) return std::nullopt;
  return value;
}

Record getParamPacket(int number) {
  Record packet(Message::REQ_PARAM);
  packet.set("number", std::int64_t{number});
  return packet;
}

Record setParamPacket(double value, std::string_view name, std::optional<int> number) {
  Record packet(Message::PARAM);
  // A non-empty name puts number 0 into the packet. An empty name sends the given number (0 if
  // none) with an empty name field.
  packet.set("number", std::int64_t{name.empty() ? number.value_or(0) : 0})
      .set("value", value)
      .set("name", std::string(name));
  return packet;
}

}  // namespace

// A queued parameter request: a GenericRequest whose every attempt is
// entered in the ledger first.
class Hub::ParamRequest : public GenericRequest {
 public:
  ParamRequest(Messenger& owner, Record record, Predicate predicate, int attempts, double seconds,
               std::shared_ptr<ParamLedger> ledger, int number, std::uint64_t call)
      : GenericRequest(owner, std::move(record), std::move(predicate), attempts, seconds),
        ledger_(std::move(ledger)),
        number_(number),
        call_(call) {}

  void handle() override {
    // `retries` and `timeout` are GenericRequest's own fields. The ledger therefore runs the same
    // number of attempts with the same time-out as a plain GenericRequest would.
    ledger_->attempts(messenger, number_, call_, retries, timeout,
                      [this] { return genericHandler(messenger, packet, callback, timeout); });
  }

 private:
  // Shared with the Hub, so a request still queued keeps the ledger alive.
  const std::shared_ptr<ParamLedger> ledger_;
  const int number_;
  const std::uint64_t call_;
};

// An answer frame that stops for half a time-out was cut by a lost byte:
// given up then, it does not take in the answer to the next attempt (a lost
// length byte would make it take in several). For as long as the object
// lives, unless the stream handler already gives up broken frames.
class Hub::BrokenFrames {
 public:
  explicit BrokenFrames(Messenger& messenger)
      : handler_(*messenger.handler), kept_(handler_.brokenFrameTimeout()) {
    // A positive setting already on the handler is kept. Otherwise the cut-off is half the default
    // time-out, for example 0.25 s when defaultTimeout is 0.5.
    if (kept_ <= 0) handler_.setBrokenFrameTimeout(messenger.defaultTimeout.load() / 2);
  }
  // The kept setting is always written back, so a timeout set by the constructor lasts only as
  // long as this object.
  ~BrokenFrames() { handler_.setBrokenFrameTimeout(kept_); }
  BrokenFrames(const BrokenFrames&) = delete;
  BrokenFrames& operator=(const BrokenFrames&) = delete;

 private:
  StreamHandler& handler_;
  const double kept_;
};

RequestWindow::Settings Hub::windowSettings() const {
  RequestWindow::Settings settings;
  // Keeps the window between 1 and PARAM_WINDOW_MAX. A paramWindow of 0 gives limit 1 and start 1.
  settings.limit = std::clamp(paramWindow.load(), 1, PARAM_WINDOW_MAX);
  settings.start = std::min(PARAM_WINDOW_START, settings.limit);
  // At least one attempt, even when the default retry count is 0 or negative.
  settings.retries = std::max(1, messenger.defaultRetryCount.load());
  settings.baseTimeout = messenger.defaultTimeout.load();
  settings.leastTimeout = PARAM_WINDOW_MIN_TIMEOUT;
  settings.silentRun = SILENT_RUN;
  return settings;
}

// A window over this Hub's Messenger, its answers those owed to its own call
// (or to nothing).
struct Hub::WindowOnLink {
  // The members are built in declaration order, and `link`'s filter and `window` both capture
  // `call`. `call` must therefore stay declared first.
  explicit WindowOnLink(Hub& hub)
      : call(hub.ledger_->newCall()),
        link(hub.messenger,
             [ledger = hub.ledger_, call = call](const Record&) { return ledger->mayAnswer(call); }),
        window(link, hub.ledger_, call, hub.windowSettings()) {}
  const std::uint64_t call;
  MessengerRequestLink link;
  RequestWindow window;
};

Hub::WindowRequest Hub::readRequest(int number) {
  // The answer is matched by its number field only.
  return WindowRequest{getParamPacket(number), number,
                       [number](const Record& r) { return r.integer("number") == number; }};
}

Hub::WindowRequest Hub::writeRequest(double value, const std::string& name, int number) {
  // The packet is built without a number, so with a non-empty name it carries number 0. Answers
  // are matched by name, and `number` travels only in the WindowRequest.
  return WindowRequest{setParamPacket(value, name, std::nullopt), number,
                       [name](const Record& r) { return r.text("name") == name; }};
}

std::vector<std::optional<Record>> Hub::runWindow(const std::vector<WindowRequest>& requests) {
  // Each run gets a fresh call, so answers owed to an earlier run are filtered out by the ledger.
  WindowOnLink on(*this);
  return on.window.runPasses(requests);
}

Hub::Hub(Messenger& owner, std::optional<std::filesystem::path> cacheDirectory)
    : messenger(owner), cache(std::move(cacheDirectory)), ledger_(std::make_shared<ParamLedger>()) {
  // The subscriber captures the ledger, not `this`, and returns false for every record.
  ledgerWatch_ = makeSubscriber([ledger = ledger_](const Record& record) {
    ledger->settle(record);
    return false;
  });
  // The cache directory is checked before subscribing. If it throws, no subscription is left
  // behind for a Hub whose destructor will never run.
  makeCacheDirectory();
  messenger.subscribe(ledgerWatch_);
}

Hub::~Hub() {
  // Without a handler there is nothing to unsubscribe from.
  if (messenger.handler) messenger.forget(ledgerWatch_);
}

void Hub::makeCacheDirectory() const {
  if (!cache) return;
  if (std::filesystem::exists(*cache)) {
    if (!std::filesystem::is_directory(*cache)) {
      throw std::filesystem::filesystem_error("cache directory", *cache,
                                              std::make_error_code(std::errc::not_a_directory));
    }
    return;
  }
  // Only one level is created.
  std::filesystem::create_directory(*cache);  // throws when the parent is missing
}

Hub::Version Hub::version() const {
  return {protoMajor_.load(), protoMinor_.load(), firmwareVersion_.load()};
}

std::shared_ptr<Component> Hub::operator[](long long address) const {
  // Addresses are one byte, so out-of-range values give nullptr instead of wrapping.
  if (address < 0 || address > 255) return nullptr;
  base::Lock lock(mutex);
  const auto* found = components_.find(static_cast<std::uint8_t>(address));
  return found ? *found : nullptr;
}

std::shared_ptr<Component> Hub::operator[](std::string_view item) const {
  // Text that parseDecimal accepts is always taken as an address. A component named "12" can then
  // be found only by its number.
  if (auto number = parseDecimal(item)) return (*this)[*number];
  base::Lock lock(mutex);
  for (const auto& [address, component] : components_) {
    if (component->name == item) return component;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Component>> Hub::components() const {
  base::Lock lock(mutex);
  std::vector<std::shared_ptr<Component>> all;
  for (const auto& [address, component] : components_) all.push_back(component);
  return all;
}

std::map<int, Hub::Parameter> Hub::parameters() const {
  base::Lock lock(mutex);
  return parameters_;
}

std::string Hub::cacheFile(const Component& component) const {
  // Dereferences `cache`: callers must check that a cache directory is set.
  return (*cache / (component.uid() + ".json")).string();
}

void Hub::connect() {
  {
    OrderedMap<std::uint8_t, std::shared_ptr<Component>> old;
    {
      base::Lock lock(mutex);
      std::swap(old, components_);
      // The status is reset together with the list, so readers see an empty state while discovery
      // runs.
      connectStatus_ = {};
    }
  }  // the old components go here, with no lock held

  const BrokenFrames brokenFrames(messenger);
  ConnectStatus status;
  // Copies the local status out under the lock. Every exit from connect calls it, including the
  // rethrow at the cache write.
  const auto publish = [&] {
    base::Lock lock(mutex);
    connectStatus_ = status;
  };
  // The first step after the protocol answer that failed.
  const auto failed = [&](std::string what) {
    if (!status.problem) status.problem = std::move(what);
  };
  // Both rounds must answer. The values kept are those of the second answer.
  for (int round = 0; round < 2; ++round) {
    try {
      const auto info = getProtocolInfo();
      protoMajor_ = info->version[0];
      protoMinor_ = info->version[1];
      firmwareVersion_ = info->version[2];
      model = info->uavType;
    } catch (const std::exception&) {
      // A first round with no answer publishes `answered` false and no problem.
      if (!status.answered) return publish();  // no device (or no link): nothing to discover
      failed("the second protocol request got no answer");
      return publish();
    }
    status.answered = true;
  }
  try {
    // The blocking call's predicate stores the count into `count`, which is read just below.
    getComponentCount();
  } catch (const CommandTimeout&) {
    failed("the component count got no answer");
    return publish();
  } catch (const std::exception& e) {
    failed(base::format("the component count failed (%s)", e.what()));
    return publish();
  }

  const int components = count.load();
  // Capped at 256 because addresses are one byte.
  for (int address = 0; address < components && address < 256; ++address) {
    // A component whose identity fails is skipped and never enters the list. Only the first
    // failure becomes the status problem.
    auto component = Component::create(messenger, static_cast<std::uint8_t>(address));
    try {
      component->readInfo();
    } catch (const CommandTimeout&) {
      verbose(base::format("Component %d read info timeout", address));
      failed(base::format("component %d gave no identity", address));
      continue;
    } catch (const CommandError& e) {
      verbose(base::format("Component %d read info failed: %s", address, e.what()));
      failed(base::format("component %d refused its identity (%s)", address, e.what()));
      continue;
    }
    verbose(base::format(
        "Component %d \"%s\": count %u, type %d, software %u.%u.%u, hardware %u.%u, hash %08X",
        address, component->name.c_str(), component->count, component->type,
        component->swVersion[0], component->swVersion[1], component->swVersion[2],
        component->hwVersion[0], component->hwVersion[1], component->hash));
    {
      // Set under the component's own mutex.
      std::lock_guard lock(component->mutex);
      component->onFieldsChanged = [this](std::uint8_t from,
                                          const std::vector<std::uint8_t>& fields) {
        onComponentFieldsChanged(from, fields);
      };
    }
    {
      // The component is listed before its fields are described. It stays listed even if reading
      // its field info then fails.
      base::Lock lock(mutex);
      components_.put(component->address, component);
    }

    bool loaded = false;
    if (cache) {
      try {
        component->loadComponentDescription(readWholeFile(cacheFile(*component)));
        verbose("\tComponent info loaded from cache");
        loaded = true;
      } catch (const std::exception&) {
        loaded = false;
      }
    }
    if (loaded) continue;
    // Without a full field description nothing is written to the cache.
    if (!component->readFieldInfo()) {
      failed(base::format("component %d \"%s\" did not describe all of its %u fields", address,
                          component->name.c_str(), component->count));
      continue;
    }
    component->readFileInfo(0, 8);
    try {
      if (cache) writeWholeFile(cacheFile(*component), component->makeComponentDescription());
    } catch (...) {
      publish();
      throw;
    }
  }
  publish();
}

Hub::ConnectStatus Hub::connectStatus() const {
  base::Lock lock(mutex);
  return connectStatus_;
}

void Hub::storeParam(int number, Parameter parameter) {
  base::Lock lock(mutex);
  parameters_[number] = std::move(parameter);
}

void Hub::clearParamList() {
  base::Lock lock(mutex);
  parameters_.clear();
}

std::optional<int> Hub::knownParamCount() const {
  const int known = paramCount_.load();
  // A negative count means the count is not known yet.
  if (known < 0) return std::nullopt;
  return known;
}

// Searches only the parameters already read. When several share a name, the lowest number wins.
std::optional<int> Hub::numberOf(std::string_view name) const {
  base::Lock lock(mutex);
  for (const auto& [number, parameter] : parameters_) {
    if (parameter.first == name) return number;
  }
  return std::nullopt;
}

bool Hub::onParamReceived(int number, std::optional<double> written, bool byName,
                          std::uint64_t call, const ParamCallback& callback, const Record& record) {
  return listen({Message::PARAM, Message::PARAM_INFO}, record, [&](const Record& r) {
    const std::optional<int> requested = byName ? std::nullopt : std::optional<int>(number);
    if (r.id == Message::PARAM_INFO) {
      // A by-name request never treats PARAM_INFO as its answer.
      if (byName) return false;
      // Below the known count the parameter exists: this is a late count
      // answer, not "no such parameter".
      if (const auto known = knownParamCount(); known && number < *known) return false;
      // The parameter does not exist. The request is claimed, and the callback gets no value.
      if (callback) callback(requested, std::nullopt);
      return true;
    }
    if (!byName && r.integer("number") != number) return false;
    // Checked only after the number matches, so records for other numbers are left to their own
    // requests.
    if (!ledger_->mayAnswer(call)) return false;  // owed to an earlier request of this number
    const int answered = static_cast<int>(r.integer("number"));
    const double echoed = r.number("value");
    // A write whose echo is not close to the written value is claimed as failed, and nothing is
    // stored.
    if (written && !isClose(echoed, *written)) {
      if (callback) callback(requested, std::nullopt);
      return true;
    }
    {
      base::Lock lock(mutex);
      // Stored under the number the device reports, which for a by-name write may be any number.
      parameters_[answered] = Parameter{r.text("name"), echoed};
    }
    if (callback) callback(requested, echoed);
    return true;
  });
}

std::optional<int> Hub::getParamCount(CountCallback callback, bool blocking) {
  const Record packet = getParamPacket(PARAM_COUNT_NUMBER);
  Predicate predicate = [this, callback](const Record& record) {
    if (record.id == Message::PARAM_INFO) {
      // The count is stored before the callback runs, so knownParamCount sees it from then on.
      paramCount_ = static_cast<int>(record.integer("count"));
      if (callback) callback(static_cast<int>(record.integer("count")));
      return true;
    }
    // With call 0 and no callback, a PARAM answer for this number is handled like any parameter
    // read and stored.
    return onParamReceived(PARAM_COUNT_NUMBER, std::nullopt, false, 0, {}, record);
  };
  // Queued when not blocking or when a callback is given. With no number, the ledger plays no
  // part.
  const auto answer = paramRequest(packet, std::nullopt, 0, predicate, !blocking || callback);
  // A PARAM answer instead of PARAM_INFO gives no count.
  if (!answer || answer->id != Message::PARAM_INFO) return std::nullopt;
  return static_cast<int>(answer->integer("count"));
}

std::optional<Record> Hub::paramRequest(const Record& packet, std::optional<int> number,
                                        std::uint64_t call, const Predicate& predicate,
                                        bool queued) {
  // Read once per request, so later changes to the defaults do not affect a request already made.
  const int retries = messenger.defaultRetryCount.load();
  const double timeout = messenger.defaultTimeout.load();
  if (queued) {
    if (number) {
      messenger.invokeAsync(std::make_shared<ParamRequest>(messenger, packet, predicate, retries,
                                                           timeout, ledger_, *number, call));
    } else {
      messenger.invokeAsync(packet, predicate, retries, timeout);
    }
    return std::nullopt;
  }
  if (!number) return messenger.invoke(packet, predicate, retries, timeout);
  // Each ledger attempt is a single invoke, so the ledger counts every retry itself.
  return ledger_->attempts(messenger, *number, call, retries, timeout,
                           [&] { return messenger.invoke(packet, predicate, 1, timeout); });
}

std::optional<Hub::Parameter> Hub::getParam(int number, ParamCallback callback, bool blocking) {
  const std::uint64_t call = ledger_->newCall();
  Predicate predicate = [this, number, call, callback](const Record& record) {
    return onParamReceived(number, std::nullopt, false, call, callback, record);
  };
  const auto answer =
      paramRequest(getParamPacket(number), number, call, predicate, !blocking || callback);
  if (!answer) return std::nullopt;
  // PARAM_INFO here means the device has no such parameter.
  if (answer->id == Message::PARAM_INFO) throw IncorrectParameter();
  return Parameter{answer->text("name"), answer->number("value")};
}

Hub::ParamListStatus Hub::getParamList() {
  const BrokenFrames brokenFrames(messenger);
  // Cleared first, so a failed count leaves an empty list.
  clearParamList();
  {
    base::Lock lock(mutex);
    listStatus_ = {};
  }
  ParamListStatus status;
  const auto publish = [&] {
    base::Lock lock(mutex);
    listStatus_ = status;
  };
  try {
    status.count = getParamCount();
    if (status.count && *status.count > 0) {
      std::vector<WindowRequest> requests;
      // Requests are built in number order, so a request's index equals its parameter number.
      // `store` relies on that.
      requests.reserve(static_cast<std::size_t>(*status.count));
      for (int number = 0; number < *status.count; ++number) {
        requests.push_back(readRequest(number));
      }
      WindowOnLink on(*this);
      // Each pass's answers go into the list as the pass ends.
      const auto store = [&](const std::vector<std::size_t>& asked,
                             const std::vector<std::optional<Record>>& answers) {
        for (std::size_t k = 0; k < asked.size(); ++k) {
          if (!answers[k]) continue;
          const int number = static_cast<int>(asked[k]);
          const Parameter parameter{answers[k]->text("name"), answers[k]->number("value")};
          storeParam(number, parameter);
          ++status.read;
          verbose(base::format("Parameter %d \"%s\", value %g", number, parameter.first.c_str(),
                               parameter.second));
        }
      };
      // `store` runs after each pass. The second callback reports how many are still missing
      // before the next pass.
      on.window.runPasses(requests, store, [&](std::size_t missing) {
        verbose(base::format("Parameter list: %d of %d read, asking again for %zu", status.read,
                             *status.count, missing));
      });
      if (status.read < *status.count) {
        verbose(
            base::format("Parameter list incomplete: %d of %d read", status.read, *status.count));
      }
    }
  } catch (...) {
    // Publishes the partial status before rethrowing.
    publish();
    throw;
  }
  publish();
  return status;
}

Hub::ParamListStatus Hub::paramListStatus() const {
  base::Lock lock(mutex);
  return listStatus_;
}

Predicate Hub::setParamPredicate(double value, std::string_view name, std::optional<int> number,
                                 std::uint64_t call, ParamCallback callback) {
  const bool byName = !name.empty();
  // Exactly one of a name or a number must be given.
  if (byName && number) throw std::invalid_argument("setParam: give a name or a number, not both");
  if (!byName && !number) throw std::invalid_argument("setParam: give a name or a number");
  const std::string wanted(name);
  const int requested = number.value_or(0);
  return [this, byName, wanted, requested, value, call, callback](const Record& record) {
    // By name, a PARAM record with another name is passed over before onParamReceived, which skips
    // the number check.
    if (byName && record.id == Message::PARAM && record.text("name") != wanted) return false;
    return onParamReceived(requested, value, byName, call, callback, record);
  };
}

std::optional<double> Hub::setParam(double value, std::string_view name, std::optional<int> number,
                                    ParamCallback callback, bool blocking) {
  if (!blocking || callback) {
    paramWrite(value, name, number, std::move(callback), true);
    return std::nullopt;
  }
  const Parameter kept = writeParam(value, name, number);
  // A value the device did not keep close to the one asked for gives nothing.
  if (!isClose(kept.second, value)) return std::nullopt;
  return kept.second;
}

std::optional<Record> Hub::paramWrite(double value, std::string_view name,
                                      std::optional<int> number, ParamCallback callback,
                                      bool queued) {
  const std::uint64_t call = ledger_->newCall();
  Predicate predicate = setParamPredicate(value, name, number, call, std::move(callback));
  // A by-name write uses the cached list to find its number. A name not yet read gives no number,
  // so the Messenger retries on its own without the ledger.
  return paramRequest(setParamPacket(value, name, number), name.empty() ? number : numberOf(name),
                      call, predicate, queued);
}

Hub::Parameter Hub::writeParam(double value, std::string_view name, std::optional<int> number) {
  const auto answer = paramWrite(value, name, number, {}, false);
  // No answer after all attempts.
  if (!answer) throw CommandTimeout();
  if (answer->id == Message::PARAM_INFO) throw IncorrectParameter();
  return Parameter{answer->text("name"), answer->number("value")};
}

std::optional<int> Hub::getComponentCount(CountCallback callback, bool blocking) {
  Record packet(Message::COMPONENT_COUNT_REQUEST);
  Predicate predicate = [this, callback](const Record& record) {
    return listen(Message::COMPONENT_COUNT, record, [&](const Record& r) {
      // The count is stored before the callback runs.
      count = static_cast<int>(r.integer("count"));
      if (callback) callback(static_cast<int>(r.integer("count")));
      return true;
    });
  };
  const auto answer = deviceRequest(messenger, packet, predicate, !blocking || callback);
  if (!answer) return std::nullopt;
  return static_cast<int>(answer->integer("count"));
}

std::optional<Hub::ProtocolInfo> Hub::getProtocolInfo(std::pair<int, int> speaks,
                                                      ProtocolCallback callback, bool blocking) {
  Record packet(Message::PROTOCOL_REQUEST);
  // `speaks` is the version sent to the device. Only major and minor are stored here; connect
  // stores the firmware version.
  packet.set("protoMajor", std::int64_t{speaks.first})
      .set("protoMinor", std::int64_t{speaks.second});
  const auto infoOf = [](const Record& r) {
    return ProtocolInfo{
        {static_cast<int>(r.integer("protoMajor")), static_cast<int>(r.integer("protoMinor")),
         static_cast<int>(r.integer("firmwareVersion"))},
        static_cast<int>(r.integer("uavType")),
        static_cast<std::uint32_t>(r.integer("uavNumber"))};
  };
  Predicate predicate = [this, callback, infoOf](const Record& record) {
    return listen(Message::PROTOCOL_INFO, record, [&](const Record& r) {
      protoMajor_ = static_cast<int>(r.integer("protoMajor"));
      protoMinor_ = static_cast<int>(r.integer("protoMinor"));
      if (callback) callback(infoOf(r));
      return true;
    });
  };
  const auto answer = deviceRequest(messenger, packet, predicate, !blocking || callback);
  if (!answer) return std::nullopt;
  return infoOf(*answer);
}

double Hub::commandTimeout(int command) const {
  const double base = messenger.defaultTimeout.load();
  const auto it = TIMEOUT_TABLE.find(command);
  // Listed commands add their extra time to the default. With defaultTimeout 1.0, command 3 gets
  // 11.24 s; any other command gets 1.0 s.
  return it == TIMEOUT_TABLE.end() ? base : it->second + base;
}

Result Hub::sendCommand(int command, CommandCallback callback, bool blocking) {
  Record packet(Message::SYSTEM_COMMAND);
  packet.set("command", std::int64_t{command});
  Predicate predicate = [callback](const Record& record) {
    return listen(Message::SYSTEM_COMMAND_RESPONSE, record, [&](const Record& r) {
      if (callback) {
        callback(static_cast<int>(r.integer("command")),
                 Result(static_cast<int>(r.integer("result"))));
      }
      return true;
    });
  };
  const double timeout = commandTimeout(command);
  if (!blocking || callback) {
    // A single attempt with no retries, in both modes.
    messenger.invokeAsync(packet, predicate, 1, timeout);
    return Result(Result::PENDING);
  }
  auto answer = messenger.invoke(packet, predicate, 1, timeout);
  // No answer within the time-out is reported as GENERIC_TIMEOUT, not as an exception.
  if (!answer) return Result(Result::GENERIC_TIMEOUT);
  return Result(static_cast<int>(answer->integer("result")));
}

namespace {
// The Hub whose observer the current thread is running, if any.
thread_local const Hub* observingHub = nullptr;
}  // namespace

void Hub::setOnFieldsChanged(FieldsChanged observer) {
  // An empty observer clears the slot.
  auto next = observer ? std::make_shared<const FieldsChanged>(std::move(observer)) : nullptr;
  base::Lock lock(mutex);
  std::shared_ptr<const FieldsChanged> old = std::exchange(observer_, std::move(next));
  // Waits until no running callback holds the old observer. From inside this Hub's own observer
  // that wait would never end, so it is skipped there.
  if (old && observingHub != this) {
    // The wait releases `mutex`, which lets Release take it.
    observerReleased_.wait(lock, [&] { return old.use_count() == 1; });
  }
  lock.unlock();
  // `old` (and whatever it holds) goes here, with no lock held.
}

void Hub::onComponentFieldsChanged(std::uint8_t address, const std::vector<std::uint8_t>& fields) {
  std::shared_ptr<const FieldsChanged> observer;
  {
    base::Lock lock(mutex);
    // Copied under the lock and called without it, so the observer may call setOnFieldsChanged or
    // other Hub methods.
    observer = observer_;
  }
  if (!observer) return;
  // The previous value is kept for restoring, so a nested call through another Hub leaves the
  // outer mark intact.
  const Hub* outer = std::exchange(observingHub, this);
  // Lets go of the copy and wakes a setter waiting for that, also when the
  // observer throws. The empty lock orders the release before the setter's
  // next look at the count, so the wake-up cannot be lost.
  struct Release {
    Hub& hub;
    std::shared_ptr<const FieldsChanged>& observer;
    const Hub* outer;
    ~Release() {
      observingHub = outer;
      observer.reset();
      { base::Lock lock(hub.mutex); }
      hub.observerReleased_.notify_all();
    }
  } release{*this, observer, outer};
  (*observer)(address, fields);
}

MessageCounters Hub::getMessageCounters() const { return messenger.handler->getMessageCounters(); }
std::vector<ByteRate> Hub::getMessageRates() const { return messenger.handler->getMessageRates(); }
std::map<std::uint8_t, std::uint64_t> Hub::getMessageStats() const {
  return messenger.handler->getMessageStats();
}

double Hub::getMessageLatency() const {
  const auto history = messenger.latency();
  // The mean of the latency history, or 0 when it is empty.
  if (history.empty()) return 0.0;
  double sum = 0.0;
  for (double t : history) sum += t;
  return sum / static_cast<double>(history.size());
}

bool Hub::isClose(double a, double b) {
  // Exact equality covers zeros and equal infinities, where the relative test fails (0 <= 0
  // passes, but inf - inf is NaN).
  if (a == b) return true;
  // The tolerance is relative to the larger magnitude, so a non-zero value is never close to 0.
  return std::fabs(a - b) <= CLOSE_TOLERANCE * std::max(std::fabs(a), std::fabs(b));
}

std::string Hub::infValue(double value) { return base::shortestDouble(value); }

std::string Hub::paramToInf() const {
  std::vector<Parameter> pairs;
  for (const auto& [number, parameter] : parameters()) pairs.push_back(parameter);
  // A stable sort keeps parameters with equal names in number order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Parameter& a, const Parameter& b) { return a.first < b.first; });
  char stamp[64] = {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // "%a %b %e %H:%M:%S %Y", with the day of the month written here: the
  // Windows C library has no %e.
  std::strftime(stamp, sizeof stamp, "%a %b ", &local);
  std::string text = "#\n#";
  text += stamp;
  text += base::format("%2d", local.tm_mday);
  std::strftime(stamp, sizeof stamp, " %H:%M:%S %Y", &local);
  text += stamp;
  text += '\n';
  for (const auto& [name, value] : pairs) {
    text += name;
    text += '=';
    text += infValue(value);
    text += '\n';
  }
  return text;
}

std::optional<std::vector<Hub::Parameter>> Hub::paramFromInf(std::string_view text) {
  std::vector<Parameter> pairs;
  std::size_t start = 0;
  // Using <= also reads a last line that has no newline. After a trailing newline the final piece
  // is empty and skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    // A line with no '=' or more than one '=' is skipped silently.
    if (equals == std::string_view::npos || line.find('=', equals + 1) != std::string_view::npos) {
      continue;
    }
    const auto value = parseNumber(line.substr(equals + 1));
    // One bad number rejects the whole text. "a=1\n#x\nb=2" gives a=1 and b=2, while "c=abc" gives
    // nothing.
    if (!value) return std::nullopt;
    // The name is not trimmed; only the value text is.
    pairs.emplace_back(std::string(line.substr(0, equals)), *value);
  }
  return pairs;
}

}  // namespace trov
