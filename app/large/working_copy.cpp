/*
 * Turns a UTF-16 source into a UTF-8 file that later opens can reuse. A hash of the path text
 * names the copy, its JSON record and its temporary file, all in one folder. Under a lock for that
 * name, the conversion stamps the source, compares the stamp with the record, and on a mismatch
 * decodes, renames and writes the record, in that order. An unreadable or malformed record counts
 * as a mismatch, so it costs a new conversion and is not reported as an error.
 */
#include "app/large/working_copy.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "core/json/dump.hpp"
#include "core/json/parse.hpp"
#include "core/json/read.hpp"
#include "large/utf16.hpp"
#include "platform/atomic_write.hpp"
#include "platform/file_io.hpp"

namespace uvo {

namespace {

std::string decimal(large::u128 value) {
  // The loop below yields no digits for zero.
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

bool record_matches(const std::filesystem::path& record, const std::filesystem::path& working,
                    const std::string& source_text, const Utf16Stamp& stat) {
  auto text = read_regular_file(record);
  if (!text) return false;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return false;
  const Json& json = *parsed;
  auto source = json.find("source");
  auto size = json.find("size");
  auto mtime = json.find("mtime");
  // The stem is only a hash, so the full path is compared too: a record left by another path with
  // the same stem does not match.
  if (source == json.end() || !source->is_string() || *source != source_text) return false;
  if (size == json.end() || !size->is_number_unsigned() || size->get<uint64_t>() != stat.size)
    return false;
  // The time is 128 bits wide and stored as text; `decimal` writes no leading zeros, so equal
  // times give equal strings.
  if (mtime == json.end() || !mtime->is_string() || *mtime != decimal(stat.mtime)) return false;
  std::error_code error;
  // A matching record is no use once the copy itself is gone.
  return std::filesystem::is_regular_file(working, error);
}

// One lock per working copy name, for the life of the process.
std::shared_ptr<std::mutex> stem_lock(const std::string& stem) {
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  // Held only for the map lookup; the caller locks the returned mutex afterwards, so a long
  // conversion does not hold up other stems.
  std::lock_guard lock(guard);
  auto& slot = locks[stem];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace

large::Io<Utf16Stamp> stat_utf16_source(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(IoError::last());
  Utf16Stamp out{static_cast<uint64_t>(info.st_size), 0};
  // Widened before multiplying: 5 s and 7 ns give 5000000007.
  if (info.st_mtim.tv_sec >= 0)
    out.mtime = static_cast<large::u128>(info.st_mtim.tv_sec) * 1000000000u +
                static_cast<large::u128>(info.st_mtim.tv_nsec);
  return out;
}

std::filesystem::path working_copy_folder(const std::filesystem::path& session_root) {
  const auto parent = session_root.parent_path();
  // "/a/s" gives "/a/utf16"; "s" has no parent and gives "s/utf16"; "/" is its own parent and
  // gives "/utf16".
  return (parent.empty() || parent == session_root ? session_root : parent) / "utf16";
}

std::string working_copy_stem(const std::string& source_text) {
  // The path exactly: two files whose names differ only in case are two files here.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : source_text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return fmt::format("{:016x}", hash);
}

large::Io<void> write_working_copy_record(const std::filesystem::path& record,
                                          const std::string& source_text, uint64_t size,
                                          large::u128 mtime) {
  Json json = Json::object();
  json["mtime"] = decimal(mtime);
  json["size"] = size;
  json["source"] = source_text;
  std::filesystem::path temp = record;
  // "x.json" goes through "x.json.tmp", distinct from the conversion's "x.tmp".
  temp += ".tmp";
  auto written = write_file_atomically(record, dump_json_pretty(json), temp);
  if (!written) return std::unexpected(written.error());
  return {};
}

large::Io<Utf16Source> convert_to_working_copy(const std::string& source_text,
                                               const std::filesystem::path& folder, bool big_endian,
                                               bool bom) {
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) return std::unexpected(IoError::from_errno(made.value()));
  ::chmod(folder.c_str(), 0700);
  const std::string stem = working_copy_stem(source_text);
  const auto working = folder / (stem + ".txt");
  const auto record = folder / (stem + ".json");
  const auto temporary = folder / (stem + ".tmp");
  const std::filesystem::path source(source_text);

  auto lock_of_stem = stem_lock(stem);
  std::lock_guard lock(*lock_of_stem);
  // Taken before decoding: if the source changes meanwhile, the record keeps the older stamp and
  // the next open converts again.
  const Utf16Stamp stat = stat_utf16_source(source).value_or(Utf16Stamp{});
  Utf16Source out{source, working, stat.size, stat.mtime, big_endian, bom, false};
  if (record_matches(record, working, source_text, stat)) return out;

  // Reports the error that `value_or` dropped above.
  if (auto again = stat_utf16_source(source); !again) return std::unexpected(again.error());
  if (auto done = large::decode_utf16_file(source, temporary, big_endian, bom); !done)
    return std::unexpected(done.error());
  // Both names share a folder, so the rename swaps in the finished copy in one step.
  if (std::rename(temporary.c_str(), working.c_str()) != 0) return std::unexpected(IoError::last());
  if (auto done = write_working_copy_record(record, source_text, stat.size, stat.mtime); !done)
    return std::unexpected(done.error());
  return out;
}

}  // namespace uvo
