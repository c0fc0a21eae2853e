// Serving a static body: content types and byte ranges, as Go's
// http.ServeContent does it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/time.h"
#include "internal/http/request.h"
#include "internal/http/response.h"

namespace tarnwick::http {

// The content type of data by its first 512 bytes, from Go's sniffing table
// (HTML, XML, PDF, PostScript, PNG, JPEG, GIF, WebP, ZIP, gzip, fonts), else
// "text/plain; charset=utf-8" for text or "application/octet-stream".
[[nodiscard]] std::string DetectContentType(std::string_view data);

// The content type for a file name ending (".css" ->
// "text/css; charset=utf-8"); "" when unknown.
[[nodiscard]] std::string TypeByExtension(std::string_view ext);

// Answers r with content: Content-Type from name's ending (else sniffed)
// unless already set, Content-Length, Accept-Ranges, Last-Modified when
// modtime is not zero; If-Modified-Since / If-None-Match (with an ETag the
// caller set) give 304; one byte range ("Range: bytes=a-b") gives 206 with
// Content-Range, a range outside the content 416; several ranges are
// answered with the whole content. HEAD gets the headers only.
void ServeContent(ResponseWriter& w, ServerRequest& r, std::string_view name, base::Time modtime,
                  std::string_view content);

}  // namespace tarnwick::http
