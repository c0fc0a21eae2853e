// devices: the device list with the inline rename form, the actions and the
// revoke, delete and renew confirmations. Data is a devicesData.
#include "internal/web/admin/devices_pages.h"
#include "internal/web/admin/records.h"
#include "internal/web/admin/templates/templates.h"

namespace tarnwick::web::admin::templates {

using html::Element;
using html::Fragment;
using html::URL;

namespace {

Element button(std::string_view cls, std::string_view text) {
  return Element("button").Attr("type", "submit").Attr("class", cls).Text(text);
}

Element cell(std::string_view label) { return Element("td").Attr("data-label", label); }

Element nameCell(const view& v, const deviceRow& d) {
  Element td = cell(v.T("device.name"));
  td.Attr("class", "lead").Add(Element("strong").Add(Element("bdi").Text(d.Label)));
  if (!d.Name.empty() && !d.ReportedName.empty()) {
    td.Add(Element("div")
               .Attr("class", "hint")
               .Attr("title", v.T("device.reported"))
               .Add(Element("bdi").Text(d.ReportedName)));
  }
  td.Add(postForm(v, URL::Path("/devices/{}/rename", d.ID))
             .Attr("class", "rename")
             .Add(Element("input")
                      .Attr("name", "name")
                      .Attr("value", d.Name)
                      .Attr("placeholder", v.T("device.rename_placeholder"))
                      .Attr("maxlength", 100)
                      .Attr("aria-label", v.T("device.rename")))
             .Add(button("secondary small", v.T("device.rename"))));
  return td;
}

// The allowed printers, each name in a bdi of its own.
Element printersCell(const view& v, const deviceRow& d) {
  Element td = cell(v.T("device.printers"));
  if (d.PrinterNames.empty()) return std::move(td).Text(d.Printers);
  // One inline block, so that a narrow screen's flex row keeps it together.
  Element names("span");
  for (size_t i = 0; i < d.PrinterNames.size(); i++) {
    if (i > 0) names.Text(namesSeparator(v.Lang));
    names.Add(outside(d.PrinterNames[i]));
  }
  return std::move(td).Add(std::move(names));
}

// Active or revoked, and whether its unprinted jobs fill its share of the
// spool, with what they hold.
Element stateCell(const view& v, const deviceRow& d) {
  bool revoked = d.RevokedAt.has_value();
  Element td = cell(v.T("printer.state"));
  td.Add(Element("span")
             .Attr("class", revoked ? "pill bad" : "pill ok")
             .Text(v.T(revoked ? "device.revoked" : "device.active")));
  if (d.OverShare) {
    td.Add(Element("span").Attr("class", "pill bad over-share").Text(v.T("device.over_share")))
        .Add(Element("div")
                 .Attr("class", "hint")
                 .Text(Sprintf(v.T("device.over_share_hint"), {d.HeldMiB, d.ShareMiB})));
  }
  return td;
}

// The dialog that asks before a device is revoked, (once revoked) deleted
// or renewed; opened by its anchor, so that it needs no script. action is
// the last part of the form's path, and names the texts.
Element confirmDialog(const view& v, const deviceRow& d, std::string_view action,
                      std::string_view once = {}) {
  const std::string id = std::string(action) + "-" + std::to_string(d.ID);
  const std::string key = "device." + std::string(action);
  Element form = postForm(v, action == "delete"  ? URL::Path("/devices/{}/delete", d.ID)
                             : action == "renew" ? URL::Path("/devices/{}/renew", d.ID)
                                                 : URL::Path("/devices/{}/revoke", d.ID));
  if (action == "renew") form.Add(onceField(once));
  return Element("div")
      .Attr("class", "modal")
      .Attr("id", id)
      .Attr("role", "dialog")
      .Attr("aria-labelledby", id + "-title")
      .Add(Element("div")
               .Attr("class", "card")
               .Add(Element("h2").Attr("id", id + "-title").Text(v.T(key + "_title")))
               .Add(Element("p").Add(Element("strong").Add(Element("bdi").Text(d.Label))))
               .Add(Element("p").Text(v.T(key + "_body")))
               .Add(Element("div")
                        .Attr("class", "actions")
                        .Add(std::move(form).Add(button("danger", v.T(key))))
                        .Add(Element("a")
                                 .Attr("class", "button secondary")
                                 .Attr("href", URL::Path("/devices"))
                                 .Text(v.T("action.cancel")))));
}

Element actionsCell(const view& v, const deviceRow& d, std::string_view once) {
  Element actions("div");
  actions.Attr("class", "actions");
  // Revoking stops the device at once, as deleting removes it and renewing
  // ends its key: each asks first.
  const std::string_view action = d.RevokedAt ? "delete" : "revoke";
  actions.Add(Element("a")
                  .Attr("class", "button danger small")
                  .Attr("href", URL::Anchor(std::string(action) + "-" + std::to_string(d.ID)))
                  .Text(v.T("device." + std::string(action))));
  actions.Add(Element("a")
                  .Attr("class", "button secondary small")
                  .Attr("href", URL::Anchor("renew-" + std::to_string(d.ID)))
                  .Text(v.T("device.renew")));
  Element td("td");
  td.Attr("class", "acts").Add(std::move(actions));
  td.Add(confirmDialog(v, d, action));
  td.Add(confirmDialog(v, d, "renew", once));
  return td;
}

}  // namespace

base::Result<Fragment> devices(const view& v) {
  TW_ASSIGN_OR_RETURN(const devicesData* d, data<devicesData>(v, "devices"));
  Fragment f;
  f.Add(Element("p").Add(Element("a")
                             .Attr("class", "button")
                             .Attr("href", URL::Path("/devices/new"))
                             .Text(v.T("device.new"))));
  if (d->Devices.empty()) {
    f.Add(Element("p").Attr("class", "muted").Text(v.T("device.none")));
    return f;
  }
  Element head("tr");
  for (std::string_view key : {"device.name", "device.printers", "device.created", "printer.state"})
    head.Add(Element("th").Text(v.T(key)));
  head.Add(Element("th"));
  Element body("tbody");
  for (const deviceRow& dev : d->Devices) {
    body.Add(Element("tr")
                 .Add(nameCell(v, dev))
                 .Add(printersCell(v, dev))
                 .Add(cell(v.T("device.created")).Add(when(dev.CreatedAt)))
                 .Add(stateCell(v, dev))
                 .Add(actionsCell(v, dev, d->Once)));
  }
  f.Add(Element("table")
            .Attr("class", "stack devices")
            .Add(Element("thead").Add(std::move(head)))
            .Add(std::move(body)));
  f.Add(Element("p").Attr("class", "hint").Text(v.T("device.renew_hint")));
  return f;
}

}  // namespace tarnwick::web::admin::templates
