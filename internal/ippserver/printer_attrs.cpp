/*
 * Builds the list of IPP attributes that describes one printer, from the printer record, its UUID,
 * the start time and the values of one request. printerAttrs lays the list down from top to bottom
 * and leaves the media part to appendMedia. The nine attributes that vary by request are made by
 * requestAttr, which lets the printer attribute cache keep the encoded bytes of the others and
 * produce these afresh for each answer. Apart from constants the functions keep nothing between
 * calls.
 */
#include "internal/ippserver/printer_attrs.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "internal/ippserver/attrs.h"

namespace tarnwick::ippserver {

namespace {

using ippwire::Attribute;
using ippwire::Collection;

// A constant of its own: the CMD part does not follow kAcceptedFormats, from which
// document-format-supported is taken, so a change of the accepted formats means looking at both.
constexpr std::string_view kDeviceID = "MFG:Tarnwick;MDL:Tarnwick;CMD:PDF,URF,PWGRaster,JPEG;";
constexpr std::string_view kSupply =
    "index=1;class=unknown;type=other;unit=percent;maxcapacity=100;level=-2;colorantname=unknown;";

Attribute textA(std::string name, std::string text) {
  return strA(std::move(name), ippwire::kText, {std::move(text)});
}

Attribute uriA(std::string name, std::vector<std::string> uris) {
  return strA(std::move(name), ippwire::kUri, uris);
}

// The 14 media attributes that close the list.
void appendMedia(std::vector<Attribute>& out, const std::vector<model::Media>& list,
                 const model::Media& def) {
  // list must hold at least one medium, or the attributes made from these vectors would have no
  // value. Each medium goes into database twice, with 300 and with 0, the same two numbers the
  // four margin attributes below offer. Three media thus give 3 names, 3 sizes and 6 database
  // entries.
  std::vector<std::string> names;
  std::vector<Collection> database;
  std::vector<Collection> sizes;
  for (const auto& m : list) {
    names.push_back(m.Name);
    database.push_back(mediaCol(m, 300));
    database.push_back(mediaCol(m, 0));
    sizes.push_back(sizeCol(m));
  }
  out.push_back(kwA("media-supported", names));
  out.push_back(kwA("media-default", {def.Name}));
  out.push_back(kwA("media-ready", {def.Name}));
  out.push_back(colA("media-col-database", std::move(database)));
  out.push_back(colA("media-col-default", {mediaCol(def, 300)}));
  out.push_back(colA("media-col-ready", {mediaCol(def, 300), mediaCol(def, 0)}));
  out.push_back(
      kwA("media-col-supported", {"media-bottom-margin", "media-left-margin", "media-right-margin",
                                  "media-size", "media-source", "media-top-margin", "media-type"}));
  out.push_back(colA("media-size-supported", std::move(sizes)));
  out.push_back(intA("media-bottom-margin-supported", {0, 300}));
  out.push_back(intA("media-left-margin-supported", {0, 300}));
  out.push_back(intA("media-right-margin-supported", {0, 300}));
  out.push_back(intA("media-top-margin-supported", {0, 300}));
  out.push_back(kwA("media-source-supported", {"auto"}));
  out.push_back(kwA("media-type-supported", {"stationery"}));
}

// The names whose values come from the request part of printerView. An attribute that starts to
// depend on such a field must be added here and given a branch in requestAttr; otherwise
// printerAttrCache::build would encode it from a view where that field is still at its default and
// repeat those bytes in later answers.
constexpr std::array<std::string_view, 9> kRequestAttrs = {
    "printer-uri-supported", "printer-more-info",     "printer-icons",
    "printer-state",         "printer-state-reasons", "queued-job-count",
    "printer-up-time",       "printer-current-time",  "printer-supply-info-uri"};

}  // namespace

bool isRequestAttr(std::string_view name) {
  return std::find(kRequestAttrs.begin(), kRequestAttrs.end(), name) != kRequestAttrs.end();
}

// The last of the nine names has no test of its own, so a name outside kRequestAttrs would come
// back as printer-supply-info-uri. appendRequestAttrDirect in the cache writes seven of them as
// bytes without calling this, so a changed tag, value or icon path has to be changed there too.
Attribute requestAttr(std::string_view name, const printerView& v) {
  if (name == "printer-uri-supported") return uriA("printer-uri-supported", {v.PrinterURI});
  if (name == "printer-more-info") return uriA("printer-more-info", {v.InfoURL});
  if (name == "printer-icons")
    return uriA("printer-icons",
                {v.InfoURL + "/icon-sm.png", v.InfoURL + "/icon.png", v.InfoURL + "/icon-lg.png"});
  if (name == "printer-state") return enumA("printer-state", {v.PrinterState});
  if (name == "printer-state-reasons")
    return kwA("printer-state-reasons",
               v.StateReasons.empty() ? std::vector<std::string>{"none"} : v.StateReasons);
  if (name == "queued-job-count") return intA("queued-job-count", {v.QueuedJobs});
  // Seconds from the same unix32 as the start time in printerAttrs, so a client can set
  // printer-up-time against printer-state-change-time directly.
  if (name == "printer-up-time") return intA("printer-up-time", {unix32(v.RequestTime)});
  if (name == "printer-current-time") return dateA("printer-current-time", v.RequestTime);
  return uriA("printer-supply-info-uri", {v.InfoURL});
}

// Takes the view by value, and caps refers into that copy, so it holds until the return. Of the
// printer only the slug, name and capabilities may shape the list: the cache compares just these,
// with the server id, before it reuses an entry, and a further field read here would go on showing
// its old value after a change.
std::vector<Attribute> printerAttrs(printerView v) {
  const model::Caps& caps = v.Printer.Caps;
  const std::vector<model::Media> media = mediaList(caps);
  const model::Media def = defaultMedia(media, caps.DefaultMedia);
  // A printer without a name goes by its slug. The result serves as printer-name, printer-info and
  // printer-make-and-model alike, so one limit covers the three.
  const std::string name = cut(v.Printer.Name.empty() ? v.Printer.Slug : v.Printer.Name, 127);
  const int32_t startTime = unix32(v.StartTime);

  std::vector<std::string> formats(kAcceptedFormats.begin(), kAcceptedFormats.end());
  std::vector<int32_t> operations(kSupportedOperations.begin(), kSupportedOperations.end());
  std::vector<std::string> urf = {"V1.4", "W8", "SRGB24", "CP1", "RS300"};
  // Depends on the same flag as sides-supported, so that the two lists agree on duplex. A printer
  // without it has five URF entries, one with it six.
  if (caps.Duplex) urf.push_back("DM1");
  // Must not come back empty, because the default mode below is its first element. Taking the
  // default from the list also keeps it among the supported modes.
  std::vector<std::string> modes = colorModes(caps.Color);

  std::vector<Attribute> a;
  // 77 attributes are pushed here for every printer, pages-per-minute-color adds one with colour,
  // and appendMedia brings 14: 77 + 1 + 14 = 92. A figure that is too low would cost a
  // reallocation, not a wrong answer.
  a.reserve(92);
  a.push_back(requestAttr("printer-uri-supported", v));
  a.push_back(kwA("uri-security-supported", {"tls"}));
  a.push_back(kwA("uri-authentication-supported", {"none"}));
  a.push_back(strA("printer-name", ippwire::kName, {name}));
  a.push_back(textA("printer-info", name));
  a.push_back(textA("printer-location", "Tarnwick"));
  a.push_back(textA("printer-make-and-model", name));
  a.push_back(requestAttr("printer-more-info", v));
  a.push_back(uriA("printer-uuid", {v.PrinterUUID}));
  a.push_back(textA("printer-device-id", std::string(kDeviceID)));
  a.push_back(requestAttr("printer-icons", v));
  a.push_back(textA("printer-organization", ""));
  a.push_back(textA("printer-organizational-unit", ""));
  a.push_back(oob("printer-geo-location", ippwire::kUnknown));
  a.push_back(requestAttr("printer-state", v));
  a.push_back(requestAttr("printer-state-reasons", v));
  a.push_back(textA("printer-state-message", ""));
  a.push_back(boolA("printer-is-accepting-jobs", true));
  a.push_back(requestAttr("queued-job-count", v));
  a.push_back(requestAttr("printer-up-time", v));
  a.push_back(intA("printer-state-change-time", {startTime}));
  a.push_back(dateA("printer-state-change-date-time", v.StartTime));
  a.push_back(intA("printer-config-change-time", {startTime}));
  a.push_back(dateA("printer-config-change-date-time", v.StartTime));
  a.push_back(requestAttr("printer-current-time", v));
  a.push_back(octetsA("printer-supply", kSupply));
  a.push_back(textA("printer-supply-description", "Supplies"));
  a.push_back(requestAttr("printer-supply-info-uri", v));
  a.push_back(enumA("operations-supported", operations));
  a.push_back(kwA("ipp-versions-supported", {"1.1", "2.0"}));
  a.push_back(kwA("ipp-features-supported", {"ipp-everywhere"}));
  a.push_back(strA("charset-configured", ippwire::kCharset, {"utf-8"}));
  a.push_back(strA("charset-supported", ippwire::kCharset, {"utf-8"}));
  a.push_back(strA("natural-language-configured", ippwire::kNaturalLanguage, {"en"}));
  a.push_back(strA("generated-natural-language-supported", ippwire::kNaturalLanguage, {"en"}));
  a.push_back(kwA("compression-supported", {"none"}));
  a.push_back(kwA("pdl-override-supported", {"attempted"}));
  a.push_back(boolA("job-ids-supported", true));
  a.push_back(boolA("multiple-document-jobs-supported", false));
  a.push_back(intA("multiple-operation-time-out", {60}));
  a.push_back(kwA("multiple-operation-time-out-action", {"abort-job"}));
  a.push_back(boolA("preferred-attributes-supported", false));
  a.push_back(kwA("which-jobs-supported", {"completed", "not-completed", "all"}));
  a.push_back(kwA("printer-get-attributes-supported", {"document-format"}));
  a.push_back(kwA("identify-actions-default", {"display"}));
  a.push_back(kwA("identify-actions-supported", {"display"}));
  a.push_back(
      kwA("job-creation-attributes-supported",
          {"copies", "media", "media-col", "sides", "print-color-mode", "print-quality",
           "printer-resolution", "orientation-requested", "ipp-attribute-fidelity", "job-name"}));
  a.push_back(kwA("overrides-supported", {"document-number", "pages"}));
  a.push_back(boolA("page-ranges-supported", true));
  a.push_back(strA("document-format-supported", ippwire::kMimeMediaType, formats));
  a.push_back(
      strA("document-format-default", ippwire::kMimeMediaType, {"application/octet-stream"}));
  a.push_back(kwA("urf-supported", urf));
  a.push_back(resA("pwg-raster-document-resolution-supported", 300));
  a.push_back(kwA("pwg-raster-document-type-supported", {"sgray_8", "srgb_8"}));
  a.push_back(kwA("pwg-raster-document-sheet-back", {"normal"}));
  a.push_back(intA("copies-default", {1}));
  a.push_back(rangeA("copies-supported", 1, 99));
  a.push_back(enumA("finishings-default", {3}));
  a.push_back(enumA("finishings-supported", {3}));
  a.push_back(enumA("orientation-requested-default", {3}));
  a.push_back(enumA("orientation-requested-supported", {3, 4, 5, 6}));
  a.push_back(kwA("output-bin-default", {"face-up"}));
  a.push_back(kwA("output-bin-supported", {"face-up"}));
  a.push_back(enumA("print-quality-default", {4}));
  a.push_back(enumA("print-quality-supported", {3, 4, 5}));
  a.push_back(resA("printer-resolution-default", 300));
  a.push_back(resA("printer-resolution-supported", 300));
  a.push_back(kwA("sides-default", {"one-sided"}));
  a.push_back(kwA("sides-supported", sides(caps.Duplex)));
  a.push_back(kwA("print-color-mode-default", {modes.front()}));
  a.push_back(kwA("print-color-mode-supported", modes));
  a.push_back(boolA("color-supported", caps.Color));
  a.push_back(kwA("print-content-optimize-default", {"auto"}));
  a.push_back(kwA("print-content-optimize-supported", {"auto"}));
  a.push_back(kwA("print-rendering-intent-default", {"auto"}));
  a.push_back(kwA("print-rendering-intent-supported", {"auto"}));
  a.push_back(intA("pages-per-minute", {10}));
  if (caps.Color) a.push_back(intA("pages-per-minute-color", {5}));
  // Goes last: the push order here is the order of the answer, since the cache walks the items as
  // they were pushed, whatever order the client asked in.
  appendMedia(a, media, def);
  return a;
}

}  // namespace tarnwick::ippserver
