// The wire forms of the Linux command channel and the launch arguments.
#include <gtest/gtest.h>

#include "platform/linux/channel_protocol.h"
#include "platform/linux/launch_args.h"

namespace la = linux_adapters;

namespace {

// The application's own pages as the shell hands them over.
platform::AppConfig own_pages() {
  platform::AppConfig config;
  config.asset_scheme = "velsor";
  config.asset_host = "app";
  return config;
}

}  // namespace

// A call's args come back as the JSON object it was sent with, so a null member such as body stays
// in the object.
TEST(ChannelCall, ReadsCommandAndArguments) {
  auto call = la::parse_call(R"({"cmd":"notify","args":{"title":"t","body":null}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->cmd, "notify");
  EXPECT_EQ(call->args, nlohmann::json({{"title", "t"}, {"body", nullptr}}));

  // A missing args and an explicit null args both read as an empty object, so a command handler
  // never has to tell the two apart.
  for (const char* no_args : {R"({"cmd":"lock_status"})", R"({"cmd":"lock_status","args":null})"}) {
    auto c = la::parse_call(no_args);
    ASSERT_TRUE(c) << no_args;
    EXPECT_TRUE(c->args.is_object() && c->args.empty()) << no_args;
  }
}

TEST(ChannelCall, RefusesWhatTheBridgeNeverSends) {
  // The refused inputs are: empty text, non-objects, a missing or non-string cmd, an args that is
  // an array, string or number, trailing text, unterminated JSON, and a repeated cmd key.
  for (const char* bad : {"", "null", "[]", "\"lock_status\"", "{}", R"({"cmd":1})",
                          R"({"cmd":null})", R"({"cmd":"x","args":[]})", R"({"cmd":"x","args":"a"})",
                          R"({"cmd":"x","args":1})", R"({"cmd":"x"} trailing)", "{\"cmd\":\"x\"",
                          R"({"cmd":"x","cmd":"lock_status"})"}) {
    EXPECT_FALSE(la::parse_call(bad)) << bad;
  }
}

TEST(ChannelAnswer, JsonAndBytes) {
  // A JSON answer is the letter j followed by the JSON text exactly as given.
  EXPECT_EQ(la::encode_json_answer("[]"), "j[]");
  EXPECT_EQ(la::encode_json_answer(R"("granted")"), "j\"granted\"");
  // A bytes answer is the letter b followed by standard Base64; inputs of 0, 1, 2, 3 and 6 bytes
  // cover every padding length, and the last case uses high byte values.
  struct Case {
    std::vector<std::uint8_t> in;
    const char* out;
  } cases[] = {{{}, "b"},
               {{'f'}, "bZg=="},
               {{'f', 'o'}, "bZm8="},
               {{'f', 'o', 'o'}, "bZm9v"},
               {{'f', 'o', 'o', 'b', 'a', 'r'}, "bZm9vYmFy"},
               {{0x00, 0xff, 0xfe, 0x80}, "bAP/+gA=="}};
  for (const auto& c : cases) EXPECT_EQ(la::encode_bytes_answer(c.in), c.out);
}

namespace {

// Bytes that differ from slice to slice, so that a slice out of place shows.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // Each byte comes from its index through a multiplier and a slow-moving term, so neighbouring
  // slices do not repeat each other's contents.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7919 + i / 4093) & 0xff);
  return v;
}

// The fields read from the first line a held answer returns.
struct Head {
  std::string token;
  std::size_t size = 0, slices = 0;
};

// That first line is the letter s followed by a JSON object; at() throws on a missing key, which
// fails the calling test.
Head head_of(const std::string& first) {
  EXPECT_EQ(first.substr(0, 1), "s");
  auto j = nlohmann::json::parse(first.substr(1));
  return {j.at("token").get<std::string>(), j.at("size").get<std::size_t>(),
          j.at("slices").get<std::size_t>()};
}

// How often an answer's `taken` was called.
struct Takes {
  // The counter sits behind a shared_ptr so every copy of the callback made by fn() counts into
  // the same int, even once the held answer owns that copy.
  std::shared_ptr<int> count = std::make_shared<int>(0);
  platform::Taken fn() {
    return [c = count] { ++*c; };
  }
  int operator*() const { return *count; }
};

// Pulls every slice of `h` left from `from` on, as the bridge does, and calls the last one's
// `taken` as its sender does: the bytes that came.
std::vector<std::uint8_t> pull_rest(la::HeldAnswers& held, const Head& h, std::size_t from) {
  std::vector<std::uint8_t> got;
  for (std::size_t k = from; k < h.slices; ++k) {
    // Slices must be asked for in order, starting at from; a gap or repeat would end the answer,
    // as the out-of-order test shows.
    auto slice = held.pull({h.token, k});
    if (!slice) {
      ADD_FAILURE() << "slice " << k << " of " << h.slices << " not served";
      break;
    }
    // A slice points into the shared byte buffer through at and size rather than carrying its own
    // copy, so the range is copied here.
    got.insert(got.end(), slice->bytes->begin() + slice->at,
               slice->bytes->begin() + slice->at + slice->size);
    // Only the last slice carries a taken callback, and calling it is left to whoever sent that
    // slice.
    EXPECT_EQ(static_cast<bool>(slice->taken), k + 1 == h.slices) << "slice " << k;
    if (slice->taken) slice->taken();
  }
  return got;
}

}  // namespace

TEST(ChannelSlices, PullsGiveExactlyTheBytesAndTheAnswerGoesWithItsLastSlice) {
  const std::size_t S = la::SLICE_BYTES;
  // The sizes are just over one slice, an exact multiple, and a multiple plus a remainder; for
  // 3*S+7, (3*S+7+S-1)/S gives 4 slices, the last holding 7 bytes.
  for (std::size_t size : {S + 1, 2 * S, 3 * S + 7}) {
    la::HeldAnswers held;
    auto bytes = pattern(size);
    Takes taken;
    // hold returns the header line, or an error that is printed when it fails.
    auto first = held.hold(bytes, taken.fn());
    ASSERT_TRUE(first) << first.error();
    Head h = head_of(*first);
    EXPECT_EQ(h.size, size);
    EXPECT_EQ(h.slices, (size + S - 1) / S);
    // The token is at least 32 characters long, so it is hard to guess; the made-up tokens in the
    // next test are refused.
    EXPECT_GE(h.token.size(), 32u);
    // The answer is kept once as raw bytes, not as the encoded text of every slice, so held_bytes
    // equals the input size.
    EXPECT_EQ(held.held_bytes(), size) << "held once, as bytes";
    // Each slice is a bytes answer of its own: exactly its part of the bytes, in order.
    for (std::size_t k = 0; k < h.slices; ++k) {
      auto slice = held.pull({h.token, k});
      ASSERT_TRUE(slice) << "slice " << k << " of " << size;
      // For size 3*S+7 at k=3, at is 3*S and n is min(S, 7), which is 7.
      std::size_t at = k * S, n = std::min(S, size - at);
      EXPECT_TRUE(slice->text() == la::encode_bytes_answer(std::span(bytes).subspan(at, n)))
          << "slice " << k << " of " << size;
      // This check runs before the callback is called, so even at the last slice the count must
      // still be 0 here.
      EXPECT_EQ(*taken, 0) << "taken before its last slice was sent, slice " << k;
      if (slice->taken) slice->taken();
    }
    EXPECT_EQ(*taken, 1) << "the page took it whole";
    // Once the last slice has been pulled, nothing is left held.
    EXPECT_TRUE(held.empty()) << "the bytes stay after the last slice";
    EXPECT_FALSE(held.pull({h.token, h.slices}));
    // Clearing after the answer was fully taken must not call taken a second time.
    held.clear();
    EXPECT_EQ(*taken, 1) << "taken again when the page went";
  }
}

TEST(ChannelSlices, OnlyTheNextSliceOfThisViewsOwnAnswerIsServed) {
  // Each HeldAnswers stands for one view, and tokens are known only to the store that issued them.
  la::HeldAnswers view, other_view;
  Takes taken, other_taken;
  Head h = head_of(*view.hold(pattern(3 * la::SLICE_BYTES), taken.fn()));
  Head other = head_of(*other_view.hold(pattern(2 * la::SLICE_BYTES), other_taken.fn()));
  EXPECT_NE(h.token, other.token);
  EXPECT_FALSE(view.pull({other.token, 0})) << "another view's token";
  EXPECT_FALSE(other_view.pull({h.token, 0})) << "another view's token";
  std::string made_up(h.token.size(), 'a');
  // A token of the right length, an empty one, one missing its first character, and one with an
  // extra character are all refused.
  for (const auto& token : {made_up, std::string(), h.token.substr(1), h.token + "0"})
    EXPECT_FALSE(view.pull({token, 0})) << "made-up token " << token;
  ASSERT_TRUE(view.pull({h.token, 0}));
  EXPECT_EQ(*taken, 0);
  // Asking for slice 0 again is out of order: the pull fails, the whole answer is dropped at once,
  // and its taken is called.
  EXPECT_FALSE(view.pull({h.token, 0})) << "a slice taken twice";
  // A bridge that lost its place asks no further: the bytes go at once.
  EXPECT_TRUE(view.empty());
  EXPECT_EQ(*taken, 1) << "gone after a pull out of order";
  EXPECT_FALSE(view.pull({h.token, 1}));
  EXPECT_EQ(*taken, 1);
  // The other view's answer is still served in full from slice 0.
  EXPECT_TRUE(pull_rest(other_view, other, 0) == pattern(2 * la::SLICE_BYTES))
      << "untouched by the other view";
  EXPECT_EQ(*other_taken, 1);
}

// No time and no other view's page decides when an answer goes: only its own page's end.
TEST(ChannelSlices, AnAnswerWaitsForItsOwnPageAsLongAsThatPageLives) {
  const std::size_t S = la::SLICE_BYTES;
  la::HeldAnswers view, other_view;
  Takes half_pulled, unpulled, others;
  Head h = head_of(*view.hold(pattern(3 * S), half_pulled.fn()));
  // Two answers are held in the same view, and only the first gets a partial pull.
  Head quiet = head_of(*view.hold(pattern(2 * S + 1), unpulled.fn()));
  Head o = head_of(*other_view.hold(pattern(2 * S), others.fn()));
  ASSERT_TRUE(view.pull({h.token, 0}));
  ASSERT_TRUE(other_view.pull({o.token, 0}));

  // The other view's page commits: its answer goes, this view's stay whole.
  other_view.clear();
  EXPECT_EQ(*others, 1);
  EXPECT_FALSE(other_view.pull({o.token, 1}));
  // Both answers of this view are still held: 3*S bytes plus 2*S+1.
  EXPECT_EQ(view.held_bytes(), 3 * S + 2 * S + 1);
  EXPECT_EQ(*half_pulled + *unpulled, 0);
  // The pull resumes at slice 1 because slice 0 was already pulled above.
  auto rest = pull_rest(view, h, 1);
  auto whole = pattern(3 * S);
  EXPECT_TRUE(rest == std::vector<std::uint8_t>(whole.begin() + S, whole.end()))
      << "the half-pulled answer's rest";
  EXPECT_EQ(*half_pulled, 1);

  // This view's own page commits: what it had not pulled goes, each told once.
  view.clear();
  EXPECT_TRUE(view.empty());
  EXPECT_EQ(*unpulled, 1);
  EXPECT_FALSE(view.pull({quiet.token, 0}));
  view.clear();
  EXPECT_EQ(*unpulled, 1);
  EXPECT_EQ(*half_pulled, 1);
  EXPECT_EQ(*others, 1);
}

TEST(ChannelSlices, ATakenThatHoldsAgainDoesNotUpsetTheClear) {
  la::HeldAnswers view;
  std::optional<Head> again;
  Takes inner;
  // This taken calls hold on the same store while clear runs, so clear must cope with an answer
  // added during its own callbacks.
  Head h = head_of(*view.hold(pattern(la::SLICE_BYTES + 1), [&] {
    again = head_of(*view.hold(pattern(la::SLICE_BYTES + 1), inner.fn()));
  }));
  view.clear();
  ASSERT_TRUE(again);
  // The first answer is gone after the clear.
  EXPECT_FALSE(view.pull({h.token, 0}));
  // The answer added from inside the callback survives the clear and is served whole.
  EXPECT_TRUE(pull_rest(view, *again, 0) == pattern(la::SLICE_BYTES + 1))
      << "held by the first one's taken";
  EXPECT_EQ(*inner, 1);
}

TEST(ChannelPacing, EachTurnSendsWithinItsBudgetInOrderEachOnce) {
  using namespace std::chrono_literals;
  la::PacedSends paced;
  // A fake clock that only the sends advance, so the time a turn spends is known exactly.
  la::PacedSends::Clock::time_point now{};
  auto clock = [&] { return now; };
  std::vector<int> sent;
  // Each send takes 1 ms of the fake clock; the fourth also queues one more.
  for (int i = 0; i < 10; ++i)
    paced.push([&, i] {
      sent.push_back(i);
      now += 1ms;
      // A send queued during a send goes to the back of the queue, so 100 comes after 9.
      if (i == 3) paced.push([&] { sent.push_back(100); now += 1ms; });
    });
  std::vector<std::size_t> per_turn;
  for (int turn = 0; turn < 20; ++turn) {
    std::size_t before = sent.size();
    // send_some runs queued sends until the time used reaches the budget and returns whether any
    // are left; at 1 ms each with a 3 ms budget, the eleven sends go as 3, 3, 3 and 2.
    bool more = paced.send_some(clock, 3ms);
    per_turn.push_back(sent.size() - before);
    if (!more) break;
  }
  EXPECT_EQ(per_turn, (std::vector<std::size_t>{3, 3, 3, 2}));
  EXPECT_EQ(sent, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100}));
  EXPECT_TRUE(paced.empty());
  EXPECT_FALSE(paced.send_some(clock, 3ms)) << "nothing waits";

  // A send longer than the whole budget still goes, one a turn.
  for (int i = 0; i < 2; ++i) paced.push([&] { now += 10ms; });
  EXPECT_TRUE(paced.send_some(clock, 3ms));
  EXPECT_FALSE(paced.send_some(clock, 3ms));
}

TEST(ChannelPacing, SendAllSendsWhatTheSendsQueueToo) {
  la::PacedSends paced;
  std::vector<int> sent;
  paced.push([&] {
    sent.push_back(1);
    paced.push([&] { sent.push_back(3); });
  });
  paced.push([&] { sent.push_back(2); });
  // send_all empties the queue, including sends queued while it runs, in the order they were
  // queued: 1, 2, 3.
  paced.send_all();
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(paced.empty());
}

TEST(ChannelSlices, OnlyTheBridgesPullReadsAsAPull) {
  // A pull is an object with exactly two keys: pull, a string token, and slice, a non-negative
  // integer.
  auto pull = la::parse_pull(R"({"pull":"ab12","slice":3})");
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->token, "ab12");
  EXPECT_EQ(pull->slice, 3u);
  // Refused: a pull nested inside a call's args, a missing slice, a negative or fractional slice,
  // a non-string token, an extra key, trailing text, and leading whitespace.
  for (const char* not_pull :
       {R"({"cmd":"service_file","args":{"pull":"ab12","slice":0}})", R"({"pull":"ab12"})",
        R"({"pull":"ab12","slice":-1})", R"({"pull":"ab12","slice":1.5})",
        R"({"pull":1,"slice":0})", R"({"pull":"ab12","slice":0,"cmd":"x"})",
        R"({"pull":"ab12","slice":0} x)", R"( {"pull":"ab12","slice":0})"})
    EXPECT_FALSE(la::parse_pull(not_pull)) << not_pull;
  // What the bridge sends for a call is never taken for a pull, whatever the page names.
  EXPECT_FALSE(la::parse_pull(R"({"cmd":"{\"pull\":\"ab12\",\"slice\":0}"})"));
}

TEST(BridgeTargets, PatternsNameHostsAndPrefixesNameExactOrigins) {
  platform::CoveredPages covered;
  covered.local = true;
  // The first two entries name the same origin, and the third has an upper-case host.
  covered.remote = {"https://velsor.example:8443/*", "https://velsor.example:8443",
                    "https://Other.Example/*"};
  // Because local is set, the app's own origin from own_pages() is added after the remote ones.
  auto t = la::bridge_targets(covered, la::local_origin(own_pages()));
  // WebKit's patterns cannot carry a port; the scripts compare the exact origin.
  EXPECT_EQ(t.patterns, (std::vector<std::string>{"https://velsor.example/*",
                                                   "https://other.example/*", "velsor://app/*"}));
  EXPECT_EQ(t.prefixes, (std::vector<std::string>{"https://velsor.example:8443/",
                                                  "https://other.example/", "velsor://app/"}));
}

TEST(BridgeTargets, LeavesOutWhatIsNoWebOrigin) {
  platform::CoveredPages covered;
  // A path, a query, and the default port 443 on the same host all come down to one entry, while
  // data, about and unparsable text give none.
  covered.remote = {"https://velsor.example/path/*", "data:text/html,x", "about:blank",
                    "not a url", "https://velsor.example/?q", "https://velsor.example:443"};
  auto t = la::bridge_targets(covered, la::local_origin(own_pages()));
  EXPECT_EQ(t.patterns, (std::vector<std::string>{"https://velsor.example/*"}));
  EXPECT_EQ(t.prefixes, (std::vector<std::string>{"https://velsor.example/"}));
  // With nothing covered, local defaults to off and no patterns result.
  EXPECT_TRUE(la::bridge_targets({}, la::local_origin(own_pages())).patterns.empty());
}

TEST(BridgeTargets, ScriptsGetTheirOriginList) {
  EXPECT_EQ(la::with_prefixes("(function(p){})(/*PREFIXES*/);", {"https://a.example/", "x\"y"}),
            R"((function(p){})(["https://a.example/","x\"y"]);)");
  // Without the marker, the script comes back unchanged.
  EXPECT_EQ(la::with_prefixes("no marker", {"a"}), "no marker");
}

TEST(Navigation, WhichSchemesWaitForTheLoadCheck) {
  // These schemes are left to the load-time check: http and https in any case, about, data, blob,
  // and the app's own asset scheme.
  for (const char* later : {"https://x.example/", "HTTP://x.example/", "about:blank", "data:,x",
                            "blob:https://x.example/1", "velsor://app/index.html"})
    EXPECT_TRUE(la::checked_at_load_start(later, own_pages().asset_scheme)) << later;
  // Everything else is refused at once, including velsorinbox, which only begins with the asset
  // scheme's letters, and text with no scheme at all.
  for (const char* now : {"mailto:a@b.example", "tel:+1", "file:///etc/passwd", "velsorinbox://x",
                          "javascript:1", "ftp://x.example/", "no-scheme"})
    EXPECT_FALSE(la::checked_at_load_start(now, own_pages().asset_scheme)) << now;
}

TEST(Navigation, AScriptForThePageRunsOnlyWhereBothPagesPass) {
  // The predicate accepts only the service's own pages.
  auto service_only = [](std::string_view url) { return url.starts_with("https://velsor.example/"); };
  const std::string service = "https://velsor.example/inbox", other = "https://other.test/";
  struct Case {
    std::string shown;
    bool loading;
    std::string coming;
    bool runs;
  } cases[] = {
      {service, false, "", true},
      {service, true, service, true},
      {service, true, other, false},  // the page leaving for another site must not hear it
      {other, false, "", false},
      {other, true, service, false},
  };
  // When no load is in progress only the shown page counts; during a load the coming page must
  // pass as well.
  for (const auto& c : cases)
    EXPECT_EQ(la::script_may_run(service_only, c.shown, c.loading, c.coming), c.runs)
        << c.shown << " " << c.loading << " " << c.coming;
  // A null predicate lets the script run anywhere.
  EXPECT_TRUE(la::script_may_run(nullptr, other, true, other));
}

TEST(LaunchArguments, SplitsTheCommandLineBlock) {
  using V = std::vector<std::string>;
  // sizeof block - 1 drops the literal's own terminator, leaving the block's final NUL as the end
  // of the last argument.
  static const char block[] = "velsor-inbox\0mailto:a@b\0\0x\0";
  // An empty argument between two NULs is kept, and the trailing NUL adds no empty argument after
  // x.
  EXPECT_EQ(la::split_cmdline(std::string(block, sizeof block - 1)),
            (V{"velsor-inbox", "mailto:a@b", "", "x"}));
  // A block with no trailing NUL still yields its last argument, and an empty block yields none.
  EXPECT_EQ(la::split_cmdline(std::string("a\0b", 3)), (V{"a", "b"}));
  EXPECT_EQ(la::split_cmdline(""), V{});
  // The running test process always has at least its own name among its arguments.
  EXPECT_FALSE(la::own_arguments().empty());
}

TEST(LaunchArguments, OnlyRegisteredSchemesAreDeepLinks) {
  std::vector<std::string> argv = {"mailto:self",          "--flag",
                                   "velsorinbox://auth?x", "MAILTO:a@b.example",
                                   "mailto",               "velsorinboxx://x",
                                   "https://velsor.example/", "velsorinbox:"};
  // Only arguments whose scheme before a colon is registered are kept, matched without regard to
  // case. The first entry is not kept although its scheme is registered; mailto with no colon, a
  // longer scheme name, and unregistered https are also left out.
  EXPECT_EQ(la::deep_link_arguments(argv, {"velsorinbox", "mailto"}),
            (std::vector<std::string>{"velsorinbox://auth?x", "MAILTO:a@b.example", "velsorinbox:"}));
  // With no registered schemes, nothing counts as a deep link.
  EXPECT_TRUE(la::deep_link_arguments(argv, {}).empty());
}
