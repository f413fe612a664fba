// The pool client: a list of relays fetched over HTTP(S), tried nearest first.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>

#include "dialer/curl.h"
#include "rand/rand.h"
#include "relay/client/internal/internal.h"
#include "sync/annotations.h"
#include "sync/sync.h"
#include "util/format.h"

namespace qm::relay::client::internal {

namespace {

using namespace std::chrono_literals;

// What a failed probe counts as.
constexpr auto kUnreachable = std::chrono::hours(1);
// The bucket width decides which latencies count as equal in relayAddressesOrder: with 50, probes
// of 10 ms and 45 ms are shuffled together, while 55 ms sorts behind both.
constexpr int64_t kBucketMillis = 50;

// The sizes are compared first because std::equal walks b for as long as a lasts. The casts matter
// since std::tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a pointer into obj, so the result is valid only while the parsed document lives.
// Anything but an object gives nullptr, which lets callers pass list entries of any type. Without
// an exact match the first variant in iteration order wins; the library's default object is sorted
// by key, so "RELAYS" comes before "Relays" whatever the order in the text.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) {
      // An exact match wins over one that differs in case.
      if (it.key() == key) return &it.value();
      if (found == nullptr) found = &it.value();
    }
  }
  return found;
}

// The write callback for FetchPool, called once per received piece, with user being the string set
// as CURLOPT_WRITEDATA. The limit is inclusive: a body of exactly kMaxPoolAnswer bytes still
// passes, and the piece that would go beyond it is not appended at all.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > kMaxPoolAnswer) return 0;  // ends the transfer with a write error
  body->append(data, n);
  return n;
}

Result<std::string> FetchPool(const std::string& url) {
  auto h = dialer::HTTPHandle::New(url, kPoolRequestTimeout);
  if (!h) return Unexpected(h.error());
  // curl gets raw pointers to body and errbuf, so both must stay alive and in place until the
  // transfer is over.
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h->get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h->get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h->get(), CURLOPT_ERRORBUFFER, errbuf);
  // The option is read through varargs as a long, hence the cast. The limit spans the whole
  // transfer, redirects included.
  curl_easy_setopt(h->get(), CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kPoolRequestTimeout).count()));
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(h->get(), CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed as browsers do, but a pool asked for over https stays on https.
  curl_easy_setopt(h->get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h->get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h->get(), CURLOPT_REDIR_PROTOCOLS_STR,
                   url.starts_with("https:") ? "https" : "http,https");
  CURLcode rc = curl_easy_perform(h->get());
  if (rc != CURLE_OK) {
    // curl hands over at most CURL_MAX_WRITE_SIZE bytes per call, so if Collect refused a piece,
    // body was already within that distance of the limit. A write error with a shorter body falls
    // through to the general message.
    if (rc == CURLE_WRITE_ERROR && body.size() + CURL_MAX_WRITE_SIZE > kMaxPoolAnswer) {
      return Unexpected(Errorf("Get %q: answer larger than %d bytes", url, kMaxPoolAnswer));
    }
    return Unexpected(
        Errorf("Get %q: %s", url, errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h->get(), CURLINFO_RESPONSE_CODE, &status);
  // By default curl counts a finished transfer as a success even when the server answered 404, so
  // the status is checked separately.
  if (status < 200 || status > 299) {
    return Unexpected(Errorf("Get %q: unexpected status %d", url, status));
  }
  return body;
}

// Serve fetches the list, orders it by probed latency and runs one relay client at a time on the
// calling thread, moving to the next when that client's Serve returns. While a relay is being
// served, client_ points at it and Error, Latency and URI answer from it. Stop may come from
// another thread; mut_ guards what the two share, and done_ tells Stop that Serve has finished.
class dynamicClient final : public RelayClient {
 public:
  // Without a channel from the caller the client makes its own and closes it when Serve ends; a
  // caller's channel is left open.
  dynamicClient(util::URL pooladdr, std::vector<tlsutil::Certificate> certs,
                std::optional<Chan<SessionInvitation>> invitations, Clock::Duration timeout,
                Clock& clock, Probe probe)
      : pooladdr_(std::move(pooladdr)),
        certs_(std::move(certs)),
        closeInvitationsOnFinish_(!invitations.has_value()),
        timeout_(timeout),
        clock_(clock),
        probe_(std::move(probe)),
        mut_(sync::NewRWMutex()),
        invitations_(invitations.value_or(Chan<SessionInvitation>())) {}

  void Serve() override {
    Chan<SessionInvitation> invitations;
    {
      sync::WriteLock lock(*mut_);
      serving_ = true;
      // A closed channel cannot be used again, so each run gets a new one, and a Stop waits for
      // the run whose channel it copied.
      done_ = Chan<std::monostate>();
      // Takes over a Stop that came before this Serve and uses it up, so that it ends this run and
      // not the next one too.
      stopped_ = stop_pending_;
      stop_pending_ = false;
      invitations = invitations_;
    }
    // Runs on every return below, early ones included, so a waiting Stop is always released. It
    // takes mut_, which Serve must therefore have let go by then.
    struct Exit {
      dynamicClient* self;
      ~Exit() {
        sync::WriteLock lock(*self->mut_);
        self->serving_ = false;
        if (self->closeInvitationsOnFinish_) {
          self->invitations_.Close();
          // A fresh channel lets Serve be called again. Whoever holds the old one sees it closed
          // and has to ask Invitations() for the new one.
          self->invitations_ = Chan<SessionInvitation>();
        }
        self->done_.Close();
      }
    } exit{this};
    if (Stopped()) {
      l().Debugln(String(), "stopping");
      return;
    }

    // The address must begin with "dynamic+": cutting those 8 characters turns a "dynamic+https:"
    // address into a plain "https:" one.
    std::string url = pooladdr_.String().substr(std::string_view("dynamic+").size());
    l().Debugln(String(), "looking up dynamic relays");
    if (url.starts_with("http:")) {
      l().Warnf("Relay pool %s is read over plain http; anyone on the way can change it", url);
    }
    auto body = FetchPool(url);
    if (!body) {
      l().Debugln(String(), "failed to lookup dynamic relays", body.error());
      setError(body.error());
      return;
    }
    auto found = parsePoolAnswer(*body);
    if (!found) {
      l().Debugln(String(), "failed to lookup dynamic relays", found.error());
      setError(found.error());
      return;
    }
    std::vector<std::string> candidates;
    for (const std::string& text : *found) {
      auto u = util::ParseURL(text);
      if (!u) {
        l().Debugf("%s failed to parse dynamic relay address %q: %v", String(), text, u.error());
        continue;
      }
      l().Debugln(String(), "found", u->String());
      candidates.push_back(u->String());
    }

    // All candidates are probed before the first is tried, so a Stop during probing takes effect
    // only once the probes are done.
    for (const std::string& text : relayAddressesOrder(candidates, probe_)) {
      if (Stopped()) {
        l().Debugln(String(), "stopping");
        setError({});
        return;
      }
      auto u = util::ParseURL(text);
      if (!u) {
        l().Debugf("%s skipping relay %q: %v", String(), text, u.error());
        continue;
      }
      // The shared channel is passed on explicitly. A static client closes only a channel it made
      // itself, so this one stays open from one relay to the next.
      auto c = NewClient(*u, certs_, invitations, timeout_, Options{.clock = &clock_});
      if (!c) continue;
      {
        sync::WriteLock lock(*mut_);
        // Checked again under the lock: a Stop before this point finds no client to stop.
        if (stopped_) {
          l().Debugln(String(), "stopping");
          err_ = {};
          return;
        }
        client_ = *c;
      }
      (*c)->Serve();
      // From here until the next relay is set, the getters fall back to err_, the one-hour latency
      // and a null URI.
      sync::WriteLock lock(*mut_);
      client_.reset();
    }
    // Catches a Stop that ended the last relay, or one that came while there were no candidates,
    // so it is not reported as a failure.
    if (Stopped()) {
      setError({});
      return;
    }
    // Reached with an empty list as well as after every relay was tried, including relays that
    // worked for a while and then dropped.
    l().Debugln(String(), "could not find a connectable relay");
    setError(qm::Error("could not find a connectable relay"));
  }

  // Without a running Serve it leaves a note for the next one and returns at once; otherwise it
  // blocks until Serve ends, so it must not be called from the thread that runs Serve.
  void Stop() override {
    std::shared_ptr<RelayClient> current;
    Chan<std::monostate> done;
    {
      sync::WriteLock w(*mut_);
      if (!serving_) {
        stop_pending_ = true;
        return;
      }
      stopped_ = true;
      // The copy keeps the relay client alive after Serve drops client_. If that client's own
      // Serve has not begun yet, its Stop is remembered there and ends it at the start.
      current = client_;
      done = done_;
    }
    // The static client's Stop waits for its Serve; Serve takes mut_ only after that.
    if (current) current->Stop();
    (void)done.Recv();
  }

  std::string String() const override {
    URLPtr uri = URI();
    return Sprintf("DynamicClient:%p:%s@%s", static_cast<const void*>(this),
                   uri ? uri->String() : std::string("<nil>"), pooladdr_.String());
  }

  qm::Error Error() const override {
    sync::ReadLock lock(*mut_);
    // The relay client takes its own lock while this one is held. The order is always this client
    // first, then the relay client, which knows nothing of this one.
    if (client_) return client_->Error();
    return err_;
  }
  Chan<SessionInvitation> Invitations() const override {
    sync::ReadLock lock(*mut_);
    return invitations_;
  }
  Clock::Duration Latency() const override {
    sync::ReadLock lock(*mut_);
    if (client_) return client_->Latency();
    return kUnreachable;
  }
  URLPtr URI() const override {
    sync::ReadLock lock(*mut_);
    if (client_) return client_->URI();
    return nullptr;
  }

 private:
  bool Stopped() {
    sync::ReadLock lock(*mut_);
    return stopped_;
  }
  void setError(qm::Error err) {
    sync::WriteLock lock(*mut_);
    err_ = std::move(err);
  }

  const util::URL pooladdr_;
  const std::vector<tlsutil::Certificate> certs_;
  const bool closeInvitationsOnFinish_;
  const Clock::Duration timeout_;
  // Held by reference and passed on to each relay client, so the clock must outlive this object.
  Clock& clock_;
  const Probe probe_;

  // Held by pointer, so const methods can lock it without a mutable member.
  std::unique_ptr<sync::RWMutex> mut_;
  Chan<SessionInvitation> invitations_ GUARDED_BY(*mut_);
  qm::Error err_ GUARDED_BY(*mut_);
  std::shared_ptr<RelayClient> client_ GUARDED_BY(*mut_);
  bool serving_ GUARDED_BY(*mut_) = false;
  bool stopped_ GUARDED_BY(*mut_) = false;
  bool stop_pending_ GUARDED_BY(*mut_) = false;
  Chan<std::monostate> done_ GUARDED_BY(*mut_);  // closed when the current Serve ends
};

}  // namespace

Result<std::vector<std::string>> parsePoolAnswer(std::string_view body) {
  // The last argument turns parse exceptions off; bad input comes back as a discarded value
  // instead.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Unexpected(qm::Error("invalid character in the relay pool answer"));
  if (!doc.is_object()) return Unexpected(qm::Error("relay pool answer is not an object"));
  std::vector<std::string> out;
  const nlohmann::json* relays = FindKey(doc, "relays");
  // A missing or null list counts as an empty pool, not an error. Serve then ends with "could not
  // find a connectable relay".
  if (relays == nullptr || relays->is_null()) return out;
  if (!relays->is_array()) return Unexpected(qm::Error("relay pool answer: relays is not a list"));
  for (const nlohmann::json& entry : *relays) {
    const nlohmann::json* url = FindKey(entry, "url");
    // A bad entry is skipped without failing the rest: from a "relay" URL, a "dynamic+https" URL
    // and the bare number 7, only the first is returned.
    if (url == nullptr || !url->is_string()) continue;
    const std::string text = url->get<std::string>();
    // A pool names relays only; another pool or any other scheme is passed over, so a pool
    // cannot send the device on to further lists or to arbitrary transports.
    auto u = util::ParseURL(text);
    // Text that does not parse is kept here; Serve logs it and drops it.
    if (u && u->Scheme != "relay") continue;
    out.push_back(text);
  }
  return out;
}

// Probes run one after another, so the time taken is the sum of them all. Duplicates are kept and
// probed again.
std::vector<std::string> relayAddressesOrder(const std::vector<std::string>& input,
                                             const Probe& probe) {
  std::map<int64_t, std::vector<std::string>> buckets;
  for (const std::string& addr : input) {
    auto [latency, err] = probe(addr);
    std::chrono::nanoseconds d = err ? std::chrono::nanoseconds(kUnreachable) : latency;
    // Both divisions round down: 49.9 ms gives bucket 0, 120 ms gives 2, and a failed probe gives
    // 3600000 / 50 = 72000, behind any relay that answered within the hour.
    int64_t bucket = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / kBucketMillis;
    buckets[bucket].push_back(addr);
  }
  std::vector<std::string> out;
  // The map iterates by ascending bucket number, which puts the nearest first.
  for (auto& [id, list] : buckets) {
    // A Fisher-Yates shuffle from the back: three entries take draws for i = 3 and i = 2, and a
    // single entry takes none.
    for (size_t i = list.size(); i > 1; i--) {
      size_t j = static_cast<size_t>(rand::Intn(static_cast<int64_t>(i)));
      std::swap(list[i - 1], list[j]);
    }
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

// Only stores its arguments; the pool is not contacted until Serve, so a bad pool address shows up
// in Error() and not here.
Result<std::shared_ptr<RelayClient>> newDynamicClient(const util::URL& uri,
                                                      std::vector<tlsutil::Certificate> certs,
                                                      std::optional<Chan<SessionInvitation>> inv,
                                                      Clock::Duration timeout, Clock& clock,
                                                      Probe probe) {
  return std::shared_ptr<RelayClient>(std::make_shared<dynamicClient>(
      uri, std::move(certs), std::move(inv), timeout, clock, std::move(probe)));
}

}  // namespace qm::relay::client::internal
