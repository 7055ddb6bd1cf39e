// Main-thread time of one ComposeEmail call on a bus of its own: the longest turn of the main
// context while the call is served, which is the turn that runs the adapter and the reading of
// the hand-over (services::read_hand_over). The caller sends a long list of file URIs, a long
// list of URIs that are not files, or the largest text; the bus's own copying happens on its
// threads and is not counted.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "integration/private_bus.h"
#include "platform/linux/shell_ui.h"
#include "services/services.h"

namespace {

GVariant* uris(std::size_t n, const char* prefix) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (std::size_t i = 0; i < n; ++i)
    g_variant_builder_add(&b, "s", (prefix + std::to_string(i) + ".pdf").c_str());
  return g_variant_builder_end(&b);
}

void compose_email(benchmark::State& state, std::size_t files, const char* prefix,
                   std::size_t text_bytes) {
  testbus::PrivateBus bus;
  GDBusConnection* service = bus.connect();
  GDBusConnection* caller = bus.connect();
  const char* name = g_dbus_connection_get_unique_name(service);
  std::size_t read = 0;
  auto exported = linux_adapters::export_hand_over(
      service, "/bench", "example.bench.Services",
      [&](platform::HandOver h) -> std::expected<void, std::string> {
        auto r = services::read_hand_over(h);
        read += r.files.size() + (r.text ? r.text->size() : 0);
        return {};
      });
  if (!exported) {
    state.SkipWithError(exported.error().c_str());
    return;
  }
  std::string text(text_bytes, 'a');
  GVariant* args = g_variant_ref_sink(g_variant_new("(@ass)", uris(files, prefix), text.c_str()));
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread call([&] {
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          caller, name, "/bench", "example.bench.Services", "ComposeEmail", args, nullptr,
          G_DBUS_CALL_FLAGS_NONE, 120'000, nullptr, &error);
      if (reply) g_variant_unref(reply);
      if (error) {
        std::fprintf(stderr, "ComposeEmail: %s\n", error->message);
        g_error_free(error);
      }
      done = true;
    });
    std::chrono::duration<double> longest{0};
    while (!done) {
      auto start = std::chrono::steady_clock::now();
      g_main_context_iteration(nullptr, FALSE);
      longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start));
    }
    call.join();
    state.SetIterationTime(longest.count());
  }
  benchmark::DoNotOptimize(read);
  g_variant_unref(args);
  g_object_unref(caller);
  g_object_unref(service);
}

void BM_MillionFileUris(benchmark::State& s) { compose_email(s, 1'000'000, "file:///mnt/share/f", 0); }
void BM_MillionOtherUris(benchmark::State& s) { compose_email(s, 1'000'000, "https://velsor.example/f", 0); }
void BM_Text120MiB(benchmark::State& s) { compose_email(s, 0, "", 120u << 20); }
BENCHMARK(BM_MillionFileUris)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MillionOtherUris)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Text120MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
