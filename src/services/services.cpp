#include "services/services.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "auth/auth.h"
#include "bridge/bridge.h"
#include "core/thread.h"
#include "core/url.h"
#include "core/utf8.h"
#include "mainwindow/main_window.h"
#include "platform/framework.h"
#include "services/held.h"

namespace services {
namespace {

// A local file URL's path, percent-decoded; none for anything else, and for a path that
// would hold a NUL (it cannot name the file it seems to).
std::optional<std::string> file_path(std::string_view uri) {
  uri = core::trim_white_space(uri);
  // Most of what is not a file URL is passed over before it is parsed: a caller may send many.
  constexpr std::string_view FILE_SCHEME = "file:";
  if (uri.size() < FILE_SCHEME.size()) return std::nullopt;
  for (std::size_t i = 0; i < FILE_SCHEME.size(); ++i)
    if ((uri[i] | 0x20) != FILE_SCHEME[i]) return std::nullopt;
  auto url = core::parse_url(uri);
  if (!url || url->scheme != "file") return std::nullopt;
  if (!url->host.empty() && url->host != "localhost") return std::nullopt;
  if (url->path.empty() || url->path[0] != '/') return std::nullopt;
  std::string path = core::percent_decode(url->path);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::string last_component(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "/" || name == "." || name == "..") return "file";
  std::string out;
  // Invalid UTF-8 is replaced, one U+FFFD for each byte that starts no character.
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = core::utf8_sequence_length(name.substr(i));
    if (len) {
      out.append(name.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

std::int64_t age_seconds(const Held& h, platform::MonoTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - h.created).count();
}

FileFacts facts_of(const struct stat& st) {
  return {S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size),
          Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)}};
}

namespace {

// What the worker found for one path of a request.
struct Looked {
  std::string path;
  std::expected<FileFacts, std::string> facts;
};

}  // namespace

// One hand-over in hand. The request and the ids are fixed once it is accepted; the rest is
// reached under Looking's lock, and `looked` is read without it only once `answered` was seen
// under it.
struct InHand {
  std::uint64_t number = 0;
  Request request;
  std::vector<std::string> ids;  // one for each path looked at
  platform::MonoTime deadline;   // a limit after the last answer of its files
  std::vector<Looked> looked;
  std::size_t at = 0;     // the path being looked at, for the give-up line
  bool answered = false;  // every path has been looked at
  bool given_up = false;
};

struct Looking {
  std::mutex m;
  std::deque<std::shared_ptr<InHand>> queue;  // waiting for their event, in the order they came
  std::size_t unanswered = 0;  // the threads still looking at files, given up or not
  std::uint64_t last = 0;
  bool watching = false;  // the thread that gives up the overdue ones runs
};

Pending::Pending() : looking(std::make_shared<Looking>()), reading(make_reading()) {}
Pending::~Pending() = default;

namespace {

// Main thread, once the files have been looked at: purges, applies the limits and holds the
// accepted files in one short hold of the lock, then shows the window and sends the event.
void offer(core::App& app, const InHand& hand_over) {
  const Request& request = hand_over.request;
  auto* pending = app.state<Pending>();
  if (!pending) return;
  auto now = app.clock().now();
  auto files = nlohmann::json::array();
  auto notes = nlohmann::json::array();
  pending->held.with_locked([&](std::vector<Held>& held) {
    std::erase_if(held, [&](const Held& h) { return age_seconds(h, now) >= HOLD_SECONDS; });
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < hand_over.looked.size(); ++i) {
      const auto& [path, facts] = hand_over.looked[i];
      std::string name = last_component(path);
      if (!facts) {
        // The page hears the name only: the full path of the user's file stays here.
        notes.push_back(name + ": " + facts.error());
        continue;
      }
      if (!facts->regular) {
        notes.push_back(name + " is a folder, not a file.");
        continue;
      }
      if (total + facts->size > MAX_TOTAL_BYTES) {
        notes.push_back(name + " would take the attachments over the mail service's 25 MB limit.");
        continue;
      }
      Held h{path, hand_over.ids[i], name, mime_for(name), facts->size, now, facts->stamp,
             hand_over.number * MAX_FILES + i};
      files.push_back(
          nlohmann::json{{"id", h.id}, {"mime", h.mime}, {"name", h.name}, {"size", h.size}});
      held.push_back(std::move(h));
      total += facts->size;
    }
  });
  if (request.files.size() > MAX_FILES)
    notes.push_back("Only the first " + std::to_string(MAX_FILES) + " files were attached.");
  mainwindow::show_main(app);
  bridge::emit(app, nlohmann::json{{"bcc", nlohmann::json::array()},
                                   {"body", request.text.value_or("")},
                                   {"cc", nlohmann::json::array()},
                                   {"files", std::move(files)},
                                   {"notes", std::move(notes)},
                                   {"subject", ""},
                                   {"to", nlohmann::json::array()},
                                   {"type", "compose"}});
}

// Main thread: sends, in the order they came, the hand-overs at the head of the queue whose
// files have answered, and drops the given-up ones; one still waiting holds back the rest.
void deliver(core::App& app) {
  auto* pending = app.state<Pending>();
  if (!pending) return;
  std::vector<std::shared_ptr<InHand>> ready;
  {
    std::lock_guard lock(pending->looking->m);
    auto& queue = pending->looking->queue;
    while (!queue.empty() && (queue.front()->answered || queue.front()->given_up)) {
      auto h = std::move(queue.front());
      queue.pop_front();
      if (!h->given_up) ready.push_back(std::move(h));
    }
  }
  for (const auto& h : ready) offer(app, *h);
}

// A hand-over's own thread: looks at its paths, however long the file system takes.
void look(core::App& app, const std::shared_ptr<Looking>& looking,
          const std::shared_ptr<InHand>& h, const Inspector& inspect) {
  std::vector<Looked> looked;
  const auto& files = h->request.files;
  const std::size_t count = std::min(files.size(), MAX_FILES);
  for (std::size_t i = 0; i < count; ++i) {
    looked.push_back({files[i], inspect(files[i])});
    if (i + 1 == count) break;
    // The limit counts from each answer: a share that is slow but answers is waited for.
    std::lock_guard lock(looking->m);
    h->at = i + 1;
    h->deadline = app.clock().now() + LOOK_LIMIT;
  }
  bool send;
  {
    std::lock_guard lock(looking->m);
    // Its place is free now, even while its event still waits for the main loop.
    --looking->unanswered;
    // A late answer of one given up is dropped.
    send = !h->given_up;
    if (send) {
      h->looked = std::move(looked);
      h->answered = true;
    }
  }
  if (send) app.loop().post([&app] { deliver(app); });
}

// A name for one line on the error stream: no control character can break the line.
std::string one_line(std::string text) {
  for (auto& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

// Gives up the hand-overs whose files are overdue, the first due first; runs while some are
// still being looked at.
void watch(core::App& app, const std::shared_ptr<Looking>& looking) {
  std::unique_lock lock(looking->m);
  for (;;) {
    // Neither a later hand-over nor a fresh answer brings a deadline before this one's.
    std::shared_ptr<InHand> h;
    for (const auto& q : looking->queue)
      if (!q->answered && !q->given_up && (!h || q->deadline < h->deadline)) h = q;
    if (!h) {
      looking->watching = false;
      return;
    }
    if (app.clock().now() < h->deadline) {
      auto deadline = h->deadline;
      lock.unlock();
      app.clock().sleep_until(deadline);
      lock.lock();
      // It may have answered in time, or moved its deadline on; the others still count.
      continue;
    }
    h->given_up = true;
    std::string line = "services: hand-over " + std::to_string(h->number) + " given up: " +
                       one_line(last_component(h->request.files[h->at])) + " gave no answer in " +
                       std::to_string(LOOK_LIMIT.count()) + " s\n";
    lock.unlock();
    std::fputs(line.c_str(), stderr);
    app.loop().post([&app] { deliver(app); });
    lock.lock();
  }
}

}  // namespace

std::string mime_for(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  if (!core::valid_utf8(ext)) return "application/octet-stream";
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::pair<const char*, const char*> table[] = {
      {"md", "text/plain"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"heic", "image/heic"},
      {"zip", "application/zip"},
      {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  for (auto [e, type] : table)
    if (ext == e) return type;
  return "application/octet-stream";
}

Request read_hand_over(const platform::HandOver& hand_over) {
  Request r;
  // One past the paths looked at tells whether the note about the rest is due.
  for (std::size_t i = 0; i < hand_over.file_count && r.files.size() <= MAX_FILES; ++i)
    if (auto path = file_path(hand_over.file_uri(i))) r.files.push_back(std::move(*path));
  if (!r.files.empty()) return r;
  std::string_view text = hand_over.text;
  std::size_t at = 0;
  for (std::size_t chars = 0; chars < MAX_TEXT_CHARS && at < text.size(); ++chars) {
    std::size_t len = core::utf8_sequence_length(text.substr(at));
    if (!len) return r;  // not text: read no further
    at += len;
  }
  std::string_view taken = text.substr(0, at);
  if (!core::trim_white_space(taken).empty()) r.text = std::string(taken);
  return r;
}

std::expected<FileFacts, std::string> inspect_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return facts_of(st);
}

std::expected<void, std::string> compose_email(core::App& app, Request request) {
  auto* pending = app.state<Pending>();
  if (!pending) return {};
  auto looking = pending->looking;
  // Any program of the session chooses these paths, and one on a hung mount can hold a
  // metadata read for as long as the mount hangs: it holds a thread of the hand-over's own,
  // never the window, a command's thread or the held files' lock.
  bool files = !request.files.empty();
  auto h = std::make_shared<InHand>();
  // Drawn while the caller waits, so that a generator that fails refuses the hand-over.
  for (std::size_t i = 0; i < std::min(request.files.size(), MAX_FILES); ++i) {
    auto id = auth::random_b64url(9);
    if (!id) {
      std::fprintf(stderr, "services: a hand-over was refused: no ids for its files: %s\n",
                   id.error().c_str());
      return std::unexpected("Velsor Inbox could not take the files: " + id.error());
    }
    h->ids.push_back(std::move(*id));
  }
  bool start_watch = false;
  {
    std::lock_guard lock(looking->m);
    if (looking->unanswered >= MAX_HAND_OVERS)
      return std::unexpected("Velsor Inbox is still busy with " +
                             std::to_string(looking->unanswered) +
                             " earlier hand-overs whose files have not answered; try again later.");
    h->number = ++looking->last;
    h->request = std::move(request);
    h->deadline = app.clock().now() + LOOK_LIMIT;
    h->answered = !files;
    looking->queue.push_back(h);
    if (files) ++looking->unanswered;
    if (files && !looking->watching) start_watch = looking->watching = true;
  }
  std::expected<void, std::string> started;
  if (start_watch) {
    started = pending->start("hand-over-watch", [&app, looking] { watch(app, looking); });
    if (!started) {
      std::lock_guard lock(looking->m);
      looking->watching = false;
    }
  }
  if (started && files)
    started = pending->start("hand-over-" + std::to_string(h->number),
                             [&app, looking, h, inspect = pending->inspect] {
                               look(app, looking, h, inspect);
                             });
  if (!started) {
    {
      std::lock_guard lock(looking->m);
      std::erase(looking->queue, h);
      --looking->unanswered;
    }
    std::fprintf(stderr, "services: a hand-over was refused: no thread to look at its files: %s\n",
                 started.error().c_str());
    return std::unexpected("Velsor Inbox could not look at the files: " + started.error());
  }
  // Text alone has nothing to look at: it is sent after the caller's answer, and after every
  // hand-over that came before it.
  if (!files) app.loop().post([&app] { deliver(app); });
  return {};
}

void register_provider(core::App& app) {
  APP.store(&app, std::memory_order_release);
  if (!app.loop().is_main_thread()) {
    std::fputs("services: not on the main thread\n", stderr);
    return;
  }
  auto registered =
      app.fw().provide_services([](platform::HandOver hand_over) -> std::expected<void, std::string> {
        core::App* app = APP.load(std::memory_order_acquire);
        if (!app) return {};
        return compose_email(*app, read_hand_over(hand_over));
      });
  if (!registered) std::fprintf(stderr, "services: %s\n", registered.error().c_str());
}

}  // namespace services
