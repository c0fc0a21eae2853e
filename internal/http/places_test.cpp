// The rules for places, driven step by step: who is placed, who waits, who
// is granted a freed place, and which holder is closed for a waiting request.
#include "internal/http/places.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSec = 1'000'000'000;

// Seats are named by their client's letter and a number ("a1", "a2"), and
// after an "@" the group of their request ("a1@k": device k).
class Script {
 public:
  explicit Script(Places::Limits l) : places_(l) {}

  Places::Seat& seat(const std::string& name) {
    auto& s = seats_[name];
    if (!s) {
      s = std::make_unique<Places::Seat>();
      s->client = name.substr(0, 1);
      if (size_t at = name.find('@'); at != std::string::npos) s->group = name.substr(at + 1);
    }
    return *s;
  }

  // Runs "ask a1", "give a1" or "leave a1"; returns what came of it:
  // "placed", "wait", "too many" for an ask, the granted seats for a give
  // ("b1 a2", "" for none), "" for a leave.
  std::string Run(const std::string& step) {
    std::istringstream in(step);
    std::string verb, name;
    in >> verb >> name;
    Places::Seat& s = seat(name);
    if (verb == "ask") {
      switch (places_.Ask(s)) {
        case Places::Answer::kPlaced:
          return "placed";
        case Places::Answer::kWait:
          return "wait";
        case Places::Answer::kTooMany:
          return "too many";
      }
    }
    if (verb == "leave") {
      places_.Leave(s);
      return "";
    }
    std::string out;
    for (Places::Seat* g : places_.Give(s)) {
      if (!out.empty()) out += ' ';
      out += nameOf(g);
    }
    return out;
  }

  std::string nameOf(const Places::Seat* s) const {
    for (const auto& [n, p] : seats_)
      if (p.get() == s) return n;
    return "?";
  }

  Places& places() { return places_; }

 private:
  Places places_;
  std::map<std::string, std::unique_ptr<Places::Seat>> seats_;
};

struct Step {
  std::string step;
  std::string want;
};

struct HandOutCase {
  const char* name;
  Places::Limits limits;
  std::vector<Step> steps;
  int inUse;  // places held at the end
};

TEST(PlacesTest, HandOut) {
  const HandOutCase cases[] = {
      {"a new client goes before another client's next request",
       {.places = 2, .perClient = 2},
       {{"ask a1", "placed"},
        {"ask a2", "placed"},
        {"ask a3", "wait"},
        {"ask a4", "wait"},
        {"ask b1", "wait"},
        {"give a1", "b1"},
        {"give a2", "a3"},
        {"give b1", "a4"}},
       2},
      {"the client that holds and waits for the fewest goes first",
       {.places = 1},
       {{"ask z1", "placed"},
        {"ask a1", "wait"},
        {"ask a2", "wait"},
        {"ask b1", "wait"},
        {"give z1", "b1"},
        {"give b1", "a1"},
        {"give a1", "a2"}},
       1},
      {"equals take turns by client key, round the ring",
       {.places = 1},
       {{"ask z1", "placed"},
        {"ask c1", "wait"},
        {"ask b1", "wait"},
        {"ask a1", "wait"},
        {"give z1", "a1"},
        {"give a1", "b1"},
        {"ask a2", "wait"},
        {"give b1", "c1"},
        {"give c1", "a2"},
        {"give a2", ""}},
       0},
      {"a request over its client's share waits while others take free places",
       {.places = 3, .perClient = 1},
       {{"ask a1", "placed"},
        {"ask a2", "wait"},
        {"ask b1", "placed"},
        {"give b1", ""},
        {"give a1", "a2"}},
       1},
      {"one request too many of a client is refused",
       {.places = 1, .waitingPerClient = 2},
       {{"ask a1", "placed"},
        {"ask b1", "wait"},
        {"ask b2", "wait"},
        {"ask b3", "too many"},
        {"ask c1", "wait"}},
       1},
      {"a request that left the queue is never granted",
       {.places = 1},
       {{"ask a1", "placed"},
        {"ask b1", "wait"},
        {"ask c1", "wait"},
        {"leave b1", ""},
        {"leave b1", ""},
        {"give a1", "c1"},
        {"give c1", ""}},
       0},
      {"a give without a place grants nothing",
       {.places = 1},
       {{"ask a1", "placed"}, {"ask b1", "wait"}, {"give b1", ""}, {"give a1", "b1"}},
       1},
      {"one group holds its share from every client; other groups are placed",
       {.places = 8, .perClient = 2, .perGroup = 2},
       {{"ask a1@k", "placed"},
        {"ask b1@k", "placed"},
        {"ask c1@k", "wait"},
        {"ask d1@m", "placed"},
        {"ask e1", "placed"},
        {"give e1", ""},
        {"give a1@k", "c1@k"}},
       3},
      {"a request whose group holds its share lets its client's next one by",
       {.places = 2, .perGroup = 1},
       {{"ask z1@k", "placed"},
        {"ask z2@m", "placed"},
        {"ask a1@k", "wait"},
        {"ask a2@m", "wait"},
        {"give z2@m", "a2@m"},
        {"give z1@k", "a1@k"}},
       2},
      {"a group's share shrinks as busy groups grow; one that holds none is placed",
       {.places = 8, .perGroup = 4},
       {// Alone, k takes its whole share.
        {"ask a1@k", "placed"},
        {"ask a2@k", "placed"},
        {"ask a3@k", "placed"},
        {"ask a4@k", "placed"},
        {"ask a5@k", "wait"},
        // Beside k, m's share is 8 / 3.
        {"ask b1@m", "placed"},
        {"ask b2@m", "placed"},
        {"ask b3@m", "wait"},
        // A third group gets one place: the last free one is kept.
        {"ask c1@n", "placed"},
        {"ask c2@n", "wait"},
        // ... for a fourth group that holds none.
        {"ask d1@p", "placed"},
        // A freed place goes to no group over its share now; it is kept
        // for the next group that holds none.
        {"give b1@m", ""},
        {"give a1@k", ""},
        {"ask e1@q", "placed"},
        // Once the crowd thins, the shares grow back.
        {"give d1@p", ""},
        {"give e1@q", "b3@m c2@n"}},
       7},
      {"a busy group stays out of the places kept for newcomers; others are not kept out",
       {.places = 6, .perGroup = 3},
       {{"ask a1@k", "placed"},
        {"ask b1", "placed"},
        {"ask c1", "placed"},
        {"ask d1", "placed"},
        {"ask a2@k", "wait"},
        {"ask e1", "placed"},
        {"ask f1@m", "placed"},
        {"give b1", ""},
        {"give c1", "a2@k"}},
       5},
      {"no limits: everyone is placed",
       {},
       {{"ask a1", "placed"}, {"ask a2", "placed"}, {"ask b1", "placed"}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s(c.limits);
    for (const auto& st : c.steps) EXPECT_EQ(s.Run(st.step), st.want) << st.step;
    EXPECT_EQ(s.places().InUse(), c.inUse);
  }
}

// Sets a seat's transfer as blocked since `since` seconds, after `waited`
// seconds of waiting in all that moved `bytes`.
void Progress(Places::Progress& p, int64_t start, int64_t since, int64_t waitedBefore,
              int64_t bytes) {
  p.start = start * kSec;
  p.since = since * kSec;
  p.waited = waitedBefore * kSec;
  p.bytes = bytes;
}

struct ShedCase {
  const char* name;
  std::vector<std::string> setup;  // asks and gives; the last ask is the waiting one
  // Transfers of holders: seat, "body" or "answer", start, since, waited, bytes.
  struct Transfer {
    std::string seat, which;
    int64_t start, since, waited, bytes;
  };
  std::vector<Transfer> transfers;
  int64_t now;
  std::string victim;  // "" for none
  bool writing;
};

TEST(PlacesTest, Shed) {
  const Places::Limits lim{.places = 2,
                           .perClient = 2,
                           .waitingPerClient = 4,
                           .perGroup = 1,
                           .shedAfter = 1s,
                           .minRate = 500};
  const ShedCase cases[] = {
      {"a holder stalled reading its body",
       {"ask a1", "ask b1", "ask c1"},
       {{"a1", "body", 10, 10, 0, 0}},
       12,
       "a1",
       false},
      {"a holder stalled writing its answer",
       {"ask a1", "ask b1", "ask c1"},
       {{"b1", "answer", 10, 10, 0, 0}},
       12,
       "b1",
       true},
      {"of two stalled holders the one whose transfer began first",
       {"ask a1", "ask b1", "ask c1"},
       {{"a1", "answer", 20, 20, 0, 0}, {"b1", "body", 15, 30, 0, 0}},
       40,
       "b1",
       false},
      {"a holder blocked for less than a second is kept",
       {"ask a1", "ask b1", "ask c1"},
       {{"a1", "answer", 10, 11, 0, 50'000}},
       11,
       "",
       false},
      {"a holder that is not blocked now is kept",
       {"ask a1", "ask b1", "ask c1"},
       {{"a1", "body", 10, 0, 5, 0}},
       20,
       "",
       false},
      {"a holder below the rate over its waiting is shed before a stall",
       {"ask a1", "ask b1", "ask c1"},
       {{"a1", "body", 10, 20, 3, 1000}},
       20,
       "a1",
       false},
      {"a holder at the rate is kept",
       {"ask a1", "ask b1", "ask c1"},
       {{"a1", "body", 10, 20, 3, 2000}},
       20,
       "",
       false},
      {"a request waiting for its own client's share sheds nobody",
       {"ask a1", "ask a2", "ask a3"},
       {{"a1", "body", 10, 10, 0, 0}},
       12,
       "",
       false},
      {"a request waiting for its group's share sheds a stalled holder of its group",
       {"ask a1@k", "ask b1@m", "ask c1@k"},
       {{"a1@k", "body", 20, 20, 0, 0}, {"b1@m", "body", 10, 10, 0, 0}},
       30,
       "a1@k",
       false},
      {"... even while a place is free, and never one of another group",
       {"ask a1@m", "ask b1@k", "give a1@m", "ask c1@k"},
       {{"b1@k", "body", 10, 10, 0, 0}},
       12,
       "b1@k",
       false},
      {"... and nobody when its group's holders make progress",
       {"ask a1@m", "ask b1@k", "ask c1@k"},
       {{"a1@m", "body", 10, 10, 0, 0}, {"b1@k", "body", 10, 12, 0, 50'000}},
       12,
       "",
       false},
      {"nobody is shed while a place is free",
       {"ask a1", "ask b1", "give b1", "ask c1"},
       {{"a1", "body", 10, 10, 0, 0}},
       12,
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s(lim);
    std::string waiter;
    for (const auto& st : c.setup) {
      (void)s.Run(st);
      waiter = st.substr(4);
    }
    for (const auto& t : c.transfers) {
      Places::Seat& h = s.seat(t.seat);
      Progress(t.which == "body" ? h.body : h.answer, t.start, t.since, t.waited, t.bytes);
    }
    Places::Victim v = s.places().Shed(s.seat(waiter), c.now * kSec);
    EXPECT_EQ(v.seat ? s.nameOf(v.seat) : "", c.victim);
    if (v.seat) {
      EXPECT_EQ(v.writing, c.writing);
    }
  }
}

TEST(PlacesTest, AWaiterShedsAStalledHolderOfItsOwnGroupFirst) {
  struct Case {
    const char* name;
    std::string waiter;
    std::string victim;
  };
  // Every place is taken: k's holder stalled since 20 s, the others since
  // 10 s; now 30 s.
  const Case cases[] = {
      {"a waiter of k sheds k's holder, the youngest stall", "d1@k", "a1@k"},
      {"... and so does one of k that is kept from the newcomers' places", "a2@k", "a1@k"},
      {"a waiter of another group sheds the oldest stall", "d1@m", "b1"},
      {"so does a waiter of no group", "d1", "b1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s({.places = 4, .perGroup = 3, .shedAfter = 1s});
    for (const char* st : {"ask a1@k", "ask b1", "ask c1", "ask e1"})
      ASSERT_EQ(s.Run(st), "placed") << st;
    ASSERT_EQ(s.Run("ask " + c.waiter), "wait");
    Progress(s.seat("a1@k").body, 20, 20, 0, 0);
    Progress(s.seat("b1").body, 10, 10, 0, 0);
    Progress(s.seat("c1").answer, 11, 11, 0, 0);
    Places::Victim v = s.places().Shed(s.seat(c.waiter), 30 * kSec);
    EXPECT_EQ(v.seat ? s.nameOf(v.seat) : "", c.victim);
  }
}

TEST(PlacesTest, AWaiterKeptFromTheNewcomersPlacesShedsOnlyWhenItsGroupLags) {
  // k holds one of the two places, a newcomer's share is kept free: k's
  // next request waits although a place is free.
  Script s({.places = 2, .perGroup = 2, .shedAfter = 1s});
  ASSERT_EQ(s.Run("ask a1@k"), "placed");
  ASSERT_EQ(s.Run("ask b1@k"), "wait");
  EXPECT_EQ(s.places().Shed(s.seat("b1@k"), 30 * kSec).seat, nullptr);
  Progress(s.seat("a1@k").body, 10, 10, 0, 0);
  EXPECT_EQ(s.nameOf(s.places().Shed(s.seat("b1@k"), 30 * kSec).seat), "a1@k");
  // The place k leaves is its own again.
  EXPECT_EQ(s.Run("give a1@k"), "b1@k");
}

TEST(PlacesTest, BytesThatArrivedBeforeAReadReturnedThemCountAsProgress) {
  struct Case {
    const char* name;
    Places::Arrived arrived;  // since the body began with 1,000 bytes arrived
    bool shed;
  };
  // A body read blocked since 10 s (a TLS record not yet whole), now 14 s.
  const Case cases[] = {
      {"bytes arriving steadily", {9000, 13'800'000'000}, false},
      {"bytes that stopped two seconds ago", {9000, 12'000'000'000}, true},
      {"bytes arriving below the rate", {2000, 13'900'000'000}, true},
      {"a connection that does not count them", {-1, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s({.places = 1, .shedAfter = 1s, .minRate = 500});
    ASSERT_EQ(s.Run("ask a1"), "placed");
    ASSERT_EQ(s.Run("ask b1"), "wait");
    Places::Progress& p = s.seat("a1").body;
    Places::Arrived now = c.arrived.bytes < 0 ? c.arrived : Places::Arrived{1000, 10 * kSec};
    p.arrived = [&now] { return now; };
    p.Blocked(10 * kSec);
    now = c.arrived;
    Places::Victim v = s.places().Shed(s.seat("b1"), 14 * kSec);
    EXPECT_EQ(v.seat != nullptr, c.shed);
  }
}

TEST(PlacesTest, OneVictimAtATimeAndItsPlaceGoesToTheWaiter) {
  Script s({.places = 2, .shedAfter = 1s});
  ASSERT_EQ(s.Run("ask a1"), "placed");
  ASSERT_EQ(s.Run("ask b1"), "placed");
  ASSERT_EQ(s.Run("ask c1"), "wait");
  ASSERT_EQ(s.Run("ask d1"), "wait");
  Progress(s.seat("a1").answer, 1, 1, 0, 0);
  Progress(s.seat("b1").answer, 2, 2, 0, 0);
  Places::Victim v = s.places().Shed(s.seat("c1"), 10 * kSec);
  ASSERT_EQ(s.nameOf(v.seat), "a1");
  // c1's victim still holds its place: c1 sheds no second holder, and a1
  // is not picked again for d1.
  EXPECT_EQ(s.places().Shed(s.seat("c1"), 11 * kSec).seat, nullptr);
  EXPECT_EQ(s.nameOf(s.places().Shed(s.seat("d1"), 11 * kSec).seat), "b1");
  EXPECT_EQ(s.Run("give a1"), "c1");
  EXPECT_EQ(s.Run("give b1"), "d1");
}

TEST(PlacesTest, AWaiterThatLeavesForgetsItsVictim) {
  Script s({.places = 1, .shedAfter = 1s});
  ASSERT_EQ(s.Run("ask a1"), "placed");
  ASSERT_EQ(s.Run("ask b1"), "wait");
  Progress(s.seat("a1").body, 1, 1, 0, 0);
  ASSERT_EQ(s.nameOf(s.places().Shed(s.seat("b1"), 5 * kSec).seat), "a1");
  // Its connection was closed (at the connection cap): the seat may go,
  // and the place a1 leaves goes to nobody.
  s.Run("leave b1");
  EXPECT_EQ(s.seat("a1").shedFor, nullptr);
  EXPECT_EQ(s.Run("give a1"), "");
  EXPECT_EQ(s.places().InUse(), 0);
  EXPECT_EQ(s.places().Waiting(), 0);
}

}  // namespace
}  // namespace tarnwick::http
