// Devices and their enrollment records.
#include <string>

#include "internal/base/text.h"
#include "internal/model/device.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/store/values.h"

namespace tarnwick::store {

namespace {

// scanDevice reads these by position, 0 for id up to 8 for enroll_expires, so a column added or
// moved here has to be matched there.
constexpr const char* kDeviceColumns =
    "id, name, reported_name, key_hash, printer_ids, created_at, revoked_at, enroll_used, "
    "enroll_expires";

// Built once, on first use. The text ends in a space because callers append their WHERE or ORDER
// BY directly.
const std::string& selectDevices() {
  static const std::string q = std::string("SELECT ") + kDeviceColumns + " FROM devices ";
  return q;
}

// The condition of an enrollment code that can still be redeemed at ?2.
constexpr const char* kPendingCondition =
    "enroll_hash = ?1 AND enroll_used = 0 AND revoked_at IS NULL AND enroll_expires > ?2";

// The statement must stand on a row of selectDevices(). A malformed value in any checked column
// fails the whole device instead of being replaced by a default.
base::Result<model::Device> scanDevice(const sql::Stmt& st) {
  model::Device d;
  d.ID = st.Int(0);
  d.Name = st.Text(1);
  d.ReportedName = st.Text(2);
  d.KeyHash = st.Text(3);
  int64_t used = st.Int(7);
  if (used != 0 && used != 1)
    return base::Failf("store: device {}: enroll_used is {}, want 0 or 1", d.ID, used);
  d.EnrollUsed = used == 1;
  TW_ASSIGN_OR_RETURN(std::optional<base::Time> expires, parsePtr(st.NullableText(8)));
  // A NULL expiry leaves EnrollExpires at its default value.
  if (expires) d.EnrollExpires = *expires;
  TW_ASSIGN_OR_RETURN(d.PrinterIDs, parseIDs(st.Text(4)));
  TW_ASSIGN_OR_RETURN(d.CreatedAt, parseTS(st.Text(5)));
  TW_ASSIGN_OR_RETURN(d.RevokedAt, parsePtr(st.NullableText(6)));
  return d;
}

// The one device row that the query (with its arguments) selects, or ErrNotFound.
template <typename... Args>
base::Result<model::Device> queryDevice(sql::Conn& db, const std::string& where,
                                        const Args&... args) {
  // The where text becomes part of the SQL, so it has to be fixed text from this code; values go
  // in through args. Only the first row is read, and when several match, the condition itself must
  // decide which comes first.
  TW_ASSIGN_OR_RETURN(sql::Stmt st, sql::Stmt::Prepare(db, selectDevices() + where));
  st.Bind(args...);
  TW_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return base::Fail(ErrNotFound);
  return scanDevice(st);
}

// Runs an update of one row by id; ErrNotFound when no row changed.
template <typename... Args>
base::Status updateOne(sql::Conn& db, std::string_view query, const Args&... args) {
  TW_RETURN_IF_ERROR(sql::Exec(db, query, args...));
  // SQLite counts a row that the WHERE matched even if the new values equal the old ones, so
  // renaming a device to its present name is Ok, not ErrNotFound. The count belongs to the
  // connection's latest write and must be read before another one runs.
  if (sqlite3_changes(db) == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

}  // namespace

// The new row starts with enroll_used 0 and takes its expiry from the argument, whatever device
// holds in EnrollUsed and EnrollExpires. ID and ReportedName of device are not written. A zero
// CreatedAt is replaced by the current time.
base::Result<int64_t> Store::CreateDeviceWithBlob(const model::Device& device,
                                                  std::string_view codeHash, base::Time expiry,
                                                  std::string_view blob) {
  std::string ids = idsJSON(device.PrinterIDs);
  base::Time created = base::IsZero(device.CreatedAt) ? base::Now() : device.CreatedAt;
  return withDB([&](sql::Conn& db) -> base::Result<int64_t> {
    TW_RETURN_IF_ERROR(sql::Exec(
        db,
        "INSERT INTO devices (name, key_hash, printer_ids, created_at, revoked_at, enroll_hash, "
        "enroll_expires, enroll_used, enroll_blob) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?)",
        device.Name, sql::Blob{device.KeyHash}, ids, ts(created), tsPtr(device.RevokedAt),
        sql::BlobOrNull{codeHash}, ts(expiry), sql::BlobOrNull{blob}));
    // Read within the same withDB call as the insert, because the value belongs to the connection
    // and a later insert would replace it.
    return sqlite3_last_insert_rowid(db);
  });
}

base::Result<int64_t> Store::CreateDevice(const model::Device& device, std::string_view codeHash,
                                          base::Time expiry) {
  return CreateDeviceWithBlob(device, codeHash, expiry, {});
}

// A revoked device gives ErrNotFound, just as an unknown key does; KnownKeyHash can tell the two
// apart.
base::Result<model::Device> Store::DeviceByKeyHash(std::string_view keyHash) {
  return withDB([&](sql::Conn& db) {
    return queryDevice(db, "WHERE key_hash = ? AND revoked_at IS NULL", sql::Blob{keyHash});
  });
}

namespace {

// True when the query yields at least one row. Only one value is bound, so a query that compares
// it with two columns must write ?1 both times.
base::Result<bool> anyDeviceWhere(sql::Conn& db, const char* query, std::string_view hash) {
  TW_ASSIGN_OR_RETURN(sql::Stmt st, sql::Stmt::Prepare(db, query));
  st.Bind(sql::Blob{hash});
  return st.Step();
}

}  // namespace

// Unlike DeviceByKeyHash, this also matches revoked devices and the key kept from before a
// renewal, so a true answer does not mean that the key is accepted now.
base::Result<bool> Store::KnownKeyHash(std::string_view keyHash) {
  return withDB([&](sql::Conn& db) {
    return anyDeviceWhere(
        db, "SELECT 1 FROM devices WHERE key_hash = ?1 OR previous_key_hash = ?1 LIMIT 1", keyHash);
  });
}

// Matches used, expired and revoked codes too, and the one code before the latest renewal. Whether
// a code can still be redeemed is for PendingEnroll to say.
base::Result<bool> Store::KnownCodeHash(std::string_view codeHash) {
  return withDB([&](sql::Conn& db) {
    return anyDeviceWhere(
        db, "SELECT 1 FROM devices WHERE enroll_hash = ?1 OR previous_enroll_hash = ?1 LIMIT 1",
        codeHash);
  });
}

// Looks without redeeming, so the code may be gone by the time ConsumeEnrollBlob runs. The expiry
// must lie strictly after now: a code that expires exactly at now is no longer pending.
base::Result<model::Device> Store::PendingEnroll(std::string_view codeHash, base::Time now) {
  return withDB([&](sql::Conn& db) {
    return queryDevice(db, std::string("WHERE ") + kPendingCondition, sql::Blob{codeHash}, ts(now));
  });
}

// Marks the code used, reads the device and its blob, and erases the blob, all in one transaction.
// If any step fails, for instance because the row does not scan, the rollback leaves the code
// redeemable and the blob in place.
base::Result<ConsumedEnroll> Store::ConsumeEnrollBlob(std::string_view codeHash, base::Time now) {
  return withDB([&](sql::Conn& db) -> base::Result<ConsumedEnroll> {
    // Every return before Commit rolls the transaction back.
    TW_ASSIGN_OR_RETURN(sql::Tx tx, sql::Tx::Begin(db));
    // One conditional update decides the race between two redemptions; it
    // names the row by id so that exactly one row is redeemed.
    int64_t id = 0;
    {
      // The check and the mark are one statement, so a second redemption of the same code finds
      // enroll_used at 1, gets no row and ends with ErrNotFound. Should two devices share a code
      // hash, the lower id is redeemed.
      TW_ASSIGN_OR_RETURN(sql::Stmt st,
                          sql::Stmt::Prepare(db, std::string("UPDATE devices SET enroll_used = 1 "
                                                             "WHERE id = (SELECT id FROM devices "
                                                             "WHERE ") +
                                                     kPendingCondition +
                                                     " ORDER BY id LIMIT 1) "
                                                     "RETURNING id"));
      st.Bind(sql::Blob{codeHash}, ts(now));
      TW_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) return base::Fail(ErrNotFound);
      id = st.Int(0);
      // The statement has returned its row but has not finished. It is run to its end here because
      // SQLite refuses a COMMIT while a writing statement is still in progress.
      TW_RETURN_IF_ERROR(st.Exec());
    }
    ConsumedEnroll out;
    // Read after the update, so the returned device already has EnrollUsed set.
    TW_ASSIGN_OR_RETURN(out.device, queryDevice(db, "WHERE id = ?", id));
    {
      TW_ASSIGN_OR_RETURN(sql::Stmt st,
                          sql::Stmt::Prepare(db, "SELECT enroll_blob FROM devices WHERE id = ?"));
      st.Bind(out.device.ID);
      TW_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) return base::Fail(ErrNotFound);
      out.blob = st.Text(0);
    }
    // Erased in the same transaction that hands it out, so only one redemption can receive the
    // blob.
    TW_RETURN_IF_ERROR(
        sql::Exec(db, "UPDATE devices SET enroll_blob = NULL WHERE id = ?", out.device.ID));
    TW_RETURN_IF_ERROR(tx.Commit());
    return out;
  });
}

// The blob is dropped here but erased from the database all the same; a caller that needs it must
// use ConsumeEnrollBlob.
base::Result<model::Device> Store::ConsumeEnroll(std::string_view codeHash, base::Time now) {
  TW_ASSIGN_OR_RETURN(ConsumedEnroll c, ConsumeEnrollBlob(codeHash, now));
  return std::move(c.device);
}

base::Status Store::SetEnrollBlob(int64_t id, std::string_view blob) {
  return withDB([&](sql::Conn& db) {
    return updateOne(db, "UPDATE devices SET enroll_blob = ? WHERE id = ?", sql::BlobOrNull{blob},
                     id);
  });
}

// Reads the blob without redeeming the code. ErrNotFound means that there is no such device, not
// that its blob is absent.
base::Result<std::string> Store::EnrollBlob(int64_t id) {
  return withDB([&](sql::Conn& db) -> base::Result<std::string> {
    TW_ASSIGN_OR_RETURN(sql::Stmt st,
                        sql::Stmt::Prepare(db, "SELECT enroll_blob FROM devices WHERE id = ?"));
    st.Bind(id);
    TW_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return base::Fail(ErrNotFound);
    return st.Text(0);
  });
}

// True only when the stored name really changed. A generic name is turned away before the database
// is touched, and an unknown id or a name equal to the stored one matches no row; all three give
// false without an error.
base::Result<bool> Store::SetDeviceReportedName(int64_t id, std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  if (model::IsGenericName(trimmed)) return false;
  return withDB([&](sql::Conn& db) -> base::Result<bool> {
    TW_RETURN_IF_ERROR(
        sql::Exec(db, "UPDATE devices SET reported_name = ?1 WHERE id = ?2 AND reported_name <> ?1",
                  trimmed, id));
    return sqlite3_changes(db) == 1;
  });
}

// Fills in a name only where the stored one is empty or generic, so a specific name, once stored,
// is not replaced through this path. The name is stored as given, without the trimming that
// SetDeviceReportedName does.
base::Result<bool> Store::SetReportedNameIfEmpty(int64_t id, std::string_view name) {
  if (model::IsGenericName(name)) return false;
  static const std::string query =
      "UPDATE devices SET reported_name = ? WHERE id = ? AND (reported_name = '' OR " +
      genericCondition() + ")";
  return withDB([&](sql::Conn& db) -> base::Result<bool> {
    TW_RETURN_IF_ERROR(sql::Exec(db, query, name, id));
    return sqlite3_changes(db) == 1;
  });
}

base::Status Store::DeleteDevice(int64_t id) {
  return withDB([&](sql::Conn& db) -> base::Status {
    TW_RETURN_IF_ERROR(
        sql::Exec(db, "DELETE FROM devices WHERE id = ? AND revoked_at IS NOT NULL", id));
    // Nothing deleted means either that the device is still active or that it does not exist. The
    // lookup below tells them apart, within the same withDB call, to choose between ErrNotRevoked
    // and ErrNotFound.
    if (sqlite3_changes(db) == 1) return base::Ok();
    TW_ASSIGN_OR_RETURN(sql::Stmt st, sql::Stmt::Prepare(db, "SELECT 1 FROM devices WHERE id = ?"));
    st.Bind(id);
    TW_ASSIGN_OR_RETURN(bool row, st.Step());
    return base::Fail(row ? ErrNotRevoked : ErrNotFound);
  });
}

base::Status Store::RenameDevice(int64_t id, std::string_view name) {
  return withDB([&](sql::Conn& db) {
    return updateOne(db, "UPDATE devices SET name = ? WHERE id = ?", name, id);
  });
}

// The key and code hashes stay in the row, so KnownKeyHash still recognizes the device while
// DeviceByKeyHash and PendingEnroll pass it over. Revoking again overwrites the earlier time.
base::Status Store::RevokeDevice(int64_t id, base::Time at) {
  return withDB([&](sql::Conn& db) {
    return updateOne(db, "UPDATE devices SET revoked_at = ?, enroll_blob = NULL WHERE id = ?",
                     ts(at), id);
  });
}

// Suppose key A was redeemed. Renewing with B keeps A as the previous key and sets enroll_used to
// 0. Renewing with C before B is redeemed leaves A as the previous key, since B reached no phone.
// The previous code hash has no such condition and always moves one step. SQL evaluates the
// right-hand sides on the old row, so the order of the assignments does not matter. A revoked
// device becomes active again.
base::Status Store::RenewDeviceWithBlob(int64_t id, std::string_view keyHash,
                                        std::string_view codeHash, base::Time expiry,
                                        std::string_view blob) {
  return withDB([&](sql::Conn& db) {
    return updateOne(db,
                     // The key a phone may still hold: a key whose link was never
                     // redeemed never reached one, so the one before it is kept.
                     "UPDATE devices SET previous_key_hash = CASE WHEN enroll_used = 1 OR "
                     "previous_key_hash IS NULL THEN key_hash ELSE previous_key_hash END, "
                     "previous_enroll_hash = enroll_hash, key_hash = ?, enroll_hash = ?, "
                     "enroll_expires = ?, enroll_blob = ?, enroll_used = 0, revoked_at = NULL "
                     "WHERE id = ?",
                     sql::Blob{keyHash}, sql::BlobOrNull{codeHash}, ts(expiry),
                     sql::BlobOrNull{blob}, id);
  });
}

// The empty blob takes the place of any stored one, so a blob made for the old code does not
// outlive it.
base::Status Store::RenewDevice(int64_t id, std::string_view keyHash, std::string_view codeHash,
                                base::Time expiry) {
  return RenewDeviceWithBlob(id, keyHash, codeHash, expiry, {});
}

// Includes revoked devices. One row that does not scan fails the whole list, so a caller never
// gets a partial one.
base::Result<std::vector<model::Device>> Store::ListDevices() {
  return withDB([&](sql::Conn& db) -> base::Result<std::vector<model::Device>> {
    TW_ASSIGN_OR_RETURN(sql::Stmt st, sql::Stmt::Prepare(db, selectDevices() + "ORDER BY id"));
    std::vector<model::Device> devices;
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) return devices;
      TW_ASSIGN_OR_RETURN(model::Device d, scanDevice(st));
      devices.push_back(std::move(d));
    }
  });
}

// The expiry test is the exact opposite of the one for pending codes, so a code that expires at
// now loses its blob at the moment it stops being redeemable. Rows without a blob are left out,
// which makes the result the number of blobs really erased; a second run with the same time gives
// 0 unless new ones were stored.
base::Result<int64_t> Store::WipeExpiredEnrollBlobs(base::Time now) {
  return withDB([&](sql::Conn& db) -> base::Result<int64_t> {
    TW_RETURN_IF_ERROR(sql::Exec(db,
                                 "UPDATE devices SET enroll_blob = NULL WHERE enroll_blob IS NOT "
                                 "NULL AND (enroll_used = 1 OR enroll_expires <= ?)",
                                 ts(now)));
    return static_cast<int64_t>(sqlite3_changes64(db));
  });
}

}  // namespace tarnwick::store
