// Lost audio in a microphone recording, against the real sound server: a private PulseAudio
// server plays a steady 1 kHz tone into the virtual microphone, and a microphone-only recording
// (the sources and the capture loop as the application runs them) is made beside a plain
// parec of the same source at the same time. For each row it prints the breaks (steps that a
// steady tone never takes) and the samples of silence inside the tone of both, with the tone
// fed at the server's default latency and at 20 ms, with no load of its own and with every core
// busy (one busy loop per core, as a video call beside the meeting would).
//
//   capture_breaks            the whole table
//   capture_breaks ROUNDS     each row ROUNDS times
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "fakes/child_process.h"
#include "integration/pulse_recording.h"
#include "integration/pulse_server.h"

namespace {

using namespace std::chrono_literals;

constexpr double TONE_HZ = 1000;

// One spinning child process per core until the object goes.
class BusyCores {
 public:
  explicit BusyCores(bool on) {
    if (!on) return;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      // A bench killed before it could end its loops takes them with it.
      const pid_t pid = fakes::fork_bound();
      if (pid == 0) {
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::vector<pid_t> pids_;
};

struct Row {
  const char* feed;
  std::chrono::milliseconds feed_latency;  // zero: the server's default
  bool busy;
  std::chrono::seconds length;
};

void print(const char* who, const testpulse::Breaks& b) {
  std::printf("  %-9s breaks %4zu  silent samples %6zu  of %7zu\n", who, b.breaks, b.silent, b.length);
}

void run(const Row& row) {
  testpulse::PulseServer pulse;
  BusyCores busy(row.busy);
  pulse.play_tone("micfeed", TONE_HZ, 48'000, 2, static_cast<int>(row.length.count()) + 10, row.feed_latency);
  auto parec = pulse.parec("mic");
  const std::vector<float> recorded = testpulse::record_microphone(row.length);
  const std::vector<float> control = parec.take();
  std::printf("feed %s, %s, %llds\n", row.feed, row.busy ? "every core busy" : "no busy loops",
              static_cast<long long>(row.length.count()));
  print("recording", testpulse::tone_breaks(recorded, TONE_HZ, 16'000));
  print("parec", testpulse::tone_breaks(control, TONE_HZ, 16'000));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  const Row rows[] = {
      {"at the default latency", 0ms, false, 7s},
      {"at 20 ms", 20ms, false, 7s},
      {"at 20 ms", 20ms, true, 7s},
      {"at the default latency", 0ms, true, 25s},
  };
  for (const Row& row : rows) {
    for (int i = 0; i < rounds; ++i) {
      try {
        run(row);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
      }
    }
  }
  return 0;
}
