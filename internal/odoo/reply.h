// Internal to the client: reading a JSON-RPC reply as it streams in.
//
// A poll's reply can carry many large documents. The reader keeps at most
// a budget of bytes in all; a document that would pass it is dropped and
// its job marked for a later poll, and a document text longer than a cap is
// never held whole, only measured, so one oversized job fails alone instead
// of failing every poll.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/odoo/client.h"

namespace tarnwick::odoo {

// The "content" of one job of result.jobs, taken out of the tree.
struct jobText {
  bool isString = false;  // it was a JSON string (else the job has no content)
  bool kept = false;      // text holds it
  bool deferred = false;  // dropped because the reply was full
  int64_t size = 0;       // its length (at least the cap when it was too long)
  std::string text;
};

struct Client::reply {
  std::optional<nlohmann::json> result;  // absent when the reply had none
  nlohmann::json error;                  // the "error" member; null when absent
  std::vector<jobText> contents;         // by index of result.jobs
};

// A decoding failure whose cause was reading the body (the cause is wrapped).
inline const base::Error errReadBody = base::NewError("odoo: read reply");

// Decodes one JSON value from r. Keeps at most budget bytes of strings and
// structure, charged at what they take in memory (more, or nesting deeper
// than base::kMaxJSONDepth: a decoding error) besides leaving out documents
// as above;
// a string literal of cap or more characters is cut, which fails the
// decoding unless it is a job's content. Errors: errReadBody wrapping the
// reader's error, or a decoding error.
[[nodiscard]] base::Result<Client::reply> decodeReply(base::io::Reader& r, int64_t budget,
                                                      int64_t cap);

}  // namespace tarnwick::odoo
