/*
 * Guards an HTTP handler with an API key, a session cookie or Basic credentials, tried in that
 * order so that the slow password hash runs only when the cheap checks fail. A successful password
 * login stores a random session id in a process-wide table and hands it out as a cookie, which
 * later requests present instead of the password. Each handler remembers the table's generation
 * from when it was built; Clear raises that number, so handlers built earlier can no longer add
 * sessions. One mutex guards the whole table.
 */
#include <crypt.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "api/log.h"
#include "api/middleware.h"
#include "rand/rand.h"

namespace qm::api {

Sessions& Sessions::Default() {
  static Sessions s;
  return s;
}

bool Sessions::Contains(std::string_view id) {
  std::lock_guard g(mu_);
  Entry* found = nullptr;
  for (auto& e : ids_)
    if (ConstantTimeEqual(e.id, id) && found == nullptr) found = &e;
  if (found == nullptr) return false;
  if (!found->used) {
    // The first use takes the session out of the unused count, so Add no longer picks it when too
    // many unused sessions pile up.
    found->used = true;
    unused_--;
  }
  return true;
}

uint64_t Sessions::Generation() const {
  std::lock_guard g(mu_);
  return generation_;
}

// Two limits apply, both dropping the oldest entry first. With max_unused_ at 2 and A used, B and
// C unused, adding D makes three unused and removes B. The limit on all sessions then removes the
// front entry, used or not.
bool Sessions::Add(std::string id, uint64_t generation) {
  std::lock_guard g(mu_);
  if (generation != generation_) return false;
  ids_.push_back(Entry{std::move(id), false});
  if (++unused_ > max_unused_) {
    auto oldest = std::find_if(ids_.begin(), ids_.end(), [](const Entry& e) { return !e.used; });
    ids_.erase(oldest);
    unused_--;
  }
  if (ids_.size() > max_) {
    if (!ids_.front().used) unused_--;
    ids_.pop_front();
  }
  return true;
}

void Sessions::Clear() {
  std::lock_guard g(mu_);
  ids_.clear();
  unused_ = 0;
  generation_++;
}

size_t Sessions::Size() const {
  std::lock_guard g(mu_);
  return ids_.size();
}

// Each ISO 8859-1 byte is its own code point, so 0x80 and above become two bytes: 0xE9 gives 0xC3
// 0xA9.
std::string iso88591ToUTF8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Strict decoding: the length must be a multiple of 4, and "=" is accepted only at the very end.
// "TWE=" gives "Ma", while "TWF=" is refused because its last digit leaves a bit set under the
// padding. Empty input gives an empty text.
std::optional<std::string> Base64Decode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (int k = 0; k < 4; k++) {
      int v = k >= 4 - pad ? 0 : val(s[i + k]);
      if (v < 0) return std::nullopt;
      n = n << 6 | static_cast<uint32_t>(v);
    }
    // Bits that padding leaves over must be zero, as a canonical encoder writes them.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return std::nullopt;
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

bool BcryptMatches(std::string_view hash, std::string_view password) {
  // crypt_r reads C strings, so a NUL would silently cut off the rest of the password or hash. The
  // prefix keeps other crypt schemes out.
  if (!hash.starts_with("$2") || hash.find('\0') != std::string_view::npos ||
      password.find('\0') != std::string_view::npos)
    return false;
  auto data = std::make_unique<crypt_data>();
  std::string h(hash), p(password);
  const char* out = crypt_r(p.c_str(), h.c_str(), data.get());
  // A failure answers NULL or a text starting with "*" ("*0", "*1"): never a match.
  if (out == nullptr || out[0] == '*') return false;
  return ConstantTimeEqual(out, hash);
}

std::string BcryptHash(std::string_view password, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws the salt from the system itself. An empty
  // result reports failure.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt))
    return "";
  auto data = std::make_unique<crypt_data>();
  std::string p(password);
  const char* out = crypt_r(p.c_str(), salt, data.get());
  return out == nullptr || out[0] == '*' ? "" : out;
}

namespace {

// The user name in events is cut to 64 characters (whole UTF-8 sequences).
std::string cutName(const std::string& s) {
  size_t chars = 0, i = 0;
  for (; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of the 65th character, so the continuation bytes of the 64th are
      // kept.
      if (chars == 64) break;
      chars++;
    }
  }
  return s.substr(0, i);
}

void emitLoginAttempt(events::Logger* bus, bool success, const std::string& user) {
  if (bus) bus->Log(events::LoginAttempt, {{"success", success}, {"username", cutName(user)}});
}

void fail(Response& w) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100 + rand::Intn(100)));
  w.Set("WWW-Authenticate", "Basic realm=\"Authorization Required\"");
  PlainError(w, 401, "Not Authorized");
}

}  // namespace

Handler basicAuthAndSessionMiddleware(std::string cookie_name, config::GUIConfiguration gui,
                                      events::Logger* bus, Handler next) {
  // Sessions this chain opens belong to the credentials it was built with.
  const uint64_t generation = Sessions::Default().Generation();
  return [=, next = std::move(next)](Request& r, Response& w) {
    if (gui.IsValidAPIKey(r.Header("X-API-Key"))) return next(r, w);
    if (auto c = r.Cookie(cookie_name); c && Sessions::Default().Contains(*c)) return next(r, w);
    l().Debugln("Sessionless HTTP request with authentication; this is expensive.");

    std::string auth = r.Header("Authorization");
    if (!auth.starts_with("Basic ")) return fail(w);
    auto decoded = Base64Decode(std::string_view(auth).substr(6));
    if (!decoded) return fail(w);
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return fail(w);
    std::string user = decoded->substr(0, colon), pass = decoded->substr(colon + 1);

    if (!ConstantTimeEqual(user, gui.User)) {
      // Some clients send Basic credentials in ISO 8859-1, so a name that fails as it stands is
      // tried again as UTF-8. The password gets the same second try.
      user = iso88591ToUTF8(user);
      if (!ConstantTimeEqual(user, gui.User)) {
        emitLoginAttempt(bus, false, user);
        return fail(w);
      }
    }
    if (!BcryptMatches(gui.Password, pass) && !BcryptMatches(gui.Password, iso88591ToUTF8(pass))) {
      emitLoginAttempt(bus, false, user);
      return fail(w);
    }

    std::string id = rand::String(32);
    // When Add refuses, the request is still served, only without a cookie.
    if (Sessions::Default().Add(id, generation)) {
      std::string cookie = cookie_name + "=" + id + "; HttpOnly; SameSite=Strict";
      if (r.tls) cookie += "; Secure";
      w.Add("Set-Cookie", cookie);
    }
    emitLoginAttempt(bus, true, user);
    next(r, w);
  };
}

}  // namespace qm::api
