// The updater's rules that need no server: versions, base64, trust rules, names, settings, strict JSON, the
// check result.
#include <gtest/gtest.h>

#include <fstream>

#include "common/base64.hpp"
#include "common/fs.hpp"
#include "desktop/core/updater.hpp"
#include "desktop/platform/fake/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace mnemix::desktop {
namespace {

using testing::file_bytes;

// Each case only checks whether parse_app_version returns a value. Surrounding white space,
// including Unicode spaces, and any run of lower-case v are dropped. There must be exactly three
// cores, each fitting in 64 bits and carrying at most one leading plus. Anything after + is
// refused, and so is a bare trailing hyphen.
TEST(AppVersion, Parsing) {
  struct Case {
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {"1.2.3", true},
      {"v1.2.3", true},
      {"vvv1.2.3", true},
      {"V1.2.3", false},  // only a lower-case v is dropped
      {" 1.2.3 ", true},
      {"\u00a0\u20031.2.3\u3000", true},  // Unicode white space
      {"\t v1.2.3\n", true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1..3", false},
      {"1.2.3+5", false},
      {"1.2.3+build", false},
      {"1.2.3-", false},
      {"+1.+2.+3", true},
      {"1.2.++3", false},
      {"1.2.-3", false},
      {"1.2. 3", false},
      {"18446744073709551615.0.0", true},
      {"18446744073709551616.0.0", false},
      {"1.2.3-beta..1", true},  // an empty identifier is a text
      {"1.2.3-beta.1-rc", true},
      {"", false},
      {"v", false},
      {"1.2.x", false},
      {"1.2.3 -beta", false},
  };
  // The text is streamed into the failure message, so a failing case names itself among the many.
  for (const auto& c : cases) EXPECT_EQ(parse_app_version(c.text).has_value(), c.readable) << c.text;

  // One text covers every identifier kind: "+7" becomes the number 7. A digit run one past the
  // largest 64-bit value stays a text identifier instead of making the parse fail.
  auto v = parse_app_version("1.2.3-beta.+7.x.18446744073709551616");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->pre.size(), 4u);
  EXPECT_EQ(std::get<std::string>(v->pre[0]), "beta");
  EXPECT_EQ(std::get<uint64_t>(v->pre[1]), 7u);
  EXPECT_EQ(std::get<std::string>(v->pre[2]), "x");
  EXPECT_EQ(std::get<std::string>(v->pre[3]), "18446744073709551616");  // too large for a number
}

// Leading zeros and the v prefix do not affect order. Numeric pre-release identifiers compare by
// value, so 2 is below 10. A number ranks below a text. When one list is a prefix of the other,
// the longer list wins. Texts compare by byte, so B (0x42) precedes a (0x61).
TEST(AppVersion, Order) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a compared with b
  };
  const Case cases[] = {
      {"v1.2.3", "1.2.3", 0},
      {"01.002.3", "1.2.3", 0},
      {"1.2.3-beta.2", "1.2.3-beta.10", -1},
      {"1.2.3-beta.2", "1.2.3", -1},
      {"1.2.3-1", "1.2.3-alpha", -1},
      {"1.2.3-alpha", "1.2.3-alpha.1", -1},  // the longer list ranks higher
      {"1.2.3-alpha.beta", "1.2.3-alpha.1", 1},
      {"1.2.3-B", "1.2.3-a", -1},  // texts byte by byte
      {"1.2.3-+1", "1.2.3-1", 0},
      {"1.10.0", "1.9.9", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.2.4-alpha", "1.2.3", 1},
      {"0.0.1", "0.0.0", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_app_version(c.a), b = parse_app_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    // Only the sign of compare_versions matters, so (got > 0) - (got < 0) folds any result to -1,
    // 0 or 1; a result of 7 gives 1 - 0 = 1.
    int got = compare_versions(*a, *b);
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so every pair also checks that the comparison is
    // antisymmetric.
    int back = compare_versions(*b, *a);
    EXPECT_EQ((back > 0) - (back < 0), -c.order) << c.b << " vs " << c.a;
  }
}

// The decoder takes only the standard alphabet with mandatory padding. The length must be a
// multiple of four and white space is refused. Padding may appear only at the end of the last
// group. Bits left over after the final byte must be zero: in "Zg==", g is 32 (100000) and leaves
// 0000, while h is 33 and leaves 0001, so "Zh==" fails.
TEST(Base64, StrictDecoding) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/8=", std::string("\xfb\xff", 2)},
      {"Zg", std::nullopt},      // padding required
      {"Zg=", std::nullopt},     // length not a multiple of four
      {"Zm9v\n", std::nullopt},  // no white space
      {"Zm 9v", std::nullopt},
      {"Zm9v====", std::nullopt},  // a group of padding only
      {"Zg==Zm9v", std::nullopt},  // padding inside
      {"Z===", std::nullopt},
      {"Zh==", std::nullopt},  // unused bits set
      {"-_8=", std::nullopt},  // the URL alphabet is not standard base64
      {"Zm9v!A==", std::nullopt},
  };
  // Comparing the optionals directly separates a refusal (nullopt) from a decode to the wrong
  // bytes or to an empty string.
  for (const auto& c : cases) EXPECT_EQ(base64_decode_strict(c.text), c.bytes) << c.text;
  // The string holds each byte value once, so a long enough prefix passes every value through the
  // encoder and back.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 250 to 257 cover every remainder modulo 3 (250 mod 3 is 1, 251 is 2, 252 is 0). The
  // round trip therefore exercises two padding characters, one, and none.
  for (size_t n = 0; n < 8; ++n)
    EXPECT_EQ(base64_decode_strict(base64_encode(all.substr(0, 250 + n))), all.substr(0, 250 + n));
}

// A trusted artifact needs a non-empty file name without "..", either slash or a colon. Its sha256
// must be exactly 64 hex digits, and its size must be non-zero. Spaces, non-ASCII letters and
// upper-case hex are all accepted.
TEST(UpdateArtifact, TrustRules) {
  // 64 hex characters is the length of a SHA-256 digest, so 63, 65 or a non-hex g are each refused
  // below.
  const std::string hex(64, 'a');
  struct Case {
    UpdateArtifact artifact;
    bool trusted;
  };
  const Case cases[] = {
      {{"mnemix-1.2.3.run", hex, 10}, true},
      {{"a b é.exe", std::string(32, 'A') + std::string(32, '0'), 1}, true},
      {{"", hex, 10}, false},
      {{"../x", hex, 10}, false},
      {{"x..y", hex, 10}, false},
      {{"dir/x", hex, 10}, false},
      {{"dir\\x", hex, 10}, false},
      {{"C:x.exe", hex, 10}, false},
      {{"x", std::string(63, 'a'), 10}, false},
      {{"x", std::string(65, 'a'), 10}, false},
      {{"x", std::string(63, 'a') + "g", 10}, false},
      {{"x", hex, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(artifact_is_trustworthy(c.artifact), c.trusted) << c.artifact.file;
}

TEST(UpdateDownload, NamesAndUrls) {
  // Each byte of the UTF-8 form is encoded: é is the two bytes C3 A9, hence %C3%A9. Only ASCII
  // letters, digits and -._~ pass through unchanged.
  EXPECT_EQ(percent_encode("a b é.exe"), "a%20b%20%C3%A9.exe");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("x+y%z?#&="), "x%2By%25z%3F%23%26%3D");
  struct Case {
    const char* name;
    const char* part;
  };
  // The last suffix is replaced by .part, or .part is appended when there is none. A name that
  // only starts with a dot counts as suffix-less, and x.tar.gz keeps its .tar.
  const Case cases[] = {{"x.exe", "x.part"}, {"x", "x.part"}, {".x", ".x.part"}, {"x.tar.gz", "x.tar.part"}};
  for (const auto& c : cases)
    EXPECT_EQ(part_path(fs::path("/d") / c.name), fs::path("/d") / c.part) << c.name;

  UpdaterConfig config;
  // The two trailing slashes on base_url collapse into a single separator before /download/, as
  // the expected URL shows.
  config.base_url = "https://u.example.invalid//";
  EXPECT_EQ(download_url(config, "a b é.exe"),
            "https://u.example.invalid/download/kitefold/mnemix/a%20b%20%C3%A9.exe");

  fake::FakeFolders folders;
  // With the cache folder unset, update_download_dir throws UpdateFailure. Once it is set, the
  // download folder is nested two levels below it.
  EXPECT_THROW(update_download_dir(folders), UpdateFailure);
  folders.cache = "/home/u/.cache";
  EXPECT_EQ(update_download_dir(folders), fs::path("/home/u/.cache/kitefold-updates/mnemix"));
}

// Any problem in the file yields the defaults: no channel and no sequences, not whatever was read
// before the fault. For example, a duplicated "channel" key returns nullopt even though "beta"
// came first. Trailing text, wrong types, negative, fractional or overflowing numbers, a
// non-object, invalid UTF-8 and an empty file all behave the same way.
TEST(UpdateSettings, ReadingIsStrictAndFallsBackToTheDefaults) {
  testing::TempDir dir;
  const fs::path file = dir.file("update.json");
  struct Case {
    std::string text;
    std::optional<std::string> channel;
    std::map<std::string, uint64_t> sequences;
  };
  const std::map<std::string, uint64_t> none;
  const Case cases[] = {
      {R"({"channel": "beta", "lastSequence": {"beta": 9, "release": 0}})",
       "beta",
       {{"beta", 9}, {"release", 0}}},
      {" \n{\"channel\": null}\n\t ", std::nullopt, none},
      {R"({"lastSequence": {"release": 18446744073709551615}, "other": [1, 2]})",
       std::nullopt,
       {{"release", 18446744073709551615ull}}},
      {R"({"channel": "nightly"})", "nightly", none},  // kept; it reads as release
      {R"({"channel": "beta", "channel": "release"})", std::nullopt, none},
      {R"({"channel": "beta"} x)", std::nullopt, none},
      {R"({"channel": "beta"}{})", std::nullopt, none},
      {R"({"channel": 1})", std::nullopt, none},
      {R"({"channel": "beta", "lastSequence": {"beta": -1}})", std::nullopt, none},
      {R"({"channel": "beta", "lastSequence": {"beta": 1.0}})", std::nullopt, none},
      {R"({"channel": "beta", "lastSequence": {"beta": 18446744073709551616}})", std::nullopt, none},
      {R"({"channel": "beta", "lastSequence": [1]})", std::nullopt, none},
      {R"({"channel": "beta", "lastSequence": null})", std::nullopt, none},
      {"[\"beta\"]", std::nullopt, none},
      {"{\"channel\": \"b\xff\"}", std::nullopt, none},
      {"", std::nullopt, none},
  };
  for (const auto& c : cases) {
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text; }
    UpdateSettings s = load_update_settings(file);
    EXPECT_EQ(s.channel, c.channel) << c.text;
    EXPECT_EQ(s.last_sequence, c.sequences) << c.text;
  }
  // Loading keeps an unknown channel such as "nightly" as written. stored_channel reads it, and
  // any case variant like "Beta", as "release".
  EXPECT_EQ(stored_channel(UpdateSettings{"nightly", {}}), "release");
  EXPECT_EQ(stored_channel(UpdateSettings{"Beta", {}}), "release");
  EXPECT_EQ(stored_channel(UpdateSettings{"beta", {}}), "beta");
  // A missing file and a folder in the file's place both give the defaults instead of throwing.
  EXPECT_EQ(load_update_settings(dir.file("missing.json")).channel, std::nullopt);
  fs::create_directory(dir.file("folder.json"));
  EXPECT_EQ(load_update_settings(dir.file("folder.json")).channel, std::nullopt);
}

TEST(UpdateSettings, WrittenTextByteForByte) {
  // The text is fixed byte for byte: two-space indent, no trailing newline, a null channel, and an
  // empty map written as {} on one line.
  EXPECT_EQ(update_settings_text(UpdateSettings{}), "{\n  \"channel\": null,\n  \"lastSequence\": {}\n}");
  EXPECT_EQ(update_settings_text(UpdateSettings{"beta", {{"beta", 9}, {"release", 18446744073709551615ull}}}),
            "{\n  \"channel\": \"beta\",\n  \"lastSequence\": {\n    \"beta\": 9,\n"
            "    \"release\": 18446744073709551615\n  }\n}");

  testing::TempDir dir;
  OwnerOnlyFiles files(1);
  const fs::path file = dir.path() / "a" / "b" / "update.json";
  // The parent folders a and b do not exist yet, so a successful save shows that it creates them.
  save_update_settings(files, file, UpdateSettings{"release", {{"release", 3}}});
  EXPECT_EQ(file_bytes(file),
            "{\n  \"channel\": \"release\",\n  \"lastSequence\": {\n    \"release\": 3\n  }\n}");
  UpdateSettings back = load_update_settings(file);
  EXPECT_EQ(back.channel, "release");
  EXPECT_EQ(back.last_sequence.at("release"), 3u);
  // A folder in the way of the file: the message with the system's text.
  fs::create_directories(dir.path() / "blocked" / "update.json");
  try {
    save_update_settings(files, dir.path() / "blocked" / "update.json", UpdateSettings{});
    ADD_FAILURE() << "no failure";
  } catch (const UpdateFailure& e) {
    // rfind with position 0 only matches at the start, so this checks the prefix while letting the
    // system's text follow.
    EXPECT_EQ(std::string(e.what()).rfind("Could not save the update settings: ", 0), 0u) << e.what();
  }
}

// nested(2) is "[[]]". Placed as a value inside the outer object it adds one level, so nested(63)
// reaches the 64 levels accepted and nested(64) one too many.
std::string nested(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

// The envelope needs string payload and signature fields. keyId may be a string or null, and
// unknown keys are ignored. Duplicate keys, any trailing text (even a comma) and a non-object top
// level are refused, while surrounding white space is allowed.
TEST(UpdateManifestText, EnvelopeStrictness) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"payload": "{}", "signature": "AA=="})", true},
      {R"({"payload": "{}", "signature": "AA==", "keyId": null, "other": 1})", true},
      {R"( {"payload": "{}", "signature": "AA==", "keyId": "k"} )", true},
      {R"({"payload": "{}", "signature": "AA==", "payload": "{}"})", false},
      {R"({"payload": "{}", "signature": "AA=="} {})", false},
      {R"({"payload": "{}", "signature": "AA=="},)", false},
      {R"({"payload": "{}"})", false},
      {R"({"signature": "AA=="})", false},
      {R"({"payload": {}, "signature": "AA=="})", false},
      {R"({"payload": "{}", "signature": 5})", false},
      {R"({"payload": "{}", "signature": "AA==", "keyId": 7})", false},
      {R"(["payload"])", false},
      {R"({"payload": "{}", "signature": "AA==", "x": )" + nested(63) + "}", true},  // 64 levels
      {R"({"payload": "{}", "signature": "AA==", "x": )" + nested(64) + "}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_signed_manifest(c.text).has_value(), c.accepted) << c.text;
}

// Numbers must be integers: schemaVersion must fit 32 unsigned bits (4294967295 passes, 4294967296
// fails) and sequence 64 bits. app and channel must be strings. releaseNotes and minSupported may
// be null but isCritical may not. Each artifact must be an object with an integer size, and a
// version like "1" is not parsed at this stage.
TEST(UpdateManifestText, PayloadStrictness) {
  const std::string base =
      R"("schemaVersion": 1, "sequence": 5, "app": "mnemix", "channel": "release", "version": "1.2.3")";
  // sha256 "00" passes here: parsing checks only types, while artifact_is_trustworthy judges the
  // values.
  const std::string art = R"("file": "x.run", "sha256": "00", "size": 3)";
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(, "releaseNotes": null, "minSupported": null, "isCritical": true, "x": [1])" + "}",
       true},
      {"{" + base + R"(, "artifacts": {"linux": {)" + art + R"(, "extra": 1}}})", true},
      {"{" + base + R"(, "sequence": 6})", false},  // a key twice
      {"{" + base + "} trailing", false},
      {R"({"schemaVersion": 1.0, "sequence": 5, "app": "mnemix", "channel": "release", "version": "1.2.3"})",
       false},
      {R"({"schemaVersion": 4294967296, "sequence": 5, "app": "mnemix", "channel": "release", "version": "1"})",
       false},
      {R"({"schemaVersion": 4294967295, "sequence": 5, "app": "mnemix", "channel": "release", "version": "1"})",
       true},
      {R"({"schemaVersion": 1, "sequence": -1, "app": "mnemix", "channel": "release", "version": "1.2.3"})",
       false},
      {R"({"schemaVersion": 1, "sequence": 18446744073709551616, "app": "mnemix", "channel": "release", "version": "1"})",
       false},
      {R"({"schemaVersion": 1, "sequence": 18446744073709551615, "app": "mnemix", "channel": "release", "version": "1"})",
       true},
      {R"({"schemaVersion": 1, "sequence": "5", "app": "mnemix", "channel": "release", "version": "1.2.3"})",
       false},
      {R"({"schemaVersion": 1, "app": "mnemix", "channel": "release", "version": "1.2.3"})", false},
      {R"({"schemaVersion": 1, "sequence": 5, "channel": "release", "version": "1.2.3"})", false},
      {R"({"schemaVersion": 1, "sequence": 5, "app": "mnemix", "channel": null, "version": "1.2.3"})", false},
      {"{" + base + R"(, "isCritical": "yes"})", false},
      {"{" + base + R"(, "isCritical": null})", false},
      {"{" + base + R"(, "releaseNotes": 3})", false},
      {"{" + base + R"(, "minSupported": false})", false},
      {"{" + base + R"(, "artifacts": []})", false},
      {"{" + base + R"(, "artifacts": {"linux": {"file": "x", "sha256": "00"}}})", false},
      {"{" + base + R"(, "artifacts": {"linux": {"file": "x", "sha256": "00", "size": 1.5}}})", false},
      {"{" + base + R"(, "artifacts": {"linux": {"file": "x", "sha256": "00", "size": 1, "size": 2}}})",
       false},
      {"{" + base + R"(, "artifacts": {"linux": "x.run"}})", false},
      {"{" + base + R"(, "x": )" + nested(63) + "}", true},
      {"{" + base + R"(, "x": )" + nested(64) + "}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_update_manifest(c.text).has_value(), c.accepted) << c.text;
}

// The helper builds a minimal release-channel manifest with sequence 4 and no artifacts, which
// each test then adjusts.
UpdateManifest manifest(const std::string& version) {
  UpdateManifest m;
  m.schema_version = 1;
  m.sequence = 4;
  m.app = "mnemix";
  m.channel = "release";
  m.version = version;
  return m;
}

TEST(UpdateCheckResult, StatusNotesAndKeyOrder) {
  UpdaterConfig config;
  UpdateManifest m = manifest("1.3.0");
  m.release_notes = "Faster recall";
  m.is_critical = true;
  m.min_supported = "1.2.5";
  Json r = build_check_result(config, "1.2.3", m, "release");
  // Comparing the dumped text also fixes the key order. unsupported is true because 1.2.3 is below
  // minSupported 1.2.5. With no linux artifact, installerAvailable is false and manualNote is
  // present.
  EXPECT_EQ(
      dump_json(r),
      R"({"currentVersion": "1.2.3", "channel": "release", "status": "available", "latestVersion": "1.3.0", )"
      R"("releaseNotes": "Faster recall", "isCritical": true, "unsupported": true, "installerAvailable": false, )"
      R"("manualNote": "No installer is published for this platform (linux) yet; download it from the website.", )"
      R"("sequence": 4})");

  struct Case {
    const char* current;
    const char* offered;
    std::optional<std::string> min_supported;
    bool linux_artifact;
    const char* status;
    bool unsupported;
    bool note;
  };
  // An offer equal to current, even spelled with a v, is up-to-date, and a lower offer is ahead. A
  // pre-release current is below its release. An unreadable or equal minSupported does not make
  // the version unsupported, while being below it does regardless of status. The note appears only
  // for an available offer without a linux artifact.
  const Case cases[] = {
      {"1.2.3", "1.2.3", std::nullopt, false, "up-to-date", false, false},
      {"1.2.3", "v1.2.3", std::nullopt, false, "up-to-date", false, false},
      {"1.2.3", "1.2.2", std::nullopt, false, "ahead", false, false},
      {"1.2.3-rc.1", "1.2.3", std::nullopt, true, "available", false, false},
      {"1.2.3", "1.2.4", std::string("not a version"), false, "available", false, true},
      {"1.2.3", "1.2.4", std::string("1.2.3"), false, "available", false, true},
      {"1.2.3", "1.2.2", std::string("1.2.4"), false, "ahead", true, false},
  };
  for (const auto& c : cases) {
    UpdateManifest mc = manifest(c.offered);
    mc.min_supported = c.min_supported;
    if (c.linux_artifact) mc.artifacts["linux"] = UpdateArtifact{"x.run", std::string(64, '0'), 1};
    // A windows artifact is always present, so only the linux entry decides installerAvailable.
    mc.artifacts["windows"] = UpdateArtifact{"x.exe", std::string(64, '0'), 1};
    Json got = build_check_result(config, c.current, mc, "release");
    EXPECT_EQ(got["status"], c.status) << c.current << " " << c.offered;
    EXPECT_EQ(got["unsupported"], c.unsupported) << c.current << " " << c.offered;
    EXPECT_EQ(got["installerAvailable"], c.linux_artifact);
    EXPECT_EQ(got["manualNote"].is_string(), c.note) << c.current << " " << c.offered;
    EXPECT_EQ(got["releaseNotes"], nullptr);
  }
}

TEST(UpdateCheckResult, Refusals) {
  UpdaterConfig config;
  // The lambda returns the UpdateFailure text, or "accepted" when nothing throws, so a missing
  // refusal still shows as a plain mismatch.
  auto message = [&](UpdateManifest m, const std::string& current, const std::string& channel) {
    try {
      build_check_result(config, current, m, channel);
    } catch (const UpdateFailure& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  UpdateManifest other_app = manifest("1.3.0");
  other_app.app = "hearthkin";
  EXPECT_EQ(message(other_app, "1.2.3", "release"), "The update manifest is for hearthkin, not mnemix");
  EXPECT_EQ(message(manifest("1.3.0"), "1.2.3", "beta"),
            "The update manifest is for the release channel, not beta");
  // "1.2" lacks a patch number, so the app's own version fails to parse and the check is refused.
  EXPECT_EQ(message(manifest("1.3.0"), "1.2", "release"), "This app's version \"1.2\" is unreadable");
  EXPECT_EQ(message(manifest("1.3"), "1.2.3", "release"), "The update manifest has an unreadable version");
}

TEST(UpdaterConfigFile, ReadsTheTestConfiguration) {
  testing::TempDir dir;
  std::ofstream(dir.file("c.json")) << R"({"baseUrl": "http://127.0.0.1:9", "keyId": "k", "publicKey": "p",)"
                                       R"( "signingLabel": "l\n", "restartProgram": "/bin/true"})";
  // The JSON escape \n arrives as a real newline in signing_label. platform_key becomes linux and
  // ca_file stays empty when the file names neither.
  UpdaterConfig c = read_updater_config_file(dir.file("c.json"));
  EXPECT_EQ(c.base_url, "http://127.0.0.1:9");
  EXPECT_EQ(c.signing_label, "l\n");
  EXPECT_EQ(c.restart_program, "/bin/true");
  EXPECT_EQ(c.platform_key, "linux");
  EXPECT_EQ(c.ca_file, "");
  std::ofstream(dir.file("bad.json")) << R"({"baseUrl": "http://127.0.0.1:9"})";
  // A file holding only baseUrl throws std::runtime_error.
  EXPECT_THROW(read_updater_config_file(dir.file("bad.json")), std::runtime_error);

  // Only the compiled configuration's shape is checked: field lengths, a public key that decodes
  // as strict base64, and a label of 34 printable non-space ASCII characters followed by a
  // newline.
  UpdaterConfig compiled = compiled_updater_config();
  EXPECT_NE(compiled.base_url.find(".invalid"), std::string::npos);
  EXPECT_EQ(compiled.key_id.size(), 14u);
  EXPECT_EQ(compiled.public_key.size(), 60u);
  EXPECT_EQ(base64_decode_strict(compiled.public_key).value_or("").size(), 44u);
  ASSERT_EQ(compiled.signing_label.size(), 35u);
  EXPECT_EQ(compiled.signing_label.back(), '\n');
  for (size_t i = 0; i < 34; ++i)
    EXPECT_TRUE(compiled.signing_label[i] > 0x20 && compiled.signing_label[i] < 0x7f);
}

}  // namespace
}  // namespace mnemix::desktop
