// The POST of a Print-Job whose document is made while it is sent, over a
// connection of its own. Internal to the IPP client.
//
// The body goes chunked, its length known only at its end, and the last
// byte of every chunk is held back until the next bytes (or the end) are
// there. While the sender waits for its next bytes the printer is thus
// inside a chunk, and the connection is set to be reset, not ended, when
// it closes before the body is whole (the sender failed, was stopped or
// died). A printer reads that as a cut upload and drops the job. Ended
// between two chunks instead, many printers (every one built on libcups)
// take the end of the connection for the end of the body and print the
// part they got.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"

namespace tarnwick::printers {

// The bounds of one streamed POST (IPPLimits' of the same names).
struct StreamLimits {
  base::Duration connect{};
  base::Duration tlsHandshake{};
  base::Duration responseHeader{};
  base::Duration stall{};
};

// An answer to a streamed POST.
struct StreamAnswer {
  int statusCode = 0;
  std::string status;  // "200 OK"
  // The answer's body; owns the connection, which closes with it.
  std::unique_ptr<base::io::Reader> body;
  // Whether the whole request went out. An answer that took the job while
  // it did not (the printer stopped reading, or ctx ended) names a job
  // that holds a cut document: cut says why.
  bool whole = false;
  base::Error cut{};
};

// POSTs body (read to its end) to url, an http:// or https:// address with
// a port, as contentType. A printer that answers before it has the whole
// body (and closes) still gives its answer; one whose early answer takes
// the job (an IPP status below the client errors) is sent the whole body
// first. An answer that came before the body was whole is returned also
// when the rest could not be sent (the printer stopped reading, or ctx
// ended), with whole false and cut set: the caller must not take that job
// for a whole one. The errors of the body reader
// come back as they are; the others read "Post \"<url>\": ..." and keep
// the identity of their cause (a dial's refusal, a deadline). ctx ends it
// at any moment, resetting the connection while the body is unfinished.
// TLS accepts the printer's certificate as it is. whole, when set, is
// called once the end of the body has been handed to the connection, before
// the answer is read.
[[nodiscard]] base::Result<StreamAnswer> PostStreamed(
    const base::Context& ctx, const std::string& url, std::string_view contentType,
    base::io::Reader& body, const StreamLimits& limits, const std::function<void()>& whole = {});

}  // namespace tarnwick::printers
