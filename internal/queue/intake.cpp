// Intake of IPP documents into the spool folder.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/scope.h"
#include "internal/queue/queue.h"
#include "internal/queue/share.h"

namespace tarnwick::queue {

namespace {

// A temporary file in dir from the pattern "upload-*.tmp", created new and
// readable and writable by the owner only.
base::Result<base::io::File> createUpload(const std::string& dir) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "upload-XXXXXX.tmp";
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  int fd = ::mkostemps(buf.data(), 4, O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  return base::io::File(fd, std::string(buf.data()));
}

// Counts what the copy writes, so the size is known without a second look,
// and stops the copy before the bytes that would pass the sender's share.
class countingFile : public base::io::Writer {
 public:
  // take counts bytes for the share before they are written (false: no
  // room), wrote once they are.
  countingFile(base::io::File& f, std::function<bool(int64_t)> take,
               std::function<void(int64_t)> wrote)
      : f_(f), take_(std::move(take)), wrote_(std::move(wrote)) {}
  base::Status Write(std::string_view data) override {
    const auto n = static_cast<int64_t>(data.size());
    if (!take_(n)) {
      over_ = true;
      return base::Fail(ErrOverShare);
    }
    auto st = f_.Write(data);
    wrote_(n);
    TW_RETURN_IF_ERROR(st);
    n_ += n;
    return base::Ok();
  }
  [[nodiscard]] int64_t count() const { return n_; }
  [[nodiscard]] bool over() const { return over_; }

 private:
  base::io::File& f_;
  const std::function<bool(int64_t)> take_;
  const std::function<void(int64_t)> wrote_;
  int64_t n_ = 0;
  bool over_ = false;
};

}  // namespace

base::Result<int64_t> Queue::SubmitIPP(const base::Context& /*ctx*/, model::Job job,
                                       base::io::Reader& doc) {
  // A sender whose share is used up is refused before its document is
  // read, and one whose document passes it as soon as it does, so that a
  // flood costs neither the disk nor the time of a whole upload.
  // A sender with nothing waiting may always send one document, as far as
  // the disk has room outside its reserve (a small one goes into that): a
  // disk that others filled is not its doing.
  const SpoolOwner owner = OwnerOf(job);
  std::optional<roomView> room;
  if (auto r = roomFor(owner)) room = *r;
  if (room)
    if (misfit why = fits(*room, 1); why != misfit::kNone)
      return base::Fail(refuse(owner, *room, 0, why));
  // Without a view of the disk (the folder gone, the store unreadable) the
  // share is not known, and the upload's own steps tell what is wrong.
  upload up(*this, owner, room);

  auto file = createUpload(spool_);
  if (!file) return base::Failf("queue: spool: {}", file.error());
  const std::string tmp = file->path();
  // Removed on every way out; after the rename this finds nothing.
  base::ScopeExit cleanup([&tmp] { ::unlink(tmp.c_str()); });

  countingFile out(
      *file, [&up](int64_t n) { return up.add(n); }, [&up](int64_t n) { up.wrote(n); });
  auto copied = base::io::Copy(out, doc);
  auto closed = file->Close();
  if (out.over()) return base::Fail(refuse(owner, *room, out.count(), up.why()));
  if (!copied) return base::Failf("queue: read document: {}", copied.error());
  if (!closed) return base::Failf("queue: spool: {}", closed.error());
  // Again with the whole size known: the uploads of the sender that ended
  // meanwhile are in the store now, and the others' may have taken room.
  if (auto again = roomFor(owner);
      again && again->held > again->share && again->held > out.count()) {
    again->held -= out.count();
    return base::Fail(refuse(owner, *again, out.count(), misfit::kShare));
  }

  const base::Time now = timing_.now();
  job.Size = out.count();
  job.Error.clear();
  job.DoneAt.reset();

  bool created = false;
  if (job.ID == 0) {
    job.CreatedAt = now;
    job.NextTryAt = now;
    job.State = std::string(model::kStateReceiving);
    job.SpoolPath.clear();
    auto id = st_->CreateJob(job);
    if (!id) return base::Failf("queue: create job: {}", id.error());
    job.ID = *id;
    created = true;
  }

  base::Error err;
  const std::string final = spoolPath(job.ID);
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    err = base::Errorf("queue: spool: {}", base::ErrnoError("rename " + tmp, final, errno));
  } else {
    job.SpoolPath = final;
    job.State = std::string(model::kStatePending);
    job.NextTryAt = now;
    auto updated = st_->UpdateJob(job);
    if (updated) {
      {
        std::lock_guard<std::mutex> lock(shareMu_);
        refused_.erase(owner);  // it had room again
      }
      signal();
      return job.ID;
    }
    ::unlink(final.c_str());
    err = base::Errorf("queue: update job: {}", updated.error());
  }

  // A job that came with an id is the caller's to fail.
  if (created) {
    auto failed = finish(job.ID, {model::kStateReceiving}, kErrUploadFailed);
    if (!failed) logError("queue: fail job", {{"job", job.ID}, {"err", failed.error()}});
  }
  return base::Fail(err);
}

}  // namespace tarnwick::queue
