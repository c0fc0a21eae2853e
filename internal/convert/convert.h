// Conversion: turns a spooled document into what one printer takes.
//
// Prepare decides whether the printer can take the document unchanged and
// otherwise converts it (PDF, JPEG, PWG raster or URF in; PWG raster, URF,
// JPEG or an image PDF out) at the printer's resolution, on the job's sheet,
// with the back sides of two-sided raster output mirrored as the printer
// needs. Sniff tells a document's format from its first bytes.
//
// Prepare keeps no state of its own: any number may run at once from any
// threads. The renderer serialises its own calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/model/printer.h"
#include "internal/render/render.h"

namespace tarnwick::convert {

// What the job asks for, built by the queue from the job.
struct Options {
  std::string Media{};       // PWG self-describing media name; may be empty
  bool Gray = false;         // grey (monochrome or bi-level) output
  bool Duplex = false;       // two-sided
  bool Tumble = false;       // two-sided, turned on the short edge
  std::string PageRanges{};  // IPP page-ranges text ("1-3,5"); empty for all pages
  // The converted document is made as it is sent (Output::Produce) rather
  // than into a file first, so that the first pages can leave while later
  // ones are drawn. Not of the job: the queue sets it for printers that
  // take a document so.
  bool Stream = false;
};

// The errors of this package, tested by identity through any wrapping. The
// queue fails a job at once on any of them.
inline const base::Error ErrNoTargetFormat =
    base::NewError("convert: printer accepts no format the document can be converted to");
inline const base::Error ErrUnsupportedFormat =
    base::NewError("convert: unsupported document format");
inline const base::Error ErrNoPageSelected =
    base::NewError("convert: page-ranges select no page of the document");
inline const base::Error ErrBadPageRanges = base::NewError("convert: malformed page-ranges");
inline const base::Error ErrInternal = base::NewError("convert: internal error");
// The renderer's errors under this package's name: the very same values.
inline const base::Error& ErrPageTooLarge = render::ErrPageTooLarge;
inline const base::Error& ErrBadPDF = render::ErrBadPDF;

// What to print.
struct Output {
  std::string Path;    // the input path itself, or a new file beside it
  std::string Format;  // its document format
  // With Options::Stream, when the document needs converting: writes the
  // whole converted document (in Format) to out, drawing each page as it
  // goes, and may be called any number of times, from any thread, while
  // the renderer and the spooled document live; Path is then the input
  // path. Its errors are Prepare's.
  std::function<base::Status(const base::Context& ctx, base::io::Writer& out)> Produce{};
};

// Converts the document at path (its job format hint may carry parameters
// after ";") for a printer with caps. On success Path is either path itself
// (the printer takes the document unchanged, or, with opts.Stream, it is
// converted by Produce) or a new file that the caller deletes after use. On
// failure no output file is left behind.
[[nodiscard]] base::Result<Output> Prepare(const base::Context& ctx, render::Renderer& r,
                                           const std::string& path, std::string_view hint,
                                           const model::Caps& caps, const Options& opts);

// The format of a document from its first bytes ("application/pdf",
// "image/urf", "image/pwg-raster", "image/jpeg"), or "" when none matches.
[[nodiscard]] std::string_view Sniff(std::string_view head);

}  // namespace tarnwick::convert
