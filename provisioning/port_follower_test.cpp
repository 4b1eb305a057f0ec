#include "provisioning/port_follower.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "provisioning/stop_signals.h"

namespace zalt {
namespace {

using namespace std::chrono_literals;
using Listing = std::vector<trov::PortEntry>;

trov::PortEntry port(const std::string& device, const std::string& serial) {
  return {device, "Board", serial};
}

// A port listing that plays a script: each call gives the next listing,
// the last one again once the script is over.
struct ScriptedListing {
  std::vector<Listing> script;
  std::size_t calls = 0;
  trov::PortListing function() {
    return [this] { return script[std::min(calls++, script.size() - 1)]; };
  }
};

TEST(PortFollower, FollowsItsBoardToAPortThatAppearedAfterItsRestart) {
  struct Case {
    const char* what;
    std::vector<Listing> script;  // first: before the restart; then: while locating
    const char* expected;
    const char* note;
  };
  const Listing start = {port("/dev/ttyACM0", "A"), port("/dev/ttyACM1", "B")};
  for (const Case& c : std::vector<Case>{
           {"comes back on its own port", {start, start}, "/dev/ttyACM0", ""},
           {"comes back under another name",
            {start, {port("/dev/ttyACM1", "B"), port("/dev/ttyACM2", "A")}},
            "/dev/ttyACM2",
            "followed from /dev/ttyACM0 to /dev/ttyACM2"},
           {"gone for a while, then back under another name",
            {start,
             {port("/dev/ttyACM1", "B")},
             {port("/dev/ttyACM1", "B")},
             {port("/dev/ttyACM1", "B"), port("/dev/ttyACM3", "A")}},
            "/dev/ttyACM3",
            "followed from /dev/ttyACM0 to /dev/ttyACM3"},
           // A port with its serial number that was there before the restart is
           // another board's (two boards may share a number).
           {"never a port that was there before its restart",
            {{port("/dev/ttyACM0", "A"), port("/dev/ttyACM5", "A")}, {port("/dev/ttyACM5", "A")}},
            "/dev/ttyACM0",
            ""},
           {"never found: keeps its port",
            {start, {port("/dev/ttyACM1", "B")}},
            "/dev/ttyACM0",
            ""},
           // Its number is what counts, not the ports present before.
           {"back on a name another board had before the restart",
            {start, {port("/dev/ttyACM1", "A")}},
            "/dev/ttyACM1",
            "followed from /dev/ttyACM0 to /dev/ttyACM1"}}) {
    SCOPED_TRACE(c.what);
    PortClaims claims;
    ScriptedListing listing{c.script};
    PortFollower follower(port("/dev/ttyACM0", "A"), claims, listing.function());
    follower.before_restart();
    EXPECT_EQ(follower.locate(50ms, 1ms), c.expected);
    EXPECT_EQ(follower.device(), c.expected);
    EXPECT_EQ(follower.note(), c.note);
  }
}

// Two boards of one run, on /dev/ttyACM0 and /dev/ttyACM1 (`before`), that
// restart at once and are listed as `after`.
struct TwoBoardsRestart {
  PortClaims claims;
  ScriptedListing first, second;
  PortFollower a, b;
  TwoBoardsRestart(const Listing& before, const Listing& after)
      : first{{before, after}},
        second{{before, after}},
        a(before.at(0), claims, first.function()),
        b(before.at(1), claims, second.function()) {
    a.before_restart();
    b.before_restart();
  }
};

TEST(PortFollower, NeverTakesAPortAnotherBoardHolds) {
  // Two boards with the same serial number restart at once and come back
  // on two new ports: each takes one, never the same.
  TwoBoardsRestart boards({port("/dev/ttyACM0", "S"), port("/dev/ttyACM1", "S")},
                          {port("/dev/ttyACM2", "S"), port("/dev/ttyACM3", "S")});
  PortFollower& a = boards.a;
  PortFollower& b = boards.b;
  PortClaims& claims = boards.claims;
  EXPECT_EQ(a.locate(10ms, 1ms), "/dev/ttyACM2");
  EXPECT_EQ(b.locate(10ms, 1ms), "/dev/ttyACM3");
  // A port given up is free again.
  EXPECT_TRUE(claims.claim("/dev/ttyACM0", "someone"));
  EXPECT_FALSE(claims.claim("/dev/ttyACM2", "someone"));
}

TEST(PortFollower, WithoutASerialNumberTheBoardKeepsItsPortAndSaysSo) {
  PortClaims claims;
  int listed = 0;
  PortFollower follower(port("/tmp/board-1", ""), claims, [&] {
    ++listed;
    return Listing{port("/dev/ttyACM7", "")};
  });
  follower.before_restart();
  EXPECT_EQ(follower.locate(10ms, 1ms), "/tmp/board-1");
  EXPECT_FALSE(follower.identified());
  EXPECT_EQ(listed, 0) << "nothing to look for";
  EXPECT_EQ(follower.note(), "no USB serial number: the board was kept on /tmp/board-1");
}

// What a step that may restart the board does with its follower: the
// sequencer calls before_restart() before the step and locate() when the
// step opens the port.
struct Call {
  enum { BEFORE_RESTART, LOCATE } what;
  Listing listing;      // what the platform lists at that call
  const char* located;  // LOCATE: the port it gives
};

TEST(PortFollower, FollowsItsBoardThroughRestartingStepsInARow) {
  // Reset into the bootloader, upload the firmware, restart: the board
  // comes back under a new name after each, and the step after the reset
  // starts while (or before) its bootloader shows up.
  const trov::PortEntry other = port("/dev/ttyACM9", "B");
  const Listing first = {port("/dev/ttyACM0", "A"), other};
  const Listing bootloader = {port("/dev/ttyACM1", "A"), other};
  const Listing firmware = {port("/dev/ttyACM2", "A"), other};
  struct Case {
    const char* what;
    std::vector<Call> calls;
  };
  for (const Case& c : std::vector<Case>{{"the bootloader is listed when the upload begins",
                                          {{Call::BEFORE_RESTART, first, ""},
                                           {Call::LOCATE, first, "/dev/ttyACM0"},
                                           {Call::BEFORE_RESTART, bootloader, ""},
                                           {Call::LOCATE, bootloader, "/dev/ttyACM1"},
                                           {Call::BEFORE_RESTART, bootloader, ""},
                                           {Call::LOCATE, firmware, "/dev/ttyACM2"}}},
                                         {"the bootloader shows up only after the upload began",
                                          {{Call::BEFORE_RESTART, first, ""},
                                           {Call::LOCATE, first, "/dev/ttyACM0"},
                                           {Call::BEFORE_RESTART, {other}, ""},
                                           {Call::LOCATE, bootloader, "/dev/ttyACM1"},
                                           {Call::BEFORE_RESTART, bootloader, ""},
                                           {Call::LOCATE, firmware, "/dev/ttyACM2"}}}}) {
    SCOPED_TRACE(c.what);
    PortClaims claims;
    const Call* current = nullptr;
    PortFollower follower(port("/dev/ttyACM0", "A"), claims, [&] { return current->listing; });
    for (const Call& call : c.calls) {
      current = &call;
      if (call.what == Call::BEFORE_RESTART) {
        follower.before_restart();
      } else {
        EXPECT_EQ(follower.locate(10ms, 1ms), call.located);
      }
    }
    EXPECT_EQ(follower.note(), "followed from /dev/ttyACM0 to /dev/ttyACM1 to /dev/ttyACM2");
  }
}

TEST(PortFollower, TwoBoardsBackOnEachOthersNamesEachFindTheirOwn) {
  // Whichever locates first, each board ends on the port that shows its
  // number, although the other board still held it.
  for (const bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "A locates first" : "B locates first");
    TwoBoardsRestart boards({port("/dev/ttyACM0", "A"), port("/dev/ttyACM1", "B")},
                            {port("/dev/ttyACM0", "B"), port("/dev/ttyACM1", "A")});
    PortFollower& a = boards.a;
    PortFollower& b = boards.b;
    PortClaims& claims = boards.claims;
    if (a_first) {
      EXPECT_EQ(a.locate(10ms, 1ms), "/dev/ttyACM1");
      EXPECT_EQ(b.locate(10ms, 1ms), "/dev/ttyACM0");
    } else {
      EXPECT_EQ(b.locate(10ms, 1ms), "/dev/ttyACM0");
      EXPECT_EQ(a.locate(10ms, 1ms), "/dev/ttyACM1");
    }
    EXPECT_EQ(a.note(), "followed from /dev/ttyACM0 to /dev/ttyACM1");
    EXPECT_EQ(b.note(), "followed from /dev/ttyACM1 to /dev/ttyACM0");
    // Each holds its new port.
    EXPECT_FALSE(claims.claim("/dev/ttyACM0", "someone"));
    EXPECT_FALSE(claims.claim("/dev/ttyACM1", "someone"));
  }
}

TEST(PortFollower, ABoardNotBackNeverTakesAPortShowingAnotherNumber) {
  // Its old port now shows another board: the step that would open it
  // fails, saying why, instead of working on the other board.
  PortClaims claims;
  ScriptedListing listing{{{port("/dev/ttyACM0", "A")}, {port("/dev/ttyACM0", "B")}}};
  PortFollower follower(port("/dev/ttyACM0", "A"), claims, listing.function());
  follower.before_restart();
  try {
    follower.locate(10ms, 1ms);
    ADD_FAILURE() << "took a port that shows another board's number";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "the board with USB serial number A is not back: its port /dev/ttyACM0 shows "
                 "another board's number, B");
  }
  EXPECT_EQ(follower.device(), "/dev/ttyACM0");
}

TEST(PortFollower, AStopEndsTheWaitForTheBoard) {
  // A stop request is for the whole process: the case runs in a child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        PortClaims claims;
        int listed = 0;
        PortFollower follower(port("/dev/ttyACM0", "A"), claims, [&] {
          // The stop arrives while the board is away.
          if (++listed == 2) request_stop(SIGINT);
          return listed == 1 ? Listing{port("/dev/ttyACM0", "A")} : Listing{};
        });
        follower.before_restart();
        // Without the stop it would look some hundred times.
        const std::string located = follower.locate(200ms, 1ms);
        std::_Exit(located == "/dev/ttyACM0" && listed == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zalt
