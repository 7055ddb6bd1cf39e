// CPU time of one HTTPS request through the application's transport to a loopback TLS server
// signed by the test root: what each poll pass pays for TLS, trust and libcurl. The time
// Google Benchmark reports as CPU is that of the requesting thread only, not the server's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "integration/tls_server.h"
#include "platform/linux/adapters.h"

namespace {

void BM_HttpsRequest(benchmark::State& state) {
  auto ca = velsor_test::test_ca_dir();
  if (!ca) {
    state.SkipWithError("needs the test build and its test root (make test-build)");
    return;
  }
  velsor_test::TlsServer server(*ca / "server.pem", *ca / "server.key");
  if (!server.valid()) {
    state.SkipWithError("the loopback TLS server did not start");
    return;
  }
  auto http = linux_adapters::make_http_transport();
  platform::HttpRequest request;
  request.url = server.url("/empty");
  request.user_agent = "VelsorInbox-Desktop/bench";
  // The first request of the process pays for the roots once; it is not what a poll costs.
  if (!http->send(request)) {
    state.SkipWithError("the first request failed");
    return;
  }
  for (auto _ : state) {
    auto answer = http->send(request);
    if (!answer || answer->status != 204) {
      state.SkipWithError("a request failed");
      return;
    }
  }
}
BENCHMARK(BM_HttpsRequest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
