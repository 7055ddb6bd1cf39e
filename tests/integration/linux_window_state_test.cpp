// The window-geometry store's file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fakes/settings_entries.h"
#include "fakes/wait.h"
#include "platform/linux/window_state.h"

namespace la = linux_adapters;
namespace fs = std::filesystem;

namespace {

// Every kind of window state is turned on, so the tests below keep all fields.
const platform::WindowStateFlags ALL{.size = true, .position = true, .maximized = true,
                                     .fullscreen = true};

struct TempDir {
  TempDir() {
    // mkdtemp replaces the XXXXXX with a unique name and creates the folder, and the destructor
    // removes it with all its contents.
    char tmpl[] = "/tmp/velsor-state-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(WindowStateFile, RoundTrip) {
  la::GeometryMap m;
  // The Geometry fields, in order, are width, height, x, y, maximized and fullscreen, as the JSON
  // cases below show.
  m["main"] = {1000, 700, -20, 40, true, false};
  m["other"] = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, true};
  std::string text = la::format_window_state(m, ALL);
  EXPECT_EQ(la::parse_window_state(text, ALL), m);
  // Only the window's geometry is written, with no visible key.
  EXPECT_EQ(text.find("visible"), std::string::npos);
}

TEST(WindowStateFile, KeepsOnlyTheStatesItIsToldTo) {
  la::GeometryMap m;
  m["main"] = {1000, 700, 10, 20, true, true};
  platform::WindowStateFlags size_only{.size = true};
  std::string text = la::format_window_state(m, size_only);
  // With only size turned on, position and the two flags are not written at all.
  EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(R"({"main":{"width":1000,"height":700}})"));
  // Reading with fewer flags ignores the rest of a fuller file.
  auto back = la::parse_window_state(la::format_window_state(m, ALL), size_only);
  // Fields that were not read come back as nullopt or false.
  EXPECT_EQ(back["main"], (la::Geometry{1000, 700, std::nullopt, std::nullopt, false, false}));
}

TEST(WindowStateFile, DamageIsLeftOutNotAnError) {
  struct Case {
    const char* text;
    la::GeometryMap want;
  } cases[] = {
      {"", {}},
      {"not json", {}},
      {"[1,2]", {}},
      {R"({"main":5})", {}},
      {R"({"main":{}})", {{"main", {}}}},
      // A size or position needs both halves, integers, in range.
      {R"({"main":{"width":800}})", {{"main", {}}}},
      {R"({"main":{"width":800.5,"height":600}})", {{"main", {}}}},
      {R"({"main":{"width":"800","height":600}})", {{"main", {}}}},
      {R"({"main":{"width":0,"height":600}})", {{"main", {}}}},
      {R"({"main":{"width":800,"height":9999999}})", {{"main", {}}}},
      // The bounds themselves: 100000 either way is kept, one beyond is damage.
      {R"({"main":{"width":100000,"height":1,"x":-100000,"y":100000}})",
       {{"main", {100000, 1, -100000, 100000, false, false}}}},
      {R"({"main":{"width":100001,"height":600}})", {{"main", {}}}},
      {R"({"main":{"width":800,"height":100001}})", {{"main", {}}}},
      {R"({"main":{"x":-100001,"y":0}})", {{"main", {}}}},
      {R"({"main":{"x":0,"y":100001}})", {{"main", {}}}},
      {R"({"main":{"x":-5,"y":7,"maximized":"yes","fullscreen":1}})",
       {{"main", {std::nullopt, std::nullopt, -5, 7, false, false}}}},
      {R"({"main":{"width":800,"height":600},"bad":null})", {{"main", {800, 600}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(la::parse_window_state(c.text, ALL), c.want) << c.text;
}

TEST(WindowStateFile, WrittenWholeOrNotAtAll) {
  TempDir dir;
  fs::path file = dir.path / "sub" / la::WINDOW_STATE_FILE;
  // Missing parent folders such as sub are created, and a second write replaces the first.
  ASSERT_TRUE(la::write_atomically(file, "first"));
  ASSERT_TRUE(la::write_atomically(file, "second"));
  EXPECT_EQ(read(file), "second");
  // Nothing but the file itself is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // A folder that cannot be made is a failure, not a crash.
  std::ofstream(dir.path / "plain") << "x";
  // The parent path is a plain file, so the folder cannot be made and the write returns false.
  EXPECT_FALSE(la::write_atomically(dir.path / "plain" / "f.json", "x"));
}

TEST(WindowStateStore, WritesChangesOnlyAndReadsTheFileOnce) {
  TempDir dir;
  fs::path file = dir.path / la::WINDOW_STATE_FILE;
  std::ofstream(file) << R"({"main":{"width":900,"height":600,"x":1,"y":2,"maximized":true,"fullscreen":false}})";

  // The store reads the file once, when it is built.
  la::WindowStateStore store(ALL, dir.path);
  auto saved = store.saved("main");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (la::Geometry{900, 600, 1, 2, true, false}));
  EXPECT_FALSE(store.saved("other"));

  // update returns whether the geometry changed; an unchanged one marks nothing to write.
  EXPECT_FALSE(store.update("main", *saved));  // no change, nothing to write
  fs::remove(file);
  store.save();
  // With no change, save writes nothing, so the removed file is not created again.
  EXPECT_FALSE(fs::exists(file));

  EXPECT_TRUE(store.update("main", {1000, 700, 1, 2, false, false}));
  store.save();
  EXPECT_EQ(la::parse_window_state(read(file), ALL)["main"], (la::Geometry{1000, 700, 1, 2, false, false}));
}

TEST(WindowStateStore, AFileThatCannotBeReadIsNoSavedGeometryAndNeverBlocks) {
  const std::string saved = R"({"main":{"width":900,"height":600}})";
  TempDir dir;
  fs::path file = dir.path / la::WINDOW_STATE_FILE;
  // Each lookup builds a fresh store, so the file is read anew, and fakes::finishes runs it as a
  // call that has to finish.
  auto saved_main = [&dir] {
    return fakes::finishes([&dir] { return la::WindowStateStore(ALL, dir.path).saved("main"); },
                           "the saved geometry");
  };
  for (const auto& entry : fakes::UNREADABLE_SETTINGS) {
    SCOPED_TRACE(entry.name);
    fs::remove_all(file);
    // Each unreadable kind of entry replaces the file in turn and must give no saved geometry.
    entry.make(file, saved);
    EXPECT_EQ(saved_main(), std::nullopt);
  }
  fs::remove_all(file);
  // A link that leads to a readable file is read like the file itself.
  fakes::link_to_good_file(file, saved);
  EXPECT_EQ(saved_main(), (la::Geometry{900, 600}));
}

TEST(WindowStateStore, WithoutAFolderNothingIsKept) {
  la::WindowStateStore store(ALL, std::nullopt);
  EXPECT_FALSE(store.saved("main"));
  // Without a folder the store keeps geometry in memory only, and update still reports the change.
  EXPECT_TRUE(store.update("main", {800, 600}));
  store.save();  // nowhere to write: no effect
  EXPECT_EQ(store.saved("main"), (la::Geometry{800, 600}));
}
