// Printers.
#include <string>

#include "internal/model/caps_json.h"
#include "internal/store/caps_memo.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"

namespace tarnwick::store {

namespace {

// scanPrinter reads these columns by position, so a new column needs a matching index there. The
// trailing space matters, as callers append their WHERE or ORDER BY directly.
constexpr const char* kSelectPrinters =
    "SELECT id, slug, name, kind, uri, queue, host, port, language, site, caps, enabled "
    "FROM printers ";

// The statement must already stand on a row, so callers step it first.
base::Result<model::Printer> scanPrinter(const sql::Stmt& st, CapsMemo& caps) {
  model::Printer p;
  p.ID = st.Int(0);
  p.Slug = st.Text(1);
  p.Name = st.Text(2);
  p.Kind = st.Text(3);
  p.URI = st.Text(4);
  p.Queue = st.Text(5);
  p.Host = st.Text(6);
  p.Port = st.Int(7);
  p.Language = st.Text(8);
  p.Site = st.Text(9);
  // The memo is keyed by id, so p.ID must be read before this. Caps that cannot be parsed fail the
  // whole printer.
  TW_ASSIGN_OR_RETURN(p.Caps, caps.Parse(p.ID, st.View(10)));
  p.Enabled = st.Int(11) != 0;
  return p;
}

// The database's unique-slug failure becomes ErrSlugTaken; others pass.
base::Error slugErr(const base::Error& err) {
  // The match is on SQLite's message, which names table and column, so renaming either one means
  // changing this text too. The wrapped error keeps both causes.
  if (err.Text().find("UNIQUE constraint failed: printers.slug") != std::string::npos)
    return base::WrapErrors(ErrSlugTaken.Text(), {ErrSlugTaken, err});
  return err;
}

// The where text becomes part of the SQL, so it must be a fixed clause with one placeholder; the
// looked-up value goes in through Bind.
base::Result<model::Printer> queryPrinter(sql::Conn& db, CapsMemo& caps, std::string_view where,
                                          const auto& arg) {
  TW_ASSIGN_OR_RETURN(sql::Stmt st,
                      sql::Stmt::Prepare(db, std::string(kSelectPrinters) + std::string(where)));
  st.Bind(arg);
  TW_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return base::Fail(ErrNotFound);
  return scanPrinter(st, caps);
}

}  // namespace

base::Result<int64_t> Store::UpsertPrinter(const model::Printer& p) {
  // Encoding comes before the database is touched, so a failure here leaves the row as it was.
  TW_ASSIGN_OR_RETURN(std::string caps, model::MarshalCaps(p.Caps));
  return withDB([&](sql::Conn& db) -> base::Result<int64_t> {
    if (p.ID != 0) {
      base::Status st = sql::Exec(db,
                                  "UPDATE printers SET slug=?, name=?, kind=?, uri=?, queue=?, "
                                  "host=?, port=?, language=?, site=?, caps=?, enabled=? "
                                  "WHERE id=?",
                                  p.Slug, p.Name, p.Kind, p.URI, p.Queue, p.Host, p.Port,
                                  p.Language, p.Site, caps, p.Enabled, p.ID);
      // Changing a printer's slug to one in use fails here too, and its row keeps the old values.
      if (!st) return base::Fail(slugErr(st.error()));
      if (sqlite3_changes(db) == 0) return base::Fail(ErrNotFound);
      return p.ID;
    }
    // A new printer never takes over the row of another one with the same
    // slug: two administrators adding printers at once would otherwise turn
    // one printer into the other without a word.
    base::Status st = sql::Exec(db,
                                "INSERT INTO printers (slug, name, kind, uri, queue, host, port, "
                                "language, site, caps, enabled) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                                p.Slug, p.Name, p.Kind, p.URI, p.Queue, p.Host, p.Port, p.Language,
                                p.Site, caps, p.Enabled);
    if (!st) return base::Fail(slugErr(st.error()));
    return sqlite3_last_insert_rowid(db);
  });
}

base::Result<model::Printer> Store::PrinterBySlug(std::string_view slug) {
  return withDB([&](sql::Conn& db) { return queryPrinter(db, *caps_, "WHERE slug = ?", slug); });
}

base::Result<model::Printer> Store::PrinterByID(int64_t id) {
  return withDB([&](sql::Conn& db) { return queryPrinter(db, *caps_, "WHERE id = ?", id); });
}

base::Result<std::vector<model::Printer>> Store::ListPrinters() {
  return withDB([&](sql::Conn& db) -> base::Result<std::vector<model::Printer>> {
    TW_ASSIGN_OR_RETURN(sql::Stmt st,
                        sql::Stmt::Prepare(db, std::string(kSelectPrinters) + "ORDER BY id"));
    std::vector<model::Printer> printers;
    for (;;) {
      TW_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) return printers;
      // One row with unreadable caps fails the whole list instead of dropping out of it unseen.
      TW_ASSIGN_OR_RETURN(model::Printer p, scanPrinter(st, *caps_));
      printers.push_back(std::move(p));
    }
  });
}

// A stored result counts only while the text is identical, so changed caps are parsed again
// without anyone having to clear the entry.
base::Result<model::Caps> CapsMemo::Parse(int64_t id, std::string_view text) {
  auto it = byID_.find(id);
  if (it != byID_.end() && it->second.text == text) return it->second.caps;
  TW_ASSIGN_OR_RETURN(model::Caps caps, model::UnmarshalCaps(text));
  if (it == byID_.end()) {
    // Only an id not yet held can trigger this. At the limit the whole map is emptied, which costs
    // later reads a new parse but keeps the size bounded.
    if (byID_.size() >= kMaxPrinters) byID_.clear();
    it = byID_.emplace(id, entry{}).first;
  }
  // Reached only after a successful parse, so bad text never replaces a good entry.
  it->second.text = std::string(text);
  it->second.caps = caps;
  return caps;
}

}  // namespace tarnwick::store
