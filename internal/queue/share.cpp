// The spool shares: how much of the spool disk the documents of one sender
// that have not printed yet (and its jobs that wait for their document) may
// hold, the reserve the disk keeps for senders that hold little, and the
// refusals past them.
#include "internal/queue/share.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <string>

namespace tarnwick::queue {

namespace {

std::string ownerText(const SpoolOwner& o) {
  if (o.DeviceID == 0 && o.OdooLinkID != 0) return fmt::format("odoo link {}", o.OdooLinkID);
  return fmt::format("device {}", o.DeviceID);
}

std::string mib(int64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

struct diskSpace {
  int64_t size = 0;
  int64_t free = 0;  // what an unprivileged writer may still take
};

base::Result<diskSpace> spaceOf(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return base::Fail(base::ErrnoError("statvfs", dir, errno));
  const auto unit = static_cast<int64_t>(vfs.f_frsize);
  return diskSpace{static_cast<int64_t>(vfs.f_blocks) * unit,
                   static_cast<int64_t>(vfs.f_bavail) * unit};
}

// What a sender's entry of the store holds of the disk: its documents, and
// the rows of its jobs that wait for their document.
int64_t storedOf(const store::Store::SpoolHeld& u) {
  return u.Bytes + u.Created * kCreatedRowBytes;
}

}  // namespace

SpoolOwner OwnerOf(const model::Job& job) {
  if (job.Source == model::kSourceOdoo) return {0, job.OdooLinkID};
  return {job.DeviceID, 0};
}

int64_t ShareOf(const ShareRule& rule, int64_t diskSize, int64_t room) {
  const int64_t part = rule.Part > 0 ? room / rule.Part : room;
  const int64_t reserve = rule.Reserve > 0 ? diskSize / rule.Reserve : 0;
  return std::max<int64_t>(0, std::min(std::max(rule.Floor, part), room - reserve));
}

int64_t ReserveOf(const ShareRule& rule, int64_t diskSize) {
  return rule.Reserve > 0 ? diskSize / rule.Reserve : 0;
}

int64_t LittleOf(const ShareRule& rule, int64_t diskSize) { return ReserveOf(rule, diskSize) / 8; }

// How much of the disk must stay free after a write of a sender that
// holds held bytes with it (and held nothing before it when alone).
// A sender that holds more than little stops short of the reserve; one
// that holds little goes into it but leaves its last little to a sender
// that holds nothing, which alone may take it to the end; and none takes
// the room the store's rows and journal still need.
int64_t Queue::lineOf(int64_t reserve, int64_t little, int64_t journal, int64_t held, bool alone) {
  const int64_t store = kStoreMargin + journal;
  if (held > little) return reserve + store;
  if (!alone) return std::min(reserve, little) + store;
  return store;
}

Queue::misfit Queue::fits(const roomView& v, int64_t more) {
  // A sender with nothing waiting may send one document past its share.
  if (v.held > 0 && v.held + more > v.share) return misfit::kShare;
  // Whatever number of senders fill the disk at once, the reserve stays
  // for the jobs of those that hold little, so that the others still print.
  if (v.reserve > 0 &&
      v.free - more < lineOf(v.reserve, v.little, v.journal, v.held + more, v.held == 0))
    return misfit::kReserve;
  return misfit::kNone;
}

Queue::upload::upload(Queue& q, SpoolOwner owner, const std::optional<roomView>& room)
    : q_(q),
      owner_(owner),
      stored_(room ? room->stored : 0),
      limit_(room ? room->share - room->stored : std::numeric_limits<int64_t>::max()),
      reserve_(room ? room->reserve : 0),
      little_(room ? room->little : 0) {}

Queue::upload::~upload() {
  if (n_ == 0) return;
  std::lock_guard<std::mutex> lock(q_.shareMu_);
  auto it = q_.inflight_.find(owner_);
  if (it == q_.inflight_.end()) return;
  it->second -= n_;
  if (it->second <= 0) q_.inflight_.erase(it);
}

bool Queue::upload::add(int64_t n) {
  std::lock_guard<std::mutex> lock(q_.shareMu_);
  int64_t& all = q_.inflight_[owner_];
  const bool alone = stored_ == 0 && all == n_;
  auto no = [&](misfit why) {
    if (all == 0) q_.inflight_.erase(owner_);
    why_ = why;
    return false;
  };
  if (!alone && all + n > limit_) return no(misfit::kShare);
  // The disk is looked at afresh under the lock, with what the other
  // uploads took and have not written yet, so that uploads at once cannot
  // pass the reserve together, nor fill it together.
  if (reserve_ > 0) {
    auto disk = spaceOf(q_.spool_);
    if (disk &&
        disk->free - q_.unwritten_ - n <
            lineOf(reserve_, little_, q_.st_->JournalRoomOn(q_.spool_), stored_ + all + n, alone))
      return no(misfit::kReserve);
  }
  all += n;
  n_ += n;
  q_.unwritten_ += n;
  return true;
}

void Queue::upload::wrote(int64_t n) {
  std::lock_guard<std::mutex> lock(q_.shareMu_);
  q_.unwritten_ -= n;
}

base::Result<Queue::roomView> Queue::roomFor(const SpoolOwner& owner) {
  TW_ASSIGN_OR_RETURN(diskSpace disk, spaceOf(spool_));
  TW_ASSIGN_OR_RETURN(auto use, st_->SpoolUse());
  roomView v;
  v.disk = disk.size;
  v.room = disk.free;
  for (const auto& u : use) {
    v.room += storedOf(u);
    if (SpoolOwner{u.DeviceID, u.OdooLinkID} == owner) {
      v.stored = storedOf(u);
      v.created = u.Created;
    }
  }
  v.held = v.stored;
  {
    std::lock_guard<std::mutex> lock(shareMu_);
    for (const auto& [o, n] : inflight_) {
      v.room += n;
      if (o == owner) v.held += n;
    }
    v.free = disk.free - unwritten_;
  }
  v.share = ShareOf(shares_, v.disk, v.room);
  v.reserve = ReserveOf(shares_, v.disk);
  v.little = LittleOf(shares_, v.disk);
  v.journal = st_->JournalRoomOn(spool_);
  return v;
}

base::Error Queue::refuse(const SpoolOwner& owner, const roomView& room, int64_t more, misfit why) {
  // The spool's documents and the free disk together are no more than the
  // reserve: other files fill the disk, which is full for every sender
  // alike; that is no sender's share used up. So too for the reserve kept
  // for the others, when the sender holds nothing.
  if (room.share <= 0)
    return base::WrapErrors(
        fmt::format("queue: spool: the disk is full ({} free with every document waiting)",
                    mib(room.room)),
        {base::ErrNoSpace});
  // The disk has no room left but the store's own: it is full for every
  // sender alike, whatever each holds.
  if (why == misfit::kReserve) {
    if (auto disk = spaceOf(spool_); disk && disk->free < kStoreMargin)
      return base::WrapErrors(fmt::format("queue: spool: the disk is full ({} free)",
                                          mib(std::max<int64_t>(0, disk->free))),
                              {base::ErrNoSpace});
  }
  if (why == misfit::kReserve && room.held == 0)
    return base::WrapErrors(
        fmt::format("queue: spool: the disk is full ({} free, the last {} kept for small jobs)",
                    mib(std::max<int64_t>(0, room.free)), mib(room.reserve)),
        {base::ErrNoSpace});
  {
    std::lock_guard<std::mutex> lock(shareMu_);
    refused_[owner] = room.stored;
  }
  std::string text;
  if (why == misfit::kReserve) {
    text = fmt::format(
        "queue: spool share: {} holds {}; the last {} of the disk is kept for small jobs",
        ownerText(owner), mib(room.held), mib(room.reserve));
  } else if (more > 0) {
    text = fmt::format("queue: spool share: {} holds {} of its {} share; {} more do not fit",
                       ownerText(owner), mib(room.held), mib(room.share), mib(more));
  } else {
    text = fmt::format("queue: spool share: {} holds {} of its {} share", ownerText(owner),
                       mib(room.held), mib(room.share));
  }
  return base::WrapErrors(std::move(text), {ErrOverShare});
}

std::optional<base::Error> Queue::admit(const SpoolOwner& owner, int64_t size) {
  auto room = roomFor(owner);
  if (!room) return std::nullopt;  // the disk's own errors tell
  if (misfit why = fits(*room, size); why != misfit::kNone) return refuse(owner, *room, size, why);
  return std::nullopt;
}

base::Result<int64_t> Queue::CreateIPP(model::Job job) {
  const SpoolOwner owner = OwnerOf(job);
  // The count and the insert are one step, so that requests at once
  // cannot pass the bound together.
  std::lock_guard<std::mutex> lock(createMu_);
  if (auto room = roomFor(owner)) {
    if (room->created >= kCreatedPerSender) {
      {
        std::lock_guard<std::mutex> l(shareMu_);
        refused_[owner] = room->stored;
      }
      return base::Fail(base::WrapErrors(
          fmt::format("queue: spool share: {} has {} jobs waiting for their documents",
                      ownerText(owner), room->created),
          {ErrOverShare}));
    }
    if (misfit why = fits(*room, kCreatedRowBytes); why != misfit::kNone)
      return base::Fail(refuse(owner, *room, 0, why));
  }
  job.ID = 0;
  job.CreatedAt = timing_.now();
  job.NextTryAt = job.CreatedAt;
  job.State = std::string(model::kStateCreated);
  job.SpoolPath.clear();
  job.Size = 0;
  auto id = st_->CreateJob(job);
  if (!id) return base::Failf("queue: create job: {}", id.error());
  return *id;
}

base::Result<std::vector<SpoolShare>> Queue::SpoolShares() {
  TW_ASSIGN_OR_RETURN(diskSpace disk, spaceOf(spool_));
  TW_ASSIGN_OR_RETURN(auto use, st_->SpoolUse());
  std::map<SpoolOwner, int64_t> stored, held;
  int64_t room = disk.free;
  for (const auto& u : use) {
    stored[{u.DeviceID, u.OdooLinkID}] = storedOf(u);
    held[{u.DeviceID, u.OdooLinkID}] = storedOf(u);
    room += storedOf(u);
  }
  std::map<SpoolOwner, int64_t> refused;
  {
    std::lock_guard<std::mutex> lock(shareMu_);
    for (const auto& [o, n] : inflight_) {
      held[o] += n;
      room += n;
    }
    // A document of the sender has left the spool since its refusal: it
    // has room again.
    for (auto it = refused_.begin(); it != refused_.end();) {
      if (stored[it->first] < it->second) {
        it = refused_.erase(it);
      } else {
        held.try_emplace(it->first, 0);
        ++it;
      }
    }
    refused = refused_;
  }
  const int64_t share = ShareOf(shares_, disk.size, room);
  std::vector<SpoolShare> out;
  for (const auto& [o, n] : held) {
    if (n == 0 && !refused.contains(o)) continue;
    // With no share at all the disk is full of other files, for everyone.
    out.push_back({o, n, share, (share > 0 && n >= share) || refused.contains(o)});
  }
  return out;
}

}  // namespace tarnwick::queue
