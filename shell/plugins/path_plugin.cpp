/*
 * Works out the page's path operations, turning JSON arguments into a path text, a boolean or a
 * failure. Apart from is_absolute, the commands pass their path through one normalising helper, so
 * results share a form without doubled or trailing slashes. Resolving and the named folders also
 * look beyond the arguments; the rest is computed from the text alone.
 */
#include "shell/plugins/path_plugin.hpp"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/text/excerpt.hpp"
#include "platform/paths.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The key is read only after contains has found it, as looking up an absent key in a const record
// is undefined. A null from a payload that is not JSON also ends as "missing <key>".
Result<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return fail("path", std::string("missing ") + key);
  if (!args[key].is_string()) return fail("path", std::string(key) + " must be a text");
  return args[key].get<std::string>();
}

Result<std::vector<std::string>> texts_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return fail("path", std::string("missing ") + key);
  if (!args[key].is_array()) return fail("path", std::string(key) + " must be a list of texts");
  std::vector<std::string> out;
  for (const Json& item : args[key]) {
    if (!item.is_string()) return fail("path", std::string(key) + " must be a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Lexically normal, without a trailing "/" (except for the root itself).
std::string normal(const fs::path& path) {
  if (path.empty()) return ".";
  // Works on the text, with no look at symbolic links: "/a/link/.." becomes "/a/" here and then
  // "/a" in the loop.
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

fs::path joined(const std::vector<std::string>& parts) {
  fs::path out;
  for (const std::string& part : parts)
    if (!part.empty()) out /= part;
  return out;
}

Result<fs::path> named_directory(std::string_view name) {
  auto from = [](std::expected<fs::path, IoError> found) -> Result<fs::path> {
    if (!found) return fail(found.error());
    return *found;
  };
  if (name == "home") return from(home_dir());
  if (name == "appConfig" || name == "appData") return from(app_data_dir());
  if (name == "appLocalData") return from(local_data_dir());
  if (name == "temp") {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) return fail("path", "no temporary folder: " + ec.message());
    return temp;
  }
  return fail("path", "unknown directory " + excerpt(name));
}

}  // namespace

Result<Json> path_plugin_call(std::string_view command, const Json& args) {
  if (command == "join") {
    auto parts = texts_arg(args, "paths");
    if (!parts) return std::unexpected(parts.error());
    return Json(normal(joined(*parts)));
  }
  if (command == "resolve") {
    auto parts = texts_arg(args, "paths");
    if (!parts) return std::unexpected(parts.error());
    fs::path path = joined(*parts);
    // An empty list, or one of empty texts, stands for the current folder.
    if (path.empty()) path = ".";
    auto absolute = make_absolute(path);
    if (!absolute) return fail(absolute.error());
    return Json(normal(*absolute));
  }
  if (command == "resolve_directory") {
    auto name = text_arg(args, "directory");
    if (!name) return std::unexpected(name.error());
    auto dir = named_directory(*name);
    if (!dir) return std::unexpected(dir.error());
    // args is known to be a record here, since text_arg found "directory" in it. "path" is
    // optional, and a value that is not a text is ignored.
    if (args.contains("path") && args["path"].is_string()) *dir /= args["path"].get<std::string>();
    return Json(normal(*dir));
  }
  // The remaining commands all take "path", so an unknown command without one fails as "missing
  // path" before its name is judged.
  auto path = text_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  fs::path p(*path);
  if (command == "normalize") return Json(normal(p));
  if (command == "is_absolute") return Json(p.is_absolute());
  if (command == "dirname") {
    // Normalising first removes a trailing slash, after which parent_path would see an empty last
    // name: "/a/b/" gives "/a", not "/a/b".
    fs::path parent = fs::path(normal(p)).parent_path();
    if (parent.empty()) return fail("path", "no parent folder in " + excerpt(*path));
    return Json(parent.string());
  }
  if (command == "basename") {
    std::string name = fs::path(normal(p)).filename().string();
    if (name.empty() || name == "." || name == "..")
      return fail("path", "no file name in " + excerpt(*path));
    if (args.contains("ext") && args["ext"].is_string()) {
      std::string ext = args["ext"].get<std::string>();
      // "gz" and ".gz" both work: "b.tar.gz" loses 3 characters and becomes "b.tar". The size test
      // keeps a file named just ".gz" from ending up with an empty name.
      if (!ext.empty() && ext.front() != '.') ext.insert(0, ".");
      if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext))
        name.resize(name.size() - ext.size());
    }
    return Json(name);
  }
  if (command == "extname") {
    std::string ext = fs::path(normal(p)).filename().extension().string();
    // The size counts the dot: "a." has the extension ".", size 1, and fails like ".bashrc", which
    // has none.
    if (ext.size() < 2) return fail("path", "no extension in " + excerpt(*path));
    return Json(ext.substr(1));
  }
  return fail("path", "no such path operation " + excerpt(command));
}

}  // namespace uvo
