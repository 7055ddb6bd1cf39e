#include "services/services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bridge/bridge.h"
#include "fakes/fake_framework.h"
#include "fakes/temp_dir.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1024 * 1024;

struct Hand {
  Hand() {
    window = fw.add_window("main", "https://velsor.example/");
    app.manage<bridge::Bridge>("Bridge");
    app.manage<services::Pending>("services::Pending");
    window->clear_calls();
  }
  std::string file(const std::string& name, std::uint64_t size, char fill = 'x') {
    auto p = dir.path() / name;
    std::ofstream out(p, std::ios::binary);
    out << std::string(size, fill);
    return p.string();
  }
  // The "compose" event of the last hand-over.
  json compose(const services::Request& r) {
    services::compose_email(app, r);
    auto events = app.state<bridge::Bridge>()->channel.with_locked(
        [](const bridge::Channel& c) { return std::vector<json>(c.events.begin(), c.events.end()); });
    return events.back();
  }
  std::vector<std::string> names(const json& event) {
    std::vector<std::string> out;
    for (auto& f : event["files"]) out.push_back(f["name"]);
    return out;
  }

  fakes::TempDir dir;
  fakes::FakeFramework fw;
  core::App app{fw};
  std::shared_ptr<fakes::FakeWindow> window;
};

TEST(Services, OffersFilesWithinTheLimitsAndNotesTheRest) {
  Hand h;
  auto a = h.file("a.PDF", 10 * MiB), b = h.file("b.md", 10 * MiB), c = h.file("c.zip", 10 * MiB),
       d = h.file("d", 3 * MiB);
  fs::create_directory(h.dir.path() / "folder");
  ::mkfifo((h.dir.path() / "pipe").c_str(), 0600);
  services::Request r{{a, (h.dir.path() / "folder").string(), b, c, (h.dir.path() / "pipe").string(),
                       (h.dir.path() / "missing.txt").string(), d},
                      std::nullopt};
  auto e = h.compose(r);
  EXPECT_EQ(h.names(e), (std::vector<std::string>{"a.PDF", "b.md", "d"}));
  EXPECT_EQ(e["files"][0]["mime"], "application/pdf");
  EXPECT_EQ(e["files"][1]["mime"], "text/plain");
  EXPECT_EQ(e["files"][2]["mime"], "application/octet-stream");
  EXPECT_EQ(e["files"][2]["size"], 3 * MiB);
  EXPECT_EQ(e["files"][0]["id"].get<std::string>().size(), 12u);
  EXPECT_EQ(e["notes"], (json{"folder is a folder, not a file.",
                              "c.zip would take the attachments over the mail service's 25 MB limit.",
                              "pipe is a folder, not a file.",
                              "missing.txt: No such file or directory"}));
  // No full path of the user's reaches the page.
  EXPECT_EQ(e.dump().find(h.dir.path().string()), std::string::npos);
  EXPECT_EQ(e["body"], "");
  EXPECT_TRUE(e.dump().starts_with(R"({"bcc":[],"body":"","cc":[],"files":[{"id":")")) << e.dump();
  EXPECT_EQ(h.window->calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST(Services, TwentyFilesAreLookedAtAndTheTwentyFirstIsNoted) {
  for (std::size_t count : {20u, 21u}) {
    Hand h;
    services::Request r;
    for (std::size_t i = 0; i < count; ++i) r.files.push_back(h.file("f" + std::to_string(i), 1));
    auto e = h.compose(r);
    EXPECT_EQ(e["files"].size(), 20u);
    EXPECT_EQ(e["notes"], count == 20 ? json::array() : json{"Only the first 20 files were attached."});
  }
}

TEST(Services, ExactlyTheBudgetFitsAndOneByteMoreDoesNot) {
  Hand h;
  auto e = h.compose({{h.file("a", services::MAX_TOTAL_BYTES - 1), h.file("b", 1), h.file("c", 1)},
                      std::nullopt});
  EXPECT_EQ(h.names(e), (std::vector<std::string>{"a", "b"}));
}

TEST(Services, TextIsCutAtTwoHundredThousandCharactersAndOnlyWithoutFiles) {
  Hand h;
  std::string e_acute = "\xC3\xA9";
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    platform::HandOver in;
    std::optional<std::string> text;
    std::size_t files;
  };
  const Case cases[] = {
      {{{}, repeat(e_acute, 200'000)}, repeat(e_acute, 200'000), 0},
      {{{}, repeat(e_acute, 200'001)}, repeat(e_acute, 200'000), 0},
      {{{}, " \n\t "}, std::nullopt, 0},
      {{{"file://" + h.file("x.txt", 3)}, "selected"}, std::nullopt, 1},
      {{{"file://elsewhere/etc/passwd", "https://velsor.example/a"}, "t"}, "t", 0},
      {{{"file://localhost" + h.file("sp ace", 1).replace(h.dir.path().string().size() + 3, 1, "%20")},
        ""},
       std::nullopt,
       1},
      {{{"file:///etc/pass%00wd.txt"}, ""}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto r = services::read_hand_over(c.in);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.files.size(), c.files);
  }
  auto spaced = services::read_hand_over(cases[5].in);
  EXPECT_EQ(fs::path(spaced.files[0]).filename(), "sp ace");
}

TEST(Services, MimeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      // Every extension of the table.
      {"a.md", "text/plain"},
      {"a.txt", "text/plain"},
      {"a.csv", "text/csv"},
      {"a.pdf", "application/pdf"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.heic", "image/heic"},
      {"a.zip", "application/zip"},
      {"a.doc", "application/msword"},
      {"a.xls", "application/vnd.ms-excel"},
      {"a.ppt", "application/vnd.ms-powerpoint"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      // The extension is what follows the last dot, in any case.
      {"Report.PDF", "application/pdf"},
      {"photo.JpEg", "image/jpeg"},
      {"a.pdf.txt", "text/plain"},
      {"a.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".profile", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"a.pdfx", "application/octet-stream"},
      {"odd.\xFF", "application/octet-stream"},
  };
  for (auto [name, mime] : cases) EXPECT_EQ(services::mime_for(name), mime) << name;
}

TEST(Services, AFileIsHeldFor120SecondsAndHandedOutOnce) {
  Hand h;
  auto e = h.compose({{h.file("a.txt", 5, 'a'), h.file("b.txt", 5, 'b'), h.file("c.txt", 5, 'c')},
                      std::nullopt});
  std::string a = e["files"][0]["id"], b = e["files"][1]["id"], c = e["files"][2]["id"];
  h.fw.fake_clock.advance(std::chrono::milliseconds(119'999));
  auto got = services::service_file(h.app, a);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "aaaaa");
  auto again = services::service_file(h.app, a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "That file is no longer available.");
  h.fw.fake_clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(services::service_file(h.app, b).error(), "That file is no longer available.");
  EXPECT_EQ(services::service_file(h.app, "unknown").error(), "That file is no longer available.");
  // The expired ones wait for the next hand-over's purge.
  EXPECT_EQ(h.app.state<services::Pending>()->held.snapshot().size(), 2u);
  h.compose({});
  EXPECT_TRUE(h.app.state<services::Pending>()->held.snapshot().empty());
  (void)c;
}

TEST(Services, FetchReadsTheFileAsItIsNowButNoMoreThanWasOffered) {
  Hand h;
  auto grown = h.file("grown.txt", 4, 'g');
  auto gone = h.file("gone.txt", 4);
  auto swapped = h.file("swapped.txt", 4);
  auto e = h.compose({{grown, gone, swapped}, std::nullopt});
  std::ofstream(grown, std::ios::app) << "MORE";
  fs::remove(gone);
  fs::remove(swapped);
  ::mkfifo(swapped.c_str(), 0600);
  auto g = services::service_file(h.app, e["files"][0]["id"]);
  ASSERT_TRUE(g);
  EXPECT_EQ(std::string(g->begin(), g->end()), "gggg");
  auto missing = services::service_file(h.app, e["files"][1]["id"]);
  EXPECT_EQ(missing.error(), "gone.txt: No such file or directory");
  auto fifo = services::service_file(h.app, e["files"][2]["id"]);
  EXPECT_EQ(fifo.error(), "swapped.txt: not a regular file");
  // A failed read used the entry up.
  EXPECT_EQ(services::service_file(h.app, e["files"][1]["id"]).error(),
            "That file is no longer available.");
}

TEST(Services, KernelFilesAreNotHandedOut) {
  Hand h;
  auto e = h.compose({{"/proc/self/status"}, std::nullopt});
  ASSERT_EQ(e["files"].size(), 1u);  // the kernel calls it a regular file of no size
  EXPECT_EQ(services::service_file(h.app, e["files"][0]["id"]).error(), "status: not a regular file");
}

TEST(Services, RegistrationOffTheMainThreadSaysSo) {
  fakes::FakeFramework fw;
  core::App app{fw};
  fw.main_loop.set_main_thread(std::thread::id());
  testing::internal::CaptureStderr();
  services::register_provider(app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "services: not on the main thread\n");
  EXPECT_FALSE(fw.services);
  fw.main_loop.set_main_thread(std::this_thread::get_id());
  services::register_provider(app);
  EXPECT_TRUE(fw.services);
}

}  // namespace
