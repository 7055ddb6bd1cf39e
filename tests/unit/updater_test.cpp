/*
 * Tests the updater's version reading and ordering, its reading of minisign public keys and
 * signature files, and verification, all against fixed text so no signer is needed. Each table
 * case pairs an input with a validity flag or the exact error text, so any change to a message
 * shows as a failure. The sample key's lines, its signature lines and a legacy signature of the
 * same file are joined by minisig() into whole files, one line changed at a time.
 */
#include "updater/signature.h"
#include "updater/version.h"

#include <gtest/gtest.h>

#include <string>

#include "build_config.h"

namespace {

// Accepted forms have three dot-separated numbers without leading zeros, then an optional
// pre-release after '-' and an optional build part after '+'. Each of these is made of non-empty
// dot-separated identifiers of letters, digits and hyphens, and numeric pre-release identifiers
// may not start with 0. The number range ends at 18446744073709551615, the largest 64-bit unsigned
// value, which is accepted while one more is refused.
TEST(UpdaterVersion, ReadsOnlyWellFormedVersions) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"1.0.9", true},          {"0.0.0", true},
      {"10.20.30", true},       {"1.1.0-beta.2", true},
      {"1.1.0-0.3.7", true},    {"1.1.0-x-y.z--", true},
      {"1.1.0+build.5", true},  {"1.1.0-rc.1+sha.abc", true},
      {"18446744073709551615.0.0", true},
      {"", false},              {"1", false},
      {"1.0", false},           {"1.0.0.0", false},
      {"v1.0.0", false},        {" 1.0.0", false},
      {"1.0.0 ", false},        {"01.0.0", false},
      {"1.00.0", false},        {"-1.0.0", false},
      {"+1.0.0", false},        {"1.0.x", false},
      {"1.0.0-", false},        {"1.0.0-a..b", false},
      {"1.0.0-01", false},      {"1.0.0-a_b", false},
      {"1.0.0+", false},        {"1.0.0+a..b", false},
      {"1.0.0+a+b", false},     {"18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::parse_version(c.text).has_value(), c.valid) << c.text;
}

// Ordering compares the three numbers first and puts a release above its pre-releases. Pre-release
// identifiers are compared one by one, numeric ones as numbers even past 64 bits, and build parts
// are ignored. Any text that does not parse makes the answer false.
TEST(UpdaterVersion, NewerFollowsSemanticOrder) {
  struct Case {
    const char* offered;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.0.10", "1.0.9", true},
      {"1.0.9", "1.0.10", false},
      {"1.1.0", "1.0.99", true},
      {"2.0.0", "1.99.99", true},
      {"1.0.9", "1.0.9", false},
      {"1.0.9+build.2", "1.0.9+build.1", false},  // the build part never decides
      {"1.1.0", "1.1.0-rc.1", true},             // a release after its pre-release
      {"1.1.0-rc.1", "1.1.0", false},
      {"1.1.0-rc.1", "1.0.9", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},    // more identifiers after equal ones
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},  // alphanumeric after numeric
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", false},
      {"1.0.0-beta.11", "1.0.0-beta.2", true},   // numeric identifiers as numbers
      {"1.0.0-beta.100000000000000000000", "1.0.0-beta.99999999999999999999", true},
      {"1.0.0-rc.1", "1.0.0-beta.11", true},     // others in ASCII order
      {"1.0.0-Beta", "1.0.0-alpha", false},      // upper case before lower case
      {"1.0.0-alpha-2", "1.0.0-alpha", true},
      {"not a version", "1.0.9", false},
      {"1.0.10", "garbage", false},
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater::is_newer(c.offered, c.current), c.newer) << c.offered << " > " << c.current;
}

// A key pair and a signature of "hello\n" made once with minisign, so that reading and a
// known answer need no signer at test time.
constexpr std::string_view SAMPLE_PUB =
    "untrusted comment: minisign public key 8A966A1FE41E2D39\n"
    "RWQ5LR7kH2qWipJtNgiOQqADlO1dBrKPDyel3mPu180Y7aQLTVGngJZu\n";
// The sample signature file's four lines are kept apart so a case can replace exactly one of them.
constexpr std::string_view SAMPLE_UNTRUSTED = "untrusted comment: signature from minisign secret key";
constexpr std::string_view SAMPLE_SIG_LINE =
    "RUQ5LR7kH2qWisfkO///TTmb5ypPkZaJrlh07IeoU4bm1J+yC1tNnPoHEcQbOnAPyaS4iRsgqn0It0B3bIumio1jt1XJ3uM6CAU=";
constexpr std::string_view SAMPLE_TRUSTED = "trusted comment: version:1.1.0";
constexpr std::string_view SAMPLE_GLOBAL =
    "AdKBnZiqt4FvuvVAERHln82wYOsqSlMRUZrwZRtA+v4n+T7LT4g3p7LflbUZzR8woldQjgUnqI/vz/GJJFPrCg==";
// The same file signed in the legacy way (-l).
constexpr std::string_view LEGACY_SIG_LINE =
    "RWQ5LR7kH2qWitJXLVCA4FC1uHH28JovnaK3Mno8VpNGgnMeB3z+SoG2VIamRk7GQtwt69XNwNA9Vb8NfXgjSgUkjOF3SugWEgk=";

// Joins the four lines with newlines and appends tail, a final newline by default. An empty tail
// gives a file without one; "\n\n" gives a file with text after it.
std::string minisig(std::string_view untrusted, std::string_view sig_line, std::string_view trusted,
                    std::string_view global, std::string_view tail = "\n") {
  return std::string(untrusted) + "\n" + std::string(sig_line) + "\n" + std::string(trusted) + "\n" +
         std::string(global) + std::string(tail);
}

// The unchanged file, which verifies "hello\n" for version 1.1.0 under SAMPLE_PUB.
std::string sample_minisig() {
  return minisig(SAMPLE_UNTRUSTED, SAMPLE_SIG_LINE, SAMPLE_TRUSTED, SAMPLE_GLOBAL);
}

TEST(UpdaterPublicKey, ReadsTheKeyIdAndKey) {
  auto key = updater::read_public_key(SAMPLE_PUB);
  ASSERT_TRUE(key) << key.error();
  // The comment prints the id as a little-endian number.
  std::array<std::uint8_t, 8> id{0x39, 0x2D, 0x1E, 0xE4, 0x1F, 0x6A, 0x96, 0x8A};
  EXPECT_EQ(key->key_id, id);
  // Only the first and last of the 32 key bytes are checked.
  EXPECT_EQ(key->key[0], 0x92);
  EXPECT_EQ(key->key[31], 0x6e);
}

TEST(UpdaterPublicKey, ReadsTheBuildSettingForm) {
  // Whatever key this build was configured with must be readable, or no update ever verifies.
  auto configured = updater::read_public_key_base64(build_config::update_pubkey);
  EXPECT_TRUE(configured) << configured.error();

  // "dW50…" is base64 of the sample's text.
  auto key = updater::read_public_key_base64(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEE5NjZBMUZFNDFFMkQzOQpSV1E1TFI3a0gy"
      "cVdpcEp0TmdpT1FxQURsTzFkQnJLUER5ZWwzbVB1MTgwWTdhUUxUVkduZ0padQo=");
  ASSERT_TRUE(key) << key.error();
  // The key bytes equal those read from the two-line text, so the setting is the whole key file in
  // base64.
  EXPECT_EQ(key->key, updater::read_public_key(SAMPLE_PUB)->key);

  auto bad = updater::read_public_key_base64("not base64!");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the public key setting is not base64");
}

// The full key line is 56 characters; dropping one leaves 55, which base64 in groups of four
// cannot be. A leading space is refused rather than trimmed. Dropping the last four characters
// leaves valid base64 that decodes too short.
TEST(UpdaterPublicKey, RefusesMalformedKeys) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "the public key has no untrusted comment line"},
      {"RWQ5LR7kH2qWipJtNgiOQqADlO1dBrKPDyel3mPu180Y7aQLTVGngJZu\n",
       "the public key has no untrusted comment line"},
      {"untrusted comment: x\n", "the public key has no key line"},
      {std::string(SAMPLE_PUB) + "more\n", "the public key has text after the key line"},
      {"untrusted comment: x\nRWQ5LR7kH2qWipJtNgiOQqADlO1dBrKPDyel3mPu180Y7aQLTVGngJZ\n",
       "the public key line is not base64"},
      {"untrusted comment: x\n RWQ5LR7kH2qWipJtNgiOQqADlO1dBrKPDyel3mPu180Y7aQLTVGngJZu\n",
       "the public key line is not base64"},
      // Three bytes short.
      {"untrusted comment: x\nRWQ5LR7kH2qWipJtNgiOQqADlO1dBrKPDyel3mPu180Y7aQLTVGn\n",
       "the public key is not an Ed25519 minisign key"},
      // "EE" in place of "Ed".
      {"untrusted comment: x\nRUU5LR7kH2qWipJtNgiOQqADlO1dBrKPDyel3mPu180Y7aQLTVGngJZu\n",
       "the public key is not an Ed25519 minisign key"},
  };
  for (const auto& c : cases) {
    auto key = updater::read_public_key(c.text);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error(), c.error) << c.text;
  }
}

TEST(UpdaterSignature, ReadsTheFourLines) {
  auto sig = updater::read_signature(sample_minisig());
  ASSERT_TRUE(sig) << sig.error();
  // The key id read from the signature line matches the public key's, and the trusted comment
  // comes back without its "trusted comment: " prefix.
  EXPECT_EQ(sig->key_id, updater::read_public_key(SAMPLE_PUB)->key_id);
  EXPECT_EQ(sig->trusted_comment, "version:1.1.0");
  // No final newline is as good as one.
  EXPECT_TRUE(updater::read_signature(
      minisig(SAMPLE_UNTRUSTED, SAMPLE_SIG_LINE, SAMPLE_TRUSTED, SAMPLE_GLOBAL, "")));
}

// A 74-byte signature line is 100 base64 characters, so cutting it to 96 leaves a whole but short
// encoding. A trailing "\r" is refused, and the trusted comment prefix must include its space.
TEST(UpdaterSignature, RefusesMalformedFiles) {
  // A 64-byte global signature ends in one leftover byte, written as two digits and "==". The
  // second digit carries two data bits and four bits that must be zero, and this change makes them
  // non-zero.
  std::string global_bad_padding(SAMPLE_GLOBAL);
  global_bad_padding[global_bad_padding.size() - 3] = 'D';  // sets a padding bit
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "the signature file has no untrusted comment line"},
      {minisig("untrusted: x", SAMPLE_SIG_LINE, SAMPLE_TRUSTED, SAMPLE_GLOBAL),
       "the signature file has no untrusted comment line"},
      {std::string(SAMPLE_UNTRUSTED) + "\n", "the signature file has no signature line"},
      {minisig(SAMPLE_UNTRUSTED, SAMPLE_SIG_LINE.substr(0, 96), SAMPLE_TRUSTED, SAMPLE_GLOBAL),
       "the signature line is not base64 of 74 bytes"},
      {minisig(SAMPLE_UNTRUSTED, std::string(SAMPLE_SIG_LINE) + "\r", SAMPLE_TRUSTED, SAMPLE_GLOBAL),
       "the signature line is not base64 of 74 bytes"},
      {minisig(SAMPLE_UNTRUSTED, LEGACY_SIG_LINE, SAMPLE_TRUSTED, SAMPLE_GLOBAL),
       "the signature is a legacy Ed signature; only prehashed ED is accepted"},
      // "ET" in place of "ED".
      {minisig(SAMPLE_UNTRUSTED, "RV" + std::string(SAMPLE_SIG_LINE.substr(2)), SAMPLE_TRUSTED,
               SAMPLE_GLOBAL),
       "the signature's algorithm is not ED"},
      {std::string(SAMPLE_UNTRUSTED) + "\n" + std::string(SAMPLE_SIG_LINE) + "\n",
       "the signature file has no trusted comment line"},
      {minisig(SAMPLE_UNTRUSTED, SAMPLE_SIG_LINE, "trusted comment:version:1.1.0", SAMPLE_GLOBAL),
       "the signature file has no trusted comment line"},
      {std::string(SAMPLE_UNTRUSTED) + "\n" + std::string(SAMPLE_SIG_LINE) + "\n" +
           std::string(SAMPLE_TRUSTED) + "\n",
       "the signature file has no global signature line"},
      {minisig(SAMPLE_UNTRUSTED, SAMPLE_SIG_LINE, SAMPLE_TRUSTED, SAMPLE_GLOBAL, "\n\n"),
       "the signature file has text after the global signature"},
      {minisig(SAMPLE_UNTRUSTED, SAMPLE_SIG_LINE, SAMPLE_TRUSTED, SAMPLE_GLOBAL.substr(0, 84)),
       "the global signature line is not base64 of 64 bytes"},
      {minisig(SAMPLE_UNTRUSTED, SAMPLE_SIG_LINE, SAMPLE_TRUSTED, global_bad_padding),
       "the global signature line is not base64 of 64 bytes"},
      {minisig(std::string(SAMPLE_UNTRUSTED) + std::string(4096, 'x'), SAMPLE_SIG_LINE,
               SAMPLE_TRUSTED, SAMPLE_GLOBAL),
       "the signature file is larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    auto sig = updater::read_signature(c.text);
    ASSERT_FALSE(sig) << c.text;
    EXPECT_EQ(sig.error(), c.error) << c.text;
  }
}

// The same signature fails on other content with the package error. With the right content but
// version 1.1.1 asked, it fails with the version error.
TEST(UpdaterSignature, VerifiesAKnownSignature) {
  auto key = updater::read_public_key(SAMPLE_PUB);
  ASSERT_TRUE(key);
  auto ok = updater::verify(*key, "hello\n", sample_minisig(), "1.1.0");
  EXPECT_TRUE(ok) << ok.error();
  auto other_file = updater::verify(*key, "hello!", sample_minisig(), "1.1.0");
  ASSERT_FALSE(other_file);
  EXPECT_EQ(other_file.error(), "the package's signature does not verify");
  auto other_version = updater::verify(*key, "hello\n", sample_minisig(), "1.1.1");
  ASSERT_FALSE(other_version);
  EXPECT_EQ(other_version.error(), "the trusted comment does not state version:1.1.1");
}

}  // namespace
