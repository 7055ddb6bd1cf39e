// Where a download lands: a plain name that stays in the download folder and never takes the
// place of a file that is there.
#include "core/download.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Paths shrink to their last part for both slash kinds, leading dots go so no hidden file results,
// control characters, C1 ones included, are dropped, and a name left empty or made only of dots
// becomes "download". Other non-ASCII text stays.
TEST(DownloadName, SuggestedNamesBecomePlainFileNames) {
  struct Case {
    std::string suggested, name;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"/etc/passwd", "passwd"},
      {"a/b.txt", "b.txt"},
      {"..\\..\\boot.ini", "boot.ini"},
      {".bashrc", "bashrc"},
      {"...hidden", "hidden"},
      {"a.b.c", "a.b.c"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"folder/", "download"},
      {"re\tpo\nrt\x7f.pdf", "report.pdf"},
      {"\x01.profile", "profile"},
      {"line\xc2\x85" "break.txt", "linebreak.txt"},  // U+0085, a C1 control
      {"résumé ½.pdf", "résumé ½.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::plain_file_name(c.suggested), c.name) << c.suggested;
}

TEST(DownloadName, ATakenNameGetsTheFirstFreeNumberBeforeItsExtension) {
  struct Case {
    std::string name;
    std::set<std::string> there;
    std::string chosen;
  } cases[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf"}, "report (1).pdf"},
      {"report.pdf", {"report.pdf", "report (1).pdf", "report (3).pdf"}, "report (2).pdf"},
      {"README", {"README"}, "README (1)"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"download", {"download", "download (1)"}, "download (2)"},
  };
  for (const auto& c : cases) {
    // Whether a name is taken comes from the callable, so no file system is touched.
    auto chosen = core::unused_file_name(
        c.name, [&](const std::string& n) { return c.there.contains(n); });
    EXPECT_EQ(chosen, c.chosen) << c.name;
  }
}

// The desktop's folder wins when set, non-empty and not the home folder itself, even with a
// trailing slash; otherwise Downloads under home. Without a home, the special folder is still used
// if given, else there is none.
TEST(DownloadFolder, TheDesktopsUnlessItIsTheHomeFolder) {
  struct Case {
    const char* special;
    const char* home;
    std::optional<std::filesystem::path> folder;
  } cases[] = {
      {"/home/ann/Fetched", "/home/ann", "/home/ann/Fetched"},
      {nullptr, "/home/ann", "/home/ann/Downloads"},
      {"", "/home/ann", "/home/ann/Downloads"},
      {"/home/ann", "/home/ann", "/home/ann/Downloads"},
      {"/home/ann/", "/home/ann", "/home/ann/Downloads"},
      {"/home/ann/Fetched", nullptr, "/home/ann/Fetched"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::download_folder(c.special, c.home), c.folder)
        << (c.special ? c.special : "(none)") << " / " << (c.home ? c.home : "(none)");
}

}  // namespace
