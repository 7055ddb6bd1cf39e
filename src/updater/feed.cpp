/*
 * Checks an update feed's body and turns it into an update record for one platform. The strict
 * JSON reader parses it, text_field fetches each text member under its required or optional rule,
 * and read_feed checks the version, notes and date, then the platform's package address and
 * signature, in that order. It stops at the first failure with a sentence naming it. A feed
 * without an entry for the platform means no update, not a failure.
 */
#include "updater/feed.h"

#include "core/url.h"
#include "json/strict.h"
#include "updater/version.h"

namespace updater {
namespace {

// A text field: absent is fine only when `optional`; any other kind is a fault.
std::expected<std::optional<std::string>, std::string> text_field(const nlohmann::json& obj,
                                                                   const char* key,
                                                                   bool optional) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    // An absent optional field comes back as an empty optional, which callers turn into "" with
    // value_or; a present field that is not text fails even when it is optional.
    if (optional) return std::nullopt;
    return std::unexpected(std::string("the update feed has no \"") + key + "\"");
  }
  if (!it->is_string()) return std::unexpected(std::string("the update feed's \"") + key + "\" is not text");
  return it->get<std::string>();
}

}  // namespace

std::expected<std::optional<platform::UpdateRecord>, std::string> read_feed(
    std::string_view body, std::string_view platform_key) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected("the update feed is not valid JSON: " + parsed.error().text);
  const nlohmann::json& feed = *parsed;
  if (!feed.is_object()) return std::unexpected("the update feed is not a JSON object");

  platform::UpdateRecord record;
  auto version = text_field(feed, "version", false);
  if (!version) return std::unexpected(version.error());
  // Dereferencing twice is sound here: for a required field, text_field returns either a failure
  // or a value, never an empty optional.
  record.version = **version;
  // The version is checked before "platforms" is looked at, so a bad version fails even a feed
  // that has no entry for this platform.
  if (!parse_version(record.version))
    return std::unexpected("the update feed's version is not a semantic version");
  auto notes = text_field(feed, "notes", true);
  if (!notes) return std::unexpected(notes.error());
  record.notes = notes->value_or("");
  auto date = text_field(feed, "pub_date", true);
  if (!date) return std::unexpected(date.error());
  record.pub_date = date->value_or("");

  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object())
    return std::unexpected("the update feed has no \"platforms\" object");
  auto entry = platforms->find(std::string(platform_key));
  if (entry == platforms->end()) return std::nullopt;
  if (!entry->is_object())
    return std::unexpected("the update feed's entry for " + std::string(platform_key) + " is not an object");
  auto url = text_field(*entry, "url", false);
  if (!url) return std::unexpected(url.error());
  // The package address must parse as https with an authority and a non-empty host; an http
  // address, or one without a host, fails the whole feed.
  auto parsed_url = core::parse_url(**url);
  if (!parsed_url || parsed_url->scheme != "https" || !parsed_url->has_authority ||
      parsed_url->host.empty())
    return std::unexpected("the update package's address is not an https URL");
  record.url = **url;
  auto signature = text_field(*entry, "signature", false);
  if (!signature) return std::unexpected(signature.error());
  record.signature = **signature;
  return record;
}

}  // namespace updater
