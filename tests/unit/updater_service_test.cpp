// The updater service: the feed's format, the version rule, and the download that is
// installed only with a valid signature of the offered version.
#include "updater/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fakes/fake_framework.h"
#include "fakes/temp_dir.h"
#include "updater/feed.h"

namespace {

// The fake transport answers only these two addresses; any other request gets "connection
// refused".
const std::string FEED_URL = "https://velsor.example/api/desktop-updates/latest.json";
const std::string PACKAGE_URL = "https://downloads.velsor.example/velsor-inbox-1.1.0";

// Only the linux-x86_64 entry carries the given url and signature. The darwin-aarch64 entry is
// fixed, so a reader that picked the wrong platform would return its values instead.
std::string feed(const std::string& version, const std::string& signature,
                 const std::string& url = PACKAGE_URL) {
  nlohmann::json j = {{"version", version},
                      {"notes", "Fixes"},
                      {"pub_date", "2026-12-01T00:00:00Z"},
                      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}},
                                     {"darwin-aarch64", {{"url", "https://x.example/m"}, {"signature", "s"}}}}}};
  return j.dump();
}

TEST(UpdaterFeed, ReadsTheReleaseForThisPlatform) {
  // read_feed returns an expected holding an optional. The outer value fails on a malformed feed;
  // the inner one is empty when the feed is well formed but has no entry for the platform asked.
  auto r = updater::read_feed(feed("1.1.0", "SIG"), "linux-x86_64");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "1.1.0");
  EXPECT_EQ((*r)->notes, "Fixes");
  EXPECT_EQ((*r)->pub_date, "2026-12-01T00:00:00Z");
  EXPECT_EQ((*r)->url, PACKAGE_URL);
  EXPECT_EQ((*r)->signature, "SIG");
  // Another platform's entry only: nothing to offer here.
  auto other = updater::read_feed(feed("1.1.0", "SIG"), "linux-riscv64");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  // An empty platforms object is well formed, so it yields no offer rather than an error.
  auto minimal = updater::read_feed(R"({"version":"1.1.0","platforms":{}})", "linux-x86_64");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(*minimal);
}

// Each string breaks one rule and must be refused: no JSON, a top-level array, trailing text, a
// repeated key, or a missing, non-string or "v"-prefixed version. Others have non-string notes,
// missing or non-object platforms, an entry that is not an object, a url that is not https, or no
// signature.
TEST(UpdaterFeed, RefusesWhatIsNotTheFormat) {
  const char* cases[] = {
      "",
      "[]",
      R"({"version":"1.1.0","platforms":{}} x)",
      R"({"version":"1.1.0","version":"1.2.0","platforms":{}})",
      R"({"platforms":{}})",
      R"({"version":110,"platforms":{}})",
      R"({"version":"v1.1.0","platforms":{}})",
      R"({"version":"1.1.0","notes":7,"platforms":{}})",
      R"({"version":"1.1.0"})",
      R"({"version":"1.1.0","platforms":[]})",
      R"({"version":"1.1.0","platforms":{"linux-x86_64":"https://x.example/p"}})",
      R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":"http://x.example/p","signature":"s"}}})",
      R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":"file:///tmp/p","signature":"s"}}})",
      R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":"https://x.example/p"}}})",
  };
  for (const char* c : cases) EXPECT_FALSE(updater::read_feed(c, "linux-x86_64")) << c;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Zero only if the shell ran minisign and it exited with success; all its output is discarded.
bool minisign(const std::string& args) {
  return std::system(("minisign " + args + " </dev/null >/dev/null 2>&1").c_str()) == 0;
}

// A service on a fake transport that serves the feed and the package, and a fake installer.
class UpdaterService : public ::testing::Test {
 public:
  // Builds one key pair, a small package, and two signatures of that same package whose trusted
  // comments state 1.1.0 and 1.2.0. -x saves these as 1.1.0.minisig and 1.2.0.minisig, and any
  // failure resets dir_ so every test skips.
  static void SetUpTestSuite() {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) return;
    dir_ = std::make_unique<fakes::TempDir>("velsor-service");
    const auto d = dir_->path().string();
    // A void function may return a void expression, so this resets and leaves in one statement.
    if (!minisign("-G -W -p " + d + "/pub -s " + d + "/sec")) return dir_.reset();
    // The literal is split because in "\x7fELF" the E and F would be read as further hex digits of
    // the escape. Two adjacent literals end the escape after 7f.
    std::ofstream(dir_->path() / "package", std::ios::binary) << "\x7f" "ELF new build\n";
    for (const char* v : {"1.1.0", "1.2.0"}) {
      if (!minisign("-S -s " + d + "/sec -m " + d + "/package -x " + d + "/" + v +
                    ".minisig -t 'timestamp:1 version:" + v + "'"))
        return dir_.reset();
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "minisign is not installed (scripts/install-deps installs it)";
    package = read_file(dir_->path() / "package");
    // The handler captures this and reads feed_answer, package_status and package at request time.
    // Tests can therefore change the answers between calls without installing a new handler.
    http.handler = [this](const platform::HttpRequest& r) -> std::expected<platform::HttpResponse, std::string> {
      if (r.url == FEED_URL) return feed_answer;
      if (r.url == PACKAGE_URL) return platform::HttpResponse{package_status, {}, package};
      return std::unexpected("connection refused");
    };
    // Each test starts with a feed offering 1.1.0 with the signature made for 1.1.0.
    offer("1.1.0", "1.1.0");
  }

  // The feed offers `version` with the signature made for `signed_version`.
  void offer(const std::string& version, const std::string& signed_version) {
    // Offering one version with another version's signature builds a feed whose package verifies
    // but whose trusted comment names a different version.
    feed_answer = platform::HttpResponse{200, {}, feed(version, signature(signed_version))};
  }
  static std::string signature(const std::string& v) {
    return read_file(dir_->path() / (v + ".minisig"));
  }
  // An empty pubkey means the suite's own key, base64-encoded from the whole .pub text with both
  // lines included. A non-empty one is passed through unchanged.
  updater::Service make(std::string pubkey = "") {
    if (pubkey.empty()) {
      std::string pub = read_file(dir_->path() / "pub");
      static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      // Each group of three bytes is packed big-endian into the low 24 bits of n and written as
      // four 6-bit digits. When one byte is left, the last two digits are '='; when two are left,
      // only the last one is.
      for (std::size_t i = 0; i < pub.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(pub[i]) << 16;
        if (i + 1 < pub.size()) n |= static_cast<unsigned char>(pub[i + 1]) << 8;
        if (i + 2 < pub.size()) n |= static_cast<unsigned char>(pub[i + 2]);
        pubkey += b64[(n >> 18) & 63];
        pubkey += b64[(n >> 12) & 63];
        pubkey += i + 1 < pub.size() ? b64[(n >> 6) & 63] : '=';
        pubkey += i + 2 < pub.size() ? b64[n & 63] : '=';
      }
    }
    // The transport comes through a callback that returns the fixture's fake, so every request the
    // service makes lands in http.requests.
    return updater::Service({{FEED_URL}, pubkey, true}, "VelsorInbox-Desktop/1.0.9",
                            [this]() -> platform::HttpTransport& { return http; }, installer);
  }

  static inline std::unique_ptr<fakes::TempDir> dir_;
  fakes::FakeHttp http;
  fakes::FakeInstaller installer;
  // The reply to the next feed request, either a response or a transport error.
  std::expected<platform::HttpResponse, std::string> feed_answer;
  std::string package;
  int package_status = 200;
};

// The running version is 1.0.9, so 1.0.10 must count as newer by number and not as text.
// 1.0.9-rc.1 is older because a pre-release orders before its release.
TEST_F(UpdaterService, OffersOnlyANewerVersion) {
  struct Case {
    const char* version;
    bool offered;
  } cases[] = {{"1.1.0", true}, {"1.0.10", true}, {"1.0.9", false}, {"1.0.8", false},
               {"1.0.9-rc.1", false}, {"0.9.0", false}};
  auto service = make();
  for (const auto& c : cases) {
    offer(c.version, "1.1.0");
    auto r = service.check("1.0.9");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->has_value(), c.offered) << c.version;
  }
  // The last request is the final check's feed fetch. It must ask for JSON only, use the feed's
  // body cap and time limit, and carry no cookie.
  auto req = http.requests.back();
  EXPECT_EQ(req.url, FEED_URL);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.headers, (platform::Headers{{"accept", "application/json"}}));
  EXPECT_EQ(req.max_body, updater::MAX_FEED);
  EXPECT_EQ(req.timeout, updater::FEED_TIME_LIMIT);
  for (const auto& [name, value] : req.headers) EXPECT_NE(name, "cookie");
}

// An empty pubkey uses the suite key. An empty error checks only the prefix, because the JSON
// parser's own message follows it.
TEST_F(UpdaterService, CheckFailuresSayWhatFailed) {
  struct Case {
    std::expected<platform::HttpResponse, std::string> answer;
    std::string pubkey;
    std::string error;
  } cases[] = {
      {std::unexpected("connection refused"), "", "the update feed could not be reached: connection refused"},
      {platform::HttpResponse{404, {}, "missing"}, "", "the update feed answered with status 404"},
      {platform::HttpResponse{200, {}, std::unexpected("response body too long: more than 1048576 bytes")}, "",
       "the update feed could not be read: response body too long: more than 1048576 bytes"},
      {platform::HttpResponse{200, {}, "{"}, "", ""},
      {platform::HttpResponse{200, {}, "{}"}, "bm90IGEga2V5",
       "the update signing key is unusable: the public key has no untrusted comment line"},
  };
  // The last case pairs a feed of {} with an unusable key and gets the key's error, so the key is
  // judged before the feed's content.
  for (const auto& c : cases) {
    feed_answer = c.answer;
    // A new service per case, so each case's key is read afresh.
    auto r = make(c.pubkey).check("1.0.9");
    ASSERT_FALSE(r);
    if (c.error.empty()) {
      EXPECT_TRUE(r.error().starts_with("the update feed is not valid JSON: ")) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// First the plain path: the offered record installs exactly the served bytes once, fetched as an
// octet stream under the package body cap. Then each case must fail without a second install.
TEST_F(UpdaterService, InstallsOnlyAVerifiedPackageOfTheOfferedVersion) {
  auto service = make();
  auto found = service.check("1.0.9");
  ASSERT_TRUE(found && *found);
  ASSERT_TRUE(service.download_and_install(**found));
  ASSERT_EQ(installer.installed.size(), 1u);
  EXPECT_EQ(installer.installed[0], package);
  auto req = http.requests.back();
  EXPECT_EQ(req.url, PACKAGE_URL);
  EXPECT_EQ(req.headers, (platform::Headers{{"accept", "application/octet-stream"}}));
  EXPECT_EQ(req.max_body, updater::MAX_PACKAGE);

  struct Case {
    const char* name;
    std::function<void(UpdaterService&, platform::UpdateRecord&)> edit;
    std::string error;
  } cases[] = {
      {"tampered package", [](UpdaterService& t, platform::UpdateRecord&) { t.package[5] ^= 1; },
       "the update package's signature is not valid: the package's signature does not verify"},
      {"signed for another version",
       [](UpdaterService&, platform::UpdateRecord& r) { r.signature = signature("1.2.0"); },
       "the update package's signature is not valid: the trusted comment does not state version:1.1.0"},
      {"no signature", [](UpdaterService&, platform::UpdateRecord& r) { r.signature = ""; },
       "the update package's signature is not valid: the signature file has no untrusted comment line"},
      {"download refused", [](UpdaterService& t, platform::UpdateRecord&) { t.package_status = 403; },
       "the update package answered with status 403"},
      {"plain http", [](UpdaterService&, platform::UpdateRecord& r) { r.url = "http://downloads.velsor.example/p"; },
       "the update package's address is not an https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    package = read_file(dir_->path() / "package");
    package_status = 200;
    // A copy of the found record per case, so an edit to url or signature stays within that case.
    platform::UpdateRecord record = **found;
    c.edit(*this, record);
    auto r = service.download_and_install(record);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(installer.installed.size(), 1u);  // nothing more reached the disk
  }
}

// When the installer reports that it cannot install, the service returns that text unchanged and
// makes no request to the package address. The installer is therefore asked before the download.
TEST_F(UpdaterService, AFolderThatCannotBeWrittenIsKnownBeforeTheDownload) {
  auto service = make();
  auto found = service.check("1.0.9");
  ASSERT_TRUE(found && *found);
  installer.cannot_install = "the folder /usr/local/bin cannot be written by this user";
  auto r = service.download_and_install(**found);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), *installer.cannot_install);
  for (const auto& req : http.requests) EXPECT_NE(req.url, PACKAGE_URL) << "the package was downloaded";
  EXPECT_TRUE(installer.installed.empty());
}

}  // namespace
