/*
 * Helpers and a loopback HTTPS server for the transport's tests. test_ca_dir finds the certificate
 * folder only in test builds, and only when its root.pem matches the root the build trusts. The
 * TlsServer constructor registers fixed routes, binds a free port on the host and starts listening
 * on its own thread; the destructor stops and joins it. The /empty handler runs on that thread and
 * records request headers under the mutex, which seen() copies out. gzip produces the compressed
 * bodies that some routes label with Content-Encoding.
 */
#pragma once
// The loopback HTTPS server of the transport's tests and benchmark: cpp-httplib with a
// certificate of the test root that test builds trust (made by scripts/make-test-ca).
#include <httplib.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "build_config.h"

namespace velsor_test {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives an empty string.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder of the root this build trusts (made by scripts/make-test-ca), when there is one.
inline std::optional<fs::path> test_ca_dir() {
  // Outside test builds there is never a folder, whatever the environment says.
  if (!build_config::test_build) return std::nullopt;
  const char* env = std::getenv("VELSOR_TEST_CA_DIR");
  // The environment variable overrides the default build-test/ca folder under the source tree.
  fs::path dir = env ? fs::path(env) : fs::path(build_config::source_dir) / "build-test" / "ca";
  // The folder counts only if server.pem exists and root.pem is byte for byte the PEM compiled
  // into this build; a folder made for another root is treated as absent.
  if (!fs::exists(dir / "server.pem") || slurp(dir / "root.pem") != build_config::test_trust_pem)
    return std::nullopt;
  return dir;
}

inline std::string gzip(const std::string& in) {
  z_stream z{};
  // A window size of 15 + 16 makes zlib write a gzip header and trailer instead of a zlib wrapper,
  // which is what Content-Encoding: gzip needs.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus a margin sizes the buffer so the single Z_FINISH call can write everything
  // at once.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // total_out trims the buffer to the bytes actually produced.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A loopback HTTPS server (cpp-httplib) with the given certificate.
class TlsServer {
 public:
  TlsServer(const fs::path& cert, const fs::path& key, std::string host = "127.0.0.1")
      : server_(cert.c_str(), key.c_str()), host_(std::move(host)) {
    using httplib::Request, httplib::Response;
    // Keeps the headers of the latest request so a test can check what the client sent; 204
    // carries no body.
    server_.Get("/empty", [this](const Request& req, Response& res) {
      std::lock_guard l(m_);
      seen_ = req.headers;
      res.status = 204;
    });
    server_.Get("/status/401", [](const Request&, Response& res) {
      res.status = 401;
      res.set_content("signed out", "text/plain");
    });
    server_.Get("/status/500", [](const Request&, Response& res) {
      res.status = 500;
      res.set_content(R"({"error":"Something broke."})", "application/json");
    });
    // Sends n bytes of 'a'; for example, with n=1000&gz=1 the body is those bytes gzipped and
    // labelled gzip, so the client must inflate it back to 1000.
    server_.Get("/size", [](const Request& req, Response& res) {
      std::string body(std::stoul(req.get_param_value("n")), 'a');
      if (req.get_param_value("gz") == "1") {
        res.set_header("Content-Encoding", "gzip");
        body = gzip(body);
      }
      res.set_content(body, "application/octet-stream");
    });
    server_.Get("/gzip-json", [](const Request&, Response& res) {
      res.set_header("Content-Encoding", "gzip");
      // This content type is not one that cpp-httplib would compress again on its own.
      res.set_content(gzip(R"({"items":[1,2,3],"now":17})"), "application/json; charset=utf-8");
    });
    server_.Get("/bytes", [](const Request&, Response& res) {
      // The explicit count of 10 makes the string take the literal by length instead of stopping
      // at the first zero byte.
      res.set_content(std::string("\xff\xfe\x80 ok \0 \xc3", 10), "application/octet-stream");
    });
    // Port 0 is never returned as a bound port; a failed bind leaves a non-positive value, which
    // valid() reports.
    port_ = server_.bind_to_any_port(host_);
    // Listening runs on its own thread so the constructor returns while the server serves.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TlsServer() {
    // stop() must come first: it makes listen_after_bind return, and without it join would wait
    // forever.
    server_.stop();
    thread_.join();
  }
  bool valid() const { return server_.is_valid() && port_ > 0; }
  std::string url(const std::string& path) const {
    return "https://" + host_ + ":" + std::to_string(port_) + path;
  }
  // Returns a copy under the lock because the handler thread may be writing seen_ at the same
  // time.
  httplib::Headers seen() {
    std::lock_guard l(m_);
    return seen_;
  }

 private:
  httplib::SSLServer server_;
  std::string host_;
  int port_ = -1;
  std::mutex m_;
  httplib::Headers seen_;
  // Joined in the destructor before any member is destroyed, so handlers never touch a destroyed
  // mutex or header map.
  std::thread thread_;
};

}  // namespace velsor_test
