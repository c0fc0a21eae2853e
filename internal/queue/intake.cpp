// Intake of IPP documents into the spool folder, and the state-guarded
// failing of a job that intake and clean-up share.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/queue/queue.h"
#include "internal/base/scope.h"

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

// Counts what the copy writes, so the size is known without a second look.
class countingFile : public base::io::Writer {
 public:
  explicit countingFile(base::io::File& f) : f_(f) {}
  base::Status Write(std::string_view data) override {
    TW_RETURN_IF_ERROR(f_.Write(data));
    n_ += static_cast<int64_t>(data.size());
    return base::Ok();
  }
  [[nodiscard]] int64_t count() const { return n_; }

 private:
  base::io::File& f_;
  int64_t n_ = 0;
};

}  // namespace

base::Result<int64_t> Queue::SubmitIPP(const base::Context& /*ctx*/, model::Job job,
                                       base::io::Reader& doc) {
  auto file = createUpload(spool_);
  if (!file) return base::Failf("queue: spool: {}", file.error());
  const std::string tmp = file->path();
  // Removed on every way out; after the rename this finds nothing.
  base::ScopeExit cleanup([&tmp] { ::unlink(tmp.c_str()); });

  countingFile out(*file);
  auto copied = base::io::Copy(out, doc);
  auto closed = file->Close();
  if (!copied) return base::Failf("queue: read document: {}", copied.error());
  if (!closed) return base::Failf("queue: spool: {}", closed.error());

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

base::Result<bool> Queue::finish(int64_t id, const std::vector<std::string_view>& from,
                                 std::string_view msg) {
  TW_ASSIGN_OR_RETURN(bool changed, st_->SetJobState(id, from, model::kStateFailed));
  if (!changed) return false;  // moved on meanwhile: left alone
  auto job = st_->JobByID(id);
  if (!job) return base::Fail(job.error());
  const std::string named = job->SpoolPath;
  job->Error = std::string(msg);
  job->DoneAt = timing_.now();
  job->SpoolPath.clear();
  auto updated = st_->UpdateJob(*job);
  if (!named.empty()) ::unlink(named.c_str());
  ::unlink(spoolPath(id).c_str());
  if (!updated) return base::Fail(updated.error());
  return true;
}

}  // namespace tarnwick::queue
