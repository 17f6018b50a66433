/*
 * Writes small files into a scratch folder and compares their fingerprints with values worked out
 * independently: the expected sample bytes, fixed times, and the refusals for paths that are not
 * regular files. The tests rely on put and on resetting the time to change one property at once.
 */
#include "large/fingerprint.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>

#include "large/errors.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "uvo-fp-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { fs::remove_all(path); }
};

void put(const fs::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are written before the
  // caller takes a fingerprint.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

uint32_t crc_of(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

TEST(FileFingerprint, SamplesSeventeenBlocks) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::string sampled;  // what the 17 reads see, in order
  };
  // A file shorter than a block is read from offset 0 by each of the 17 samples.
  std::string abc17;
  for (int i = 0; i < 17; ++i) abc17 += "abc";
  std::string page(4096, 'x');
  page[7] = 'y';
  std::string page17;
  for (int i = 0; i < 17; ++i) page17 += page;
  // 4,096 + 16 x 1,000 bytes: the samples start 1,000 bytes apart.
  std::string spread;
  // The period of 23 does not divide 1000, so the 17 samples start at different letters and a
  // wrong offset changes the CRC.
  for (int i = 0; i < 20096; ++i) spread.push_back(static_cast<char>('a' + i % 23));
  std::string spread_samples;
  for (int i = 0; i < 17; ++i) spread_samples += spread.substr(static_cast<size_t>(i) * 1000, 4096);
  const Case cases[] = {
      {"empty", "", ""},
      {"abc", "abc", abc17},
      {"page", page, page17},
      {"spread", spread, spread_samples},
  };
  for (const auto& c : cases) {
    put(dir.path / c.name, c.bytes);
    auto fp = file_fingerprint(dir.path / c.name);
    ASSERT_TRUE(fp) << c.name;
    EXPECT_EQ(fp->size, c.bytes.size()) << c.name;
    EXPECT_EQ(fp->samples, crc_of(c.sampled)) << c.name;
    EXPECT_TRUE(fp->modified.has_value());
    EXPECT_FALSE(fp->identity.has_value());
  }
  // crc_of uses zlib as well; the literal pins the result independently of it.
  EXPECT_EQ(file_fingerprint(dir.path / "abc")->samples, 0x245F48C9u);
}

TEST(FileFingerprint, ChangesWithTimeSizeAndSampledBytesOnly) {
  ScratchDir dir;
  fs::path p = dir.path / "f";
  // For 1 MiB the samples start (1048576 - 4096) / 16 = 65,280 bytes apart, so bytes 4096 to
  // 65,279 are never read.
  std::string big(1 << 20, 'q');
  put(p, big);
  // Each put gives the file a new write time, which has to be set back before the other fields can
  // be compared alone.
  auto set_time = [&](long sec) {
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  };
  set_time(1'700'000'000);
  Fingerprint before = *file_fingerprint(p);
  EXPECT_EQ(*before.modified, 1'700'000'000ULL * 10'000'000 + kUnixEpochTicks);

  // A byte between two sampled blocks, same size and time: not noticed.
  big[4096 + 100] = 'Z';
  put(p, big);
  set_time(1'700'000'000);
  EXPECT_EQ(*file_fingerprint(p), before);

  big[10] = 'Z';  // inside the first block
  put(p, big);
  set_time(1'700'000'000);
  EXPECT_NE(file_fingerprint(p)->samples, before.samples);

  // The contents stay as they are here; only the time moves, by one second.
  set_time(1'700'000'001);
  EXPECT_NE(file_fingerprint(p)->modified, before.modified);

  put(p, big + "!");
  EXPECT_EQ(file_fingerprint(p)->size, before.size + 1);
}

TEST(FileFingerprint, RefusesWhatIsNoRegularFile) {
  ScratchDir dir;
  auto missing = file_fingerprint(dir.path / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(io_is_not_found(missing.error()));

  EXPECT_FALSE(file_fingerprint(dir.path));
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  auto fifo = file_fingerprint(dir.path / "fifo");  // must not block
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "not a regular file");
  // A character device is refused by its type, before any of its endless bytes are read.
  EXPECT_FALSE(file_fingerprint("/dev/zero"));
}

}  // namespace
}  // namespace uvo
