// "/qr/": the image decodes back to its text.
#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>

#include "api/system_testutil.h"

namespace qm::api {
namespace {

using testutil::APITest;
using testutil::Reply;

// What zbarimg reads from the PNG, or "" when it finds no code (or is missing).
std::string decode(const std::string& png, const std::string& dir) {
  std::string path = dir + "/qr.png";
  std::ofstream(path, std::ios::binary) << png;
  std::string cmd = "zbarimg --quiet --raw " + path + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool haveZbar() { return std::system("command -v zbarimg >/dev/null 2>&1") == 0; }

using QRTest = APITest;

TEST_F(QRTest, TheDeviceIDComesBackFromTheImage) {
  if (!haveZbar()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  Start();
  testutil::CurlRequest req("GET", "/qr/?text=" + myID.String());
  req.api_key = false;
  Reply r = testutil::Curl(addr, req);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "image/png");
  EXPECT_FALSE(r.Has("cache-control"));
  ASSERT_TRUE(r.body.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(decode(r.body, dir.path()), myID.String());
}

TEST(QRCode, GeometryAndTextsThatCannotBeEncoded) {
  // A version-1 code is 21 modules; with a quiet zone of four on each side and eight pixels
  // a module the image is 29 * 8 pixels square.
  auto png = QRCodePNG("A");
  ASSERT_TRUE(png);
  auto be32 = [&](size_t off) {
    const auto* b = reinterpret_cast<const unsigned char*>(png->data() + off);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  };
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 29u * 8);
  EXPECT_EQ(be32(20), 29u * 8);

  EXPECT_FALSE(QRCodePNG(""));
  EXPECT_FALSE(QRCodePNG(std::string(8000, 'x')));
  EXPECT_TRUE(QRCodePNG(std::string("nul\0inside", 10)));
}

TEST_F(QRTest, TextsThatCannotBeEncodedAnswerInvalid) {
  Start();
  for (const std::string& text : {std::string(), std::string(8000, 'x')}) {
    Reply r = Get("/qr/?text=" + text);
    EXPECT_EQ(r.status, 500) << text.size();
    EXPECT_EQ(r.body, "Invalid\n");
  }
  EXPECT_EQ(Get("/qr/").status, 500);
}

}  // namespace
}  // namespace qm::api
