// The verifier against signatures that minisign makes at test time: fresh keys each run, so a
// fault cannot hide behind a fixed sample.
#include "updater/signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "fakes/temp_dir.h"

namespace {

// Streams the file's whole buffer into a string in binary mode, so every byte value survives. A
// file that cannot be opened gives an empty string, which the test loop asserts against for
// signatures.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is flushed and closed at the end of this statement, so the file is complete
// before minisign reads it.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs minisign with its input closed and its chatter silenced; the arguments are ours alone
// (the temporary folder's name and the table's comments hold no quote).
bool minisign(const std::string& args) {
  // std::system returns zero only when the shell ran minisign and it exited with success, so a
  // missing program, a bad flag and a refused operation all give false.
  return std::system(("minisign " + args + " </dev/null >/dev/null 2>&1").c_str()) == 0;
}

// The line-th line of a .minisig (0-based) and where it starts.
std::size_t line_start(const std::string& text, int line) {
  std::size_t at = 0;
  for (int i = 0; i < line; ++i) at = text.find('\n', at) + 1;
  return at;
}

// Changes one character of a line to another base64 character, which changes the bytes it
// stands for and nothing else.
void flip(std::string& text, int line, std::size_t column) {
  // 'A' becomes 'B' and every other character becomes 'A', so the character always changes. Both
  // are base64 digits, so the line keeps its length and still decodes.
  char& c = text[line_start(text, line) + column];
  c = c == 'A' ? 'B' : 'A';
}

// One folder per suite holds two minisign key pairs and the package. When minisign is missing or
// fails, dir_ stays null and every test is skipped instead of failing.
class UpdaterMinisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) return;
    dir_ = std::make_unique<fakes::TempDir>("velsor-minisign");
    const auto d = dir_->path().string();
    // -G makes a key pair and -W leaves the secret key without a password, so later signing needs
    // no input. The second pair supplies a key whose signatures must be refused.
    if (!minisign("-G -W -p " + d + "/pub -s " + d + "/sec") ||
        !minisign("-G -W -p " + d + "/other.pub -s " + d + "/other.sec")) {
      dir_.reset();
      return;
    }
    // Every byte value, so that no text handling can pass unnoticed.
    std::string package;
    // Because 7 and 256 share no factor, i * 7 % 256 runs through all 256 values in the first 256
    // steps; for example i = 37 gives 259 % 256 = 3.
    for (int i = 0; i < 5000; ++i) package += static_cast<char>(i * 7 % 256);
    write_file(dir_->path() / "package", package);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "minisign is not installed (scripts/install-deps installs it)";
  }

  static std::filesystem::path path(const char* name) { return dir_->path() / name; }

  // A fresh signature of the package with this trusted comment.
  static std::string sign(const std::string& trusted_comment, bool legacy) {
    // Removing the previous signature means a failed signing leaves no file. read_file then
    // returns an empty string instead of the last case's signature, and the emptiness assertion
    // catches it.
    std::filesystem::remove(path("package.minisig"));
    const auto d = dir_->path().string();
    // -l asks for the legacy signature form. Without -x, minisign writes the signature beside its
    // input as package.minisig, which is the file read back.
    EXPECT_TRUE(minisign(std::string("-S") + (legacy ? " -l" : "") + " -s " + d + "/sec -m " + d +
                         "/package -t '" + trusted_comment + "'"));
    return read_file(path("package.minisig"));
  }

  // Shared by every test of the suite; a null pointer is the signal to skip.
  static inline std::unique_ptr<fakes::TempDir> dir_;
};

// Each case signs the untouched package afresh, applies its edit to copies and verifies against
// the fixed expected version 1.1.0. Cases therefore differ only in the trusted comment, the
// signature form, the edit and the key.
TEST_F(UpdaterMinisign, VerifiesOnlyAnUntouchedPackageOfTheOfferedVersion) {
  using Edit = std::function<void(std::string& package, std::string& sig)>;
  const Edit none = [](std::string&, std::string&) {};
  struct Case {
    const char* name;
    std::string trusted_comment;
    bool legacy;
    Edit edit;
    bool other_key;
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"good package", "timestamp:1700000000 version:1.1.0 file:package", false, none, false,
       nullptr},
      {"version alone", "version:1.1.0", false, none, false, nullptr},
      {"tab separated", "timestamp:1\tversion:1.1.0", false, none, false, nullptr},
      {"package byte flipped", "version:1.1.0", false,
       [](std::string& p, std::string&) { p[2500] ^= 0x01; }, false,
       "the package's signature does not verify"},
      {"package cut short", "version:1.1.0", false,
       [](std::string& p, std::string&) { p.pop_back(); }, false,
       "the package's signature does not verify"},
      // Past the algorithm and key id, inside the 64 signature bytes.
      {"signature byte flipped", "version:1.1.0", false,
       [](std::string&, std::string& s) { flip(s, 1, 40); }, false,
       "the package's signature does not verify"},
      {"trusted comment byte flipped", "timestamp:1700000000 version:1.1.0", false,
       [](std::string&, std::string& s) { s[line_start(s, 2) + 20] = '2'; }, false,
       "the trusted comment's signature does not verify"},
      {"global signature byte flipped", "version:1.1.0", false,
       [](std::string&, std::string& s) { flip(s, 3, 30); }, false,
       "the trusted comment's signature does not verify"},
      {"another key", "version:1.1.0", false, none, true, "the signature was made by another key"},
      {"legacy Ed", "version:1.1.0", true, none, false,
       "the signature is a legacy Ed signature; only prehashed ED is accepted"},
      {"no version", "timestamp:1700000000 file:package", false, none, false,
       "the trusted comment does not state version:1.1.0"},
      {"another version", "version:1.2.0", false, none, false,
       "the trusted comment does not state version:1.1.0"},
      {"an older version", "version:1.0.9", false, none, false,
       "the trusted comment does not state version:1.1.0"},
      {"version inside a longer one", "version:1.1.0.1", false, none, false,
       "the trusted comment does not state version:1.1.0"},
      {"version inside a longer field", "xversion:1.1.0", false, none, false,
       "the trusted comment does not state version:1.1.0"},
      {"version without its name", "1.1.0", false, none, false,
       "the trusted comment does not state version:1.1.0"},
      {"truncated in the global signature", "version:1.1.0", false,
       [](std::string&, std::string& s) { s.resize(s.size() - 20); }, false,
       "the global signature line is not base64 of 64 bytes"},
      {"truncated after the signature line", "version:1.1.0", false,
       [](std::string&, std::string& s) { s.resize(line_start(s, 2)); }, false,
       "the signature file has no trusted comment line"},
      {"oversized", "version:1.1.0", false,
       [](std::string&, std::string& s) { s.insert(line_start(s, 1) - 1, 4096, 'x'); }, false,
       "the signature file is larger than 4096 bytes"},
  };
  // Read once and copied per case, so one case's edit never reaches the next.
  const std::string original = read_file(path("package"));
  auto key = updater::read_public_key(read_file(path("pub")));
  auto other = updater::read_public_key(read_file(path("other.pub")));
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(other) << other.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string package = original;
    // A new signature per case, since edits change sig in place.
    std::string sig = sign(c.trusted_comment, c.legacy);
    ASSERT_FALSE(sig.empty());
    c.edit(package, sig);
    auto result = updater::verify(c.other_key ? *other : *key, package, sig, "1.1.0");
    if (!c.error) {
      EXPECT_TRUE(result) << result.error();
    } else {
      // The assertion stops the case before error() is read on a successful result, which holds no
      // error.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

}  // namespace
