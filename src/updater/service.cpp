/*
 * Checks for and installs updates over HTTPS. Each call to check or download_and_install first
 * builds a Checker from the settings: it validates the first feed address and decodes the signing
 * key, so a bad setting fails the call rather than the construction. check fetches and reads the
 * feed and keeps only a strictly newer version. download_and_install rechecks the package address
 * and the signature text, asks the installer whether it can install, downloads the package, and
 * verifies its minisign signature against the key and the offered version. Only then does it hand
 * the bytes to the installer.
 */
#include "updater/service.h"

#include "core/url.h"
#include "updater/feed.h"
#include "updater/signature.h"
#include "updater/version.h"

namespace updater {
namespace {

bool is_https(std::string_view url) {
  auto u = core::parse_url(url);
  return u && u->scheme == "https" && u->has_authority && !u->host.empty();
}

// What a check and an install both need: the feed's address and the key.
struct Checker {
  std::string endpoint;
  PublicKey key;
};

std::expected<Checker, std::string> make_checker(const Settings& s) {
  // Only the front of the endpoint list is read; any later addresses play no part.
  if (s.endpoints.empty()) return std::unexpected("no update feed is configured");
  if (!is_https(s.endpoints.front())) return std::unexpected("the update feed's address is not an https URL");
  // The key setting is base64 of the whole .pub text, so it is decoded twice: here into that text,
  // then its key line inside read_public_key.
  auto key = read_public_key_base64(s.pubkey);
  if (!key) return std::unexpected("the update signing key is unusable: " + key.error());
  return Checker{s.endpoints.front(), *key};
}

// One GET; the body of a 2xx answer, else a failure naming `what`.
std::expected<std::string, std::string> fetch(platform::HttpTransport& http, const std::string& url,
                                              const char* accept, std::chrono::milliseconds limit,
                                              std::size_t max_body, const std::string& agent,
                                              std::string_view what) {
  platform::HttpRequest req;
  req.url = url;
  req.headers = {{"accept", accept}};
  req.user_agent = agent;
  req.timeout = limit;
  req.max_body = max_body;
  auto answer = http.send(req);
  if (!answer) return std::unexpected(std::string(what) + " could not be reached: " + answer.error());
  // A status outside 200 to 299 fails before the body is looked at; a body failure is reported
  // only for a 2xx answer.
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(std::string(what) + " answered with status " + std::to_string(answer->status));
  if (!answer->body) return std::unexpected(std::string(what) + " could not be read: " + answer->body.error());
  return std::move(*answer->body);
}

}  // namespace

std::expected<std::optional<platform::UpdateRecord>, std::string> Service::check(
    std::string_view current_version) {
  auto checker = make_checker(settings_);
  if (!checker) return std::unexpected(checker.error());
  auto body = fetch(http_(), checker->endpoint, "application/json", FEED_TIME_LIMIT, MAX_FEED,
                    user_agent_, "the update feed");
  if (!body) return std::unexpected(body.error());
  auto record = read_feed(*body);
  if (!record) return std::unexpected(record.error());
  // Only a newer version is an update: a feed can never take the application back.
  if (!*record || !is_newer((*record)->version, current_version)) return std::nullopt;
  return record;
}

std::expected<void, std::string> Service::download_and_install(const platform::UpdateRecord& record) {
  auto checker = make_checker(settings_);
  if (!checker) return std::unexpected(checker.error());
  // The address is checked here as well, because this method accepts any record and does not
  // depend on it having passed through read_feed.
  if (!is_https(record.url)) return std::unexpected("the update package's address is not an https URL");
  // Before the download: a signature file that cannot be read saves it.
  if (auto sig = read_signature(record.signature); !sig)
    return std::unexpected("the update package's signature is not valid: " + sig.error());
  // The installer is asked before the download, so a refusal also costs no transfer.
  if (auto ok = installer_.can_install(); !ok) return ok;
  auto package = fetch(http_(), record.url, "application/octet-stream", PACKAGE_TIME_LIMIT,
                       MAX_PACKAGE, user_agent_, "the update package");
  if (!package) return std::unexpected(package.error());
  // The signed trusted comment must name record.version, so a package genuinely signed for another
  // release still fails.
  if (auto ok = verify(checker->key, *package, record.signature, record.version); !ok)
    return std::unexpected("the update package's signature is not valid: " + ok.error());
  return installer_.install(*package);
}

}  // namespace updater
