#include "provisioning/port_follower.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
  PortListing function() {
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
            ""}}) {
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

TEST(PortFollower, NeverTakesAPortAnotherBoardHolds) {
  // Two boards with the same serial number restart at once and come back
  // on two new ports: each takes one, never the same.
  PortClaims claims;
  const Listing before = {port("/dev/ttyACM0", "S"), port("/dev/ttyACM1", "S")};
  const Listing after = {port("/dev/ttyACM2", "S"), port("/dev/ttyACM3", "S")};
  ScriptedListing first{{before, after}};
  ScriptedListing second{{before, after}};
  PortFollower a(port("/dev/ttyACM0", "S"), claims, first.function());
  PortFollower b(port("/dev/ttyACM1", "S"), claims, second.function());
  a.before_restart();
  b.before_restart();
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

}  // namespace
}  // namespace zalt
