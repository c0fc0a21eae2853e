// Jobs: creation, whole-row writes, compare-and-set of the state, reads.
#include <algorithm>
#include <string>

#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/store/values.h"

namespace tarnwick::store {

namespace {

// Every read selects these columns in this order; every write names them in
// this order (without id on insert).
constexpr const char* kJobColumns =
    "id, source, device_id, odoo_link_id, odoo_job_id, printer_id, title, format, spool_path, "
    "size, state, error, attempts, created_at, next_try_at, done_at, media, sides, color_mode, "
    "copies, raw_host, raw_port, page_ranges, user_name, device_label, crashes, spooler_job_id, "
    "spooler_sent_at, spooler_job_mark, odoo_reported, lost_sends";

// Reads the current row by position, so the numbers 0 to 30 must follow kJobColumns exactly. A
// column added in the middle shifts all later numbers here and must go into the same place in
// bindJob and in the column lists of CreateJob and updateJob.
base::Result<model::Job> scanJob(const sql::Stmt& st) {
  model::Job j;
  j.ID = st.Int(0);
  j.Source = st.Text(1);
  j.DeviceID = st.Int(2);
  j.OdooLinkID = st.Int(3);
  j.OdooJobID = st.Int(4);
  j.PrinterID = st.Int(5);
  j.Title = st.Text(6);
  j.Format = st.Text(7);
  j.SpoolPath = st.Text(8);
  j.Size = st.Int(9);
  j.State = st.Text(10);
  j.Error = st.Text(11);
  j.Attempts = st.Int(12);
  // A time text that does not parse returns its error from here, so the row is not read at all
  // rather than read with a wrong time.
  TW_ASSIGN_OR_RETURN(j.CreatedAt, parseTS(st.Text(13)));
  TW_ASSIGN_OR_RETURN(j.NextTryAt, parseTS(st.Text(14)));
  TW_ASSIGN_OR_RETURN(j.DoneAt, parsePtr(st.NullableText(15)));
  j.Media = st.Text(16);
  j.Sides = st.Text(17);
  j.ColorMode = st.Text(18);
  j.Copies = st.Int(19);
  // The host alone decides whether there is a raw target: with a NULL host the port is not looked
  // at, and a host with a NULL port gives port 0.
  if (!st.IsNull(20)) j.Raw = model::RawTarget{st.Text(20), st.IsNull(21) ? 0 : st.Int(21)};
  j.PageRanges = st.Text(22);
  j.UserName = st.Text(23);
  j.DeviceLabel = st.Text(24);
  j.Crashes = st.Int(25);
  j.SpoolerJobID = st.Int(26);
  TW_ASSIGN_OR_RETURN(j.SpoolerSentAt, parseTS(st.Text(27)));
  j.SpoolerJobMark = st.Text(28);
  j.OdooReported = st.Int(29) != 0;
  j.LostSends = st.Int(30);
  return j;
}

// Binds the job's columns after id, in column order, starting at parameter 1.
void bindJob(sql::Stmt& st, const model::Job& j) {
  // Left unset when the job has no raw target, so both columns are written as NULL and scanJob
  // reads back a job without one.
  std::optional<std::string> rawHost;
  std::optional<int64_t> rawPort;
  if (j.Raw) {
    rawHost = j.Raw->Host;
    rawPort = j.Raw->Port;
  }
  // These are 30 values for parameters 1 to 30. updateJob counts on that number when it binds the
  // id at 31 and the expected state at 32.
  st.Bind(j.Source, j.DeviceID, j.OdooLinkID, j.OdooJobID, j.PrinterID, j.Title, j.Format,
          j.SpoolPath, j.Size, j.State, j.Error, j.Attempts, ts(j.CreatedAt), ts(j.NextTryAt),
          tsPtr(j.DoneAt), j.Media, j.Sides, j.ColorMode, j.Copies, rawHost, rawPort, j.PageRanges,
          j.UserName, j.DeviceLabel, j.Crashes, j.SpoolerJobID, ts(j.SpoolerSentAt),
          j.SpoolerJobMark, static_cast<int64_t>(j.OdooReported ? 1 : 0), j.LostSends);
}

// Runs a query over the job columns and reads every row; the first row that
// does not read ends it with that error.
template <typename... Args>
base::Result<std::vector<model::Job>> queryJobs(sql::Conn& db, const std::string& query,
                                                const Args&... args) {
  TW_ASSIGN_OR_RETURN(sql::Stmt st, sql::Stmt::Prepare(db, query));
  // The arguments fill the placeholders in the order given.
  st.Bind(args...);
  std::vector<model::Job> jobs;
  for (;;) {
    // An error in the middle of the rows returns at once and drops those already read, so a caller
    // gets the complete list or none.
    TW_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return jobs;
    TW_ASSIGN_OR_RETURN(model::Job j, scanJob(st));
    jobs.push_back(std::move(j));
  }
}

const std::string& selectJobs() {
  // Built on the first call and then shared; C++ makes the initialisation of a local static happen
  // once even with several threads. The text ends in a space, so callers append WHERE or ORDER BY
  // directly.
  static const std::string q = std::string("SELECT ") + kJobColumns + " FROM jobs ";
  return q;
}

}  // namespace

// Works on a copy, so the times filled in here do not reach the caller's job. The ID in the job is
// not used; the new row's id is the result.
base::Result<int64_t> Store::CreateJob(const model::Job& job) {
  model::Job j = job;
  // The creation time has to be settled first, because the next try is taken from it. A job given
  // neither time is therefore due from the moment it is created.
  if (base::IsZero(j.CreatedAt)) j.CreatedAt = base::Now();
  if (base::IsZero(j.NextTryAt)) j.NextTryAt = j.CreatedAt;
  return withDB([&](sql::Conn& db) -> base::Result<int64_t> {
    TW_ASSIGN_OR_RETURN(
        sql::Stmt st,
        sql::Stmt::Prepare(db,
                           "INSERT INTO jobs (source, device_id, odoo_link_id, odoo_job_id, "
                           "printer_id, title, format, spool_path, size, state, error, attempts, "
                           "created_at, next_try_at, done_at, media, sides, color_mode, copies, "
                           "raw_host, raw_port, page_ranges, user_name, device_label, crashes, "
                           "spooler_job_id, spooler_sent_at, spooler_job_mark, odoo_reported, "
                           "lost_sends) "
                           "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    bindJob(st, j);
    TW_RETURN_IF_ERROR(st.Exec());
    // SQLite keeps this number per connection, so it is read inside the same withDB call, before
    // another insert can change it.
    return sqlite3_last_insert_rowid(db);
  });
}

base::Status Store::UpdateJob(const model::Job& job) {
  // Without a state condition, no changed row can only mean that the id does not exist. SQLite
  // also counts rows whose new values equal the old ones, so writing an unchanged job still
  // succeeds.
  TW_ASSIGN_OR_RETURN(bool changed, updateJob(job, std::nullopt));
  if (!changed) return base::Fail(ErrNotFound);
  return base::Ok();
}

// state is what the row must hold now; the state to write is the one in job. False means that the
// row is gone or is in another state, and nothing was written.
base::Result<bool> Store::UpdateJobIf(const model::Job& job, std::string_view state) {
  return updateJob(job, state);
}

// Writes all columns from job, so job must be complete: a field left at its default overwrites the
// stored value, and one read earlier puts back its old value over a change made since.
base::Result<bool> Store::updateJob(const model::Job& job, std::optional<std::string_view> state) {
  return withDB([&](sql::Conn& db) -> base::Result<bool> {
    std::string query =
        "UPDATE jobs SET source=?, device_id=?, odoo_link_id=?, odoo_job_id=?, "
        "printer_id=?, title=?, format=?, spool_path=?, size=?, state=?, "
        "error=?, attempts=?, created_at=?, next_try_at=?, done_at=?, media=?, "
        "sides=?, color_mode=?, copies=?, raw_host=?, raw_port=?, "
        "page_ranges=?, user_name=?, device_label=?, crashes=?, "
        "spooler_job_id=?, spooler_sent_at=?, spooler_job_mark=?, odoo_reported=?, lost_sends=? "
        "WHERE id=?";
    // The check is part of the UPDATE itself, so no other writer can change the state between
    // check and write.
    if (state) query += " AND state=?";
    TW_ASSIGN_OR_RETURN(sql::Stmt st, sql::Stmt::Prepare(db, query));
    bindJob(st, job);
    // The parameter after the 30 that bindJob fills.
    st.BindAt(31, job.ID);
    if (state) st.BindAt(32, *state);
    TW_RETURN_IF_ERROR(st.Exec());
    return sqlite3_changes(db) != 0;
  });
}

// Moves the job to another state only if it is now in one of the from states. Of several callers
// racing for the same move out of a state, one gets true and the others false.
base::Result<bool> Store::SetJobState(int64_t id, const std::vector<std::string_view>& from,
                                      std::string_view to) {
  // The query text below starts with one placeholder in the IN list, so an empty list would leave
  // it unbound.
  if (from.empty()) return base::Failf("store: SetJobState needs at least one from state");
  std::string query = "UPDATE jobs SET state = ? WHERE id = ? AND state IN (?";
  // One more placeholder for each further state: three states give IN (?,?,?).
  for (size_t i = 1; i < from.size(); i++) query += ",?";
  query += ")";
  return withDB([&](sql::Conn& db) -> base::Result<bool> {
    TW_ASSIGN_OR_RETURN(sql::Stmt st, sql::Stmt::Prepare(db, query));
    st.Bind(to, id);
    // Parameters 1 and 2 are the new state and the id, so from[0] goes to 3, from[1] to 4 and so
    // on.
    for (size_t i = 0; i < from.size(); i++) st.BindAt(static_cast<int>(i) + 3, from[i]);
    TW_RETURN_IF_ERROR(st.Exec());
    // False covers a missing row as well as a row in another state; neither is an error.
    return sqlite3_changes(db) == 1;
  });
}

// Works like SetJobState, but writes the error text and the end time and empties the spool path in
// the same statement. From then on the job no longer counts in the byte sums of SpoolUse. Only the
// row changes here; the file itself is left to the caller.
base::Result<bool> Store::FailJobIf(int64_t id, const std::vector<std::string_view>& from,
                                    std::string_view text, base::Time doneAt) {
  if (from.empty()) return base::Failf("store: FailJobIf needs at least one from state");
  std::string query =
      "UPDATE jobs SET state = ?, error = ?, done_at = ?, spool_path = '' WHERE id = ? AND "
      "state IN (?";
  for (size_t i = 1; i < from.size(); i++) query += ",?";
  query += ")";
  return withDB([&](sql::Conn& db) -> base::Result<bool> {
    TW_ASSIGN_OR_RETURN(sql::Stmt st, sql::Stmt::Prepare(db, query));
    st.Bind(std::string(model::kStateFailed), std::string(text), ts(doneAt), id);
    // State, error, end time and id take parameters 1 to 4, so the from states start at 5.
    for (size_t i = 0; i < from.size(); i++) st.BindAt(static_cast<int>(i) + 5, from[i]);
    TW_RETURN_IF_ERROR(st.Exec());
    return sqlite3_changes(db) == 1;
  });
}

base::Result<model::Job> Store::JobByID(int64_t id) {
  return withDB([&](sql::Conn& db) -> base::Result<model::Job> {
    TW_ASSIGN_OR_RETURN(sql::Stmt st, sql::Stmt::Prepare(db, selectJobs() + "WHERE id = ?"));
    st.Bind(id);
    TW_ASSIGN_OR_RETURN(bool row, st.Step());
    // Only a missing row gives ErrNotFound. A row that is there but does not read gives the error
    // from scanJob.
    if (!row) return base::Fail(ErrNotFound);
    return scanJob(st);
  });
}

base::Result<std::vector<model::Job>> Store::DueJobs(int64_t printerID, base::Time now) {
  return withDB([&](sql::Conn& db) {
    // An empty retry time sorts before every time.
    return queryJobs(db,
                     selectJobs() +
                         "WHERE printer_id = ?1 AND state = 'pending' AND next_try_at <= ?2 "
                         "AND NOT EXISTS (SELECT 1 FROM printers WHERE printers.id = ?1 AND "
                         "printers.retry_at > ?2) ORDER BY id",
                     printerID, ts(now));
  });
}

base::Status Store::SetPrinterRetryAt(int64_t printerID, base::Time at) {
  return withDB([&](sql::Conn& db) -> base::Status {
    // The zero time is written as empty text, because ts() would give it as a date in year 1, and
    // PrinterRetryTimes lists whatever is not empty. The number of changed rows is not checked, so
    // a printer that is gone is no error.
    return sql::Exec(db, "UPDATE printers SET retry_at = ? WHERE id = ?",
                     base::IsZero(at) ? std::string() : ts(at), printerID);
  });
}

// until is the retry time the printer had. Pending jobs whose next try lies after now and up to
// until become due now; later ones have a wait of their own and keep it. With now 10:00:20 and
// until 10:00:30, a try at 10:00:30 moves to 10:00:20 and one at 10:01:30 stays.
base::Status Store::PrinterBack(int64_t printerID, base::Time until, base::Time now) {
  return withDB([&](sql::Conn& db) -> base::Status {
    // The jobs first: until the printer's time is cleared they are held by
    // it, and a failure between the two writes only leaves them for it.
    TW_RETURN_IF_ERROR(sql::Exec(db,
                                 "UPDATE jobs SET next_try_at = ?1 WHERE printer_id = ?2 AND "
                                 "state = 'pending' AND next_try_at > ?1 AND next_try_at <= ?3",
                                 ts(now), printerID, ts(until)));
    return sql::Exec(db, "UPDATE printers SET retry_at = '' WHERE id = ?", printerID);
  });
}

// Gives the retry times of the printers that have one, also those already past, since nothing is
// compared with the current time. One unreadable time fails the whole call.
base::Result<std::map<int64_t, base::Time>> Store::PrinterRetryTimes() {
  return withDB([&](sql::Conn& db) -> base::Result<std::map<int64_t, base::Time>> {
    TW_ASSIGN_OR_RETURN(
        sql::Stmt st,
        sql::Stmt::Prepare(db,
                           "SELECT id, retry_at FROM printers WHERE retry_at <> '' ORDER BY id"));
    std::map<int64_t, base::Time> out;
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      TW_ASSIGN_OR_RETURN(base::Time at, parseTS(st.View(1)));
      out[st.Int(0)] = at;
    }
    return out;
  });
}

base::Result<std::vector<model::Job>> Store::JobsInState(std::string_view state) {
  return withDB([&](sql::Conn& db) {
    return queryJobs(db, selectJobs() + "WHERE state = ? ORDER BY id", state);
  });
}

base::Result<std::vector<model::Job>> Store::JobsInUnknownStates() {
  return withDB([&](sql::Conn& db) {
    // The six placeholders match the six states named here. A new state has to be added in both
    // places, or its jobs are listed as unknown.
    return queryJobs(db, selectJobs() + "WHERE state NOT IN (?, ?, ?, ?, ?, ?) ORDER BY id",
                     model::kStateCreated, model::kStateReceiving, model::kStatePending,
                     model::kStatePrinting, model::kStateDone, model::kStateFailed);
  });
}

base::Result<Store::JobCounts> Store::CountJobs(int64_t printerID) {
  return withDB([&](sql::Conn& db) -> base::Result<JobCounts> {
    // Two counts over the (printer_id, state) index; neither an IN list nor
    // a GROUP BY, which would build a temporary table on every call.
    TW_ASSIGN_OR_RETURN(
        sql::Stmt st,
        sql::Stmt::Prepare(
            db,
            "SELECT (SELECT COUNT(*) FROM jobs WHERE printer_id = ?1 AND state = ?2), "
            "(SELECT COUNT(*) FROM jobs WHERE printer_id = ?1 AND state = ?3)"));
    // The outer SELECT has no FROM, so it gives a single row with both numbers, 0 where no job
    // matches. ?2 is the printing count and ?3 the pending one, in the order they are read below.
    st.Bind(printerID, model::kStatePrinting, model::kStatePending);
    TW_ASSIGN_OR_RETURN(bool row, st.Step());
    JobCounts n;
    if (!row) return n;
    n.Printing = st.Int(0);
    n.Pending = st.Int(1);
    return n;
  });
}

base::Result<std::vector<model::Job>> Store::ListJobs(int64_t limit) {
  return withDB([&](sql::Conn& db) {
    // Highest id first, which is the newest job. SQLite takes a negative limit as no limit.
    return queryJobs(db, selectJobs() + "ORDER BY id DESC LIMIT ?", limit);
  });
}

// Several rows may carry the same pair of ids; the newest comes first. The source is part of the
// condition, so rows from other senders do not match.
base::Result<std::vector<model::Job>> Store::OdooJobRows(int64_t linkID, int64_t odooJobID) {
  return withDB([&](sql::Conn& db) {
    return queryJobs(db,
                     selectJobs() +
                         "WHERE source = 'odoo' AND odoo_link_id = ? AND odoo_job_id = ? "
                         "ORDER BY id DESC",
                     linkID, odooJobID);
  });
}

base::Status Store::SetJobError(int64_t id, std::string_view text) {
  return withDB([&](sql::Conn& db) -> base::Status {
    // The state condition keeps a late message from replacing the error of a job that has ended in
    // the meantime. The caller then gets ErrNotFound, the same as for a missing row.
    TW_RETURN_IF_ERROR(sql::Exec(db, "UPDATE jobs SET error = ? WHERE id = ? AND state = ?",
                                 std::string(text), id, std::string(model::kStatePrinting)));
    if (sqlite3_changes(db) == 0) return base::Fail(ErrNotFound);
    return base::Ok();
  });
}

// Setting the mark a second time also succeeds, because the row still counts as changed.
base::Status Store::SetJobOdooReported(int64_t id) {
  return withDB([&](sql::Conn& db) -> base::Status {
    TW_RETURN_IF_ERROR(sql::Exec(db, "UPDATE jobs SET odoo_reported = 1 WHERE id = ?", id));
    if (sqlite3_changes(db) == 0) return base::Fail(ErrNotFound);
    return base::Ok();
  });
}

base::Result<std::vector<model::Job>> Store::JobsToWithdraw() {
  return withDB([&](sql::Conn& db) {
    // A canceled job is recognised by its exact error text, so overwriting that text takes it off
    // this list. It also leaves once its spooler job id is set to 0.
    return queryJobs(
        db, selectJobs() + "WHERE state = ? AND error = ? AND spooler_job_id <> 0 ORDER BY id",
        std::string(model::kStateFailed), std::string(model::kErrCanceled));
  });
}

base::Result<std::vector<model::Job>> Store::JobsHeldAt(int64_t printerID) {
  return withDB([&](sql::Conn& db) {
    // Takes jobs in whatever state. Negative spooler ids are left out here, while JobsToWithdraw
    // and JobsKeepingSpoolerJobs take in all that are not 0.
    return queryJobs(db, selectJobs() + "WHERE printer_id = ? AND spooler_job_id > 0 ORDER BY id",
                     printerID);
  });
}

base::Result<std::vector<model::Job>> Store::JobsKeepingSpoolerJobs() {
  return withDB([&](sql::Conn& db) {
    return queryJobs(db, selectJobs() + "WHERE spooler_job_id <> 0 ORDER BY id");
  });
}

// The first half sums the bytes of rows that name a spool file, the second counts created jobs,
// each with 0 in the other's column. A sender can thus give two rows: (4,0,100,0) and (4,0,0,2)
// become one entry with 100 bytes and 2 created.
base::Result<std::vector<Store::SpoolHeld>> Store::SpoolUse() {
  return withDB([&](sql::Conn& db) -> base::Result<std::vector<SpoolHeld>> {
    // Both sums read only their partial indexes.
    TW_ASSIGN_OR_RETURN(
        sql::Stmt st, sql::Stmt::Prepare(db,
                                         "SELECT device_id, odoo_link_id, SUM(size), 0 FROM jobs "
                                         "WHERE spool_path <> '' GROUP BY device_id, odoo_link_id "
                                         "UNION ALL "
                                         "SELECT device_id, odoo_link_id, 0, COUNT(*) FROM jobs "
                                         "WHERE state = 'created' GROUP BY device_id, odoo_link_id "
                                         "ORDER BY 1, 2"));
    std::vector<SpoolHeld> out;
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      SpoolHeld h{st.Int(0), st.Int(1), st.Int(2), st.Int(3)};
      // Comparing with the last entry is enough because ORDER BY 1, 2 sorts the whole union and
      // puts a sender's rows next to each other.
      if (!out.empty() && out.back().DeviceID == h.DeviceID &&
          out.back().OdooLinkID == h.OdooLinkID) {
        out.back().Bytes += h.Bytes;
        out.back().Created += h.Created;
      } else {
        out.push_back(h);
      }
    }
    return out;
  });
}

// Id, time and mark are written together, so the time and mark of an earlier spooler job do not
// stay behind under a new id.
base::Status Store::SetJobSpoolerID(int64_t id, int64_t spoolerJobID, base::Time sentAt,
                                    std::string_view mark) {
  return withDB([&](sql::Conn& db) -> base::Status {
    TW_RETURN_IF_ERROR(sql::Exec(db,
                                 "UPDATE jobs SET spooler_job_id = ?, spooler_sent_at = ?, "
                                 "spooler_job_mark = ? WHERE id = ?",
                                 spoolerJobID, ts(sentAt), std::string(mark), id));
    if (sqlite3_changes(db) == 0) return base::Fail(ErrNotFound);
    return base::Ok();
  });
}

base::Status Store::SetJobLostSends(int64_t id, int64_t n) {
  return withDB([&](sql::Conn& db) -> base::Status {
    // n replaces the stored number and is not added to it.
    TW_RETURN_IF_ERROR(sql::Exec(db, "UPDATE jobs SET lost_sends = ? WHERE id = ?", n, id));
    if (sqlite3_changes(db) == 0) return base::Fail(ErrNotFound);
    return base::Ok();
  });
}

// Deleting a job that is already gone succeeds. Only the row is removed; a spool file it names is
// not touched.
base::Status Store::DeleteJob(int64_t id) {
  return withDB([&](sql::Conn& db) -> base::Status {
    return sql::Exec(db, "DELETE FROM jobs WHERE id = ?", id);
  });
}

namespace {

// The ids a statement with RETURNING id gives.
base::Result<std::vector<int64_t>> returnedIDs(sql::Stmt& st) {
  std::vector<int64_t> ids;
  for (;;) {
    TW_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return ids;
    ids.push_back(st.Int(0));
  }
}

}  // namespace

// Deletes at most limit jobs created strictly before t, whatever their state, lowest ids first.
// The limit sits in a subquery because DELETE takes one itself only in SQLite builds with that
// option. Call it again until it returns no ids to remove them all.
base::Result<std::vector<int64_t>> Store::PurgeJobsBefore(base::Time t, int64_t limit) {
  return withDB([&](sql::Conn& db) -> base::Result<std::vector<int64_t>> {
    TW_ASSIGN_OR_RETURN(
        sql::Stmt st,
        sql::Stmt::Prepare(db,
                           "DELETE FROM jobs WHERE id IN (SELECT id FROM jobs WHERE created_at < ? "
                           "ORDER BY id LIMIT ?) RETURNING id"));
    st.Bind(ts(t), limit);
    TW_ASSIGN_OR_RETURN(auto ids, returnedIDs(st));
    // SQLite does not promise an order for RETURNING rows, whatever the order in the subquery.
    std::sort(ids.begin(), ids.end());
    return ids;
  });
}

// Ends created jobs older than t as failed, at most limit in one call. Those written are no longer
// in the created state, so the next call goes on with the following ids.
base::Result<std::vector<int64_t>> Store::FailCreatedBefore(base::Time t, std::string_view text,
                                                            base::Time doneAt, int64_t limit) {
  return withDB([&](sql::Conn& db) -> base::Result<std::vector<int64_t>> {
    TW_ASSIGN_OR_RETURN(
        sql::Stmt st,
        sql::Stmt::Prepare(db,
                           "UPDATE jobs SET state = 'failed', error = ?, done_at = ?, "
                           "spool_path = '' WHERE id IN (SELECT id FROM jobs "
                           "WHERE state = 'created' AND created_at < ? ORDER BY id LIMIT ?) "
                           "RETURNING id"));
    // Bound in the order of the text: the end time belongs to SET and comes before the cutoff in
    // WHERE. Both are times, so a swap would go unnoticed by the compiler.
    st.Bind(std::string(text), ts(doneAt), ts(t), limit);
    TW_ASSIGN_OR_RETURN(auto ids, returnedIDs(st));
    std::sort(ids.begin(), ids.end());
    return ids;
  });
}

base::Result<bool> Store::AnyJobInState(std::string_view state) {
  return withDB([&](sql::Conn& db) -> base::Result<bool> {
    TW_ASSIGN_OR_RETURN(sql::Stmt st,
                        sql::Stmt::Prepare(db, "SELECT 1 FROM jobs WHERE state = ? LIMIT 1"));
    st.Bind(state);
    // Whether there is a row is the answer; LIMIT 1 stops the search at the first match.
    return st.Step();
  });
}

}  // namespace tarnwick::store
