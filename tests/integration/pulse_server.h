#pragma once
// A PulseAudio server of the test's own: `pulseaudio -n` with a private runtime folder, socket,
// cookie and client configuration, a null sink "speakers" as the default output and a virtual
// microphone "mic" (a remap of the null sink "micfeed"'s monitor) as the default input. The
// client environment (PULSE_SERVER, PULSE_RUNTIME_PATH, PULSE_CLIENTCONFIG) points at it while
// it lives; nothing of the machine's own sound setup is read or written.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/wait.h"

extern char** environ;

namespace testpulse {

// `done`, asked every 20 ms rather than as fast as the waiting thread can spin.
template <class Done>
auto now_and_then(Done done) {
  return [done] {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
  };
}

class PulseServer {
 public:
  PulseServer() {
    char dir_template[] = "/tmp/velsor-pulse-XXXXXX";
    if (!mkdtemp(dir_template)) throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
    std::filesystem::create_directories(dir_ / "runtime");
    socket_ = (dir_ / "native").string();
    std::ofstream(dir_ / "server.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_
                                      << "\n"
                                         "load-module module-null-sink sink_name=speakers\n"
                                         "load-module module-null-sink sink_name=micfeed\n"
                                         "load-module module-remap-source source_name=mic master=micfeed.monitor\n"
                                         "set-default-sink speakers\n"
                                         "set-default-source mic\n";
    std::ofstream(dir_ / "client.conf") << "autospawn = no\ncookie-file = " << (dir_ / "cookie").string() << "\n";
    // What the server and the tools see; this process's own client library reads the same.
    set("PULSE_SERVER", "unix:" + socket_);
    set("PULSE_RUNTIME_PATH", (dir_ / "runtime").string());
    set("PULSE_CLIENTCONFIG", (dir_ / "client.conf").string());
    set("PULSE_COOKIE", (dir_ / "cookie").string());

    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--exit-idle-time=-1",
                                     "--daemonize=no",
                                     "--use-pid-file=no",
                                     "--disable-shm=yes",
                                     "--log-target=file:" + (dir_ / "server.log").string(),
                                     "-F",
                                     (dir_ / "server.pa").string()};
    pid_ = spawn(args, private_env());
    try {
      fakes::wait_until(now_and_then([&] { return accepting(); }), "the private pulseaudio's socket");
      // The server takes commands once its socket answers, but runs its script just after;
      // the default input is the script's last line.
      fakes::wait_until(now_and_then([&] { return pactl({"get-default-source"}) == "mic\n"; }),
                        "the private pulseaudio's default input");
    } catch (...) {
      clean_up();
      throw;
    }
  }

  ~PulseServer() { clean_up(); }

  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  void stop() {
    if (pid_ > 0) stop_child(pid_);
    pid_ = -1;
  }

  const std::filesystem::path& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // The address of this server, as the tools take it; they are always given it, so that no
  // stand-in put in front of it (a DelayedServer) comes between the test and the server.
  std::string address() const { return "unix:" + socket_; }

  // pactl with the given arguments; its standard output.
  std::string pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"pactl", "--server=" + address()};
    argv.insert(argv.end(), args.begin(), args.end());
    return fakes::output_of({.argv = argv, .err = fakes::DEV_NULL});
  }

  // Plays a sine of `hz` at half scale into `sink` for `seconds`, over and over until the server
  // goes; `latency` is what the player asks of the server (zero: the server's default).
  void play_tone(const std::string& sink, double hz, std::uint32_t rate = 48'000, int channels = 2,
                 int seconds = 10, std::chrono::milliseconds latency = {}) {
    const auto file = dir_ / ("tone-" + sink + "-" + std::to_string(players_.size()) + ".raw");
    {
      std::ofstream out(file, std::ios::binary);
      for (std::uint32_t i = 0; i < rate * static_cast<std::uint32_t>(seconds); ++i) {
        const float v = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / rate));
        for (int c = 0; c < channels; ++c) out.write(reinterpret_cast<const char*>(&v), sizeof v);
      }
    }
    std::vector<std::string> args = {"pacat", "--playback", "--raw", "--server=" + address(), "--device=" + sink,
                                      "--format=float32le", "--rate=" + std::to_string(rate),
                                      "--channels=" + std::to_string(channels)};
    if (latency.count() > 0) args.push_back("--latency-msec=" + std::to_string(latency.count()));
    args.push_back(file.string());
    players_.push_back(spawn(args, private_env()));
  }

  // A plain recorder of `source` beside the test's own: parec, as mono float at 16 kHz, into a
  // file of its own until `take` ends it.
  class Parec {
   public:
    // Everything it recorded. It is stopped first, and it writes what it holds as it goes.
    std::vector<float> take() {
      if (pid_ > 0) stop_child(pid_);
      pid_ = -1;
      std::ifstream in(file_, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<float> out(bytes.size() / sizeof(float));
      std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
      return out;
    }
    ~Parec() {
      if (pid_ > 0) stop_child(pid_);
    }
    Parec(Parec&& o) noexcept : pid_(std::exchange(o.pid_, -1)), file_(std::move(o.file_)) {}
    Parec& operator=(Parec&&) = delete;
    pid_t pid() const { return pid_; }

   private:
    friend class PulseServer;
    Parec(pid_t pid, std::filesystem::path file) : pid_(pid), file_(std::move(file)) {}
    pid_t pid_;
    std::filesystem::path file_;
  };
  Parec parec(const std::string& source) {
    const auto file = dir_ / ("parec-" + source + "-" + std::to_string(recorders_++) + ".raw");
    return Parec(spawn({"parec", "--raw", "--server=" + address(), "--device=" + source, "--format=float32le",
                        "--rate=16000", "--channels=1", file.string()},
                       private_env()),
                 file);
  }

 private:
  void clean_up() {
    for (pid_t p : players_) stop_child(p);
    players_.clear();
    stop();
    for (auto& [name, old] : saved_) {
      if (old)
        setenv(name.c_str(), old->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    saved_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

  std::vector<std::string> private_env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("XDG_RUNTIME_DIR=")) continue;
      env.push_back(kv);
    }
    env.push_back("HOME=" + dir_.string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "runtime").string());
    return env;
  }

  // Each dies with the test binary, however it ends (fakes/child_process.h).
  static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    return fakes::start({.argv = args, .env = env, .out = fakes::DEV_NULL, .err = fakes::DEV_NULL});
  }

  static void stop_child(pid_t pid) { fakes::stop(pid); }

  bool accepting() const {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  std::filesystem::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
  std::vector<pid_t> players_;
  int recorders_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The strength of one frequency in a block of samples (Goertzel), relative to the block's power.
inline double tone_share(const std::vector<float>& x, double hz, double rate) {
  const double w = 2.0 * std::numbers::pi * hz / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (float v : x) {
    const double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += static_cast<double>(v) * v;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  if (energy <= 0) return 0;
  // A pure tone gives power ≈ energy * N / 2.
  return power / (energy * static_cast<double>(x.size()) / 2.0);
}

// What a recording of a steady tone shows of lost audio, in the stretch between the tone's first
// and last loud samples less `edge` samples at each end (where the tone and the recordings
// begin and end).
// The most that a clean recording's residual reaches, well below what a skip leaves.
inline constexpr double BREAK_RESIDUAL = 0.05;

struct Breaks {
  std::size_t breaks = 0;  // sample-to-sample steps that the tone never takes
  std::size_t silent = 0;  // samples of silence inside the tone
  std::size_t length = 0;  // samples looked at
};

inline Breaks tone_breaks(const std::vector<float>& x, double hz, double rate, std::size_t edge = 1600) {
  Breaks b;
  auto loud = [](float v) { return std::abs(v) > 0.1f; };
  const auto first = std::find_if(x.begin(), x.end(), loud);
  const auto last = std::find_if(x.rbegin(), x.rend(), loud);
  if (first == x.end()) return b;
  const std::size_t lo = static_cast<std::size_t>(first - x.begin()) + edge;
  const std::size_t hi = x.size() - static_cast<std::size_t>(last - x.rbegin()) - std::min(edge, x.size());
  if (hi <= lo + 2) return b;
  b.length = hi - lo;
  // A steady sine keeps x[i+1] = 2cos(w)x[i] - x[i-1]; what a stretch of silence or a skip
  // leaves is far beyond what the resamplers and the 16-bit steps make of it. Each resampler
  // shapes the edge of a gap its own way, so one break lasts until the tone has been steady
  // for a millisecond again.
  const double c = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
  const auto settle = static_cast<std::size_t>(rate / 1000);
  std::size_t steady = settle;
  for (std::size_t i = lo + 1; i + 1 < hi; ++i) {
    if (std::abs(x[i + 1] - c * x[i] + x[i - 1]) <= BREAK_RESIDUAL) {
      ++steady;
      continue;
    }
    if (steady >= settle) ++b.breaks;
    steady = 0;
  }
  // A steady tone is never near zero for two samples in a row.
  for (std::size_t i = lo; i < hi;) {
    std::size_t j = i;
    while (j < hi && std::abs(x[j]) < 1e-3f) ++j;
    if (j - i >= 2) b.silent += j - i;
    i = std::max(j, i + 1);
  }
  return b;
}

// Stands between this process's sound library and a server: what the server says reaches the
// client at once, and what the client says reaches the server only `delay` after it was said,
// so that every question the client asks (a look at the server) is answered that late while
// the streams flow as before. PULSE_SERVER points at it while it lives; the tools of
// PulseServer go to the server itself.
class DelayedServer {
 public:
  explicit DelayedServer(const PulseServer& server) : target_(server.dir() / "native") {
    const std::string path = (server.dir() / "delayed").string();
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address(path);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 4) != 0)
      throw std::runtime_error("cannot listen on " + path);
    if (const char* old = std::getenv("PULSE_SERVER")) saved_ = old;
    setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    thread_ = std::thread([this] { serve(); });
  }
  DelayedServer(const DelayedServer&) = delete;
  DelayedServer& operator=(const DelayedServer&) = delete;
  ~DelayedServer() {
    stop_ = true;
    thread_.join();
    for (Link& l : links_) {
      close(l.client);
      close(l.server);
    }
    close(listener_);
    if (saved_) setenv("PULSE_SERVER", saved_->c_str(), 1); else unsetenv("PULSE_SERVER");
  }

  // From now on, what a client says waits this long.
  void delay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    std::vector<char> bytes;
  };
  struct Link {
    int client, server;
    std::vector<Held> held;  // in the order they were said
  };

  static sockaddr_un address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
  }
  static bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  // One thread for every connection: a poll that wakes at least every 10 ms to see the stop and
  // what has waited long enough.
  void serve() {
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Link& l : links_) {
        fds.push_back({l.client, POLLIN, 0});
        fds.push_back({l.server, POLLIN, 0});
      }
      poll(fds.data(), fds.size(), 10);
      if (fds[0].revents & POLLIN) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = address(target_.string());
        if (client >= 0 && connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          links_.push_back({client, server, {}});
        } else {
          if (client >= 0) close(client);
          close(server);
        }
      }
      for (std::size_t i = 0; i < links_.size(); ++i) {
        Link& l = links_[i];
        bool open = true;
        if (i * 2 + 2 < fds.size()) {
          if (fds[i * 2 + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = recv(l.client, buf, sizeof buf, 0);
            if (n <= 0) open = false;
            else l.held.push_back({Clock::now() + std::chrono::milliseconds(delay_ms_.load()), {buf, buf + n}});
          }
          if (fds[i * 2 + 2].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = recv(l.server, buf, sizeof buf, 0);
            if (n <= 0 || !write_all(l.client, buf, static_cast<std::size_t>(n))) open = false;
          }
        }
        const auto now = Clock::now();
        std::size_t sent = 0;
        for (; open && sent < l.held.size() && l.held[sent].due <= now; ++sent) {
          open = write_all(l.server, l.held[sent].bytes.data(), l.held[sent].bytes.size());
        }
        l.held.erase(l.held.begin(), l.held.begin() + static_cast<std::ptrdiff_t>(sent));
        if (!open) {
          close(l.client);
          close(l.server);
          l.client = l.server = -1;
        }
      }
      std::erase_if(links_, [](const Link& l) { return l.client < 0; });
    }
  }

  std::filesystem::path target_;
  int listener_ = -1;
  std::optional<std::string> saved_;
  std::atomic<long long> delay_ms_{0};
  std::atomic<bool> stop_{false};
  std::vector<Link> links_;  // the serving thread's, until it has been joined
  std::thread thread_;
};

// A sound server that takes every connection and never says a word: a listening socket
// that nobody reads. PULSE_SERVER points at it while it lives.
class MuteServer {
 public:
  MuteServer() {
    char dir_template[] = "/tmp/velsor-mute-XXXXXX";
    if (!mkdtemp(dir_template)) throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
    const std::string path = (dir_ / "native").string();
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0)
      throw std::runtime_error("cannot listen on " + path);
    if (const char* old = std::getenv("PULSE_SERVER")) saved_ = old;
    setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
  }
  MuteServer(const MuteServer&) = delete;
  MuteServer& operator=(const MuteServer&) = delete;
  ~MuteServer() {
    if (saved_) setenv("PULSE_SERVER", saved_->c_str(), 1); else unsetenv("PULSE_SERVER");
    close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The listening socket: a client's connection waits there until accepted.
  int fd() const { return fd_; }

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
  std::optional<std::string> saved_;
};

}  // namespace testpulse
