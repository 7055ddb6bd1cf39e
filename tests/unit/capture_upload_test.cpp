#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "capture/channel.h"
#include "capture/commands.h"
#include "capture/state.h"
#include "capture/upload.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_framework.h"
#include "fakes/wait.h"

namespace {

using capture::Piece;
using capture::Shared;
using capture::upload::UploadError;
using namespace std::chrono_literals;

TEST(UploadClassify, StatusesAndBodies) {
  struct Case {
    std::uint16_t status;
    std::string body;
    UploadError want;
  };
  const std::string with_both = R"( {"error":"Slow down.","code":"busy"} )";
  const Case cases[] = {
      {500, "", UploadError::transient("The server answered 500.")},
      {503, with_both, UploadError::transient("Slow down.")},
      {429, with_both, UploadError::transient("Slow down.")},  // its code is not kept
      {408, "", UploadError::transient("The server answered 408.")},
      {302, "", UploadError::transient("The server answered 302.")},  // redirects not followed
      {199, "", UploadError::transient("The server answered 199.")},
      {403, R"({"error":"The daily limit is reached.","code":"daily_cap"})",
       UploadError::rejected("The daily limit is reached.", "daily_cap", 403)},
      {409, R"({"code":"piece_exists"})", UploadError::rejected("The server answered 409.", "piece_exists", 409)},
      {404, "<html>Not here</html>", UploadError::rejected("The server answered 404.", std::nullopt, 404)},
      {400, R"({"error":null,"code":null})", UploadError::rejected("The server answered 400.", std::nullopt, 400)},
      // Not a readable error body: a number for "error", a repeated key, an array.
      {400, R"({"error":5,"code":"x"})", UploadError::rejected("The server answered 400.", std::nullopt, 400)},
      {400, R"({"error":"a","error":"b"})", UploadError::rejected("The server answered 400.", std::nullopt, 400)},
      {401, R"(["error"])", UploadError::rejected("The server answered 401.", std::nullopt, 401)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture::upload::classify(http::Error::status(c.status, c.body)), c.want) << c.status << c.body;
  // No answer at all: worth another try, and the service may have the piece.
  EXPECT_EQ(capture::upload::classify(http::Error::transport("Timeout was reached")),
            UploadError::transient("Timeout was reached", true));
}

// An upload interface that answers from a script, one answer per request, and notes when
// each request came on the fake clock.
class ScriptedApi : public capture::upload::Api {
 public:
  explicit ScriptedApi(fakes::FakeClock& clock) : clock_(clock) {}
  capture::upload::Outcome put_piece(std::uint64_t index, const std::vector<std::uint8_t>&) override {
    std::lock_guard l(m);
    puts.push_back({index, clock_.now()});
    if (script.empty()) return {};
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }
  capture::upload::Outcome finish() override { return {}; }
  void delete_meeting() override {}

  std::mutex m;
  std::deque<capture::upload::Outcome> script;
  std::vector<std::pair<std::uint64_t, platform::MonoTime>> puts;

 private:
  fakes::FakeClock& clock_;
};

struct Worker {
  Worker() {
    auto [ps, pr] = capture::make_channel<Piece>(20);
    auto [rs, rr] = capture::make_channel<UploadError>();
    pieces = std::move(ps);
    results = std::move(rr);
    thread = std::thread([this, pr = std::move(pr), rs = std::move(rs)]() mutable {
      capture::upload::worker(std::move(pr), std::move(rs), shared, api, clock);
      ended = true;
    });
  }
  // A test that failed midway may leave the worker asleep in a retry: its sleeps pass until it
  // ends; one that never ends ends the run, the wait's line already out.
  ~Worker() {
    if (!thread.joinable()) return;
    pieces.reset();
    try {
      clock.run_until([&] { return ended.load(); }, "the worker to end as its test goes");
    } catch (const fakes::AwaitTimedOut&) {
      std::_Exit(1);
    }
    thread.join();
  }
  void offer(std::uint64_t index) {
    shared->queued.fetch_add(1);
    ASSERT_TRUE(pieces.send(Piece{{1, 2, 3}, index}));
  }
  void then(capture::upload::Outcome o) {
    std::lock_guard l(api->m);
    api->script.push_back(std::move(o));
  }
  // Waits (really) until the worker has made `n` requests.
  void await_puts(std::size_t n) {
    fakes::wait_until(
        [&] {
          std::lock_guard l(api->m);
          return api->puts.size() >= n;
        },
        "the worker's request number " + std::to_string(n));
  }
  // Closes the pieces channel and waits for the worker to work through what waits.
  void drain() {
    pieces.reset();
    fakes::wait_until([&] { return ended.load(); }, "the worker to end once its pieces channel closed");
    thread.join();
  }
  // Lets every sleep of the worker pass, from one to the next, until it has ended.
  void drain_with_sleeps() {
    pieces.reset();
    clock.run_until([&] { return ended.load(); }, "the worker to end once its pieces channel closed");
    thread.join();
  }
  std::vector<std::chrono::milliseconds> gaps() {
    std::lock_guard l(api->m);
    std::vector<std::chrono::milliseconds> out;
    for (std::size_t i = 1; i < api->puts.size(); ++i)
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(api->puts[i].second - api->puts[i - 1].second));
    return out;
  }

  fakes::FakeClock clock;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::shared_ptr<ScriptedApi> api = std::make_shared<ScriptedApi>(clock);
  capture::Sender<Piece> pieces;
  capture::Receiver<UploadError> results;
  std::atomic<bool> ended{false};  // the worker has returned
  std::thread thread;
};

TEST(UploadWorker, TransientFailuresAreTriedAgainAfterOneTwoAndFourSeconds) {
  Worker w;
  for (int i = 0; i < 3; ++i) w.then(std::unexpected(UploadError::transient("The server answered 503.")));
  w.offer(0);
  std::size_t tries = 1;
  for (auto d : {1s, 2s, 4s}) {
    w.clock.await_sleepers(1);
    EXPECT_EQ(w.shared->sent.load(), 0u);
    w.clock.advance(d);
    w.await_puts(++tries);
  }
  w.drain();
  EXPECT_EQ(w.gaps(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
  EXPECT_EQ(w.shared->sent.load(), 1u);
  EXPECT_EQ(w.shared->queued.load(), 0u);
  EXPECT_FALSE(w.results.try_recv());
}

TEST(UploadWorker, FourthTransientFailureGivesUpAndDropsEveryLaterPiece) {
  Worker w;
  for (int i = 0; i < 4; ++i) w.then(std::unexpected(UploadError::transient("The server answered 500.")));
  for (std::uint64_t i = 0; i < 4; ++i) w.offer(i);
  EXPECT_EQ(w.shared->queued.load(), 4u);
  w.drain_with_sleeps();
  auto failure = w.results.try_recv();
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, UploadError::transient("The server answered 500."));
  EXPECT_FALSE(w.results.try_recv());  // one failure at most
  EXPECT_EQ(w.api->puts.size(), 4u);   // all four for piece 0, none for the rest
  for (const auto& p : w.api->puts) EXPECT_EQ(p.first, 0u);
  EXPECT_EQ(w.shared->queued.load(), 0u);
  EXPECT_EQ(w.shared->sent.load(), 0u);
  EXPECT_EQ(w.shared->unsent.load(), 4u);
  EXPECT_FALSE(w.shared->maybe_sent.load());  // each try had an answer
  EXPECT_TRUE(capture::upload::may_delete(*w.shared));
}

TEST(UploadWorker, RejectionIsNotTriedAgain) {
  Worker w;
  w.then({});
  w.then(std::unexpected(UploadError::rejected("Too long.", "too_long", 403)));
  w.offer(0);
  w.offer(1);
  w.drain();
  EXPECT_EQ(w.shared->sent.load(), 1u);
  EXPECT_EQ(w.results.try_recv(), UploadError::rejected("Too long.", "too_long", 403));
  EXPECT_EQ(w.api->puts.size(), 2u);
}

// Signed out halfway: the failure says that only what was sent is kept, the outcome can say
// how much was lost, and the meeting, which holds pieces, is not to be dropped.
TEST(UploadWorker, SignedOutMidwayPromisesOnlyWhatWasSent) {
  Worker w;
  w.then({});
  w.then(std::unexpected(UploadError::rejected(std::string(capture::upload::SIGNED_OUT), std::nullopt, 401)));
  w.offer(0);
  for (std::uint64_t i = 1; i < 4; ++i) w.offer(i);
  w.drain();
  auto failure = w.results.try_recv();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, capture::upload::SIGNED_OUT_MIDWAY);
  EXPECT_EQ(failure->status, 401);
  EXPECT_EQ(w.api->puts.size(), 2u);
  EXPECT_EQ(w.shared->sent.load(), 1u);
  EXPECT_EQ(w.shared->unsent.load(), 3u);
  EXPECT_FALSE(capture::upload::may_delete(*w.shared));
  EXPECT_EQ(capture::upload::with_unsent("The recording could not be sent: x", *w.shared),
            "The recording could not be sent: x 3 pieces of the recording (up to 3 minutes of audio) were not sent.");
}

TEST(UploadWorker, PieceThatMayHaveArrivedForbidsDroppingTheMeeting) {
  Worker w;
  for (int i = 0; i < 4; ++i) w.then(std::unexpected(UploadError::transient("Timeout was reached", true)));
  w.offer(0);
  w.drain_with_sleeps();
  EXPECT_EQ(w.shared->sent.load(), 0u);
  EXPECT_TRUE(w.shared->maybe_sent.load());
  EXPECT_FALSE(capture::upload::may_delete(*w.shared));
  EXPECT_EQ(capture::upload::with_unsent(std::nullopt, *w.shared),
            "1 piece of the recording (up to a minute of audio) was not sent.");
}

// Read while the pieces go, the status shows every piece handed over as queued or sent, never
// as neither: the worker counts a piece sent before it stops counting it queued, and the status
// reads `queued` first.
TEST(UploadWorker, TheStatusNeverShowsAPieceAsNeitherQueuedNorSent) {
  fakes::FakeFramework fw;
  core::App app{fw};
  auto& state = app.manage<capture::CaptureState>("capture::CaptureState");
  Worker w;
  state.session.with_locked([&](auto& s) { s = capture::Session{"m-1", w.shared, true, false}; });

  constexpr std::uint32_t PIECES = 100'000;
  std::atomic<std::uint32_t> offered{0};
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> neither{0};
  // A few readers, so that some read falls inside the worker's step from queued to sent.
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::uint32_t handed = offered.load();
        const capture::Status st = capture::status(app);
        if (st.queued + st.sent < handed) neither.fetch_add(1);
      }
    });
  for (std::uint32_t i = 0; i < PIECES; ++i) {
    // Room in the channel: it holds at most what is queued.
    fakes::wait_until([&] { return w.shared->queued.load() < 20; }, "room in the pieces channel");
    w.offer(i);
    offered.fetch_add(1);
  }
  w.drain();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(neither.load(), 0u);
  EXPECT_EQ(w.shared->sent.load(), PIECES);
  EXPECT_EQ(capture::status(app).queued, 0u);
}

TEST(Channel, BoundedRefusesWhenFullAndEveryEndCloses) {
  auto [tx, rx] = capture::make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), capture::SendResult::sent);
  EXPECT_EQ(tx.try_send(2), capture::SendResult::sent);
  EXPECT_EQ(tx.try_send(3), capture::SendResult::full);
  EXPECT_EQ(rx.try_recv(), 1);
  auto copy = tx;
  tx.reset();
  EXPECT_EQ(copy.try_send(4), capture::SendResult::sent);
  copy.reset();
  // Every sender gone: what waits is still received, then the end.
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 4);
  EXPECT_EQ(rx.recv(), std::nullopt);

  auto [tx2, rx2] = capture::make_channel<int>();
  rx2.reset();
  EXPECT_EQ(tx2.try_send(1), capture::SendResult::closed);
}

TEST(Channel, ReceiverWaitsForASenderOnAnotherThread) {
  auto [tx, rx] = capture::make_channel<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) tx.send(i);
  });
  int expected = 0;
  while (auto v = rx.recv()) EXPECT_EQ(*v, expected++);
  t.join();
  EXPECT_EQ(expected, 1000);
}

}  // namespace
