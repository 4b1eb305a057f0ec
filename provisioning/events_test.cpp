/*
 * Tests the event channels. Subscribers are identified by handle and called in list order. Each
 * notification is logged with exactly its arguments. A throwing subscriber stops the later ones,
 * and the list may change while subscribers run. It also checks the registry's creation order and
 * reset, raising from several threads at once, and the board label that BoardScope adds to
 * notifications.
 */
#include "provisioning/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zalt {
namespace {

// Records which subscriber ran, in order.
struct Trace {
  std::string calls;
  // Each call makes a new shared object, so two handles made with the same tag are still different
  // subscribers.
  SubscriberHandle make(char tag) {
    return std::make_shared<const Subscriber>([this, tag](const EventArgs&) { calls += tag; });
  }
};

TEST(EventChannel, SubscribersByIdentityInListOrder) {
  EventQueue channel;
  Trace trace;
  const SubscriberHandle a = trace.make('a');
  const SubscriberHandle b = trace.make('b');
  const SubscriberHandle c = trace.make('c');
  // Same behaviour, other identity: removing it leaves `a` alone.
  const SubscriberHandle lookalike = trace.make('a');
  channel.add_subscriber(a);
  channel.add_subscriber(b);
  // Adding `a` twice gives two entries, so one notification runs a, b, a, c.
  channel.add_subscriber(a);
  channel.add_subscriber(c);
  channel.notify();
  EXPECT_EQ(trace.calls, "abac");

  // Neither the lookalike, the fresh 'z' handle nor null is in the list, so all four entries stay.
  channel.remove_subscriber(lookalike);
  channel.remove_subscriber(trace.make('z'));
  channel.remove_subscriber(nullptr);
  EXPECT_EQ(channel.count_subscribers(), 4u);

  // Removing `a` drops both its entries and leaves b then c. The log counts the earlier
  // notification and the next one: two calls.
  channel.remove_subscriber(a);
  trace.calls.clear();
  channel();
  EXPECT_EQ(trace.calls, "bc");
  EXPECT_EQ(channel.count_calls(), 2u);
}

TEST(EventChannel, LogsEveryNotificationWithItsArguments) {
  EventQueue channel;
  EXPECT_EQ(channel.count_calls(), 0u);
  channel.notify(EventArgs{{"Device \"COM3 - attempting to write AP parameters"}});
  channel(EventArgs{{}, {{"parsed", 3}, {"nparameters", 4}}});
  channel();
  EXPECT_EQ(channel.count_calls(), 3u);

  const std::vector<EventArgs> calls = channel.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].text(), "Device \"COM3 - attempting to write AP parameters");
  EXPECT_EQ(calls[1].integer("parsed"), 3);
  EXPECT_EQ(calls[1].integer("nparameters"), 4);
  // calls[1] has no positional arguments and calls[0] no named ones, so both lookups give nullopt.
  EXPECT_FALSE(calls[1].text());
  EXPECT_FALSE(calls[0].integer("parsed"));
  // A call with no arguments logs an empty EventArgs, compared through the defaulted equality.
  EXPECT_EQ(calls[2], EventArgs{});

  channel.reset();
  EXPECT_EQ(channel.count_calls(), 0u);
}

TEST(EventChannel, SubscribersGetExactlyTheArguments) {
  EventQueue channel;
  std::vector<EventArgs> seen;
  channel.add_subscriber([&](const EventArgs& args) { seen.push_back(args); });
  // A text, a whole number and a double as positional arguments, plus two named ones, reach the
  // subscriber and the log unchanged.
  const EventArgs args{{"text", 7, 2.5}, {{"parsed", 1}, {"nparameters", 1}}};
  channel(args);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], args);
  EXPECT_EQ(channel.calls().at(0), args);
}

struct SubscriberFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(EventChannel, FailingSecondOfThreeReachesTheRaiser) {
  EventQueue channel;
  Trace trace;
  channel.add_subscriber(trace.make('1'));
  // This notification runs only subscriber 1 and is the first log entry, which is why two calls
  // are counted after the failing one.
  channel();
  channel.add_subscriber([&](const EventArgs&) {
    trace.calls += '2';
    throw SubscriberFailed("handler broke");
  });
  channel.add_subscriber(trace.make('3'));
  trace.calls.clear();

  EXPECT_THROW(channel(EventArgs{{"status"}}), SubscriberFailed);
  EXPECT_EQ(trace.calls, "12");
  // The failed notification was logged before its subscribers ran, so it counts.
  EXPECT_EQ(channel.count_calls(), 2u);
  EXPECT_EQ(channel.calls().back().text(), "status");
  // The channel still works afterwards.
  EXPECT_THROW(channel(), SubscriberFailed);
  // The second throwing notification again runs only 1 and 2, adding "12".
  EXPECT_EQ(trace.calls, "1212");
}

TEST(EventChannel, SubscriberMayChangeTheListWhileCalled) {
  EventQueue channel;
  Trace trace;
  const SubscriberHandle late = trace.make('L');
  SubscriberHandle once;
  // `once` is captured by reference and assigned the returned handle before any notification, so
  // the subscriber can remove itself.
  once = channel.add_subscriber([&](const EventArgs&) {
    trace.calls += 'O';
    channel.remove_subscriber(once);
    channel.add_subscriber(late);
    // Raising on the same channel from a subscriber does not deadlock.
    if (channel.count_calls() == 1) channel(EventArgs{{"nested"}});
  });
  channel.add_subscriber(trace.make('B'));
  // Trace: `once` appends O, then raises a nested call while the count is 1; the nested call runs
  // B then L. After that the outer copy runs B, giving OBLB.
  channel();
  // This notification's copy still had `once` and `B`; `late` waits for the
  // next one. The nested notification saw the changed list.
  EXPECT_EQ(trace.calls, "OBLB");
  trace.calls.clear();
  channel();
  EXPECT_EQ(trace.calls, "BL");
  // Three log entries: the outer notification, the nested one and this one.
  EXPECT_EQ(channel.count_calls(), 3u);
}

TEST(EventChannels, EightInCreationOrderAndResetAllKeepsSubscribers) {
  const std::vector<EventQueue*> channels = {&on_status_changed,    &on_parameters_written,
                                             &on_esp_write_success, &on_esp_write_fail,
                                             &on_warning,           &on_critical,
                                             &on_success,           &on_ap_board_reset_success};
  // Other channels are registered too, so only the relative order of these eight is checked.
  std::vector<EventQueue*> registered = EventQueue::instances();
  std::vector<std::ptrdiff_t> positions;
  for (EventQueue* channel : channels) {
    const auto it = std::find(registered.begin(), registered.end(), channel);
    ASSERT_NE(it, registered.end());
    positions.push_back(it - registered.begin());
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));

  int successes = 0;
  const SubscriberHandle handler =
      on_success.add_subscriber([&](const EventArgs&) { ++successes; });
  {
    EventQueue local;
    // A channel constructed now is appended, so it is last in the registry.
    EXPECT_EQ(EventQueue::instances().back(), &local);
    for (EventQueue* channel : channels) channel->notify();
    local();
    // reset_all empties every log, the local channel's included, but `handler` stays subscribed.
    reset_all();
    for (EventQueue* channel : channels) EXPECT_EQ(channel->count_calls(), 0u);
    EXPECT_EQ(local.count_calls(), 0u);
  }
  // A destroyed channel leaves the registry.
  EXPECT_EQ(EventQueue::instances(), registered);
  // `successes` reaches 2: once from the loop above and once here. Since the reset, the log holds
  // only this call.
  on_success();
  EXPECT_EQ(successes, 2);
  EXPECT_EQ(on_success.count_calls(), 1u);
  on_success.remove_subscriber(handler);
  // Leaves the global channels' logs empty after the test.
  EventQueue::reset_instances();
}

TEST(EventChannel, RaisersOnSeveralThreads) {
  EventQueue channel;
  std::atomic<int> called{0};
  channel.add_subscriber([&](const EventArgs&) { ++called; });
  // 4 threads × 500 notifications give 2000 log entries and 2000 counting calls.
  constexpr int THREADS = 4;
  constexpr int EACH = 500;
  std::vector<std::thread> raisers;
  for (int t = 0; t < THREADS; ++t) {
    raisers.emplace_back([&channel, t] {
      for (int i = 0; i < EACH; ++i) channel(EventArgs{{t}});
    });
  }
  // Subscriptions come and go meanwhile.
  for (int i = 0; i < 200; ++i) {
    // Each temporary subscriber is removed at once. A notification may or may not catch it, but it
    // counts nothing.
    const SubscriberHandle h = channel.add_subscriber([](const EventArgs&) {});
    channel.remove_subscriber(h);
  }
  for (auto& raiser : raisers) raiser.join();
  EXPECT_EQ(channel.count_calls(), static_cast<std::size_t>(THREADS * EACH));
  EXPECT_EQ(called.load(), THREADS * EACH);
  // Only the counting subscriber is left.
  EXPECT_EQ(channel.count_subscribers(), 1u);
}

TEST(BoardScope, NotificationsCarryTheRaisingThreadsBoard) {
  EventQueue channel;
  {
    // Scopes nest: ttyACM2 labels the calls inside `inner`, and ttyACM1 applies again after it
    // ends.
    BoardScope outer("ttyACM1");
    channel(EventArgs{{"a"}});
    {
      BoardScope inner("ttyACM2");
      channel(EventArgs{{"b"}});
      // A notification that names its board keeps it.
      channel(EventArgs{{"c"}, {{"board", std::string("COM9")}}});
    }
    channel(EventArgs{{"d"}});
    // Another thread works for no board.
    std::thread([&] { channel(EventArgs{{"e"}}); }).join();
  }
  channel(EventArgs{{"f"}});
  std::vector<std::string> boards;
  for (const EventArgs& call : channel.calls()) boards.push_back(board_of(call));
  // The new thread has no scope, so "e" carries no board, and neither does "f" after both scopes
  // end. board_of gives empty for both.
  EXPECT_EQ(boards, (std::vector<std::string>{"ttyACM1", "ttyACM2", "COM9", "ttyACM1", "", ""}));
  // Outside every scope nothing is added: a single board's events are as
  // they were.
  EXPECT_EQ(channel.calls().back(), EventArgs{{"f"}});
}

}  // namespace
}  // namespace zalt
