/*
 * Reads the service's mail and chat poll answers strictly from JSON text and builds the thread
 * record a mail banner acts on. Every Fields of one answer shares a single optional ReadError, so
 * the first fault anywhere wins and all later reads do nothing. The answer readers stop their
 * loops on that fault and return it in place of a partial answer. token screens action tokens by
 * size before Thread::of keeps them.
 */
#include "poll/records.h"


#include <nlohmann/json.hpp>

#include "json/strict.h"

namespace poll {
namespace {

using nlohmann::json;

// Reads one object's fields by key; the first fault is kept and later reads do nothing.
class Fields {
 public:
  // A non-object faults at once, and since find checks the shared error first, nothing is read
  // through this Fields afterwards.
  Fields(const json& object, std::string_view what, std::optional<ReadError>& error)
      : object_(object), what_(what), error_(error) {
    if (!object_.is_object()) fail(std::string(what_) + " is not an object");
  }

  // A missing key with a fallback takes the fallback unless a fault is already recorded; without a
  // fallback the missing key is itself the fault. A wrong type faults and leaves out untouched.
  void text(const char* key, std::string& out, std::optional<std::string> fallback = {}) {
    const json* v = find(key, fallback.has_value());
    if (!v) {
      if (!error_ && fallback) out = *fallback;
      return;
    }
    if (!v->is_string()) return fail(std::string(what_) + "." + key + " is not a string");
    out = v->get_ref<const std::string&>();
  }

  // Missing and null both leave out as it was; only a string replaces it.
  void optional_text(const char* key, std::optional<std::string>& out) {
    const json* v = find(key, true);
    if (!v || v->is_null()) return;
    if (!v->is_string()) return fail(std::string(what_) + "." + key + " is not a string");
    out = v->get_ref<const std::string&>();
  }

  void boolean(const char* key, bool& out, std::optional<bool> fallback = {}) {
    const json* v = find(key, fallback.has_value());
    if (!v) {
      if (!error_ && fallback) out = *fallback;
      return;
    }
    if (!v->is_boolean()) return fail(std::string(what_) + "." + key + " is not a bool");
    out = v->get<bool>();
  }

  void integer(const char* key, std::int64_t& out) {
    const json* v = find(key, false);
    if (!v) return;
    auto n = ::json::as_i64(*v);
    if (!n) return fail(std::string(what_) + "." + key + " is not a 64-bit integer");
    out = *n;
  }

  void optional_integer(const char* key, std::optional<std::int64_t>& out) {
    const json* v = find(key, true);
    if (!v || v->is_null()) return;
    auto n = ::json::as_i64(*v);
    if (!n) return fail(std::string(what_) + "." + key + " is not a 64-bit integer");
    out = *n;
  }

  // The array under `key` (required unless `may_miss`), or null.
  const json* array(const char* key, bool may_miss = false) {
    const json* v = find(key, may_miss);
    if (!v) return nullptr;
    if (!v->is_array()) {
      fail(std::string(what_) + "." + key + " is not an array");
      return nullptr;
    }
    return v;
  }

  // The key is required; a missing or non-object value faults and gives null, so callers test only
  // the pointer.
  const json* object(const char* key) {
    const json* v = find(key, false);
    if (v && !v->is_object()) {
      fail(std::string(what_) + "." + key + " is not an object");
      return nullptr;
    }
    return v;
  }

  bool ok() const { return !error_; }

 private:
  // Once a fault exists, every lookup gives null without adding another, which is what makes later
  // reads inert.
  const json* find(const char* key, bool may_miss) {
    if (error_) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end()) {
      if (!may_miss) fail(std::string(what_) + " has no " + key);
      return nullptr;
    }
    return &*it;
  }
  void fail(std::string text) {
    if (!error_) error_ = ReadError{std::move(text)};
  }

  const json& object_;
  std::string_view what_;
  std::optional<ReadError>& error_;
};

// threadId and snippet default to empty, wide to false and badge to true; the other text keys are
// required, and the four token keys may be missing or null.
Item read_item(const json& v, std::optional<ReadError>& error) {
  Item item;
  Fields f(v, "item", error);
  f.text("account", item.account);
  f.text("id", item.id);
  f.text("threadId", item.threadId, "");
  f.text("from", item.from);
  f.text("subject", item.subject);
  f.text("snippet", item.snippet, "");
  f.text("split", item.split);
  f.optional_text("act", item.act);
  f.optional_text("rep", item.rep);
  f.optional_text("ra", item.ra);
  f.optional_text("tr", item.tr);
  f.boolean("wide", item.wide, false);
  f.boolean("badge", item.badge, true);
  return item;
}

ChatConversation read_conversation(const json& v, std::optional<ReadError>& error) {
  ChatConversation c;
  Fields f(v, "conversation", error);
  f.text("id", c.id);
  f.text("kind", c.kind);
  f.text("state", c.state);
  f.integer("unread", c.unread);
  f.boolean("muted", c.muted);
  f.optional_integer("lastAt", c.lastAt);
  // The peer's name is read by a second Fields on the same error, so a bad peer fails the whole
  // answer.
  if (const json* peer = f.object("peer")) Fields(*peer, "peer", error).text("name", c.peer.name);
  return c;
}

std::expected<json, ReadError> parse(std::string_view text) {
  auto doc = ::json::parse_strict(text);
  if (!doc) return std::unexpected(ReadError{doc.error().text});
  return std::move(*doc);
}

}  // namespace

std::expected<Answer, ReadError> read_answer(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  std::optional<ReadError> error;
  Answer answer;
  Fields f(*doc, "answer", error);
  f.integer("now", answer.now);
  if (const json* items = f.array("items")) {
    answer.items.reserve(items->size());
    for (const auto& v : *items) {
      answer.items.push_back(read_item(v, error));
      if (error) break;
    }
  }
  // f.array gives null once a fault exists, so the direct assignment below never replaces an
  // earlier fault.
  if (const json* failed = f.array("failed", true)) {
    for (const auto& v : *failed) {
      if (!v.is_string()) {
        error = ReadError{"answer.failed holds a value that is not a string"};
        break;
      }
      answer.failed.push_back(v.get<std::string>());
    }
  }
  f.boolean("preview", answer.preview);
  if (error) return std::unexpected(std::move(*error));
  return answer;
}

std::expected<ChatAnswer, ReadError> read_chat_answer(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  std::optional<ReadError> error;
  ChatAnswer answer;
  Fields f(*doc, "chat answer", error);
  if (const json* list = f.array("conversations")) {
    answer.conversations.reserve(list->size());
    for (const auto& v : *list) {
      answer.conversations.push_back(read_conversation(v, error));
      if (error) break;
    }
  }
  if (error) return std::unexpected(std::move(*error));
  return answer;
}

// For example, an 800-byte token is kept, while an 801-byte or empty one is dropped.
std::optional<std::string> token(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > MAX_TOKEN_BYTES) return std::nullopt;
  return value;
}

// Optional tokens that fail token() are dropped rather than failing the thread. all is set only
// when the item is wide and a usable ra remains, so wide with a 900-byte ra gives all false.
std::optional<Thread> Thread::of(const Item& item) {
  auto act = token(item.act);
  if (!act) return std::nullopt;
  if (item.threadId.empty()) return std::nullopt;
  Thread t;
  t.account = item.account;
  t.threadId = item.threadId;
  t.act = std::move(*act);
  t.ra = token(item.ra);
  t.rep = token(item.rep);
  t.tr = token(item.tr);
  t.all = item.wide && t.ra.has_value();
  return t;
}

std::string Thread::to_json() const {
  // ordered_json keeps insertion order, so keys come out as written here, not sorted.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["account"] = account;
  j["threadId"] = threadId;
  j["act"] = act;
  if (rep) j["rep"] = *rep;
  if (ra) j["ra"] = *ra;
  if (tr) j["tr"] = *tr;
  j["all"] = all;
  return ::json::dump(j);
}

}  // namespace poll
