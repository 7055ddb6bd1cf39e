#include "services/services.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "auth/auth.h"
#include "bridge/bridge.h"
#include "core/url.h"
#include "core/utf8.h"
#include "mainwindow/main_window.h"
#include "platform/framework.h"

namespace services {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The first `chars` Unicode scalar values of a valid UTF-8 text.
std::string first_chars(const std::string& s, std::size_t chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < chars && at < s.size(); ++n) {
    std::size_t len = core::utf8_sequence_length(std::string_view(s).substr(at));
    at += len ? len : 1;
  }
  return s.substr(0, at);
}

// A local file URL's path, percent-decoded; none for anything else, and for a path that
// would hold a NUL (it cannot name the file it seems to).
std::optional<std::string> file_path(std::string_view uri) {
  auto url = core::parse_url(trim(uri));
  if (!url || url->scheme != "file" || !url->has_authority) return std::nullopt;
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

// Files of the kernel's own trees are not the user's documents, whatever they look like.
bool pseudo_file_system(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

std::int64_t age_seconds(const Held& h, platform::MonoTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - h.created).count();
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
  for (const auto& uri : hand_over.file_uris)
    if (auto path = file_path(uri)) r.files.push_back(std::move(*path));
  if (r.files.empty() && core::valid_utf8(hand_over.text) && !trim(hand_over.text).empty())
    r.text = first_chars(hand_over.text, MAX_TEXT_CHARS);
  return r;
}

void compose_email(core::App& app, const Request& request) {
  auto* pending = app.state<Pending>();
  if (!pending) return;
  auto now = app.clock().now();
  auto files = nlohmann::json::array();
  auto notes = nlohmann::json::array();
  pending->held.with_locked([&](std::vector<Held>& held) {
    std::erase_if(held, [&](const Held& h) { return age_seconds(h, now) >= HOLD_SECONDS; });
    std::uint64_t total = 0;
    std::size_t looked = std::min(request.files.size(), MAX_FILES);
    for (std::size_t i = 0; i < looked; ++i) {
      const std::string& path = request.files[i];
      std::string name = last_component(path);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        // The page hears the name only: the full path of the user's file stays here.
        notes.push_back(name + ": " + std::strerror(errno));
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        notes.push_back(name + " is a folder, not a file.");
        continue;
      }
      auto size = static_cast<std::uint64_t>(st.st_size);
      if (total + size > MAX_TOTAL_BYTES) {
        notes.push_back(name + " would take the attachments over the mail service's 25 MB limit.");
        continue;
      }
      Held h{path, auth::random_b64url(9), name, mime_for(name), size, now};
      files.push_back(
          nlohmann::json{{"id", h.id}, {"mime", h.mime}, {"name", h.name}, {"size", h.size}});
      held.push_back(std::move(h));
      total += size;
    }
    if (request.files.size() > MAX_FILES)
      notes.push_back("Only the first " + std::to_string(MAX_FILES) + " files were attached.");
  });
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

std::expected<std::vector<std::uint8_t>, std::string> service_file(core::App& app,
                                                                   const std::string& id) {
  auto* pending = app.state<Pending>();
  if (!pending) return std::unexpected(std::string(GONE));
  auto now = app.clock().now();
  auto taken = pending->held.with_locked([&](std::vector<Held>& held) -> std::optional<Held> {
    auto it = std::find_if(held.begin(), held.end(), [&](const Held& h) {
      return h.id == id && age_seconds(h, now) < HOLD_SECONDS;
    });
    if (it == held.end()) return std::nullopt;
    Held h = std::move(*it);
    held.erase(it);
    return h;
  });
  if (!taken) return std::unexpected(std::string(GONE));
  auto failed = [&](int err) {
    return std::unexpected(taken->name + ": " + std::strerror(err));
  };
  // Non-blocking, so that a path swapped for a FIFO cannot hold the open; then only a regular
  // file of an ordinary file system is read, and no more of it than was offered.
  int fd = ::open(taken->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failed(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return failed(err);
  }
  if (!S_ISREG(st.st_mode) || pseudo_file_system(fd)) {
    ::close(fd);
    return std::unexpected(taken->name + ": not a regular file");
  }
  std::vector<std::uint8_t> bytes(taken->size);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

void register_provider(core::App& app) {
  APP.store(&app, std::memory_order_release);
  if (!app.loop().is_main_thread()) {
    std::fputs("services: not on the main thread\n", stderr);
    return;
  }
  auto registered = app.fw().provide_services([](platform::HandOver hand_over) {
    core::App* app = APP.load(std::memory_order_acquire);
    if (!app) return;
    compose_email(*app, read_hand_over(hand_over));
  });
  if (!registered) std::fprintf(stderr, "services: %s\n", registered.error().c_str());
}

}  // namespace services
