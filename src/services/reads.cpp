// The reads of held files for the page: a few at a time on threads of their own, the rest
// waiting their turn, what is read ahead of the page bounded, and a share that stops
// answering told from one that is only slow.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/thread.h"
#include "services/held.h"
#include "services/services.h"

namespace services {
namespace {

// Files of the kernel's own trees are not the user's documents, whatever they look like.
bool pseudo_file_system(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

// Still the version of the file that was offered.
bool unchanged(const struct stat& st, const Held& h) {
  FileFacts now = facts_of(st);
  return now.regular && now.size == h.size && now.stamp == h.stamp;
}

// Closes the descriptor on every way out of a read.
struct OpenFile {
  int fd;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// One read(2) of a file on a network or FUSE share returns only once all it asked for has
// come, so the file is read in pieces small enough that a slow share shows its progress well
// inside READ_LIMIT.
constexpr std::size_t PIECE = 128 * 1024;

}  // namespace

FileBytes read_held(const Held& h, const Progress& progress) {
  auto failed = [&](std::string reason) { return std::unexpected(h.name + ": " + reason); };
  // Non-blocking, so that a path swapped for a FIFO cannot hold the open; then only a regular
  // file of an ordinary file system is read, and only the version that was offered: the
  // path may name another file by now (a link put in its place), or the same file rewritten.
  OpenFile file{::open(h.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return failed(std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return failed(std::strerror(errno));
  if (!S_ISREG(st.st_mode) || pseudo_file_system(file.fd)) return failed("not a regular file");
  if (!unchanged(st, h)) return failed(CHANGED);
  // One byte past the offered size shows a file that grew while it was read, a short read one
  // that shrank: either is refused rather than handed out cut.
  std::vector<std::uint8_t> bytes(h.size + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(file.fd, bytes.data() + got, std::min(PIECE, bytes.size() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (progress) progress();
  }
  if (got != h.size || ::fstat(file.fd, &st) != 0 || !unchanged(st, h)) return failed(CHANGED);
  bytes.resize(got);
  return bytes;
}

// One fetch of a held file, its file taken off the list until it is read or refused.
struct Fetch {
  Held held;
  FileAnswer answer;
};

// Reached under its lock. While any fetch waits, every place is held or the first waiting one
// would pass READ_AHEAD_BYTES.
struct Reading {
  std::mutex m;
  std::size_t out = 0;  // the places held by reads under way
  std::uint64_t reserved = 0;  // bytes of the reads under way and of the answers not yet taken
  std::deque<std::shared_ptr<Fetch>> waiting;  // in the order they came
  platform::MonoTime moved{};  // when a read last started, gave bytes or ended
  std::uint64_t last = 0;
  bool watching = false;  // the thread that refuses the waiting ones behind hung reads runs
};

std::shared_ptr<Reading> make_reading() { return std::make_shared<Reading>(); }

namespace {

std::string busy_reading() {
  return "Velsor Inbox is still busy reading " + std::to_string(MAX_READS) +
         " earlier files that have not answered; try again later.";
}

// Answers a fetch that was not read, its file held again in its place for a later try.
void refuse(Pending& pending, Fetch& f, std::string why) {
  pending.held.with_locked([&](std::vector<Held>& held) {
    auto at = std::find_if(held.begin(), held.end(),
                           [&](const Held& h) { return h.order > f.held.order; });
    held.insert(at, f.held);
  });
  f.answer(std::unexpected(std::move(why)), {});
}

// Room for the first waiting fetch: always when nothing is reserved, so that no file is too
// big to be read at all.
bool fits(const Reading& reading, const Fetch& f) {
  return reading.reserved == 0 || reading.reserved + f.held.size <= READ_AHEAD_BYTES;
}

void read_one(core::App& app, const std::shared_ptr<Reading>& reading, Fetch& f,
              const Reader& read);

// Starts the waiting fetches, the first first, while places and room are free. A read whose
// thread cannot start gives its place and its room back at once and answers why.
void start_reads(core::App& app) {
  auto* pending = app.state<Pending>();
  if (!pending) return;
  auto reading = pending->reading;
  for (;;) {
    std::shared_ptr<Fetch> f;
    std::uint64_t number = 0;
    {
      std::lock_guard lock(reading->m);
      if (reading->out >= MAX_READS || reading->waiting.empty() ||
          !fits(*reading, *reading->waiting.front()))
        return;
      f = std::move(reading->waiting.front());
      reading->waiting.pop_front();
      ++reading->out;
      reading->reserved += f->held.size;
      reading->moved = app.clock().now();
      number = ++reading->last;
    }
    // A share that went away after the offer can hold the read for as long as it hangs: it
    // holds a thread of the read's own, never the window, a command's thread or the list.
    auto started = pending->start(
        "service-file-" + std::to_string(number),
        [&app, reading, f, read = pending->read] { read_one(app, reading, *f, read); });
    if (started) continue;
    {
      std::lock_guard lock(reading->m);
      --reading->out;
      reading->reserved -= f->held.size;
    }
    std::fprintf(stderr, "services: a file was not read: no thread to read it: %s\n",
                 started.error().c_str());
    refuse(*pending, *f, "Velsor Inbox could not read the file: " + started.error());
  }
}

// Gives up a read's place, and its room when its answer holds no bytes, and hands them to
// the next waiting fetch.
void end_read(core::App& app, Reading& reading, std::uint64_t room) {
  {
    std::lock_guard lock(reading.m);
    --reading.out;
    reading.reserved -= room;
    reading.moved = app.clock().now();
  }
  start_reads(app);
}

// The room an answer's bytes hold until the page has taken them: given back once, when
// `taken` is called or, should its holder drop it uncalled, when the last copy goes. An answer
// that outlives the held files (the process ending) has nothing to give back.
class Room {
 public:
  Room(core::App& app, const std::shared_ptr<Reading>& reading, std::uint64_t bytes)
      : app_(app), reading_(reading), bytes_(bytes) {}
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  ~Room() { give_back(); }
  void give_back() {
    if (given_.exchange(true)) return;
    auto reading = reading_.lock();
    if (!reading) return;
    {
      std::lock_guard lock(reading->m);
      reading->reserved -= bytes_;
    }
    start_reads(app_);
  }

 private:
  core::App& app_;
  std::weak_ptr<Reading> reading_;
  std::uint64_t bytes_;
  std::atomic<bool> given_{false};
};

// A read's own thread. The place is free before the answer, for a page that asks for the next
// file on hearing it, and also when the read ends by an internal error; so is the room of an
// answer without bytes.
void read_one(core::App& app, const std::shared_ptr<Reading>& reading, Fetch& f,
              const Reader& read) {
  const std::uint64_t size = f.held.size;
  // Each piece the share gives shows it answering, however slowly.
  Progress progress = [&app, &reading] {
    std::lock_guard lock(reading->m);
    reading->moved = app.clock().now();
  };
  FileBytes bytes = [&] {
    try {
      return read(f.held, progress);
    } catch (...) {
      end_read(app, *reading, size);
      throw;
    }
  }();
  if (!bytes) {
    end_read(app, *reading, size);
    return f.answer(std::move(bytes), {});
  }
  end_read(app, *reading, 0);
  auto room = std::make_shared<Room>(app, reading, size);
  f.answer(std::move(bytes), [room] { room->give_back(); });
}

// Refuses the fetches waiting behind reads that hold every place and have neither started,
// given bytes nor ended for READ_LIMIT; runs while any fetch waits. One that waits for the
// page to take earlier answers is never refused.
void watch_reads(core::App& app, const std::shared_ptr<Reading>& reading) {
  std::unique_lock lock(reading->m);
  for (;;) {
    if (reading->waiting.empty()) {
      reading->watching = false;
      return;
    }
    auto now = app.clock().now();
    // With a place free, the reads cannot be hung until they hold every place again, and
    // taking the last place counts as moving.
    auto due = reading->out >= MAX_READS ? reading->moved + READ_LIMIT : now + READ_LIMIT;
    if (now < due) {
      lock.unlock();
      app.clock().sleep_until(due);
      lock.lock();
      continue;  // a read may have moved since
    }
    auto refused = std::move(reading->waiting);
    reading->waiting.clear();
    lock.unlock();
    std::fprintf(stderr,
                 "services: %zu reads gave no answer in %lld s; waiting fetches refused: %zu\n",
                 MAX_READS, static_cast<long long>(READ_LIMIT.count()), refused.size());
    if (auto* pending = app.state<Pending>())
      for (const auto& f : refused) refuse(*pending, *f, busy_reading());
    lock.lock();
  }
}

}  // namespace

void service_file(core::App& app, const std::string& id, FileAnswer answer) {
  auto* pending = app.state<Pending>();
  if (!pending) return answer(std::unexpected(std::string(GONE)), {});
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
  if (!taken) return answer(std::unexpected(std::string(GONE)), {});
  auto f = std::make_shared<Fetch>(Fetch{std::move(*taken), std::move(answer)});
  auto reading = pending->reading;
  bool refused = false, start_watch = false;
  {
    std::lock_guard lock(reading->m);
    // Behind reads that answer, or answers the page has not taken, a fetch waits its turn;
    // behind hung reads it is refused at once.
    bool full = reading->out >= MAX_READS;
    if (full && app.clock().now() - reading->moved >= READ_LIMIT) {
      refused = true;
    } else {
      bool waits = full || !reading->waiting.empty() || !fits(*reading, *f);
      reading->waiting.push_back(f);
      if (waits && !reading->watching) start_watch = reading->watching = true;
    }
  }
  if (refused) return refuse(*pending, *f, busy_reading());
  if (start_watch) {
    auto started =
        pending->start("fetch-watch", [&app, reading] { watch_reads(app, reading); });
    if (!started) {
      bool waits;
      {
        std::lock_guard lock(reading->m);
        reading->watching = false;
        waits = std::erase(reading->waiting, f) > 0;
      }
      // Unless a place freed meanwhile and its read began.
      if (waits) {
        std::fprintf(stderr, "services: a file was not read: no thread to watch its wait: %s\n",
                     started.error().c_str());
        refuse(*pending, *f, "Velsor Inbox could not read the file: " + started.error());
      }
    }
  }
  start_reads(app);
}

}  // namespace services
