// Places: which requests are served now, which wait, and who makes room.
//
// A request whose head arrived asks for a place. It takes one at once when
// one is free, its client holds fewer than its share and its group (the
// device the request is of, whatever address it comes from) fewer than the
// group's share; otherwise it waits (at most waitingPerClient of a client
// at once; one more is refused). A place that comes free goes to the
// waiting client that holds and waits for the fewest, the next client key
// after the one served last among equals, so that a new client is served
// before any client's next waiting request; a client's own requests go in
// their order, but one whose group holds its share lets the client's next
// request by.
//
// A group's share shrinks as more groups hold places: perGroup at most,
// and at most places / (busy groups + 1), never below one. A group that
// holds some takes another only while a newcomer's share stays free; one
// that holds none is let in to any free place. So devices whose keys are
// abused from many addresses leave room for a device that holds none.
//
// When every place is taken (or the free ones are kept for newcomers) and
// a waiting request could take a place if one were free, the holder whose
// transfer (its body read or its answer written) is stalled or too slow
// longest is picked to be closed for it, one of the waiter's own group
// before any other; a request that waits for its group's share may have
// only a stalled holder of its own group closed, so that a device's dead
// connections never keep its live ones out.
//
// Places knows no sockets and no clocks: the caller tells it what happens
// and passes the time. It is not safe for concurrent use: every call is made
// under one lock of the caller's (the server's mu_). Progress is the
// exception: it is written by the connection's own thread and read here
// without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/time.h"

namespace tarnwick::http {

class Places {
 public:
  struct Limits {
    int places = 0;            // places in all; 0: no limit
    int perClient = 0;         // places one client holds at once; 0: no limit
    int waitingPerClient = 0;  // requests of one client waiting at once; 0: no limit
    int perGroup = 0;          // places one group holds at once; 0: no limit
    // A holder's transfer that brought or took nothing for this long is
    // stalled; zero turns shedding off.
    base::Duration shedAfter{0};
    // Bytes a second below which a transfer that waited shedAfter in all is
    // too slow; 0: only stalls count.
    int64_t minRate = 0;
  };

  // What has arrived on a connection below its own framing (a TLS
  // record's bytes as they come, before the record is whole and a read
  // returns it): the bytes so far and the steady-clock nanoseconds of the
  // latest; bytes -1 when the connection does not count them.
  struct Arrived {
    int64_t bytes = -1;
    int64_t lastNs = 0;
  };

  // How one transfer of a holder goes, in steady-clock nanoseconds: when it
  // began (0: none runs), when the I/O it blocks on now began (0: none
  // blocks), the time its I/O waited in all, and the bytes moved.
  struct Progress {
    std::atomic<int64_t> start{0};
    std::atomic<int64_t> since{0};
    std::atomic<int64_t> waited{0};
    std::atomic<int64_t> bytes{0};
    // For a transfer that reads: what has arrived meanwhile counts as
    // progress though no read returned it yet. Set once by the owner before
    // the seat is shared; called from any thread.
    std::function<Arrived()> arrived;
    std::atomic<int64_t> arrivedBase{-1};  // arrived().bytes when the transfer began

    // Called by the transfer's own thread around each blocking I/O.
    void Blocked(int64_t nowNs);
    void Moved(int64_t nowNs, int64_t n);
    void End();
  };

  // One connection's standing; owned by the caller, known here from its
  // first Ask until it gives its place back or leaves the queue.
  struct Seat {
    std::string client;  // constant once set
    // The group of its request ("" for none); set before each Ask, kept
    // until the place is given back. Guarded by the caller's lock.
    std::string group;
    Progress body;    // its request body being read
    Progress answer;  // its answer being written

    // Guarded by the caller's lock.
    bool placed = false;   // holds a place
    bool waiting = false;  // in the queue
    bool shed = false;     // picked to be closed for a waiting request
    // For a holder that was shed: the waiting request it makes room for.
    Seat* shedFor = nullptr;
    // For a waiting request: a holder shed for it still holds its place.
    bool victimLeaving = false;
  };

  enum class Answer { kPlaced, kWait, kTooMany };

  // A holder picked to be closed, and whether it stalls on its answer
  // (else on its body).
  struct Victim {
    Seat* seat = nullptr;
    bool writing = false;
  };

  explicit Places(Limits limits) : limits_(limits) {}

  // A request of s asks for a place: placed at once, queued, or refused.
  [[nodiscard]] Answer Ask(Seat& s);
  // A queued request stops waiting without a place (its time is up, its
  // client went away, its connection was closed to make room). Does
  // nothing for a seat that is not queued; one that was granted meanwhile
  // holds its place and gives it back with Give.
  void Leave(Seat& s);
  // s gives its place back (nothing when it holds none); returns the queued
  // seats that were granted a place by it, for the caller to wake.
  [[nodiscard]] std::vector<Seat*> Give(Seat& s);
  // Picks the holder to close so that the queued request of w can take its
  // place, if any: none while w's client holds its share, while one shed
  // for w still holds its place, or when no holder stalls; while w's group
  // holds its share, only a holder of that group; else none while a place
  // is free, and a holder of w's own group before any other.
  [[nodiscard]] Victim Shed(Seat& w, int64_t nowNs);

  [[nodiscard]] int InUse() const { return inUse_; }
  [[nodiscard]] int Waiting() const { return waiting_; }
  [[nodiscard]] const Limits& limits() const { return limits_; }

 private:
  struct Client {
    int held = 0;
    std::list<Seat*> queue;  // oldest first
  };
  [[nodiscard]] bool mayTake(const Client& c) const;
  // The places one group holds at most while busy groups hold some: the
  // group limit, shrunk so that places are left for one more group.
  [[nodiscard]] int groupShare(int busy) const;
  // Whether a request of group may take a free place: kShare when its group
  // holds its share, kReserved when the place is one kept for groups that
  // hold none.
  enum class GroupRoom { kFree, kShare, kReserved };
  [[nodiscard]] GroupRoom groupRoom(const std::string& group) const;
  // The first of c's queued seats that its group lets take a place.
  [[nodiscard]] std::list<Seat*>::iterator firstEligible(Client& c);
  [[nodiscard]] bool full() const { return limits_.places > 0 && inUse_ >= limits_.places; }
  void grant(std::vector<Seat*>& granted);
  void forgetIfEmpty(std::map<std::string, Client>::iterator it);
  // Counts s as a holder of one of c's places.
  void place(Client& c, Seat& s);
  // The holders marked to make room for w make room for nobody now.
  void unshedFor(const Seat& w);
  // Whether p is stalled or too slow at nowNs.
  [[nodiscard]] bool lagging(const Progress& p, int64_t nowNs) const;

  const Limits limits_;
  std::map<std::string, Client> clients_;  // by client key, for the round
  std::set<Seat*> holders_;
  std::map<std::string, int> groupHeld_;  // places held by group; only groups holding some
  std::string lastServed_;                // the client key granted a place last
  int inUse_ = 0;
  int waiting_ = 0;
};

}  // namespace tarnwick::http
