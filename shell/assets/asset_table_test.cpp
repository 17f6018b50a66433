/*
 * Checks path resolution, lookup, content types, script hashes and icon decoding against a test
 * table, an empty table and a damaged icon. When the build carries a front end, the table compiled
 * into the program is also compared with the files of the build directory, in both directions.
 */
#include "shell/assets/asset_table.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/build_paths.hpp"

namespace uvo {
const EmbeddedTable& embedded_test_assets();
namespace {

#ifdef UVO_UI_DIST
// Binary mode keeps newline translation from altering the bytes that are compared with the
// decompressed assets.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
#endif

TEST(AssetTable, RequestPathsResolveInOrderEndingAtThePage) {
  AssetTable assets(embedded_test_assets());
  struct Case {
    const char* request;
    const char* key;
  };
  // The last four requests match no candidate key and so end at the page; the two invalid bytes of
  // /%FF%FE have become two U+FFFD by then.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app-0a1b2c3d.js", "/assets/app-0a1b2c3d.js"},
      {"/assets/app-0a1b2c3d.js/", "/assets/app-0a1b2c3d.js"},
      {"/assets/%C3%A7%20x.txt", "/assets/\xC3\xA7 x.txt"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/x", "/index.html"},
      {"/assets/missing-12345678.js", "/index.html"},
      {"/%FF%FE", "/index.html"},
      {"/a%2", "/index.html"},
  };
  for (const Case& c : cases) {
    const EmbeddedAsset* entry = assets.resolve(c.request);
    // A null entry has to stop the test here, since the next check dereferences it.
    ASSERT_NE(entry, nullptr) << c.request;
    EXPECT_EQ(entry->key, c.key) << c.request;
  }
}

TEST(AssetTable, RequestKeysAreDecodedAndRepaired) {
  EXPECT_EQ(asset_request_key("/"), "index.html");
  EXPECT_EQ(asset_request_key("/a%20b/"), "a b");
  EXPECT_EQ(asset_request_key("/%FFx"), "\xEF\xBF\xBDx");
  // A percent sign without two hex digits after it stays as it is.
  EXPECT_EQ(asset_request_key("/100%"), "100%");
}

TEST(AssetTable, LookupDecompressesAndTypesBySignatureThenExtension) {
  AssetTable assets(embedded_test_assets());
  EXPECT_EQ(assets.lookup("/assets/app-0a1b2c3d.js"), "export const x = 1;\n");
  EXPECT_EQ(assets.lookup("/nothing"), std::nullopt);
  EXPECT_EQ(assets.lookup("index.html"), std::nullopt);  // keys begin with "/"

  struct Case {
    const char* key;
    const char* type;
  };
  for (const Case& c :
       {Case{"/index.html", "text/html"}, Case{"/assets/app-0a1b2c3d.js", "text/javascript"},
        Case{"/assets/pic.svg", "image/svg+xml"}, Case{"/assets/icon.dat", "image/png"},
        Case{"/assets/\xC3\xA7 x.txt", "text/plain"}}) {
    // An unknown key falls back to the page, so a file absent from the table would show up here as
    // the wrong type, text/html, and not as an empty result.
    auto asset = assets.find(c.key);
    ASSERT_TRUE(asset) << c.key;
    EXPECT_EQ(asset->mime_type, c.type) << c.key;
    EXPECT_TRUE(asset->brotli);
  }
}

TEST(AssetTable, ScriptHashesAreTheSha256OfEachModule) {
  AssetTable assets(embedded_test_assets());
  std::string js = "export const x = 1;\n";
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(js.data(), js.size(), digest, &n, EVP_sha256(), nullptr);
  unsigned char b64[64];
  // The 32 digest bytes become 44 Base64 characters. EVP_EncodeBlock also writes a terminating
  // NUL, which the buffer has room for and the returned length leaves out.
  int len = EVP_EncodeBlock(b64, digest, 32);
  std::string expected = "'sha256-" + std::string(reinterpret_cast<char*>(b64), len) + "'";
  // The opening quote and "sha256-" take 8 characters, the Base64 text 44 and the closing quote 1,
  // which makes 53.
  EXPECT_EQ(expected.size(), 53u);
  EXPECT_EQ(assets.script_hashes(), expected);
}

TEST(AssetTable, AnEmptyTableFindsNothing) {
  // The null pointers are never followed, because find_embedded returns on a count of zero before
  // it reads either array.
  EmbeddedTable empty{nullptr, 0, nullptr, 0, {}, {}};
  AssetTable assets(empty);
  EXPECT_EQ(assets.resolve("/"), nullptr);
  EXPECT_EQ(assets.find("/x"), std::nullopt);
  EXPECT_EQ(default_window_icon(empty), std::nullopt);
  // A damaged icon is no icon.
  EmbeddedTable damaged{nullptr, 0, nullptr, 0, {}, {2, 2, "not brotli"}};
  // The size of 2 by 2 and the non-empty data pass the first checks, so the refusal has to come
  // from decompression or from the comparison with the expected 16 bytes.
  EXPECT_EQ(default_window_icon(damaged), std::nullopt);
}

// The table compiled into the program holds exactly the files of the front end's build.
TEST(AssetTable, TheEmbeddedFrontEndEqualsTheBuildOutput) {
#ifndef UVO_UI_DIST
  GTEST_SKIP() << "this build carries no front end";
#else
  namespace fs = std::filesystem;
  const EmbeddedTable& table = embedded_ui_assets();
  AssetTable assets(table);
  std::set<std::string> built;
  size_t scripts = 0;
  for (const auto& file : fs::recursive_directory_iterator(UVO_UI_DIST)) {
    if (!file.is_regular_file()) continue;
    // generic_string writes forward slashes on every platform, as the table's keys do.
    std::string key = "/" + fs::relative(file.path(), UVO_UI_DIST).generic_string();
    built.insert(key);
    EXPECT_EQ(assets.lookup(key), read_file(file.path())) << key;
    if (key.ends_with(".js")) ++scripts;
  }
  std::set<std::string> embedded;
  for (size_t i = 0; i < table.count; ++i) embedded.insert(std::string(table.entries[i].key));
  // Comparing whole sets also catches an embedded entry that has no file in the build, which the
  // lookups in the loop above cannot notice.
  EXPECT_EQ(embedded, built);
  EXPECT_TRUE(built.contains("/index.html"));
  // One 53-character source per script module, separated by single spaces.
  EXPECT_EQ(table.script_hashes.size(), scripts * 54 - 1);

  // The default window icon: opaque inside, transparent in the rounded-off corner.
  auto icon = default_window_icon(table);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 128u);
  EXPECT_EQ(icon->height, 128u);
  ASSERT_EQ(icon->rgba.size(), 128u * 128 * 4);
  auto alpha = [&](size_t x, size_t y) {
    // Alpha is the last of a pixel's four bytes: for (64, 64) it lies at (64 * 128 + 64) * 4 + 3 =
    // 33027. The cast is needed because a signed char would turn 255 into -1.
    return static_cast<uint8_t>(icon->rgba[(y * 128 + x) * 4 + 3]);
  };
  EXPECT_EQ(alpha(64, 64), 255);
  EXPECT_EQ(alpha(0, 0), 0);
#endif
}

}  // namespace
}  // namespace uvo
