/*
 * Checks the places file through its public functions, on real files in a temporary directory. The
 * first test carries one file through adding, merging and removing, so its steps depend on the
 * ones before. The second writes contents that cannot be used, then reads and updates them.
 */
#include "core/ssh/key_places.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

using testing_support::TempDir;

TEST(KeyPlaces, RecordsUpdatesAndRemovesPlaces) {
  TempDir dir;
  auto file = dir / "ssh" / "key-places.json";
  EXPECT_TRUE(load_key_places(file).empty());

  record_key_place(file, "SHA256:b", KeyPlace{"c1", "h1", "u1", 100, 100}, "c1");
  EXPECT_EQ(dir.read("ssh/key-places.json"),
            "{\n  \"SHA256:b\": [\n    {\n      \"connection\": \"c1\",\n      \"host\": \"h1\",\n"
            "      \"user\": \"u1\",\n      \"since\": 100,\n      \"checked\": 100\n    }\n  ]\n}");
  // A check's result (no host) keeps the installation's host and user and the earlier since.
  record_key_place(file, "SHA256:b", KeyPlace{"c1", "", "", 200, 200}, "c1");
  record_key_place(file, "SHA256:a", KeyPlace{"c2", "h2", "u2", 0, 0}, "c2");
  auto places = load_key_places(file);
  // Three records gave two fingerprints, since the second call for SHA256:b merged into the entry
  // already there. ASSERT ends the test on a mismatch, before the indexing below.
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places.begin()->first, "SHA256:a");  // byte order
  const KeyPlace& p = places["SHA256:b"][0];
  EXPECT_EQ(p.host, "h1");
  EXPECT_EQ(p.user, "u1");
  EXPECT_EQ(p.since, 100u);
  EXPECT_EQ(p.checked, 200u);
  EXPECT_EQ(places["SHA256:a"][0].since, 0u);  // appended as given

  // A stored since of 0 becomes 1, not the later value.
  record_key_place(file, "SHA256:a", KeyPlace{"c2", "h2", "u2", 500, 500}, "c2");
  EXPECT_EQ(load_key_places(file)["SHA256:a"][0].since, 1u);

  // No place means removal. It was the only one under SHA256:a, so the fingerprint itself must go,
  // not stay with an empty list.
  record_key_place(file, "SHA256:a", std::nullopt, "c2");
  places = load_key_places(file);
  EXPECT_EQ(places.count("SHA256:a"), 0u);
  EXPECT_EQ(key_places_compact(places),
            R"({"SHA256:b":[{"connection":"c1","host":"h1","user":"u1","since":100,"checked":200}]})");
}

TEST(KeyPlaces, UnreadableFilesAreEmptyToReadersAndKeptByUpdates) {
  TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"duplicate member", R"({"SHA256:x":[{"connection":"c","connection":"d"}]})"},
      {"missing connection", R"({"SHA256:x":[{"host":"h"}]})"},
      {"negative time", R"({"SHA256:x":[{"connection":"c","since":-1}]})"},
      {"fractional time", R"({"SHA256:x":[{"connection":"c","checked":1.5}]})"},
      {"not JSON", "{"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    dir.write("key-places.json", text);
    EXPECT_TRUE(load_key_places(dir / "key-places.json").empty());
    record_key_place(dir / "key-places.json", "SHA256:y", KeyPlace{"c"}, "c");
    // The text must stay byte for byte, although the reader above took the file for empty: an
    // update built on that empty result would lose the stored places.
    EXPECT_EQ(dir.read("key-places.json"), text);
  }
  // Unknown members are read and dropped at the next write.
  dir.write("key-places.json", R"({"SHA256:x":[{"connection":"c","extra":true}]})");
  // Connection d differs from the stored c, so it is appended and the list grows to two.
  record_key_place(dir / "key-places.json", "SHA256:x", KeyPlace{"d"}, "d");
  EXPECT_EQ(dir.read("key-places.json").find("extra"), std::string::npos);
  EXPECT_EQ(load_key_places(dir / "key-places.json")["SHA256:x"].size(), 2u);
}

}  // namespace
}  // namespace uvo
