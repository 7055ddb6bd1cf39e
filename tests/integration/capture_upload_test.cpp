// The upload of a recording over the real transport to a loopback HTTPS service: the three
// requests on the wire, and the worker's order, retries and counters against the service's
// answers. The worker sleeps on a fake clock; the service reads the same clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "capture/audio.h"
#include "capture/upload.h"
#include "fakes/fake_framework.h"
#include "fakes/wait.h"
#include "integration/tls_server.h"
#include "platform/linux/adapters.h"

namespace {

using capture::Piece;
using capture::upload::UploadError;
using namespace std::chrono_literals;
using velsor_test::test_ca_dir;

// The fake framework with the real HTTP transport in it.
struct WireFramework : fakes::FakeFramework {
  platform::HttpTransport& http() override { return *transport; }
  std::unique_ptr<platform::HttpTransport> transport = linux_adapters::make_http_transport();
};

struct Seen {
  std::string method, path, body, content_type, content_length, transfer_encoding, expect, cookie,
      accept;
  platform::MonoTime at;
};

// The service's meeting routes, answering what `answer` says (200 and "{}" by default).
class MeetingService {
 public:
  using Answer = std::function<std::pair<int, std::string>(const Seen&)>;

  MeetingService(const std::filesystem::path& ca, fakes::FakeClock& clock)
      : server_((ca / "server.pem").c_str(), (ca / "server.key").c_str()), clock_(clock) {
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.method, req.path, req.body, req.get_header_value("Content-Type"),
             req.get_header_value("Content-Length"), req.get_header_value("Transfer-Encoding"),
             req.get_header_value("Expect"), req.get_header_value("Cookie"),
             req.get_header_value("Accept"), clock_.now()};
      Answer answer;
      {
        std::lock_guard l(m_);
        seen_.push_back(s);
        answer = answer_;
      }
      auto [status, body] = answer ? answer(s) : std::pair{200, std::string("{}")};
      res.status = status;
      if (status / 100 == 3) res.set_header("Location", "/elsewhere");
      res.set_content(body, "application/json");
    };
    server_.Put(R"(/api/meetings/([A-Za-z0-9_-]+)/chunks/(\d+))", route);
    server_.Post(R"(/api/meetings/([A-Za-z0-9_-]+)/finish)", route);
    server_.Delete(R"(/api/meetings/([A-Za-z0-9_-]+))", route);
    server_.Get("/elsewhere", route);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop that comes before the listening starts would not end it.
    fakes::wait_until([&] { return server_.is_running(); }, "the meeting service to listen");
  }
  ~MeetingService() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void answer(Answer a) {
    std::lock_guard l(m_);
    answer_ = std::move(a);
  }
  std::vector<Seen> seen() {
    std::lock_guard l(m_);
    return seen_;
  }

 private:
  httplib::SSLServer server_;
  fakes::FakeClock& clock_;
  int port_ = -1;
  std::mutex m_;
  std::vector<Seen> seen_;
  Answer answer_;
  std::thread thread_;
};

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                             "http_proxy", "NO_PROXY", "no_proxy"})
      unsetenv(name);
    ca_ = test_ca_dir();
    if (!ca_) GTEST_SKIP() << "not a test build with its test root (make test-build)";
    service_ = std::make_unique<MeetingService>(*ca_, fw_.fake_clock);
    api_ = std::make_shared<capture::upload::HttpApi>(app_, service_->origin(), "m-42", [this] {
      std::lock_guard l(cookie_m_);
      return cookie_;
    });
  }
  void TearDown() override { stop_worker(); }

  void start_worker() {
    auto [ps, pr] = capture::make_channel<Piece>(20);
    auto [rs, rr] = capture::make_channel<UploadError>();
    pieces_ = std::move(ps);
    results_ = std::move(rr);
    worker_ = std::thread([this, pr = std::move(pr), rs = std::move(rs)]() mutable {
      capture::upload::worker(std::move(pr), std::move(rs), shared_, api_, fw_.fake_clock);
      ended_ = true;
    });
  }
  // The worker ends once its channel closes; a test that failed midway may leave it asleep in a
  // retry, so its sleeps pass. One that never ends would outlive the test: the run ends instead,
  // the wait's line already out.
  void stop_worker() {
    if (!worker_.joinable()) return;
    pieces_.reset();
    try {
      fw_.fake_clock.run_until([&] { return ended_.load(); }, "the upload worker to end once its pieces channel closed");
    } catch (const fakes::AwaitTimedOut&) {
      std::_Exit(1);
    }
    worker_.join();
  }
  // A piece of `samples` samples, as the loop hands it over.
  void offer(std::uint64_t index, std::size_t samples = 16'000) {
    std::vector<std::int16_t> pcm(samples, static_cast<std::int16_t>(index));
    shared_->queued.fetch_add(1);
    ASSERT_TRUE(pieces_.send(Piece{*capture::audio::wav(pcm), index}));
  }
  // Waits (really) until the worker has finished with every piece it was given. A piece is
  // counted sent (or unsent) before it stops being queued, so what is read after this is whole.
  void settle() {
    fakes::wait_until([&] { return shared_->queued.load() == 0; },
                      "the upload worker to finish every piece it was given");
  }
  std::vector<Seen> puts() {
    std::vector<Seen> out;
    for (auto& s : service_->seen())
      if (s.method == "PUT") out.push_back(s);
    return out;
  }

  WireFramework fw_;
  core::App app_{fw_};
  std::optional<std::filesystem::path> ca_;
  std::unique_ptr<MeetingService> service_;
  std::mutex cookie_m_;
  std::optional<std::string> cookie_ = "ardel_sid=abc";
  std::shared_ptr<capture::upload::HttpApi> api_;
  std::shared_ptr<capture::Shared> shared_ = std::make_shared<capture::Shared>();
  capture::Sender<Piece> pieces_;
  capture::Receiver<UploadError> results_;
  std::atomic<bool> ended_{false};  // the worker has returned
  std::thread worker_;
};

TEST_F(Upload, PiecesGoInOrderWithTheirExactLengthThenTheMeetingIsClosed) {
  start_worker();
  for (std::uint64_t i = 0; i < 3; ++i) offer(i);
  offer(3, 5'600);  // a short last piece
  settle();
  EXPECT_EQ(shared_->sent.load(), 4u);

  auto p = puts();
  ASSERT_EQ(p.size(), 4u);
  for (std::size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i].path, "/api/meetings/m-42/chunks/" + std::to_string(i));
    const std::size_t bytes = 44 + 2 * (i == 3 ? 5'600 : 16'000);
    EXPECT_EQ(p[i].body.size(), bytes);
    EXPECT_EQ(p[i].content_length, std::to_string(bytes));
    EXPECT_EQ(p[i].transfer_encoding, "");  // no chunked body
    EXPECT_EQ(p[i].expect, "");             // no wait for "100 Continue"
    EXPECT_EQ(p[i].content_type, "audio/wav");
    EXPECT_EQ(p[i].accept, "application/json");
    EXPECT_EQ(p[i].cookie, "ardel_sid=abc");
    EXPECT_EQ(p[i].body.substr(0, 4), "RIFF");
  }

  EXPECT_TRUE(api_->finish());
  const auto finish = service_->seen().back();
  EXPECT_EQ(finish.method, "POST");
  EXPECT_EQ(finish.path, "/api/meetings/m-42/finish");
  EXPECT_EQ(finish.body, "{}");
  EXPECT_EQ(finish.content_type, "application/json");
  EXPECT_EQ(finish.cookie, "ardel_sid=abc");
}

TEST_F(Upload, ThirtySecondOutageMidRecordingLosesNoPieceThatItsRetriesOutlast) {
  const auto outage_start = fw_.fake_clock.now() + 60s;
  const auto outage_end = outage_start + 30s;
  service_->answer([&](const Seen& s) -> std::pair<int, std::string> {
    if (s.at >= outage_start && s.at < outage_end) return {503, ""};
    return {200, "{}"};
  });
  start_worker();
  offer(0);
  settle();
  // Piece 1 comes 25 s into the outage: tries at 25, 26 and 28 s fail, the one at 32 s passes.
  fw_.fake_clock.advance(85s);
  offer(1);
  std::size_t requests = 2;
  for (auto d : {1s, 2s, 4s}) {
    fw_.fake_clock.await_sleepers(1);
    EXPECT_EQ(shared_->queued.load(), 1u);
    EXPECT_EQ(shared_->sent.load(), 1u);
    fw_.fake_clock.advance(d);
    ++requests;
    fakes::wait_until([&] { return puts().size() >= requests; }, "the worker's next try of piece 1");
  }
  settle();
  fw_.fake_clock.advance(28s);  // piece 2 on time, after the outage
  offer(2);
  settle();

  EXPECT_EQ(shared_->sent.load(), 3u);
  EXPECT_FALSE(results_.try_recv());
  auto p = puts();
  ASSERT_EQ(p.size(), 6u);
  const std::vector<std::string> indexes = {"0", "1", "1", "1", "1", "2"};
  const std::vector<std::chrono::seconds> at = {0s, 85s, 86s, 88s, 92s, 120s};
  for (std::size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i].path, "/api/meetings/m-42/chunks/" + indexes[i]) << i;
    EXPECT_EQ(p[i].at - p[0].at, at[i]) << i;
  }
}

TEST_F(Upload, RejectedPieceWithItsCodeEndsTheUploadAndTheRestIsDropped) {
  service_->answer([](const Seen& s) -> std::pair<int, std::string> {
    if (s.path.ends_with("/chunks/1")) return {409, R"({"error":"This meeting is closed.","code":"closed"})"};
    return {200, "{}"};
  });
  start_worker();
  for (std::uint64_t i = 0; i < 4; ++i) offer(i);
  settle();
  EXPECT_EQ(results_.try_recv(), UploadError::rejected("This meeting is closed.", "closed", 409));
  EXPECT_EQ(puts().size(), 2u);
  EXPECT_EQ(shared_->sent.load(), 1u);
  EXPECT_EQ(shared_->unsent.load(), 3u);
}

TEST_F(Upload, SignedOutOnTheServiceOrHereIsNotTriedAgain) {
  service_->answer([](const Seen&) -> std::pair<int, std::string> {
    return {401, R"({"error":"Your session has ended.","code":"signed_out"})"};
  });
  EXPECT_EQ(api_->put_piece(0, {1, 2}).error(),
            UploadError::rejected("Your session has ended.", "signed_out", 401));
  EXPECT_EQ(service_->seen().size(), 1u);

  {
    std::lock_guard l(cookie_m_);
    cookie_.reset();
  }
  const auto signed_out =
      UploadError::rejected(std::string(capture::upload::SIGNED_OUT), std::nullopt, 401);
  EXPECT_EQ(api_->put_piece(1, {1, 2}).error(), signed_out);
  EXPECT_EQ(api_->finish().error(), signed_out);
  api_->delete_meeting();
  EXPECT_EQ(service_->seen().size(), 1u);  // nothing sent without a cookie
}

TEST_F(Upload, ServerErrorsAndRedirectsAreTransientAndRedirectsAreNotFollowed) {
  service_->answer([](const Seen& s) -> std::pair<int, std::string> {
    if (s.method == "PUT") return {302, ""};
    return {500, ""};
  });
  EXPECT_EQ(api_->put_piece(12, {1}).error(), UploadError::transient("The server answered 302."));
  EXPECT_EQ(service_->seen().size(), 1u);  // "/elsewhere" never asked
  EXPECT_EQ(service_->seen()[0].path, "/api/meetings/m-42/chunks/12");
  EXPECT_EQ(api_->finish().error(), UploadError::transient("The server answered 500."));
  api_->delete_meeting();  // a failed delete is not our concern
  const auto last = service_->seen().back();
  EXPECT_EQ(last.method, "DELETE");
  EXPECT_EQ(last.path, "/api/meetings/m-42");
  EXPECT_EQ(last.body, "");
  EXPECT_EQ(last.cookie, "ardel_sid=abc");
}

// An answer whose body is not text is no usable answer, whatever its status says.
TEST_F(Upload, ABodyThatIsNotTextIsATransportFailureWhateverTheStatus) {
  for (int status : {200, 403}) {
    SCOPED_TRACE(status);
    service_->answer([status](const Seen&) -> std::pair<int, std::string> { return {status, "{\"error\":\"\xff\"}"}; });
    const auto unreadable = UploadError::transient("the answer body is not valid UTF-8", true);
    EXPECT_EQ(api_->put_piece(0, {1}).error(), unreadable);
    EXPECT_EQ(api_->finish().error(), unreadable);
  }
}

TEST_F(Upload, NoServiceAtAllIsTransientAndMayHaveArrived) {
  const std::string origin = service_->origin();
  service_.reset();  // nobody listens there any more
  capture::upload::HttpApi gone(app_, origin, "m-42", [] { return std::optional<std::string>("ardel_sid=abc"); });
  auto failure = gone.put_piece(0, {1});
  ASSERT_FALSE(failure);
  EXPECT_TRUE(failure.error().is_transient());
  EXPECT_TRUE(failure.error().unanswered);
}

}  // namespace
