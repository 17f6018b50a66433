/*
 * Gives the interface its batch scripts and logs by passing each call on to the batch library and
 * shaping the result as JSON or text. The commands take an optional custom folder, resolve it
 * first and stop with that error if it cannot be had. Paths in the arguments and the rules for
 * names are left to the library, which gets the resolved folder with each call.
 */
#include "app/batch/commands.hpp"

#include <nlohmann/json.hpp>

#include "core/batch/folder.hpp"
#include "platform/paths.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace fs = std::filesystem;

namespace {

// Every command resolves the folder anew, so a changed setting counts from the next call.
Result<fs::path> folder_of(const std::optional<std::string>& custom) {
  batch::BatchPlaces places;
  // An unknown home leaves places.home unset instead of failing here; resolve_batch_folder decides
  // whether it can do without.
  if (auto home = home_dir()) places.home = *home;
  places.data = local_data_dir();
  return batch::resolve_batch_folder(custom, places);
}

Result<Json> batch_folder(std::optional<std::string> custom) {
  auto folder = folder_of(custom);
  if (!folder) return std::unexpected(folder.error());
  // Whether the folder is internal is judged from the setting as given, not from the resolved
  // path.
  return Json{{"path", path_to_utf8_lossy(*folder)}, {"internal", batch::is_default_folder(custom)}};
}

Result<Json> batch_scripts(std::optional<std::string> custom) {
  auto folder = folder_of(custom);
  if (!folder) return std::unexpected(folder.error());
  Json out = Json::array();
  // The listing has no error to pass on, unlike that of the logs: once the folder is resolved,
  // this command answers an array, which may be empty.
  for (const auto& s : batch::list_batch_scripts(*folder))
    out.push_back(Json{{"path", s.path}, {"rel", s.rel}, {"name", s.name}, {"description", s.description},
                       {"lines", s.lines}, {"modified", s.modified}});
  return out;
}

Result<std::string> batch_read(std::optional<std::string> custom, std::string path) {
  auto folder = folder_of(custom);
  if (!folder) return std::unexpected(folder.error());
  return batch::read_batch_file(*folder, path);
}

// Answers the path written, which can differ from `rel`: "ops/web" is saved as scripts/ops/web.sh.
// With `overwrite` false an existing script is an error and not replaced.
Result<std::string> batch_save_script(std::optional<std::string> custom, std::string rel, std::string content,
                                      bool overwrite) {
  auto folder = folder_of(custom);
  if (!folder) return std::unexpected(folder.error());
  auto path = batch::save_batch_script(*folder, rel, content, overwrite);
  if (!path) return std::unexpected(path.error());
  // JSON text must be UTF-8 while a Linux path may hold any bytes, hence the lossy conversion.
  return path_to_utf8_lossy(*path);
}

// `script`, `place` and `stamp` together choose the file, so the caller supplies the time; no
// clock is read here.
Result<std::string> batch_save_log(std::optional<std::string> custom, std::string script, std::string place,
                                   std::string stamp, std::string content) {
  auto folder = folder_of(custom);
  if (!folder) return std::unexpected(folder.error());
  auto path = batch::write_batch_log(*folder, script, place, stamp, content);
  if (!path) return std::unexpected(path.error());
  return path_to_utf8_lossy(*path);
}

Result<Json> batch_logs(std::optional<std::string> custom, std::optional<uint64_t> limit) {
  auto folder = folder_of(custom);
  if (!folder) return std::unexpected(folder.error());
  // A null or absent limit means 200 logs; a limit of 0 is passed on as 0.
  auto logs = batch::list_batch_logs(*folder, limit.value_or(200));
  if (!logs) return std::unexpected(logs.error());
  Json out = Json::array();
  for (const auto& l : *logs)
    out.push_back(Json{{"path", l.path}, {"script", l.script}, {"place", l.place}, {"stamp", l.stamp},
                       {"summary", l.summary}, {"modified", l.modified}, {"size", l.size}});
  return out;
}

// The file is chosen by `script` and `name` with no stamp, so repeated calls with the same two add
// to one log.
Result<std::string> batch_append_log(std::optional<std::string> custom, std::string script, std::string name,
                                     std::string content) {
  auto folder = folder_of(custom);
  if (!folder) return std::unexpected(folder.error());
  auto path = batch::append_batch_log(*folder, script, name, content);
  if (!path) return std::unexpected(path.error());
  return path_to_utf8_lossy(*path);
}

}  // namespace

// The names after each function are the JSON keys of its arguments, matched by position. Several
// parameters share the type std::string, so a swapped pair would still compile and mix up the
// values.
void bind_batch_commands(CommandTable& table) {
  table.bind("batch_folder", command(&batch_folder, "custom"));
  table.bind("batch_scripts", command(&batch_scripts, "custom"));
  table.bind("batch_read", command(&batch_read, "custom", "path"));
  table.bind("batch_save_script", command(&batch_save_script, "custom", "rel", "content", "overwrite"));
  table.bind("batch_save_log", command(&batch_save_log, "custom", "script", "place", "stamp", "content"));
  table.bind("batch_logs", command(&batch_logs, "custom", "limit"));
  table.bind("batch_append_log", command(&batch_append_log, "custom", "script", "name", "content"));
}

}  // namespace uvo
