// The libcurl transport against loopback peers: a TLS server (cpp-httplib) signed by the test
// root, raw sockets where the bytes on the wire matter, and an HTTP CONNECT proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "build_config.h"
#include "integration/tls_server.h"
#include "platform/linux/adapters.h"
#include "platform/linux/http_curl.h"

namespace {

using platform::HttpRequest;
using namespace velsor_test;
namespace fs = std::filesystem;

// The bound a request gets when it sets no max_body of its own, as the size tests show: 10 × 1024
// × 1024 = 10,485,760 bytes. TheBodyBoundCountsDecodedBytes sends exactly this many and one more,
// with and without gzip.
constexpr std::size_t kMiB10 = 10 * 1024 * 1024;
// Every request built by get() carries this agent; the wire test checks it reaches the server
// once, unchanged and right after Host.
constexpr const char* kAgent = "VelsorInbox-Desktop/1.0.9";

// Proxy variables of the machine must not steer the tests; each test sets its own.
class CleanProxyEnv {
 public:
  // Each variable that is set is saved before it is cleared, so the transport under test sees only
  // what the test itself sets afterwards.
  CleanProxyEnv() {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
  }
  // Clears all the names first, so any a test set but the machine lacked are gone. Then it puts
  // back the saved values; names that were unset at construction stay unset.
  ~CleanProxyEnv() {
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  // Both spellings of each name are listed, since the proxy choice reads upper and lower case
  // names as separate variables.
  static constexpr const char* kNames[] = {"ALL_PROXY",  "all_proxy",  "HTTPS_PROXY", "https_proxy",
                                           "HTTP_PROXY", "http_proxy", "NO_PROXY",    "no_proxy"};

 private:
  // Holds only the names that were set at construction. A variable set to an empty value is saved
  // as empty and comes back set.
  std::map<std::string, std::string> saved_;
};

int listen_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 16);
  socklen_t len = sizeof a;
  // After bind, getsockname fills `a` with the port the kernel chose; before this, sin_port still
  // holds the 0 that was asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Waits for a connection on `fd`, or returns -1 once `stop` is set.
int accept_or_stop(int fd, const std::atomic<bool>& stop) {
  // Polls in 20 ms slices, so a set `stop` is seen within about 20 ms even when no client ever
  // connects.
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    // Accepts only once poll reports the socket readable. A failed accept4 also returns -1, which
    // ends the caller's loop just as `stop` would.
    if (poll(&p, 1, 20) > 0) return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  return -1;
}

// Reads a request head and the body its Content-Length announces.
std::string read_request(int fd) {
  // On end of stream or a read error, returns whatever has arrived so far, even a partial head.
  std::string data;
  char buf[4096];
  std::size_t head_end;
  // head_end ends up as the index of the blank line's first byte; bytes read past it already
  // belong to the body.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  // A lowercased copy of the head lets the header name match in any case. Searching for
  // "\r\ncontent-length:" skips the request line, and a name such as "x-content-length" does not
  // match.
  std::string lower = data.substr(0, head_end);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The offset 17 skips the 2 bytes of "\r\n" plus the 15 of "content-length:"; stoul then skips
  // the space before the digits.
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
    length = std::stoul(lower.substr(at + 17));
  // The request is whole at head_end + 4 + length bytes. For example, head_end 100 and length 13
  // gives 117. Body bytes that arrived with the head already count toward this.
  while (data.size() < head_end + 4 + length) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// write may take fewer bytes than it is given, so the rest is sent again. On an error or a
// zero-byte write the remaining bytes are dropped without notice.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A plain loopback server that records each request's bytes and answers with `answer`.
// Modes: answer and close; answer and hold the connection open; or accept and say nothing.
class RawServer {
 public:
  enum class Mode { answer, answer_and_hold, silent };
  // The socket is listening before the thread starts, so url() works as soon as the constructor
  // returns. A client that connects early waits in the backlog until the thread accepts it.
  explicit RawServer(std::string answer, Mode mode = Mode::answer) : answer_(std::move(answer)), mode_(mode) {
    fd_ = listen_loopback(&port_);
    thread_ = std::thread([this] {
      std::vector<int> held;
      for (int c; (c = accept_or_stop(fd_, stop_)) >= 0;) {
        // Counted on accept, before anything is read, so connections() tells whether a client got
        // as far as a TCP connection at all.
        ++connections_;
        // In silent mode the socket is kept open and never read. The client then sees neither an
        // answer nor a close until its own limit runs out.
        if (mode_ == Mode::silent) {
          held.push_back(c);
          continue;
        }
        // The request is stored before the answer is written. So once a client's send has
        // returned, requests() already includes it.
        std::string request = read_request(c);
        {
          std::lock_guard l(m_);
          requests_.push_back(std::move(request));
        }
        // The same canned answer goes out whatever was asked.
        write_all(c, answer_);
        // Holding the connection after the answer means a client expecting more bytes, such as the
        // rest of a Content-Length, waits instead of seeing the peer close.
        if (mode_ == Mode::answer_and_hold)
          held.push_back(c);
        else
          close(c);
      }
      // Held sockets close only once the loop ends, which happens when the destructor sets stop_.
      for (int c : held) close(c);
    });
  }
  // The flag is set first, so the accept loop exits within one 20 ms poll. The listening socket is
  // closed only after join, once the thread no longer polls it.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url(std::string path = "/", std::string scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy taken under the lock, because the server thread may still be appending.
  std::vector<std::string> requests() {
    std::lock_guard l(m_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  std::string answer_;
  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  std::mutex m_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// An HTTP CONNECT proxy that records the targets it was asked for and tunnels to them.
class ConnectProxy {
 public:
  // Each accepted client gets its own tunnel thread. After stop_ is set, the accept loop ends and
  // joins them all; each tunnel also watches stop_ in its own loop.
  ConnectProxy() {
    fd_ = listen_loopback(&port_);
    thread_ = std::thread([this] {
      std::vector<std::thread> tunnels;
      for (int c; (c = accept_or_stop(fd_, stop_)) >= 0;) tunnels.emplace_back([this, c] { tunnel(c); });
      for (auto& t : tunnels) t.join();
    });
  }
  ~ConnectProxy() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() {
    std::lock_guard l(m_);
    return targets_;
  }

 private:
  void tunnel(int client) {
    std::string head = read_request(client);
    std::istringstream line(head);
    std::string method, target;
    line >> method >> target;
    {
      std::lock_guard l(m_);
      targets_.push_back(method + " " + target);
    }
    auto colon = target.rfind(':');
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
    inet_pton(AF_INET, target.substr(0, colon).c_str(), &a.sin_addr);
    // A method other than CONNECT, or an upstream that refuses the connection, gets a 502 with an
    // empty body.
    if (method != "CONNECT" || connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      write_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    } else {
      // After the 200, bytes are relayed both ways unchanged, so TLS runs end to end between the
      // client and the server.
      write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      char buf[16384];
      while (!stop_) {
        // The 20 ms timeout lets the loop check stop_ even while neither side sends anything.
        if (poll(p, 2, 20) <= 0) continue;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          // HUP and ERR are read as well, so that read returns 0 or an error and ends the tunnel
          // instead of spinning.
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = read(p[i].fd, buf, sizeof buf);
          // Either side closing or failing ends the relay in both directions.
          if (n <= 0)
            done = true;
          else
            write_all(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
        }
        if (done) break;
      }
    }
    // Both sockets close on either path, including the 502 path.
    close(upstream);
    close(client);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::mutex m_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

// Sets only the URL and agent. Method, headers, body, timeout and max_body keep HttpRequest's
// defaults unless a test overrides them.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.user_agent = kAgent;
  return r;
}

// ---------------------------------------------------------------- the proxy choice

TEST(ProxyChoice, FirstUsableVariableInOurOrderUnlessTheHostIsExempt) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;
  };
  // The expected order is ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy,
  // and the first usable value wins even for an https URL. A match in either NO_PROXY or no_proxy
  // means "", a direct connection. Matching ignores case and port, covers subdomains with or
  // without a leading dot, and does not cover a longer label ending in the same text.
  const std::vector<Case> cases = {
      {{}, "https://velsor.example/", ""},
      {{{"ALL_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}}, "https://velsor.example/", "http://a:1"},
      {{{"all_proxy", "socks5h://a:1080"}, {"https_proxy", "http://b:1"}}, "https://velsor.example/",
       "socks5h://a:1080"},
      {{{"HTTPS_PROXY", "http://b:1"}, {"https_proxy", "http://c:1"}}, "https://velsor.example/", "http://b:1"},
      {{{"HTTP_PROXY", "http://d:1"}, {"http_proxy", "http://e:1"}}, "https://velsor.example/", "http://d:1"},
      {{{"http_proxy", "https://e:3128"}}, "https://velsor.example/", "https://e:3128"},
      // Unusable values are passed over: empty, no scheme, no host, not a proxy scheme, junk.
      {{{"ALL_PROXY", ""}, {"all_proxy", "a:3128"}, {"HTTPS_PROXY", "http://"}, {"https_proxy", "ftp://f:21"},
        {"HTTP_PROXY", "not a url"}, {"http_proxy", "http://g:8080"}},
       "https://velsor.example/",
       "http://g:8080"},
      {{{"ALL_PROXY", "a:3128"}}, "https://velsor.example/", ""},
      // Exemptions.
      {{{"HTTPS_PROXY", "http://b:1"}, {"NO_PROXY", "*"}}, "https://velsor.example/", ""},
      {{{"HTTPS_PROXY", "http://b:1"}, {"NO_PROXY", "other.example, velsor.example"}}, "https://velsor.example/",
       ""},
      {{{"HTTPS_PROXY", "http://b:1"}, {"NO_PROXY", "velsor.example"}}, "https://www.velsor.example/", ""},
      {{{"HTTPS_PROXY", "http://b:1"}, {"NO_PROXY", ".velsor.example"}}, "https://www.velsor.example/", ""},
      {{{"HTTPS_PROXY", "http://b:1"}, {"NO_PROXY", "VELSOR.example"}}, "https://velsor.EXAMPLE:8443/x", ""},
      {{{"HTTPS_PROXY", "http://b:1"}, {"NO_PROXY", "velsor.example"}}, "https://notvelsor.example/",
       "http://b:1"},
      {{{"HTTPS_PROXY", "http://b:1"}, {"NO_PROXY", "example.velsor"}}, "https://velsor.example/", "http://b:1"},
      {{{"HTTPS_PROXY", "http://b:1"}, {"no_proxy", "127.0.0.1"}}, "https://127.0.0.1:4443/", ""},
      {{{"HTTPS_PROXY", "http://b:1"}, {"no_proxy", "::1"}}, "https://[::1]:4443/", ""},
      {{{"HTTPS_PROXY", "http://b:1"}, {"NO_PROXY", ""}, {"no_proxy", "velsor.example"}}, "https://velsor.example/",
       ""},
      {{{"HTTPS_PROXY", "http://b:1"}, {"NO_PROXY", "other.example"}, {"no_proxy", "velsor.example"}},
       "https://velsor.example/", ""},
  };
  // The index goes into the message so a failing case can be found in the table.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // choose_proxy reads only through this lookup, so the case's map is all it sees. std::nullopt
    // marks an absent name, which keeps it apart from one set to "".
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(linux_adapters::choose_proxy(c.url, env), c.proxy) << "case " << i;
  }
}

// ---------------------------------------------------------------- bytes on the wire

class HttpWireTest : public ::testing::Test {
 protected:
  // Members are built in order of declaration, so the proxy variables are cleared before the
  // transport is made. They are restored only after the transport is destroyed.
  CleanProxyEnv env;
  std::unique_ptr<platform::HttpTransport> http = linux_adapters::make_http_transport();
};

// Splits the head at each CRLF. The `<=` keeps a last line with no CRLF after it: "A\r\nB" gives
// {"A", "B"}, and an empty head gives {""}.
std::vector<std::string> head_lines(const std::string& request) {
  std::vector<std::string> lines;
  std::string head = request.substr(0, request.find("\r\n\r\n"));
  for (std::size_t at = 0; at <= head.size();) {
    auto end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

TEST_F(HttpWireTest, HeadersGoInTheGivenOrderAfterLibcurlsOwn) {
  RawServer server("HTTP/1.1 200 OK\r\nX-One: 1\r\nX-Two: two words\r\nContent-Length: 2\r\n\r\nok");
  HttpRequest r = get(server.url("/api/notify/action"));
  r.method = "POST";
  // The empty value must go out as "x-empty:" with nothing after the colon, as checked below.
  r.headers = {{"cookie", "ardel_sid=abc"}, {"accept", "application/json"}, {"content-type", "application/json"},
               {"x-empty", ""}};
  r.body = R"({"token":"t"})";
  auto answer = http->send(r);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "ok");
  // Answer headers come back in the order the server sent them, with their names' case as sent.
  EXPECT_EQ(answer->headers, (platform::Headers{{"X-One", "1"}, {"X-Two", "two words"}, {"Content-Length", "2"}}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto lines = head_lines(requests[0]);
  EXPECT_EQ(lines[0], "POST /api/notify/action HTTP/1.1");
  // Ours in their order; libcurl puts Host, User-Agent and Accept-Encoding first, and its
  // Content-Length last.
  std::vector<std::string> ours;
  // starts_with is case-sensitive, so libcurl's own capitalised Accept-Encoding and Host lines are
  // not taken for our lowercase ones.
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(ours), [](const std::string& l) {
    return l.starts_with("cookie") || l.starts_with("accept") || l.starts_with("content-type") ||
           l.starts_with("x-empty");
  });
  EXPECT_EQ(ours, (std::vector<std::string>{"cookie: ardel_sid=abc", "accept: application/json",
                                            "content-type: application/json", "x-empty:"}));
  // The fixed indices check placement: Host comes right after the request line, and the agent
  // comes next.
  EXPECT_TRUE(lines[1].starts_with("Host: 127.0.0.1:"));
  EXPECT_EQ(lines[2], std::string("User-Agent: ") + kAgent);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("User-Agent"); }), 1);
  for (const auto& line : lines) {
    // No added Expect line, no form Content-Type, and no capitalised Accept, because ours replaces
    // libcurl's.
    EXPECT_FALSE(line.starts_with("Accept: ")) << line;  // ours replaced libcurl's */*
    EXPECT_FALSE(line.starts_with("Expect")) << line;
    EXPECT_FALSE(line.starts_with("Content-Type")) << line;
  }
  // 13 is the length of the body {"token":"t"}: 1 + 7 + 1 + 3 + 1 bytes.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Length: 13"), lines.end());
  // The body follows the blank line exactly, with nothing appended.
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n" + r.body));
}

TEST_F(HttpWireTest, MethodsAndBodies) {
  struct Case {
    std::string method, body, request_line;
    bool has_length;
  };
  // A POST with an empty body still sends a Content-Length; GET and DELETE send none. The PUT body
  // is built with an explicit length of 10, so its NUL bytes are part of it.
  const std::vector<Case> cases = {
      {"GET", "", "GET /p HTTP/1.1", false},
      {"POST", "", "POST /p HTTP/1.1", true},
      {"PUT", std::string("RIFF\0\0WAVE", 10), "PUT /p HTTP/1.1", true},
      {"DELETE", "", "DELETE /p HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // A fresh server for each case means requests() holds only that case's request.
    RawServer server("HTTP/1.1 204 No Content\r\n\r\n");
    HttpRequest r = get(server.url("/p"));
    r.method = c.method;
    r.body = c.body;
    auto answer = http->send(r);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 204);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto lines = head_lines(requests[0]);
    EXPECT_EQ(lines[0], c.request_line);
    bool length = std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("Content-Length:"); });
    EXPECT_EQ(length, c.has_length);
    // A body without a type of the caller's goes without one, not as a form.
    EXPECT_EQ(requests[0].find("Content-Type"), std::string::npos);
    EXPECT_TRUE(requests[0].ends_with("\r\n\r\n" + c.body));
  }
}

TEST_F(HttpWireTest, HeadersThatWouldSplitTheRequestAreNotSent) {
  RawServer server("HTTP/1.1 204 No Content\r\n\r\n");
  // Values holding CR, LF or NUL, and names that are empty or hold a space or colon, must each
  // fail before anything is sent.
  const std::vector<platform::Headers> headers = {
      {{"cookie", "ardel_sid=abc\r\nX-Injected: 1"}},
      {{"cookie", std::string("ardel_sid=a\0b", 13)}},
      {{"cookie", "ardel_sid=abc\n"}},
      {{"bad name", "x"}},
      {{"x:y", "x"}},
      {{"", "x"}},
  };
  for (const auto& h : headers) {
    HttpRequest r = get(server.url());
    r.headers = h;
    auto answer = http->send(r);
    ASSERT_FALSE(answer);
    // The error text must never echo the header's value.
    EXPECT_EQ(answer.error().find("ardel_sid"), std::string::npos) << "the value never shows in the error";
  }
  HttpRequest r = get(server.url());
  r.user_agent = "Agent\r\nX-Injected: 1";
  EXPECT_FALSE(http->send(r));
  // Zero connections, after every bad header and the bad agent, shows each request was refused
  // before any connect.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpWireTest, ARedirectIsAnAnswerAndNotFollowed) {
  RawServer target("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // `target` exists only to show whether the Location would be followed. Its count of zero below
  // says it was not.
  RawServer server("HTTP/1.1 302 Found\r\nLocation: " + target.url("/elsewhere") + "\r\nContent-Length: 0\r\n\r\n");
  auto answer = http->send(get(server.url()));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(target.connections(), 0);
}

TEST_F(HttpWireTest, SilenceEndsAtTheRequestsLimit) {
  // Nothing at all (not even the TLS handshake), no answer to a request, and a body that stops.
  RawServer silent("", RawServer::Mode::silent);
  // silent gets an https URL, so TCP connects but no handshake reply ever comes. mute reads the
  // request and writes nothing.
  RawServer mute("", RawServer::Mode::answer_and_hold);
  RawServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", RawServer::Mode::answer_and_hold);
  // Each must fail with a nonempty error within its 300 ms limit.
  for (auto url : {silent.url("/", "https"), mute.url("/")}) {
    HttpRequest r = get(url);
    r.timeout = std::chrono::milliseconds(300);
    auto answer = http->send(r);
    ASSERT_FALSE(answer) << url;
    EXPECT_FALSE(answer.error().empty());
  }
  // The body is what stalls only once the head has come within the limit: on a machine too
  // busy for that, the limit doubles, so that it is slower to pass but passes the same.
  auto within = [&](std::chrono::milliseconds limit) {
    HttpRequest r = get(stalled.url());
    r.timeout = limit;
    return http->send(r);
  };
  auto limit = std::chrono::milliseconds(300);
  // If the head misses the limit on a loaded machine, the limit doubles: 300, 600, 1200, 2400,
  // then 4800 ms, where the loop stops. That is at most five tries.
  auto answer = within(limit);
  while (!answer && limit < std::chrono::milliseconds(4'800)) answer = within(limit *= 2);
  // The head arrived, so send succeeds; only the body, 3 of its announced 100 bytes, is an error.
  ASSERT_TRUE(answer) << "the head came: an answer whose body could not be read";
  EXPECT_EQ(answer->status, 200);
  ASSERT_FALSE(answer->body);
  EXPECT_FALSE(answer->body.error().empty());
}

TEST_F(HttpWireTest, ABodyCutShortIsAnAnswerWithoutABody) {
  // Five of an announced 100 bytes, then a close. The status survives, but the body does not.
  RawServer server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nshort");
  auto answer = http->send(get(server.url()));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 500);
  EXPECT_FALSE(answer->body);
}

TEST_F(HttpWireTest, NoAnswerAtAllIsAFailureWithLibcurlsText) {
  int port;
  int fd = listen_loopback(&port);
  // The port was free a moment ago, so a connect to it is refused.
  close(fd);  // nobody listens there now
  for (std::string url : {"https://127.0.0.1:" + std::to_string(port) + "/", std::string("not a url"),
                          std::string("file:///etc/passwd")}) {
    // A refused connection, an unparseable URL and a file URL must each come back as an error with
    // text, not as an answer.
    auto answer = http->send(get(url));
    ASSERT_FALSE(answer) << url;
    EXPECT_FALSE(answer.error().empty());
  }
}

// ---------------------------------------------------------------- TLS

// The server certificate is trusted only through the test root compiled into test builds.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing test root skips the whole fixture instead of failing it.
    ca_ = test_ca_dir();
    if (!ca_) GTEST_SKIP() << "not a test build with its test root (make test-build): TLS cases skipped";
    server_ = std::make_unique<TlsServer>(*ca_ / "server.pem", *ca_ / "server.key");
    ASSERT_TRUE(server_->valid());
  }
  std::string url(const std::string& path) const { return server_->url(path); }

  CleanProxyEnv env;
  std::unique_ptr<platform::HttpTransport> http = linux_adapters::make_http_transport();
  std::optional<fs::path> ca_;
  std::unique_ptr<TlsServer> server_;
};

// Non-2xx statuses still carry their bodies. /gzip-json is compared after decoding, and /bytes
// uses an explicit length so its NUL byte is kept.
TEST_F(HttpsTest, AnswersOfEveryStatusComeBackWithTheirBodies) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/empty", 204, ""},
      {"/status/401", 401, "signed out"},
      {"/status/500", 500, R"({"error":"Something broke."})"},
      {"/gzip-json", 200, R"({"items":[1,2,3],"now":17})"},
      {"/bytes", 200, std::string("\xff\xfe\x80 ok \0 \xc3", 10)},  // not text: bytes as they came
  };
  for (const auto& c : cases) {
    HttpRequest r = get(url(c.path));
    r.headers = {{"cookie", "ardel_sid=abc"}, {"accept", "application/json"}};
    auto answer = http->send(r);
    ASSERT_TRUE(answer) << c.path << ": " << answer.error();
    EXPECT_EQ(answer->status, c.status) << c.path;
    ASSERT_TRUE(answer->body) << c.path << ": " << answer->body.error();
    EXPECT_EQ(*answer->body, c.body) << c.path;
  }
  // The agent and cookie reach the TLS server unchanged.
  auto seen = server_->seen();
  EXPECT_EQ(seen.find("User-Agent")->second, kAgent);
  EXPECT_EQ(seen.find("cookie")->second, "ardel_sid=abc");
}

// The bound applies to decoded bytes. So a gzip answer that decodes to 10 MiB + 1 fails even
// though far fewer bytes crossed the wire.
TEST_F(HttpsTest, TheBodyBoundCountsDecodedBytes) {
  struct Case {
    std::size_t size;
    bool gz;
    bool fits;
  };
  for (auto c : {Case{kMiB10, false, true}, Case{kMiB10 + 1, false, false}, Case{kMiB10, true, true},
                 Case{kMiB10 + 1, true, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.gz ? " gzip" : ""));
    auto answer = http->send(get(url("/size?n=" + std::to_string(c.size) + "&gz=" + (c.gz ? "1" : "0"))));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    if (c.fits) {
      ASSERT_TRUE(answer->body) << answer->body.error();
      EXPECT_EQ(answer->body->size(), c.size);
    } else {
      ASSERT_FALSE(answer->body);
      EXPECT_NE(answer->body.error().find("too long"), std::string::npos) << answer->body.error();
    }
  }
  // A per-request max_body of 100 refuses a 101-byte decoded body, while the status still arrives.
  HttpRequest small = get(url("/size?n=101&gz=1"));
  small.max_body = 100;
  auto answer = http->send(small);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->body);
}

TEST_F(HttpsTest, ProxiesAreTakenInOurOrderAndNoProxyIsHonoured) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;  // "A" and "B" stand for the two proxies
    std::string used;                                     // "A", "B" or "" (direct)
  };
  const std::vector<Case> cases = {
      // libcurl alone would take HTTPS_PROXY for an https URL before ALL_PROXY.
      {{{"ALL_PROXY", "A"}, {"HTTPS_PROXY", "B"}}, "A"},
      {{{"ALL_PROXY", "ftp://127.0.0.1:1"}, {"all_proxy", "B"}, {"https_proxy", "A"}}, "B"},
      {{{"https_proxy", "B"}, {"HTTP_PROXY", "A"}}, "B"},
      {{{"http_proxy", "A"}}, "A"},
      {{{"HTTPS_PROXY", "A"}, {"NO_PROXY", "localhost,127.0.0.1"}}, ""},
      {{{"ALL_PROXY", "B"}, {"no_proxy", "*"}}, ""},
      {{{"https_proxy", "A"}, {"NO_PROXY", "elsewhere.example"}, {"no_proxy", "127.0.0.1"}}, ""},
      {{{"https_proxy", "A"}, {"NO_PROXY", "elsewhere.example"}}, "A"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // A per-case guard removes the variables set below once the case ends, leaving the fixture's
    // cleared state for the next case.
    CleanProxyEnv clean;
    // Fresh proxies for each case, so targets() holds only this case's CONNECT.
    ConnectProxy a, b;
    for (const auto& [name, value] : cases[i].env)
      setenv(name.c_str(), value == "A" ? a.url().c_str() : value == "B" ? b.url().c_str() : value.c_str(), 1);
    auto answer = http->send(get(url("/empty")));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 204);
    std::string target = "CONNECT 127.0.0.1:" + url("").substr(url("").rfind(':') + 1);
    // The chosen proxy must have seen exactly this one CONNECT and the other none; when the case
    // expects "", neither sees any.
    auto expect = [&](ConnectProxy& p, const std::string& name) {
      EXPECT_EQ(p.targets(), cases[i].used == name ? std::vector<std::string>{target} : std::vector<std::string>{})
          << "proxy " << name;
    };
    expect(a, "A");
    expect(b, "B");
  }
}

TEST_F(HttpsTest, ACertificateForAnotherNameIsRefused) {
  // The test certificate names 127.0.0.1 and localhost; this server answers as 127.0.0.2.
  TlsServer other(*ca_ / "server.pem", *ca_ / "server.key", "127.0.0.2");
  ASSERT_TRUE(other.valid());
  auto answer = http->send(get(other.url("/empty")));
  ASSERT_FALSE(answer);
  // Refused for the name, not for an unreachable server or an unknown root.
  EXPECT_THAT(answer.error(), ::testing::HasSubstr("subject name")) << answer.error();
  // The error must name the address that was dialled.
  EXPECT_THAT(answer.error(), ::testing::HasSubstr("'127.0.0.2'"));
}

// A throw-away self-signed certificate for 127.0.0.1, under none of the built-in roots.
class SelfSigned {
 public:
  // If mkdtemp fails, dir_ stays empty and made_ stays false, so the destructor removes nothing.
  // made_ is true only when openssl exits with status 0.
  SelfSigned() {
    char dir_template[] = "/tmp/velsor-cert-XXXXXX";
    if (!mkdtemp(dir_template)) return;
    dir_ = dir_template;
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                      key().string() + " -out " + cert().string() + " 2>/dev/null";
    made_ = std::system(cmd.c_str()) == 0;
  }
  ~SelfSigned() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool made() const { return made_; }
  const fs::path& dir() const { return dir_; }
  fs::path cert() const { return dir_ / "cert.pem"; }
  fs::path key() const { return dir_ / "key.pem"; }

 private:
  fs::path dir_;
  bool made_ = false;
};

TEST_F(HttpsTest, TheRootsAreParsedOnceAndStillTheOnlyTrust) {
  for (int i = 0; i < 2; ++i) {
    auto answer = http->send(get(url("/empty")));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 204);
  }
  // Two requests, yet one build: the root set is made once and reused.
  EXPECT_EQ(linux_adapters::trust_store_builds(), 1);

  SelfSigned stranger;
  ASSERT_TRUE(stranger.made());
  TlsServer other(stranger.cert(), stranger.key());
  ASSERT_TRUE(other.valid());
  auto answer = http->send(get(other.url("/empty")));
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
  // A refused handshake does not rebuild the root set either.
  EXPECT_EQ(linux_adapters::trust_store_builds(), 1);
}

// Runs in every build: the machine's own trust settings never widen the built-in roots.
TEST(HttpsTrust, ARootOutsideTheBuiltInListIsRefusedWhateverTheEnvironmentSays) {
  CleanProxyEnv clean;
  char dir_template[] = "/tmp/velsor-cert-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_template));
  fs::path dir = dir_template;
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                    "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                    (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // All three variables point at the self-signed certificate, yet the request must still be
  // refused.
  setenv("SSL_CERT_FILE", (dir / "cert.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", dir.c_str(), 1);
  setenv("CURL_CA_BUNDLE", (dir / "cert.pem").c_str(), 1);
  {
    TlsServer server(dir / "cert.pem", dir / "key.pem");
    ASSERT_TRUE(server.valid());
    // The transport is made only after the variables are set, so even one that reads them at
    // creation would see them.
    auto answer = linux_adapters::make_http_transport()->send(get(server.url("/empty")));
    ASSERT_FALSE(answer);
    // Refused for whom the certificate comes from, not for anything on the way there.
    EXPECT_THAT(answer.error(), ::testing::HasSubstr("SSL certificate problem")) << answer.error();
  }
  // CleanProxyEnv restores only the proxy names, so these certificate variables are cleared here
  // by hand.
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  unsetenv("CURL_CA_BUNDLE");
  fs::remove_all(dir);
}

}  // namespace
