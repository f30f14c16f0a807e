/*
 * Tests that split_multipart_file splits a multipart body stored in a file into parts. File parts
 * are written to new owner-only files under the given folder, and text parts are kept in memory. A
 * body cut short or an oversized text part throws BadRequestError and leaves the folder absent or
 * empty.
 */
#include "engine/http/upload.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace mnemix::engine::http {
namespace {

namespace fs = std::filesystem;

using testing::file_bytes;

TEST(UploadBodies, FilePartsGoToFilesWhateverTheirSizeAndContent) {
  testing::TempDir dir;
  // Content that holds pieces of the separator and crosses the reader's 64 KiB windows.
  std::string big;
  // Each line holds prefixes of the separator "\r\n--XYZ", so a partial match must not end the
  // part; 5000 lines give over 100 KB of content.
  for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + "\r\n--XY\r\n-\r\n--X";
  const std::string body =
      "preamble\r\n--XYZ\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"a.tgz\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      big + "\r\n--XYZ\r\nContent-Disposition: form-data; name=\"passphrase\"\r\n\r\nsecret\r\n--XYZ--\r\n";
  std::ofstream(dir.file("body"), std::ios::binary) << body;
  auto parts = split_multipart_file(dir.file("body"), "multipart/form-data; boundary=XYZ", dir.path() / "up");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "archive");
  EXPECT_EQ(parts[0].filename, "a.tgz");
  EXPECT_EQ(file_bytes(parts[0].file), big);
  // Masking with perms::all drops any special bits, so this checks for exactly 0600.
  EXPECT_EQ(fs::status(parts[0].file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(parts[1].name, "passphrase");
  // A part without a filename gets no file; its value is in content.
  EXPECT_TRUE(parts[1].file.empty());
  EXPECT_EQ(parts[1].content, "secret");

  // A body cut inside a part, or a text part over its limit, is refused and leaves no file.
  for (std::string bad :
       {body.substr(0, body.size() / 2), "--XYZ\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\n" +
                                             std::string(70000, 'a') + "\r\n--XYZ--"}) {
    std::ofstream(dir.file("bad"), std::ios::binary) << bad;
    EXPECT_THROW(
        split_multipart_file(dir.file("bad"), "multipart/form-data; boundary=XYZ", dir.path() / "bad-up"),
        BadRequestError);
    // The output folder may never be created, or may exist but hold nothing.
    EXPECT_TRUE(!fs::exists(dir.path() / "bad-up") || fs::is_empty(dir.path() / "bad-up"));
  }
}

}  // namespace
}  // namespace mnemix::engine::http
