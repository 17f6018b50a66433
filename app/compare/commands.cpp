#include "app/compare/commands.hpp"

#include <functional>

#include "app/ssh/connect.hpp"
#include "app/state/compare.hpp"
#include "app/state/ssh.hpp"
#include "core/compare/diff_options.hpp"
#include "core/compare/folders.hpp"
#include "core/compare/large_compare.hpp"
#include "core/diff/text_diff.hpp"
#include "core/json/dump.hpp"
#include "core/json/string_members.hpp"
#include "core/ssh/compare.hpp"
#include "platform/utf8.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

// One [old, new] pair of texts.
struct TextPair {
  std::string old_text, new_text;
  static std::expected<TextPair, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(json_invalid_type(v, "a tuple of size 2"));
    if (v.size() != 2)
      return std::unexpected("invalid length " + std::to_string(v.size()) +
                             ", expected a tuple of size 2");
    auto a = read_json<std::string>(v[0]);
    if (!a) return std::unexpected(a.error());
    auto b = read_json<std::string>(v[1]);
    if (!b) return std::unexpected(b.error());
    return TextPair{std::move(*a), std::move(*b)};
  }
};

CompareSink channel_sink(Channel channel) {
  return [channel](std::string text) { channel.send_json(std::move(text)); };
}

Result<uint64_t> compare_folders(App& app, Compare& compare, Ssh& ssh, std::string left,
                                 std::string right, std::vector<std::string> skip,
                                 Channel channel) {
  auto left_remote = split_compare_side(left);
  auto right_remote = split_compare_side(right);
  // A side on a server holds its connection's session until the job ends.
  std::vector<std::shared_ptr<SshSession>> sessions;
  CompareSide sides[2] = {{left, nullptr}, {right, nullptr}};
  int index = 0;
  for (const auto& side : {left_remote, right_remote}) {
    if (side) {
      auto session = ssh_session(ssh, side->connection);
      if (!session) return std::unexpected(session.error());
      sides[index] = CompareSide{side->path, (*session)->client->handle};
      sessions.push_back(std::move(*session));
    }
    ++index;
  }
  auto [id, flag] = compare.jobs.new_job();
  // A side on a server is walked over its connection for as long as the walk lasts: on a thread
  // of its own, not the pool's.
  if (!sessions.empty()) {
    std::function<void()> task = [l = sides[0], r = sides[1], sessions = std::move(sessions),
                                  skip = std::move(skip), flag, sink = channel_sink(channel)] {
      remote_compare_task(l, r, skip, flag, sink);
    };
    if (!app.runtime().spawn_thread(task)) app.runtime().spawn_blocking(std::move(task));
    return id;
  }
  app.runtime().spawn_blocking(
      [left = std::move(left), right = std::move(right), skip = std::move(skip), flag,
       sink = channel_sink(channel)] { run_folder_compare(left, right, skip, flag, sink); });
  return id;
}

uint64_t compare_large(App& app, Compare& compare, std::string left, std::string right,
                       std::optional<DiffOptions> options, Channel channel) {
  auto [id, flag] = compare.jobs.new_job();
  app.runtime().spawn_blocking(
      [left = std::move(left), right = std::move(right), options = options.value_or(DiffOptions{}),
       flag,
       sink = channel_sink(channel)] { run_large_compare(left, right, options, flag, sink); });
  return id;
}

void compare_cancel(Compare& compare, uint64_t id) {
  compare.jobs.cancel(id);
}

std::string diff_unified(std::string old_text, std::string new_text, std::string old_name,
                         std::string new_name) {
  return diff::unified_diff(old_text, new_text, old_name, new_name);
}

Json diff_hunks(std::string old_text, std::string new_text, std::optional<DiffOptions> options) {
  Json blocks = Json::array();
  for (const auto& b : diff::line_hunks(old_text, new_text, options.value_or(DiffOptions{})))
    blocks.push_back(Json::array({b.old_start, b.old_count, b.new_start, b.new_count}));
  return blocks;
}

Json diff_words(std::vector<TextPair> pairs) {
  auto ranges_json = [](const std::vector<diff::Range>& ranges) {
    Json list = Json::array();
    for (const auto& [start, end] : ranges) list.push_back(Json::array({start, end}));
    return list;
  };
  Json out = Json::array();
  for (const TextPair& pair : pairs) {
    auto words = diff::word_ranges(pair.old_text, pair.new_text);
    out.push_back(Json::array({ranges_json(words.old_ranges), ranges_json(words.new_ranges)}));
  }
  return out;
}

// The keys are unique already (two maps, each holding a key once and the strings apart from the
// rest), so they are appended: an ordered object's operator[] searches, which is quadratic in the
// key count.
Json members_json(StringMembers& m) {
  Json out = Json::object();
  auto& object = out.get_ref<Json::object_t&>();
  object.reserve(m.strings.size() + m.others.size());
  for (auto& [key, value] : m.strings) object.emplace_back(key, std::move(value));
  for (auto& [key, value] : m.others) object.emplace_back(key, std::move(value));
  return out;
}

// The two texts of a diff arrive as tens of megabytes of JSON: read them by the quick reader,
// and answer a text reply without a JSON tree. A body the quick reader does not take (a
// missing member, a wrong type, bad JSON) goes the general way, which words the fault.
template <class Quick>
CommandHandler with_quick_texts(CommandHandler general, Quick quick) {
  return [general = std::move(general), quick](App& app, Invocation& inv) {
    if (inv.payload.kind == Payload::Kind::Json) {
      if (auto members = read_string_members(inv.payload.bytes)) {
        inv.payload.bytes = {};  // the texts live on in `members` alone
        if (std::optional<Reply> reply = quick(*members)) return inv.answer(std::move(*reply));
        // Not the quick reader's shape after all: the general way needs the body back.
        inv.payload.bytes = dump_json(members_json(*members));
      }
    }
    general(app, inv);
  };
}

// Just the shape checks the quick road makes; everything else is the general road's.
std::string* text_member(StringMembers& m, std::string_view key) {
  auto it = m.strings.find(key);
  return it == m.strings.end() ? nullptr : &it->second;
}

std::optional<Reply> quick_unified(StringMembers& m) {
  std::string *old_text = text_member(m, "old"), *new_text = text_member(m, "new");
  std::string *old_name = text_member(m, "oldName"), *new_name = text_member(m, "newName");
  if (!old_text || !new_text || !old_name || !new_name) return std::nullopt;
  std::string patch = diff::unified_diff(*old_text, *new_text, *old_name, *new_name);
  if (!is_valid_utf8(patch)) return Reply::json(dump_json(Json(std::move(patch))));
  std::string out;
  out.reserve(patch.size() + patch.size() / 16 + 2);
  append_json_string(out, patch);
  return Reply::json(std::move(out));
}

std::optional<Reply> quick_hunks(StringMembers& m) {
  std::string *old_text = text_member(m, "old"), *new_text = text_member(m, "new");
  if (!old_text || !new_text) return std::nullopt;
  std::optional<DiffOptions> options;
  if (auto it = m.others.find("options"); it != m.others.end()) {
    auto read = read_json<std::optional<DiffOptions>>(it->second);
    if (!read) return std::nullopt;
    options = std::move(*read);
  } else if (m.strings.contains("options")) {
    return std::nullopt;
  }
  return Reply::json(dump_json(diff_hunks(std::move(*old_text), std::move(*new_text), options)));
}

}  // namespace

void bind_compare_commands(CommandTable& table) {
  table.bind("compare_folders", command(&compare_folders, "left", "right", "skip", "channel"));
  table.bind("compare_large", command(&compare_large, "left", "right", "options", "channel"));
  table.bind("compare_cancel", command(&compare_cancel, "id"));
  table.bind(
      "diff_unified",
      with_quick_texts(command(&diff_unified, "old", "new", "oldName", "newName"), quick_unified));
  table.bind("diff_hunks",
             with_quick_texts(command(&diff_hunks, "old", "new", "options"), quick_hunks));
  table.bind("diff_words", command(&diff_words, "pairs"));
}

}  // namespace uvo
