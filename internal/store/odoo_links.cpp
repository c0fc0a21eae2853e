// Odoo links.
#include <string>

#include "internal/store/sqlite.h"
#include "internal/store/store.h"

namespace tarnwick::store {

// An ID of 0 inserts a new row; any other ID updates that row and never creates it. The update
// writes every listed column, last_ok and last_error included, so the caller must pass a complete
// link and not just the changed fields.
base::Result<int64_t> Store::UpsertOdooLink(const model::OdooLink& l) {
  return withDB([&](sql::Conn& db) -> base::Result<int64_t> {
    if (l.ID != 0) {
      TW_RETURN_IF_ERROR(sql::Exec(db,
                                   "UPDATE odoo_links SET name=?, url=?, token=?, site=?, "
                                   "enabled=?, last_ok=?, last_error=?, database=? WHERE id=?",
                                   l.Name, l.URL, l.Token, l.Site, l.Enabled, l.LastOK, l.LastError,
                                   l.Database, l.ID));
      // SQLite counts the rows matched, even when the new values equal the old, so 0 means that no
      // row has this id. Read the count before another write on this connection replaces it.
      if (sqlite3_changes(db) == 0) return base::Fail(ErrNotFound);
      return l.ID;
    }
    TW_RETURN_IF_ERROR(sql::Exec(db,
                                 "INSERT INTO odoo_links (name, url, token, site, enabled, "
                                 "last_ok, last_error, database) VALUES (?,?,?,?,?,?,?,?)",
                                 l.Name, l.URL, l.Token, l.Site, l.Enabled, l.LastOK, l.LastError,
                                 l.Database));
    // The caller's link is const and keeps ID 0, so the new id is known only from this result.
    return sqlite3_last_insert_rowid(db);
  });
}

base::Status Store::SetOdooLinkStatus(int64_t id, std::optional<std::string> lastOK,
                                      std::string_view lastError) {
  return withDB([&](sqlite3* db) -> base::Status {
    // Without a value last_ok keeps the time of the last success; an empty string would overwrite
    // it.
    if (lastOK) {
      TW_RETURN_IF_ERROR(sql::Exec(db, "UPDATE odoo_links SET last_ok=?, last_error=? WHERE id=?",
                                   *lastOK, std::string(lastError), id));
    } else {
      TW_RETURN_IF_ERROR(sql::Exec(db, "UPDATE odoo_links SET last_error=? WHERE id=?",
                                   std::string(lastError), id));
    }
    if (sqlite3_changes(db) == 0) return base::Fail(ErrNotFound);
    return base::Ok();
  });
}

base::Result<std::vector<model::OdooLink>> Store::ListOdooLinks() {
  return withDB([&](sql::Conn& db) -> base::Result<std::vector<model::OdooLink>> {
    TW_ASSIGN_OR_RETURN(sql::Stmt st,
                        sql::Stmt::Prepare(db,
                                           "SELECT id, name, url, token, site, enabled, last_ok, "
                                           "last_error, database FROM odoo_links ORDER BY id"));
    std::vector<model::OdooLink> links;
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, st.Step());
      // An empty table gives an empty list, not ErrNotFound.
      if (!row) return links;
      model::OdooLink l;
      // The positions follow the SELECT's column order, so change both together.
      l.ID = st.Int(0);
      l.Name = st.Text(1);
      l.URL = st.Text(2);
      l.Token = st.Text(3);
      l.Site = st.Text(4);
      l.Enabled = st.Int(5) != 0;
      l.LastOK = st.Text(6);
      l.LastError = st.Text(7);
      l.Database = st.Text(8);
      links.push_back(std::move(l));
    }
  });
}

}  // namespace tarnwick::store
