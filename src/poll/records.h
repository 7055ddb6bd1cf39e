#pragma once
// The service's two poll answers (new mail, chat) as read strictly, and the two records the
// poller builds from them: the thread a mail banner acts on and one banner to show.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace poll {

inline constexpr std::size_t MAX_TOKEN_BYTES = 800;

struct Item {
  std::string account;
  std::string id;
  std::string threadId;
  std::string from;
  std::string subject;
  std::string snippet;
  std::string split;
  std::optional<std::string> act, rep, ra, tr;
  bool wide = false;
  bool badge = true;

  // The key of the seen set: account, a colon, id.
  std::string key() const { return account + ":" + id; }
};

struct Answer {
  std::int64_t now = 0;
  std::vector<Item> items;
  std::vector<std::string> failed;
  bool preview = false;
};

struct ChatPeer {
  std::string name;
};

struct ChatConversation {
  std::string id;
  std::string kind;
  std::string state;
  std::int64_t unread = 0;
  bool muted = false;
  std::optional<std::int64_t> lastAt;
  ChatPeer peer;
};

struct ChatAnswer {
  std::vector<ChatConversation> conversations;
};

// Why an answer did not read; never shown to the user.
struct ReadError {
  std::string text;
};

std::expected<Answer, ReadError> read_answer(std::string_view text);
std::expected<ChatAnswer, ReadError> read_chat_answer(std::string_view text);

// A copy of `value` when it is a usable action token: 1 to 800 bytes.
std::optional<std::string> token(const std::optional<std::string>& value);

struct Thread {
  std::string account;
  std::string threadId;
  std::string act;
  std::optional<std::string> rep, ra, tr;
  bool all = false;

  // The thread of an item that can be acted on: a valid mark-done token and a thread id.
  static std::optional<Thread> of(const Item& item);
  // Compact JSON: account, threadId, act, then rep, ra, tr when present, then all.
  std::string to_json() const;
  bool operator==(const Thread&) const = default;
};

struct Note {
  std::string title;
  std::string body;
  std::optional<Thread> thread;
};

}  // namespace poll
