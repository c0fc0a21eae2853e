// The one handle on the server's SQLite database.
//
// Every subsystem reads and writes printers, jobs, devices, Odoo links,
// settings and the admin account through a Store, and nothing else opens the
// database file. The store keeps one connection (WAL journal, busy timeout
// 5000 ms, foreign keys on, synchronous NORMAL) and serialises every
// operation on it: any thread may call any operation at any time, and an
// operation waits until the connection is free, also while another holds it
// for a transaction. No data is cached; every call reads or writes the
// database when it runs (only the parsed statements are kept). Callers that
// keep what they read check Changes first.
//
// Times are stored as RFC 3339 text in UTC with whole seconds ("...Z"); the
// queries compare them as text. Fractions of a second are dropped on writing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/model/device.h"
#include "internal/model/job.h"
#include "internal/model/odoo_link.h"
#include "internal/model/printer.h"

struct sqlite3;

namespace tarnwick::store {

namespace sql {
class Conn;
}
class CapsMemo;

// A lookup by key, or a change of one row by its id, found no such row.
inline const base::Error ErrNotFound = base::NewError("not found");
// A printer would get a slug that another printer holds.
inline const base::Error ErrSlugTaken = base::NewError("printer slug already taken");
// DeleteDevice of a device that exists and is not revoked.
inline const base::Error ErrNotRevoked = base::NewError("device is not revoked");
// Any operation after Close.
inline const base::Error ErrClosed = base::NewError("store: database is closed");

// The settings table: text key/value pairs. The store gives no key a meaning.
class Settings {
 public:
  virtual ~Settings() = default;
  // The value of key; the empty text and no error when the key was never set.
  [[nodiscard]] virtual base::Result<std::string> GetSetting(std::string_view key) = 0;
  // Inserts the key or replaces its value (one statement).
  [[nodiscard]] virtual base::Status SetSetting(std::string_view key, std::string_view value) = 0;
};

// An enrollment code redeemed by ConsumeEnrollBlob: the device (EnrollUsed is
// now true) and the sealed blob it held (empty when it held none).
struct ConsumedEnroll {
  model::Device device;
  std::string blob;
};

class Store;

// Opens (creating when missing) the database file at path, runs the schema
// and its column migrations, and blanks generic reported device names. The
// errors are "apply schema: ...", "migrate <table>: ..." and "clean reported
// names: ..."; a file that is not a database or cannot be opened or created
// fails as "apply schema: ..." and is left as it was.
[[nodiscard]] base::Result<std::unique_ptr<Store>> Open(const std::string& path);

class Store : public Settings {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the database if Close was not called.
  ~Store() override;

  // Closes the database; every later operation fails with ErrClosed. A
  // second Close does nothing.
  base::Status Close();

  // How many rows this store has inserted, changed or deleted since it was
  // opened: a stamp that moves with every write made through it (writes by
  // another process to the same file do not move it). A cache of what was
  // read may be kept while the stamp stays the same. Reads nothing.
  [[nodiscard]] base::Result<int64_t> LocalChanges();
  // A stamp that moves with every write to the database file, whoever made
  // it: this store's own writes (as LocalChanges) and those committed by any
  // other connection, in this process or another (admin-reset, a second
  // server). A cache of what was read may be kept while it stays the same.
  // Costs one small statement that reads no table.
  [[nodiscard]] base::Result<int64_t> Changes();

  // ---- settings and the admin account ----
  [[nodiscard]] base::Result<std::string> GetSetting(std::string_view key) override;
  [[nodiscard]] base::Status SetSetting(std::string_view key, std::string_view value) override;
  // Inserts the admin row of user, or replaces its hash.
  [[nodiscard]] base::Status SetAdmin(std::string_view user, std::string_view hash);
  // The stored hash of user, exactly as written; ErrNotFound without a row.
  [[nodiscard]] base::Result<std::string> AdminHash(std::string_view user);

  // ---- jobs ----
  // Inserts the job (its ID is ignored) and returns the new id. A zero
  // CreatedAt becomes now, a zero NextTryAt becomes CreatedAt.
  [[nodiscard]] base::Result<int64_t> CreateJob(const model::Job& job);
  // Writes every column of the job's row (no defaults, no state check: claim
  // the job with SetJobState first). ErrNotFound when the row is gone.
  [[nodiscard]] base::Status UpdateJob(const model::Job& job);
  // UpdateJob only while the row is in state: false (and no error) when
  // the row is gone or has moved on.
  [[nodiscard]] base::Result<bool> UpdateJobIf(const model::Job& job, std::string_view state);
  // Compare-and-set of the state: moves the job to `to` only if its state is
  // one of `from`. True when it moved; false (and no error) when the job does
  // not exist or is in another state. An empty `from` is an error.
  [[nodiscard]] base::Result<bool> SetJobState(int64_t id,
                                               const std::vector<std::string_view>& from,
                                               std::string_view to);
  // Ends the job failed with text as its error, doneAt as its done time and
  // no spool path, in one write, only while its state is one of from; its
  // other columns stay as they are, so that what its worker records
  // meanwhile (the id of the printer's job) is kept. True when it moved;
  // false (no error) when the row is gone or in another state. An empty
  // from is an error.
  [[nodiscard]] base::Result<bool> FailJobIf(int64_t id, const std::vector<std::string_view>& from,
                                             std::string_view text, base::Time doneAt);
  [[nodiscard]] base::Result<model::Job> JobByID(int64_t id);
  // Pending jobs of the printer whose next try is not after now, by id;
  // none while the printer's retry time is after now.
  [[nodiscard]] base::Result<std::vector<model::Job>> DueJobs(int64_t printerID, base::Time now);
  // Sets the printer's retry time: it cannot be reached until then, and
  // none of its jobs is due before, whenever it was taken, so that they go
  // in id order once it is back. The zero time clears it. No error when
  // the printer's row is gone.
  [[nodiscard]] base::Status SetPrinterRetryAt(int64_t printerID, base::Time at);
  // The printer answers again before its retry time until: the time is
  // cleared, and the printer's pending jobs whose next try is after now but
  // not after until (they waited for it) are due at now.
  [[nodiscard]] base::Status PrinterBack(int64_t printerID, base::Time until, base::Time now);
  // The printers that have a retry time, with it, by id.
  [[nodiscard]] base::Result<std::map<int64_t, base::Time>> PrinterRetryTimes();
  // Every job in the state, by id.
  [[nodiscard]] base::Result<std::vector<model::Job>> JobsInState(std::string_view state);
  // Every job in none of the states this release knows (model's kState...),
  // by id: rows another release left.
  [[nodiscard]] base::Result<std::vector<model::Job>> JobsInUnknownStates();
  // How many jobs of the printer are printing and how many pending.
  struct JobCounts {
    int64_t Printing = 0;
    int64_t Pending = 0;
  };
  [[nodiscard]] base::Result<JobCounts> CountJobs(int64_t printerID);
  // At most limit jobs, newest (highest id) first.
  [[nodiscard]] base::Result<std::vector<model::Job>> ListJobs(int64_t limit);
  // Sets only the job's SpoolerJobID, SpoolerSentAt and SpoolerJobMark (the
  // job's worker records them while the row is printing). ErrNotFound when
  // the row is gone.
  [[nodiscard]] base::Status SetJobSpoolerID(int64_t id, int64_t spoolerJobID,
                                             base::Time sentAt = {}, std::string_view mark = "");
  // Sets only the job's LostSends (its worker counts them while the row is
  // printing). ErrNotFound when the row is gone.
  [[nodiscard]] base::Status SetJobLostSends(int64_t id, int64_t n);
  // Sets only the error text of a job that is printing (the printer's
  // reasons while it holds the job); a row in any other state is left as
  // it is. ErrNotFound when no printing row has the id.
  [[nodiscard]] base::Status SetJobError(int64_t id, std::string_view text);
  // Marks only the job's OdooReported: its outcome has gone to an Odoo
  // poller. ErrNotFound when the row is gone.
  [[nodiscard]] base::Status SetJobOdooReported(int64_t id);
  // Cancelled jobs (failed "canceled") that still keep a spooler job id:
  // the copy a spooler or printer may hold has not been taken back yet.
  [[nodiscard]] base::Result<std::vector<model::Job>> JobsToWithdraw();
  // The jobs of printer printerID that keep the id of a job there
  // (SpoolerJobID above 0), in any state.
  [[nodiscard]] base::Result<std::vector<model::Job>> JobsHeldAt(int64_t printerID);
  // Every job that keeps a spooler job id (SpoolerJobID not 0), in any
  // state, by id.
  [[nodiscard]] base::Result<std::vector<model::Job>> JobsKeepingSpoolerJobs();
  // Deletes the job's row; no error when there is none.
  [[nodiscard]] base::Status DeleteJob(int64_t id);
  // The jobs of one Odoo job of a link, newest (highest id) first.
  [[nodiscard]] base::Result<std::vector<model::Job>> OdooJobRows(int64_t linkID,
                                                                  int64_t odooJobID);
  // What the documents of the jobs that have not ended yet hold in the
  // spool folder (the sizes of the rows that name a spool file), and how
  // many jobs wait for their document (state created), by sender: one
  // entry per device id and Odoo link id with any, in that order.
  struct SpoolHeld {
    int64_t DeviceID = 0;
    int64_t OdooLinkID = 0;
    int64_t Bytes = 0;
    int64_t Created = 0;
    bool operator==(const SpoolHeld&) const = default;
  };
  [[nodiscard]] base::Result<std::vector<SpoolHeld>> SpoolUse();
  // Deletes every job created before t, whatever its state, at most limit
  // rows (lowest ids first; a negative limit: all); returns the ids of the
  // deleted rows. Spool files are not touched.
  [[nodiscard]] base::Result<std::vector<int64_t>> PurgeJobsBefore(base::Time t,
                                                                   int64_t limit = -1);
  // Ends failed, with text as their error and doneAt as their done time, at
  // most limit jobs (lowest ids first) still waiting for their document
  // (state created) that were created before t, in one write; returns
  // their ids.
  [[nodiscard]] base::Result<std::vector<int64_t>> FailCreatedBefore(base::Time t,
                                                                     std::string_view text,
                                                                     base::Time doneAt,
                                                                     int64_t limit);
  // Whether any job is in the state (reads one index entry at most).
  [[nodiscard]] base::Result<bool> AnyJobInState(std::string_view state);

  // ---- space kept for clean-up on a full disk ----
  // A file beside the database that holds kReserveBytes, so that rows can
  // still be deleted or ended when the disk is full (SQLite needs room in
  // its journal for that). KeepReserve writes it when it is missing (no
  // error when the disk has no room for it: it is tried again at the next
  // call); GiveBackReserve deletes it, returning whether there was one.
  static constexpr int64_t kReserveBytes = int64_t{2} << 20;
  [[nodiscard]] base::Status KeepReserve();
  bool GiveBackReserve();
  [[nodiscard]] std::string ReservePath() const;
  // The write-ahead journal beside the database grows to about
  // kJournalBytes before it is written again from its start, and is cut
  // back to that after a checkpoint that readers held off. JournalRoom is
  // what it may still grow by now (0 when its size cannot be read), so
  // that whoever fills the disk leaves that room to the store's writes.
  static constexpr int64_t kJournalBytes = int64_t{4} << 20;
  [[nodiscard]] int64_t JournalRoom() const;
  // JournalRoom where the journal lies on the same file system as dir,
  // else 0 (a folder on another disk leaves the journal's room alone).
  [[nodiscard]] int64_t JournalRoomOn(const std::string& dir) const;

  // ---- devices and enrollment records ----
  // Inserts the device (Name, KeyHash, PrinterIDs, CreatedAt or now,
  // RevokedAt) with an unused enrollment code; returns the new id. An empty
  // codeHash or blob is stored as NULL.
  [[nodiscard]] base::Result<int64_t> CreateDeviceWithBlob(const model::Device& device,
                                                           std::string_view codeHash,
                                                           base::Time expiry,
                                                           std::string_view blob);
  [[nodiscard]] base::Result<int64_t> CreateDevice(const model::Device& device,
                                                   std::string_view codeHash, base::Time expiry);
  // The device that is not revoked with this key hash; else ErrNotFound.
  [[nodiscard]] base::Result<model::Device> DeviceByKeyHash(std::string_view keyHash);
  // Whether any device row, revoked or not, has this key hash, or had it
  // before its last renewal (a phone that still holds its old profile).
  [[nodiscard]] base::Result<bool> KnownKeyHash(std::string_view keyHash);
  // Whether any device row has this enrollment code hash, whether the code
  // is pending, used, expired or revoked, or had it before its last renewal.
  [[nodiscard]] base::Result<bool> KnownCodeHash(std::string_view codeHash);
  // The device whose code is unused, not revoked and not expired at now;
  // changes nothing. Else ErrNotFound.
  [[nodiscard]] base::Result<model::Device> PendingEnroll(std::string_view codeHash,
                                                          base::Time now);
  // Redeems a pending code once, in one transaction: marks it used, takes and
  // clears its blob. A code that matches no row or is used, revoked or
  // expired gives ErrNotFound; of two concurrent redemptions exactly one
  // succeeds. On any failure the row stays as it was.
  [[nodiscard]] base::Result<ConsumedEnroll> ConsumeEnrollBlob(std::string_view codeHash,
                                                               base::Time now);
  [[nodiscard]] base::Result<model::Device> ConsumeEnroll(std::string_view codeHash,
                                                          base::Time now);
  [[nodiscard]] base::Status SetEnrollBlob(int64_t id, std::string_view blob);
  // The row's blob (empty when NULL); ErrNotFound without a row.
  [[nodiscard]] base::Result<std::string> EnrollBlob(int64_t id);
  // Records a name the device reported (trimmed), unless it is generic or
  // unchanged. True when the row changed; never ErrNotFound.
  [[nodiscard]] base::Result<bool> SetDeviceReportedName(int64_t id, std::string_view name);
  // Records a reported name (as given) only over an empty or generic one.
  [[nodiscard]] base::Result<bool> SetReportedNameIfEmpty(int64_t id, std::string_view name);
  // Deletes a revoked device; ErrNotRevoked for one that is not revoked,
  // ErrNotFound without a row.
  [[nodiscard]] base::Status DeleteDevice(int64_t id);
  [[nodiscard]] base::Status RenameDevice(int64_t id, std::string_view name);
  // Sets the revocation time and clears the blob (again: replaces the time).
  [[nodiscard]] base::Status RevokeDevice(int64_t id, base::Time at);
  // Puts the row back into a pending enrollment with a new key hash, code
  // hash, expiry and blob; un-revokes it. Name, reported name, printers and
  // creation time stay. The code hash it replaces, and the key hash when a
  // phone may hold it (its link was redeemed), are kept as the previous ones.
  [[nodiscard]] base::Status RenewDeviceWithBlob(int64_t id, std::string_view keyHash,
                                                 std::string_view codeHash, base::Time expiry,
                                                 std::string_view blob);
  [[nodiscard]] base::Status RenewDevice(int64_t id, std::string_view keyHash,
                                         std::string_view codeHash, base::Time expiry);
  // Every device by id, revoked ones included.
  [[nodiscard]] base::Result<std::vector<model::Device>> ListDevices();
  // Clears the blobs of used and of expired enrollments; returns how many
  // rows had one.
  [[nodiscard]] base::Result<int64_t> WipeExpiredEnrollBlobs(base::Time now);

  // ---- printers and Odoo links ----
  // ID 0 inserts the printer and returns its new id; a slug that another
  // printer holds gives ErrSlugTaken and changes nothing. A non-zero ID
  // writes every column of that row and returns the id (ErrNotFound without
  // the row, ErrSlugTaken when another printer holds the slug).
  [[nodiscard]] base::Result<int64_t> UpsertPrinter(const model::Printer& printer);
  [[nodiscard]] base::Result<model::Printer> PrinterBySlug(std::string_view slug);
  [[nodiscard]] base::Result<model::Printer> PrinterByID(int64_t id);
  // Every printer by id, disabled ones included.
  [[nodiscard]] base::Result<std::vector<model::Printer>> ListPrinters();
  // ID 0 inserts the link and returns its new id; a non-zero ID writes every
  // column of that row (ErrNotFound without it).
  [[nodiscard]] base::Result<int64_t> UpsertOdooLink(const model::OdooLink& link);
  // Every link by id, disabled ones included, with their tokens.
  [[nodiscard]] base::Result<std::vector<model::OdooLink>> ListOdooLinks();
  // Writes only the status columns of link id, so that an edit of the
  // link's other fields made meanwhile (the admin UI) is kept: last_error
  // always, last_ok only when lastOK is set. ErrNotFound without the row.
  [[nodiscard]] base::Status SetOdooLinkStatus(int64_t id, std::optional<std::string> lastOK,
                                               std::string_view lastError);

 private:
  friend base::Result<std::unique_ptr<Store>> Open(const std::string& path);
  explicit Store(sqlite3* db);
  // UpdateJob, only while the row's state is *state when one is given;
  // true when a row changed.
  base::Result<bool> updateJob(const model::Job& job, std::optional<std::string_view> state);

  // Runs fn(conn) with the connection held; ErrClosed after Close.
  template <typename F>
  auto withDB(F&& fn) -> decltype(fn(std::declval<sql::Conn&>())) {
    std::lock_guard<std::mutex> lock(mu_);
    if (db_ == nullptr) return base::Fail(ErrClosed);
    return fn(*conn_);
  }

  std::mutex mu_;                    // guards db_, conn_ and every use of the connection
  sqlite3* db_;                      // nullptr once closed
  std::unique_ptr<sql::Conn> conn_;  // db_ with its prepared statements
  std::unique_ptr<CapsMemo> caps_;   // the printers' parsed capabilities
  const std::string reserve_;        // ReservePath, constant after construction
  const std::string journal_;        // the write-ahead journal's path, constant likewise
  // What Changes knows of other connections' commits: the wal-index header
  // (mapped from the database's shared memory; null until found) as it was
  // when data_version was last read, and that data_version.
  const volatile unsigned char* walHeader_ = nullptr;
  std::array<unsigned char, 48> seenHeader_{};
  bool seen_ = false;
  int64_t dataVersion_ = 0;
};

}  // namespace tarnwick::store
