// The spool shares: how much of the spool disk the documents of one sender
// that have not printed yet may hold, and the refusals past it.
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

#include "internal/queue/share.h"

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
  if (!alone && all + n > limit_) {
    if (all == 0) q_.inflight_.erase(owner_);
    return false;
  }
  all += n;
  n_ += n;
  return true;
}

base::Result<Queue::roomView> Queue::roomFor(const SpoolOwner& owner) {
  TW_ASSIGN_OR_RETURN(diskSpace disk, spaceOf(spool_));
  TW_ASSIGN_OR_RETURN(auto use, st_->SpoolUse());
  roomView v;
  v.disk = disk.size;
  v.room = disk.free;
  for (const auto& u : use) {
    v.room += u.Bytes;
    if (SpoolOwner{u.DeviceID, u.OdooLinkID} == owner) v.stored = u.Bytes;
  }
  v.held = v.stored;
  {
    std::lock_guard<std::mutex> lock(shareMu_);
    for (const auto& [o, n] : inflight_) {
      v.room += n;
      if (o == owner) v.held += n;
    }
  }
  v.share = ShareOf(shares_, v.disk, v.room);
  return v;
}

base::Error Queue::refuse(const SpoolOwner& owner, const roomView& room, int64_t more) {
  // The spool's documents and the free disk together are no more than the
  // reserve: other files fill the disk, which is full for every sender
  // alike; that is no sender's share used up.
  if (room.share <= 0)
    return base::WrapErrors(
        fmt::format("queue: spool: the disk is full ({} free with every document waiting)",
                    mib(room.room)),
        {base::ErrNoSpace});
  {
    std::lock_guard<std::mutex> lock(shareMu_);
    refused_[owner] = room.stored;
  }
  std::string text =
      more > 0 ? fmt::format("queue: spool share: {} holds {} of its {} share; {} more do not fit",
                             ownerText(owner), mib(room.held), mib(room.share), mib(more))
               : fmt::format("queue: spool share: {} holds {} of its {} share",
                             ownerText(owner), mib(room.held), mib(room.share));
  return base::WrapErrors(std::move(text), {ErrOverShare});
}

std::optional<base::Error> Queue::admit(const SpoolOwner& owner, int64_t size) {
  auto room = roomFor(owner);
  if (!room) return std::nullopt;  // the disk's own errors tell
  // As for an upload, a sender with nothing waiting may send one document.
  if (room->held > 0 && room->held + size > room->share) return refuse(owner, *room, size);
  return std::nullopt;
}

base::Result<std::vector<SpoolShare>> Queue::SpoolShares() {
  TW_ASSIGN_OR_RETURN(diskSpace disk, spaceOf(spool_));
  TW_ASSIGN_OR_RETURN(auto use, st_->SpoolUse());
  std::map<SpoolOwner, int64_t> stored, held;
  int64_t room = disk.free;
  for (const auto& u : use) {
    stored[{u.DeviceID, u.OdooLinkID}] = u.Bytes;
    held[{u.DeviceID, u.OdooLinkID}] = u.Bytes;
    room += u.Bytes;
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
