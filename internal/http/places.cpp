// The rules for places; see places.h.
#include "internal/http/places.h"

#include <algorithm>
#include <chrono>

namespace tarnwick::http {

void Places::Progress::Blocked(int64_t nowNs) {
  if (start.load(std::memory_order_relaxed) == 0) {
    arrivedBase.store(arrived ? arrived().bytes : -1);
    start.store(nowNs);
  }
  since.store(nowNs);
}

void Places::Progress::Moved(int64_t nowNs, int64_t n) {
  int64_t s = since.exchange(0);
  if (s != 0) waited.fetch_add(nowNs - s);
  bytes.fetch_add(n);
}

void Places::Progress::End() {
  start.store(0);
  since.store(0);
  waited.store(0);
  bytes.store(0);
  arrivedBase.store(-1);
}

bool Places::mayTake(const Client& c) const {
  return limits_.perClient <= 0 || c.held < limits_.perClient;
}

int Places::groupShare(int busy) const {
  if (limits_.places <= 0) return limits_.perGroup;
  return std::min(limits_.perGroup, std::max(1, limits_.places / (busy + 1)));
}

Places::GroupRoom Places::groupRoom(const std::string& group) const {
  if (limits_.perGroup <= 0 || group.empty()) return GroupRoom::kFree;
  auto it = groupHeld_.find(group);
  // A group that holds none is let in to any free place: what the others
  // leave free is kept for it.
  if (it == groupHeld_.end()) return GroupRoom::kFree;
  int busy = static_cast<int>(groupHeld_.size());
  if (it->second >= groupShare(busy)) return GroupRoom::kShare;
  if (limits_.places > 0 && limits_.places - inUse_ - 1 < groupShare(busy + 1))
    return GroupRoom::kReserved;
  return GroupRoom::kFree;
}

std::list<Places::Seat*>::iterator Places::firstEligible(Client& c) {
  return std::find_if(c.queue.begin(), c.queue.end(),
                      [this](const Seat* s) { return groupRoom(s->group) == GroupRoom::kFree; });
}

Places::Answer Places::Ask(Seat& s) {
  auto [it, fresh] = clients_.try_emplace(s.client);
  Client& c = it->second;
  // Every request left in the queue may not take a place (each change
  // grants what it can), so one that may take a place now goes first.
  if (!full() && mayTake(c) && groupRoom(s.group) == GroupRoom::kFree) {
    place(c, s);
    return Answer::kPlaced;
  }
  if (limits_.waitingPerClient > 0 &&
      static_cast<int>(c.queue.size()) >= limits_.waitingPerClient) {
    forgetIfEmpty(it);
    return Answer::kTooMany;
  }
  c.queue.push_back(&s);
  s.waiting = true;
  ++waiting_;
  return Answer::kWait;
}

void Places::Leave(Seat& s) {
  if (!s.waiting) return;
  auto it = clients_.find(s.client);
  if (it != clients_.end()) it->second.queue.remove(&s);
  s.waiting = false;
  s.victimLeaving = false;
  --waiting_;
  unshedFor(s);
  if (it != clients_.end()) forgetIfEmpty(it);
}

std::vector<Places::Seat*> Places::Give(Seat& s) {
  std::vector<Seat*> granted;
  if (!s.placed) return granted;
  s.placed = false;
  s.shed = false;
  if (s.shedFor) {
    s.shedFor->victimLeaving = false;
    s.shedFor = nullptr;
  }
  holders_.erase(&s);
  --inUse_;
  if (auto g = groupHeld_.find(s.group); g != groupHeld_.end() && --g->second <= 0)
    groupHeld_.erase(g);
  auto it = clients_.find(s.client);
  if (it != clients_.end()) {
    --it->second.held;
    forgetIfEmpty(it);
  }
  grant(granted);
  return granted;
}

void Places::grant(std::vector<Seat*>& granted) {
  while (waiting_ > 0 && !full()) {
    // The client that holds and waits for the fewest; among equals the
    // first after the one served last, in key order, round the ring.
    auto pick = clients_.end();
    std::list<Seat*>::iterator pickSeat;
    size_t pickLoad = 0;
    auto consider = [&](auto from, auto to) {
      for (auto it = from; it != to; ++it) {
        Client& c = it->second;
        if (c.queue.empty() || !mayTake(c)) continue;
        size_t load = static_cast<size_t>(c.held) + c.queue.size();
        if (pick != clients_.end() && load >= pickLoad) continue;
        auto seat = firstEligible(c);
        if (seat == c.queue.end()) continue;  // every one of its groups holds its share
        pick = it;
        pickSeat = seat;
        pickLoad = load;
      }
    };
    auto after = clients_.upper_bound(lastServed_);
    consider(after, clients_.end());
    consider(clients_.begin(), after);
    if (pick == clients_.end()) return;  // each waiting client or group holds its share
    Client& c = pick->second;
    Seat* s = *pickSeat;
    c.queue.erase(pickSeat);
    --waiting_;
    s->waiting = false;
    s->victimLeaving = false;
    place(c, *s);
    unshedFor(*s);
    lastServed_ = pick->first;
    granted.push_back(s);
  }
}

void Places::place(Client& c, Seat& s) {
  ++c.held;
  ++inUse_;
  if (!s.group.empty()) ++groupHeld_[s.group];
  s.placed = true;
  holders_.insert(&s);
}

void Places::unshedFor(const Seat& w) {
  for (Seat* h : holders_)
    if (h->shedFor == &w) h->shedFor = nullptr;
}

void Places::forgetIfEmpty(std::map<std::string, Client>::iterator it) {
  if (it->second.held <= 0 && it->second.queue.empty()) clients_.erase(it);
}

bool Places::lagging(const Progress& p, int64_t nowNs) const {
  int64_t afterNs = std::chrono::duration_cast<std::chrono::nanoseconds>(limits_.shedAfter).count();
  int64_t start = p.start.load(), since = p.since.load();
  if (start == 0 || since == 0) return false;  // not blocked on its peer now
  // A byte that arrived is progress, though the read blocked on its record
  // has not returned it yet.
  int64_t last = since, bytes = p.bytes.load();
  if (int64_t base = p.arrivedBase.load(); base >= 0 && p.arrived) {
    if (Arrived a = p.arrived(); a.bytes >= 0) {
      last = std::max(last, a.lastNs);
      bytes = std::max(bytes, a.bytes - base);
    }
  }
  if (nowNs - last >= afterNs) return true;
  int64_t waited = p.waited.load() + (nowNs - since);
  return limits_.minRate > 0 && waited >= afterNs &&
         static_cast<double>(bytes) <
             static_cast<double>(limits_.minRate) * static_cast<double>(waited) / 1e9;
}

Places::Victim Places::Shed(Seat& w, int64_t nowNs) {
  if (!w.waiting || limits_.shedAfter <= base::Duration::zero()) return {};
  if (w.victimLeaving) return {};
  // A request that waits for its own client's share would not get the
  // place another client's holder leaves.
  auto it = clients_.find(w.client);
  if (it != clients_.end() && !mayTake(it->second)) return {};
  // One that waits for its group's share gets only a place its own group
  // leaves; one kept from the places left for newcomers may make room like
  // one that finds every place taken.
  GroupRoom room = groupRoom(w.group);
  bool ownGroup = room == GroupRoom::kShare;
  if (room == GroupRoom::kFree && !full()) return {};
  // A stalled holder of the waiter's own group goes first: a device's dead
  // connections make room for its live ones before another's are closed.
  Victim pick;
  std::pair<bool, int64_t> pickRank{};
  for (Seat* h : holders_) {
    bool mine = !w.group.empty() && h->group == w.group;
    if (h->shed || (ownGroup && !mine)) continue;
    for (bool writing : {false, true}) {
      const Progress& p = writing ? h->answer : h->body;
      if (!lagging(p, nowNs)) continue;
      std::pair<bool, int64_t> rank{!mine, p.start.load()};
      if (!pick.seat || rank < pickRank) {
        pick = {h, writing};
        pickRank = rank;
      }
    }
  }
  if (!pick.seat) return {};
  pick.seat->shed = true;
  pick.seat->shedFor = &w;
  w.victimLeaving = true;
  return pick;
}

}  // namespace tarnwick::http
