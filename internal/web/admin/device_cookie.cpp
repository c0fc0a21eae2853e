// Known browsers: a browser that has signed in holds a device cookie, so
// that a guest guessing the administrator's name from another machine locks
// out the guest, not the owner.
//
// The cookie is a random nonce and an HMAC-SHA-256 tag over the nonce, the
// user name and admin_gen under the server's own key: setting the
// administrator again (setup, a password change, admin-reset) makes every
// earlier cookie worthless. Its failed sign-ins count against the nonce
// alone.
#include "internal/base/digest.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/web/admin/server.h"

namespace tarnwick::web::admin {

namespace {

constexpr char kDeviceCookie[] = "tw_device";
constexpr char kDeviceKeySetting[] = "admin_device_key";
constexpr size_t kNonceBytes = 16;
// Renewed at every sign-in; a browser unused for a year is a stranger again.
constexpr int kDeviceLifeSeconds = 365 * 24 * 3600;

std::string deviceTag(std::string_view key, std::string_view nonce, std::string_view user,
                      std::string_view gen) {
  std::string msg = "tw_device\n";
  msg.append(user).append("\n").append(gen).append("\n").append(nonce);
  return base::Base64URL(base::HMACSHA256(key, msg));
}

}  // namespace

base::Result<std::string> server::deviceKey() {
  std::lock_guard<std::mutex> lock(deviceKeyMu_);
  if (!deviceKey_.empty()) return deviceKey_;
  TW_ASSIGN_OR_RETURN(std::string stored, d.St->GetSetting(kDeviceKeySetting));
  if (stored.empty()) {
    TW_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(32));
    stored = base::Base64URL(raw);
    TW_RETURN_IF_ERROR(d.St->SetSetting(kDeviceKeySetting, stored));
  }
  deviceKey_ = stored;
  return deviceKey_;
}

std::vector<std::string> server::signInKeys(std::string_view user, const http::ServerRequest& r) {
  auto c = r.GetCookie(kDeviceCookie);
  std::string_view name = base::TrimSpace(user);
  if (!c || name.empty()) return lockKeys(user, r);
  std::string_view v = c->value;
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return lockKeys(user, r);
  std::string_view nonce = v.substr(0, dot), tag = v.substr(dot + 1);
  auto key = deviceKey();
  if (!key) {
    base::log::Error("admin: device key", {{"err", key.error()}});
    return lockKeys(user, r);
  }
  if (nonce.empty() ||
      !base::ConstantTimeEqual(tag, deviceTag(*key, nonce, name, setting("admin_gen"))))
    return lockKeys(user, r);
  return {"d:" + std::string(nonce)};
}

void server::rememberDevice(http::ResponseWriter& w, std::string_view user, std::string_view gen) {
  auto key = deviceKey();
  auto raw = key ? base::RandomBytes(kNonceBytes) : base::Result<std::string>();
  if (!key || !raw) {
    base::log::Error("admin: device cookie not set", {{"err", key ? raw.error() : key.error()}});
    return;
  }
  std::string nonce = base::Base64URL(*raw);
  std::string value = nonce + "." + deviceTag(*key, nonce, user, gen);
  http::SetCookie(w.Headers(), strictCookie(kDeviceCookie, std::move(value), kDeviceLifeSeconds));
}

}  // namespace tarnwick::web::admin
