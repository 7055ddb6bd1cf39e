// One mail pass's own work on answers of growing size: reading the answer, picking the items
// not seen before and building the banners. Network, banners and the badge are not in it.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "poll/records.h"
#include "poll/state.h"

namespace {

std::string make_answer(int n) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    std::string id = std::to_string(i);
    items.push_back({{"account", "me@velsor.example"},
                     {"id", "msg-" + id},
                     {"threadId", "thr-" + id},
                     {"from", "Sender " + std::to_string(i % 97)},
                     {"subject", "Subject line number " + id},
                     {"snippet", "A short excerpt of the body of message " + id},
                     {"split", "Split " + std::to_string(i % 7)},
                     {"act", std::string(120, 'a')},
                     {"rep", std::string(120, 'r')},
                     {"tr", std::string(120, 't')},
                     {"wide", i % 2 == 0},
                     {"badge", true}});
  }
  return nlohmann::json{{"now", 1'700'000'000'000}, {"preview", true}, {"items", items}}.dump();
}

void BM_MailPass(benchmark::State& st) {
  const std::string text = make_answer(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    poll::PollState state;  // every item is new, as in the worst pass
    auto answer = poll::read_answer(text);
    auto fresh = state.fresh(answer->items);
    auto notes = poll::build_notes(fresh, answer->preview);
    benchmark::DoNotOptimize(notes);
  }
  st.SetComplexityN(st.range(0));
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_MailPass)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
