// The page templates, one source file each, written with the typed HTML
// builder so that every value is escaped by construction.
//
// A page template makes the page's content block from the view; the layout
// (layout.cpp) puts it into the whole document. A template whose view does
// not carry the data record it expects fails, and render answers a plain 500.
// Pure functions of the view; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/web/admin/updates_data.h"
#include "internal/web/admin/view.h"
#include "internal/web/html/html.h"

namespace tarnwick::web::admin {
struct printersData;
}

namespace tarnwick::web::admin::templates {

using Template = base::Result<html::Fragment> (*)(const view& v);

// The whole document: the page's content inside the shared layout.
[[nodiscard]] std::string layout(const view& v, const html::Fragment& content);

// The block of site fields shared by the setup and settings pages.
// down: the public side's failure, shown at the port field.
[[nodiscard]] html::Fragment sitefields(const view& v, const siteForm& site,
                                        const portDown* down = nullptr);
// The language selection "lang" with site.Lang selected.
[[nodiscard]] html::Element langSelect(const view& v, std::string_view selected);
// The hidden csrf field of every form.
[[nodiscard]] html::Element csrfField(const view& v);

// Form pieces (fields.cpp).
// A post form to action that carries the csrf field.
[[nodiscard]] html::Element postForm(const view& v, html::URL action);
// The hidden "once" field of a form that creates something (see once.h);
// nothing when the token is empty.
[[nodiscard]] html::Fragment onceField(std::string_view token);
// A "field" block: the label for id, the input and, when set, a hint.
[[nodiscard]] html::Element formField(std::string_view label, std::string_view id,
                                      html::Element input, std::string_view hint = {});
// A text input named and identified by id; ltr marks it as an address
// (left to right, no capitals, no spelling check).
[[nodiscard]] html::Element textInput(std::string_view id, std::string_view value, bool ltr = true);
// An option of a selection, selected when value is selected.
[[nodiscard]] html::Element option(std::string_view value, std::string_view label,
                                   std::string_view selected);
// A translated text whose isolate runs (addresses, names, examples) become
// bdi elements (html::Isolated).
[[nodiscard]] html::Fragment said(std::string_view text);
// A value from outside (a name, a title) beside translated words: a bdi of
// its own, so that it keeps its direction and leaves the sentence's alone.
[[nodiscard]] html::Element outside(std::string_view value);
// An address, host name or code: a left-to-right bdi.
[[nodiscard]] html::Element ltr(std::string_view value);
// A time as every page shows it ("2026-12-17 17:14", see fmtTime), in a
// time element whose style keeps its hyphens and its space plain; a dash for
// the zero time.
[[nodiscard]] html::Element when(base::Time t);
// text with the port of each address in it kept whole, together with the
// host's last label (a span of class "port"): a narrow cell breaks an
// address in its host, never in its port nor just before it.
[[nodiscard]] html::Fragment withWholePorts(std::string_view text);
// The error block of the page: the translated error (role alert) and its
// detail; id "<form>-error" when it belongs to a form.
[[nodiscard]] html::Element errorBlock(const view& v, std::string_view form = {});
// The error block inside the card of the form with that id, when the error
// belongs to it; nothing otherwise.
[[nodiscard]] html::Fragment formError(const view& v, std::string_view form);
// The notice inside the card (or row) with that id, when the notice belongs
// to it; nothing otherwise.
[[nodiscard]] html::Fragment formNotice(const view& v, std::string_view form);
// The outcome of a post that belongs to the form (card or row) with that id:
// its error, else its notice.
[[nodiscard]] html::Fragment formOutcome(const view& v, std::string_view form);
// input marked as the field the error is about (aria-invalid, and described by
// the error block of its form) when its id is v.ErrorField; describedBy names
// further elements that describe it (its hints).
[[nodiscard]] html::Element invalid(const view& v, std::string_view id, html::Element input,
                                    std::string_view describedBy = {});
// block marked as the fields of the printer kinds named by kinds ("k-ipp
// k-raw"): in a form of class kind-form the style sheet shows it only while
// one of those kinds is chosen in its selection "kind".
[[nodiscard]] html::Element forKinds(std::string_view kinds, html::Element block);
// The selection "language" of a printer's languages, pdf and zpl.
[[nodiscard]] html::Element printerLanguageSelect(const view& v, std::string_view selected);

[[nodiscard]] base::Result<html::Fragment> error(const view& v);
[[nodiscard]] base::Result<html::Fragment> login(const view& v);
[[nodiscard]] base::Result<html::Fragment> setup(const view& v);
[[nodiscard]] base::Result<html::Fragment> settings(const view& v);
[[nodiscard]] base::Result<html::Fragment> devices(const view& v);
[[nodiscard]] base::Result<html::Fragment> device_new(const view& v);
[[nodiscard]] base::Result<html::Fragment> jobs(const view& v);
[[nodiscard]] base::Result<html::Fragment> odoo(const view& v);
[[nodiscard]] base::Result<html::Fragment> printers(const view& v);
// The found-printers card of the printers page (anchor "found").
[[nodiscard]] html::Element foundCard(const view& v, const printersData& d);
[[nodiscard]] base::Result<html::Fragment> printer_edit(const view& v);
// The updates card of the settings page.
[[nodiscard]] html::Element updatesCard(const view& v, const updatesData& d);

// The record a template expects in v.Data, or the error that fails it.
template <typename T>
[[nodiscard]] base::Result<const T*> data(const view& v, std::string_view page) {
  const T* d = std::any_cast<T>(&v.Data);
  if (!d) return base::Failf("templates: {}: the page data is missing", page);
  return d;
}

}  // namespace tarnwick::web::admin::templates
