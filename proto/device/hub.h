// The device as a whole, as one Messenger sees it: connecting (protocol
// information, component count, every component's description, from the
// on-disk description cache when possible), the parameter list with single
// parameter reads and writes, system commands with command-dependent
// time-outs, link statistics, and the inf text of the parameter list.
//
// The Messenger makes its Hub in its constructor (between the stream handler
// and the request thread) and holds it as `hub`.
//
// Requests take an optional completion callback and a `blocking` flag
// (default true), as in component.h: queued when blocking is false or a
// callback is given (the callback then runs on the receive thread), else run
// on the calling thread.
//
// Thread rules:
//  - connect, getParamList and blocking requests run on the calling thread;
//    answer handlers on the receive thread.
//  - `mutex` guards the component map, the parameter list and the telemetry
//    observer; it is held only for the map operation itself, never while a
//    request waits or the observer runs. Use components() / parameters() for
//    copies.
//  - count, version and model are written by answer handlers before the
//    blocking call that asked for them returns.
//  - getParamList and runWindow send their requests from the calling thread
//    (several in flight) and take the answers through a subscriber of their
//    own, which only queues the PARAM records owed to them (or to nothing)
//    for the calling thread; a stopping Messenger ends their waits at once.
//  - The Hub's own subscriber (subscribed by the constructor, before any
//    request of the Hub subscribes its attempt) runs on the receive thread
//    and settles the parameter ledger below before the Hub's answer handlers
//    see the record; they read the result on the same thread.
//
// Late answers. A device slower than the time-out answers every attempt, so
// the answers of one request keep arriving after it has ended. Two rules keep
// them from being taken for the answer of a later request:
//  - A PARAM_INFO never answers a numbered request for a number below the
//    known parameter count (the count of the last count answer): such a
//    PARAM_INFO is a late count answer, not "no such parameter", so that
//    attempt times out and the number is asked again. Numbers at or above
//    the count, or any number while no count is known, still take PARAM_INFO
//    as "no such parameter" (IncorrectParameter).
//  - The Hub keeps a ledger of the PARAM answers each parameter number is
//    still owed: one entry per attempt of a numbered read, a write by number
//    and a write by a name the parameter list holds. The device answers in
//    order, so each PARAM answer settles the oldest entry of its number, and a
//    request accepts only the answers that settle its own entries (or that
//    nothing was owed for). A late echo of a write therefore never answers
//    the read-back that follows it. An entry lapses when the request's
//    attempts are all spent (retries x time-out after it was sent), or at once
//    when its request ended with no answer at all, so a request lost on the
//    line costs a later request for the same number at most one attempt.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "proto/device/component.h"
#include "proto/device/param_ledger.h"
#include "proto/device/request_window.h"
#include "proto/link/messenger.h"
#include "proto/wire/result.h"
#include "proto/link/stream_handler.h"

namespace trov {

class Hub {
 public:
  // (name, value) of one parameter.
  using Parameter = std::pair<std::string, double>;
  // (protoMajor, protoMinor, firmwareVersion).
  using Version = std::array<int, 3>;
  struct ProtocolInfo {
    Version version{0, 0, 0};
    int uavType = 0;
    std::uint32_t uavNumber = 0;
    bool operator==(const ProtocolInfo&) const = default;
  };

  using CountCallback = std::function<void(int)>;
  using ParamCallback = std::function<void(std::optional<int>, std::optional<double>)>;
  using ProtocolCallback = std::function<void(const ProtocolInfo&)>;
  using CommandCallback = std::function<void(int, Result)>;
  using FieldsChanged = Component::FieldsChanged;

  // Parameter number that asks for the count.
  static constexpr int PARAM_COUNT_NUMBER = 255;
  // Relative tolerance of the echo of a written parameter.
  static constexpr double CLOSE_TOLERANCE = 1e-05;

  // Makes the cache directory (one level) when a path is given and no
  // directory is there; throws std::filesystem::filesystem_error (or
  // std::runtime_error when a file is in the way) when it cannot.
  Hub(Messenger& messenger, std::optional<std::filesystem::path> cache = std::nullopt);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  Messenger& messenger;
  const std::optional<std::filesystem::path> cache;
  std::atomic<int> count{0};
  std::atomic<int> model{255};
  mutable base::Mutex mutex;

  // Sets the telemetry observer for all components, called on the receive
  // thread with (address, updated field indices); an empty one clears it.
  // May be called while the link runs: a call of the old observer under way
  // on another thread ends before this returns, so the old observer is
  // never called afterwards (from inside the observer it returns at once).
  // Do not call it while holding a lock that the observer takes.
  void setOnFieldsChanged(FieldsChanged observer);

  // (protoMajor, protoMinor, firmwareVersion) after connect.
  Version version() const;

  // A component by address (a whole number or a decimal text), else the
  // first one with that name; null when none.
  std::shared_ptr<Component> operator[](long long address) const;
  std::shared_ptr<Component> operator[](std::string_view item) const;
  // Copies, in map order.
  std::vector<std::shared_ptr<Component>> components() const;
  std::map<int, Parameter> parameters() const;

  // Discovers the device; never fails because of the device (a silent one
  // leaves no components). Fails only when a cache file cannot be written.
  // While it runs, an answer frame that stops for half of defaultTimeout is
  // given up (unless the stream handler already gives up broken frames).
  void connect();

  // How far the last connect got: whether the device answered the protocol
  // request at all, and the first later step that failed (its components'
  // count, a component's identity, its field or file descriptions), as a
  // phrase such as "component 1 gave no field description 3".
  struct ConnectStatus {
    bool answered = false;
    std::optional<std::string> problem;
  };
  ConnectStatus connectStatus() const;

  // How far the last getParamList got. The list is whole only when the
  // device answered the count and every index up to it was read.
  struct ParamListStatus {
    std::optional<int> count;  // none: the count request was not answered
    int read = 0;              // parameters the list holds
    bool complete() const { return count && read == *count; }
  };

  // A pass over the parameter numbers gives up after this many numbers in a
  // row got no answer: the device has stopped answering, and waiting out
  // every remaining number would take minutes. Shorter runs are not
  // silence: a device whose frame parser took a damaged byte for a length
  // swallows up to 255 bytes (about 36 requests, nine numbers at four
  // attempts each) before it answers again.
  static constexpr int SILENT_RUN = 10;

  // Parameter requests in flight together (the list, and windowed reads and
  // writes): the window starts at PARAM_WINDOW_START (or paramWindow when
  // smaller) and never exceeds paramWindow; 1 sends one request at a time.
  static constexpr int PARAM_WINDOW_START = 4;
  static constexpr int PARAM_WINDOW_MAX = 16;
  // The least time-out of one attempt in a window, however fast the device
  // answers; a device that has shown a turnaround of defaultTimeout or more
  // is never given less than defaultTimeout.
  static constexpr double PARAM_WINDOW_MIN_TIMEOUT = 0.015;
  // The largest window (1 to PARAM_WINDOW_MAX; read at the start of a list).
  std::atomic<int> paramWindow{PARAM_WINDOW_MAX};

  // One windowed request (request_window.h).
  using WindowRequest = trov::WindowRequest;
  // The read of parameter `number` (answered by the PARAM of that number).
  static WindowRequest readRequest(int number);
  // The write of `value` to the parameter `name`, by name (answered by a PARAM
  // of that name); its answers are owed to `number`, where the list holds it.
  static WindowRequest writeRequest(double value, const std::string& name, int number);
  // Runs the requests with several in flight, sent in the given order, each
  // with up to defaultRetryCount attempts; the window adapts as for the list.
  // A pass gives up the rest after SILENT_RUN requests in a row got no
  // answer; those without answer are sent again, pass after pass, as the
  // list asks again (so a request must be harmless to repeat). Ends at once
  // when the Messenger stops. Returns each request's answer (none
  // without). Blocking, on the calling thread; errors of send() pass.
  std::vector<std::optional<Record>> runWindow(const std::vector<WindowRequest>& requests);

  // Puts one entry into the parameter list (what a windowed read found).
  void storeParam(int number, Parameter parameter);
  // Empties the parameter list (the known parameter count stays).
  void clearParamList();
  // Reads the whole list: the count, then every number from 0 to count-1 in
  // ascending order with a window of requests in flight (PARAM answers are
  // matched by number). The numbers that got no answer are asked for again,
  // pass after pass, while a pass still brings answers; the list ends
  // incomplete when a whole pass brings none (two in a row when they ask
  // for fewer than SILENT_RUN numbers). Each pass gives up after
  // SILENT_RUN numbers in a row without answer. A PARAM_INFO for a number
  // below the count is a late count answer and answers nothing. A device
  // that answers the count with 0 has a whole, empty list; one that does not
  // answer the count has none (count none). Says whether the list is whole;
  // an incomplete list is never a success. Gives up broken answer frames as
  // connect does.
  ParamListStatus getParamList();
  // The status of the last getParamList (none read yet: count none, read 0).
  ParamListStatus paramListStatus() const;
  // Blocking: the count, or none without answer. Queued: none (the count
  // goes to the callback). An answer also sets the known parameter count.
  std::optional<int> getParamCount(CountCallback callback = {}, bool blocking = true);
  // Blocking: (name, value), or none without answer; IncorrectParameter when
  // the device has no such parameter (a PARAM_INFO for a number that is not
  // below the known count). Queued: none.
  std::optional<Parameter> getParam(int number, ParamCallback callback = {}, bool blocking = true);
  // Writes one parameter, by name (non-empty) or by number (exactly one of
  // the two; std::invalid_argument otherwise, nothing sent). Blocking: ends
  // normally on any PARAM echo (close or not); IncorrectParameter on
  // PARAM_INFO (by number, as getParam takes it); CommandTimeout without
  // answer. The callback gets (number as
  // requested or none by name, the echoed value or none when not close).
  // Blocking also returns the echoed value when it was close, else none.
  std::optional<double> setParam(double value, std::string_view name,
                                 std::optional<int> number = std::nullopt,
                                 ParamCallback callback = {}, bool blocking = true);
  // Blocking setParam that says what the device kept: the (name, value) of
  // its echo, close to the written value or not (a device may clamp or
  // round). Fails as setParam does; the list is updated only by a close echo.
  Parameter writeParam(double value, std::string_view name,
                       std::optional<int> number = std::nullopt);
  // Blocking: the count; CommandTimeout without answer. Queued: none (the
  // count goes to the callback).
  std::optional<int> getComponentCount(CountCallback callback = {}, bool blocking = true);
  // Blocking: the answer; CommandTimeout without answer.
  std::optional<ProtocolInfo> getProtocolInfo(std::pair<int, int> version = {1, 6},
                                              ProtocolCallback callback = {}, bool blocking = true);
  // One attempt with the command's time-out. Blocking: the answer's Result,
  // GENERIC_TIMEOUT without answer; never throws for the device's sake.
  // Queued: PENDING (no answer yet; the answer goes to the callback).
  Result sendCommand(int command, CommandCallback callback = {}, bool blocking = true);
  // The time-out of a system command from the current defaultTimeout.
  double commandTimeout(int command) const;
  // The count of the last count answer, none before one came.
  std::optional<int> knownParamCount() const;

  void onComponentFieldsChanged(std::uint8_t address, const std::vector<std::uint8_t>& fields);

  MessageCounters getMessageCounters() const;
  std::vector<ByteRate> getMessageRates() const;
  std::map<std::uint8_t, std::uint64_t> getMessageStats() const;
  // Mean of the latency history in seconds, 0.0 when empty.
  double getMessageLatency() const;

  // The parameter list as inf text (sorted by name, two header lines).
  std::string paramToInf() const;
  // The (name, value) pairs of an inf text, or none when a kept line's value
  // is not a number.
  static std::optional<std::vector<Parameter>> paramFromInf(std::string_view text);
  // The value text of an inf line: shortest round-trip form, inf/-inf/nan.
  static std::string infValue(double value);

  // True when a and b are close: |a - b| <= 1e-05 × max(|a|, |b|).
  static bool isClose(double a, double b);

 private:
  class ParamRequest;
  class BrokenFrames;
  struct WindowOnLink;

  // The settings of a window from paramWindow and the Messenger's defaults.
  RequestWindow::Settings windowSettings() const;

  // `call` names the request in the ledger (0: a request the ledger does not
  // track, which takes any answer of its number).
  bool onParamReceived(int number, std::optional<double> written, bool byName, std::uint64_t call,
                       const ParamCallback& callback, const Record& record);
  // Runs (blocking) or queues a parameter request whose answers are owed to
  // `number` in the ledger (none: not tracked).
  std::optional<Record> paramRequest(const Record& packet, std::optional<int> number,
                                     std::uint64_t call, const Predicate& predicate, bool queued);
  // A write by name or by number through paramRequest (its answers owed to
  // the number, or to where the list holds the name).
  std::optional<Record> paramWrite(double value, std::string_view name, std::optional<int> number,
                                   ParamCallback callback, bool queued);
  // The parameter number of a name in the parameter list, if it is there.
  std::optional<int> numberOf(std::string_view name) const;
  Predicate setParamPredicate(double value, std::string_view name, std::optional<int> number,
                              std::uint64_t call, ParamCallback callback);
  std::string cacheFile(const Component& component) const;
  // Makes the cache directory when a path is given and none is there.
  void makeCacheDirectory() const;

  std::atomic<int> protoMajor_{0};
  std::atomic<int> protoMinor_{0};
  std::atomic<int> firmwareVersion_{0};
  OrderedMap<std::uint8_t, std::shared_ptr<Component>> components_ GUARDED_BY(mutex);
  std::map<int, Parameter> parameters_ GUARDED_BY(mutex);
  ParamListStatus listStatus_ GUARDED_BY(mutex);
  ConnectStatus connectStatus_ GUARDED_BY(mutex);
  // The telemetry observer; a call in progress holds a copy of the pointer,
  // so the setter can wait until the old one is let go.
  std::shared_ptr<const FieldsChanged> observer_ GUARDED_BY(mutex);
  base::CondVar observerReleased_;
  // The count of the last count answer; -1 before one came.
  std::atomic<int> paramCount_{-1};
  // The answers owed per parameter number, shared with the Hub's subscriber
  // (which may be called once more after it has been forgotten).
  std::shared_ptr<ParamLedger> ledger_;
  Subscriber ledgerWatch_;
};

}  // namespace trov
