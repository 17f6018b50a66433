/*
 * Registers the application for file types on a freedesktop desktop, and undoes it, by writing
 * files under the user's data and config folders. Registration writes a desktop entry, an icon
 * and, for extensions the system has no type for, a MIME package, then has the databases rebuilt.
 * The entry also records each extension with its type, and make_default_handler relies on that
 * record, so registration must come first. The user's mimeapps.list is edited line by line through
 * MimeApps and changes only when defaults are made or everything is removed.
 */
#include "core/associations/xdg.hpp"

#include <gio/gio.h>
#include <zlib.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <set>
#include <sstream>

#include "core/rename/source.hpp"
#include "platform/atomic_write.hpp"
#include "platform/child_process.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace fs = std::filesystem;
namespace {

// Holds the "extension:type" pairs that registered_types reads back from our own entry. With
// another key, entries already on disk would read as having no types.
constexpr const char* kRecordKey = "X-Uvo-Rudi-Extensions";

// Empty pieces are dropped, so "a;;b;" gives a and b, and the closing separator that join writes
// adds no empty item.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    if (c == sep) {
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(piece);
  return out;
}

// Each item ends with ";", the last one too, as lists in desktop files are written.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += item + ";";
  return out;
}

fs::path desktop_path(const AssociationApp& app, const XdgPlaces& places) {
  return places.data_home / "applications" / app.desktop_id;
}
// Shares its base name with the entry: "demo.desktop" goes with "demo.xml". An id without the
// suffix is used whole, since rfind then gives npos.
fs::path package_path(const AssociationApp& app, const XdgPlaces& places) {
  std::string base = app.desktop_id.substr(0, app.desktop_id.rfind(".desktop"));
  return places.data_home / "mime" / "packages" / (base + ".xml");
}
fs::path mimeapps_path(const XdgPlaces& places) { return places.config_home / "mimeapps.list"; }
// Named in the icon theme by the entry's own id, so a desktop that knows the entry finds its icon.
std::string icon_name(const AssociationApp& app) { return app.desktop_id.substr(0, app.desktop_id.rfind(".desktop")); }
fs::path icon_path(const AssociationApp& app, const XdgPlaces& places) {
  std::string size = std::to_string(app.icon_width) + "x" + std::to_string(app.icon_height);
  return places.data_home / "icons" / "hicolor" / size / "apps" / (icon_name(app) + ".png");
}
// Gates the Icon line, the writing of the icon and its removal alike. The first factor is widened
// to 64 bits so that large sizes do not wrap; a 48 by 48 icon needs exactly 9216 bytes.
bool has_icon(const AssociationApp& app) {
  return app.icon_width > 0 && app.icon_height > 0 && app.icon_rgba.size() == uint64_t{app.icon_width} * app.icon_height * 4;
}

// PNG stores its numbers with the high byte first: 256 becomes 00 00 01 00.
void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// RGBA pixels as a PNG file: one IDAT of the rows (filter 0 each) deflated by zlib.
std::string png_of(uint32_t width, uint32_t height, std::string_view rgba) {
  std::string rows;
  // One filter byte precedes the pixels of each row, so a 2 by 2 image takes (2 * 4 + 1) * 2 = 18
  // bytes.
  rows.reserve((size_t{width} * 4 + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    rows.push_back('\0');
    rows.append(rgba.substr(size_t{y} * width * 4, size_t{width} * 4));
  }
  // First the upper bound for the buffer; compress2 then replaces it with the real size, to which
  // the string is cut. On failure the result is an empty string, which register_associations
  // reports as EIO.
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
                static_cast<uLong>(rows.size()), Z_BEST_COMPRESSION) != Z_OK)
    return {};
  packed.resize(packed_size);
  std::string out = "\x89PNG\r\n\x1a\n";
  // The length counts the data alone, while the checksum covers the type and the data but not the
  // length. Mixing these up gives a file that decoders reject.
  auto chunk = [&out](std::string_view type, std::string_view data) {
    put_be32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type) + std::string(data);
    out += body;
    put_be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  std::string header;
  put_be32(header, width);
  put_be32(header, height);
  // The explicit length keeps the zero bytes, at the first of which a plain literal would end.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits per channel, RGBA, no interlace
  chunk("IHDR", header);
  chunk("IDAT", packed);
  chunk("IEND", "");
  return out;
}

// Far above any real mimeapps.list or entry of ours; a larger file is not read into memory.
constexpr uint64_t kMaxListBytes = 4 << 20;

// A file that is not there reads as empty; one that cannot be read (a FIFO, a device, a file
// too large) is an error, never a wait.
std::expected<std::string, IoError> read_text(const fs::path& path) {
  auto text = read_regular_file(path, kMaxListBytes);
  if (!text && text.error().os_code() == ENOENT) return std::string();
  return text;
}

// The file a path names once its links are followed: dotfile managers link mimeapps.list into
// a repository, and the link must stay a link. A link to nowhere names its target all the same.
fs::path through_links(fs::path path) {
  // Follows one link per pass; the bound ends a circle of links. A relative target counts from the
  // folder of the link, not from the working directory: a link in /c to "../d/list" becomes
  // /c/../d/list.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

// Rewritten beside the file the link points to, keeping its mode (a new one is 0644, as the
// desktop's own tools make it).
std::expected<void, IoError> write_shared_text(const fs::path& path, const std::string& text) {
  fs::path target = through_links(path);
  struct stat before {};
  // The mode is read before the write, because the file that takes the old one's place does not
  // inherit it; it is put back by chmod below.
  mode_t mode = ::stat(target.c_str(), &before) == 0 ? (before.st_mode & 07777) : 0644;
  fs::path temp = target;
  temp += ".uvo-tmp";
  if (auto w = write_file_atomically(target, text, temp); !w) return w;
  if (::chmod(target.c_str(), mode) != 0) return std::unexpected(IoError::last());
  return {};
}

// For the files that registration itself creates: unlike write_shared_text, it neither follows
// links nor restores a mode.
std::expected<void, IoError> write_text(const fs::path& path, const std::string& text) {
  fs::path temp = path;
  temp += ".uvo-tmp";
  return write_file_atomically(path, text, temp);
}

// A file that is already gone counts as removed, so a first registration can begin with a removal
// and an unregistration can be repeated.
std::expected<void, IoError> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  return {};
}

// Value escapes of the desktop entry format.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// The apostrophe is left as it is, so attributes built with this must stay in double quotes.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The program that rebuilds a database after its sources changed; a missing tool is no failure
// (the files are right, only the caches are stale until something rebuilds them).
void run_tool(const std::string& tool, const fs::path& folder) {
  // Without a PATH in the environment, the two usual system folders are searched.
  const char* path_env = std::getenv("PATH");
  auto program = resolve_program(tool, path_env ? path_env : "/usr/bin:/bin");
  if (!program) return;
  ProcessCommand command;
  command.program = *program;
  command.args = {folder.string()};
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Null;
  auto child = spawn_in_job(command);
  // Waits for the tool to finish, so the caches are done when the caller returns; its exit status
  // is ignored.
  if (child) (void)child->wait();
}

// Must run after the files are in place, since the tools read them. The MIME tool gets the "mime"
// folder, not "packages" beneath it. A folder that does not exist is skipped.
void refresh_databases(const XdgPlaces& places) {
  std::error_code ec;
  if (fs::is_directory(places.data_home / "mime" / "packages", ec)) run_tool("update-mime-database", places.data_home / "mime");
  if (fs::is_directory(places.data_home / "applications", ec))
    run_tool("update-desktop-database", places.data_home / "applications");
}

// mimeapps.list as lines; entries of a section edited in place, the rest kept byte for byte.
struct MimeApps {
  std::vector<std::string> lines;

  // getline takes the line ends off and text() puts one after each line, including a last line
  // that came without one.
  static MimeApps parse(const std::string& text) {
    MimeApps m;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) m.lines.push_back(line);
    return m;
  }
  std::string text() const {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
  }
  static bool is_header(const std::string& line) { return !line.empty() && line.front() == '['; }

  // Calls `edit` with the list of every entry in `section`; an emptied entry is removed.
  void edit_section(const std::string& section, const std::function<void(const std::string&, std::vector<std::string>&)>& edit) {
    bool inside = false;
    for (size_t i = 0; i < lines.size();) {
      const std::string& line = lines[i];
      if (is_header(line)) {
        inside = line == "[" + section + "]";
        ++i;
        continue;
      }
      auto eq = line.find('=');
      // An empty line has no "=", so the test stops before front() is called on it.
      if (!inside || eq == std::string::npos || line.front() == '#') {
        ++i;
        continue;
      }
      std::string key = line.substr(0, eq);
      std::vector<std::string> ids = split(line.substr(eq + 1), ';');
      std::vector<std::string> before = ids;
      edit(key, ids);
      // Compares the lists rather than the text, so an entry the callback left alone keeps its
      // exact spelling, even without a closing ";".
      if (ids == before) {
        ++i;
      } else if (ids.empty()) {
        // The next line moves into this slot, so i stays; stepping on would skip it.
        lines.erase(lines.begin() + static_cast<long>(i));
      } else {
        lines[i] = key + "=" + join(ids);
        ++i;
      }
    }
  }

  // Sets the entry's list through `edit`, adding the entry (and the section) when missing.
  void upsert(const std::string& section, const std::string& key, const std::function<void(std::vector<std::string>&)>& edit) {
    bool found = false;
    edit_section(section, [&](const std::string& k, std::vector<std::string>& ids) {
      if (k != key) return;
      found = true;
      edit(ids);
    });
    if (found) return;
    std::vector<std::string> ids;
    edit(ids);
    if (ids.empty()) return;
    std::string entry = key + "=" + join(ids);
    // Becomes the index of the header after the section, or stays at the end when the section is
    // the last. With "[A]", "x=1;", "", "[B]" and section A it is 3; stepping back over the blank
    // line makes it 2, so the entry lands right below "x=1;".
    size_t at = lines.size();
    bool inside = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (is_header(lines[i])) {
        if (inside) { at = i; break; }
        inside = lines[i] == "[" + section + "]";
      }
    }
    bool has = std::find(lines.begin(), lines.end(), "[" + section + "]") != lines.end();
    if (!has) {
      // A blank line sets the new section apart, unless the file is empty or already ends with
      // one.
      if (!lines.empty() && !lines.back().empty()) lines.push_back("");
      lines.push_back("[" + section + "]");
      lines.push_back(entry);
      return;
    }
    // Before the blank lines that end the section.
    while (at > 0 && lines[at - 1].empty()) --at;
    lines.insert(lines.begin() + static_cast<long>(at), entry);
  }
};

std::expected<void, IoError> edit_mimeapps(const XdgPlaces& places, const std::function<void(MimeApps&)>& edit) {
  auto text = read_text(mimeapps_path(places));
  if (!text) return std::unexpected(text.error());
  MimeApps m = MimeApps::parse(*text);
  edit(m);
  std::string out = m.text();
  // No change means no write, so a missing mimeapps.list is not created just because there was
  // something to look for.
  if (out == *text) return {};
  return write_shared_text(mimeapps_path(places), out);
}

void drop_id(std::vector<std::string>& ids, const std::string& id) {
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

// Removes what a registration writes: the entry and the type package. mimeapps.list holds the
// user's own choices (defaults made, "open with" picks) and is left alone here.
std::expected<void, IoError> remove_registration(const AssociationApp& app, const XdgPlaces& places) {
  if (auto r = remove_file(desktop_path(app, places)); !r) return r;
  if (has_icon(app))
    if (auto r = remove_file(icon_path(app, places)); !r) return r;
  return remove_file(package_path(app, places));
}

// The complete removal also takes the application out of every list of mimeapps.list.
std::expected<void, IoError> forget_choices(const AssociationApp& app, const XdgPlaces& places) {
  // An entry that named only this application is left with an empty list, and edit_section then
  // deletes its line.
  return edit_mimeapps(places, [&](MimeApps& m) {
    for (const char* section : {"Added Associations", "Default Applications"})
      m.edit_section(section, [&](const std::string&, std::vector<std::string>& ids) { drop_id(ids, app.desktop_id); });
  });
}

// Several extensions can share a type. With .htm and .html both text/html, MimeType names the type
// once, while the record keeps both pairs, so each extension can be found again.
std::string desktop_entry(const AssociationApp& app, const std::vector<RegisteredType>& types) {
  std::vector<std::string> mimes;
  std::vector<std::string> record;
  for (const auto& t : types) {
    if (std::find(mimes.begin(), mimes.end(), t.mime) == mimes.end()) mimes.push_back(t.mime);
    record.push_back(t.extension + ":" + t.mime);
  }
  std::string out = "[Desktop Entry]\nType=Application\n";
  out += "Name=" + escape_value(app.name) + "\n";
  out += "Comment=" + escape_value(app.description) + "\n";
  // Two layers of escaping, in this order: the quoting of Exec first, then that of any value. A
  // backslash in the path becomes two in the first and four in the file.
  out += "Exec=" + escape_value(desktop_exec_value(app.exe)) + "\n";
  if (has_icon(app)) out += "Icon=" + escape_value(icon_name(app)) + "\n";
  out += "Terminal=false\nStartupNotify=true\nCategories=Development;TextEditor;\n";
  if (!mimes.empty()) out += "MimeType=" + join(mimes) + "\n";
  // Written even when there are no types, unlike MimeType above.
  out += std::string(kRecordKey) + "=" + join(record) + "\n";
  return out;
}

// Takes only the types we declare ourselves; those the system knows stay with their own
// definitions. Being a subclass of text/plain lets other text editors open these files too.
std::string mime_package(const AssociationApp& app, const std::vector<RegisteredType>& declared) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
  for (const auto& t : declared) {
    out += "  <mime-type type=\"" + xml_escape(t.mime) + "\">\n";
    out += "    <comment>" + xml_escape(file_type_label(app.type_label_template, t.extension)) + "</comment>\n";
    out += "    <sub-class-of type=\"text/plain\"/>\n";
    out += "    <glob pattern=\"*" + xml_escape(t.extension) + "\"/>\n";
    out += "  </mime-type>\n";
  }
  out += "</mime-info>\n";
  return out;
}

std::string unicode_upper(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

// Cuts the locale at its first separator: "pt_BR.UTF-8" gives "pt" and "C.UTF-8" gives "C". An
// empty locale, C, POSIX and languages beginning with "en" get the English text, all others the
// Portuguese one.
std::string app_description_for_locale(std::string_view locale) {
  std::string_view language = locale.substr(0, locale.find_first_of("_.@-"));
  bool english = language.empty() || language == "C" || language == "POSIX" ||
                 (language.size() >= 2 && (language[0] == 'e' || language[0] == 'E') && (language[1] == 'n' || language[1] == 'N'));
  return english ? "Code editor by Quenlow" : "Editor de código da Quenlow";
}

std::expected<XdgPlaces, IoError> xdg_places() {
  auto config = app_data_dir();
  if (!config) return std::unexpected(config.error());
  auto data = local_data_dir();
  if (!data) return std::unexpected(data.error());
  // Both folders are the application's own, so their parents are the shared ones where the desktop
  // looks for entries and for mimeapps.list.
  return XdgPlaces{data->parent_path(), config->parent_path()};
}

// An empty answer means the type is unknown, which makes register_associations declare one.
MimeLookup system_mime_lookup() {
  return [](const std::string& ext) -> std::string {
    std::string name = "file" + ext;
    gboolean uncertain = FALSE;
    // Guesses by a made-up name such as "file.php" alone; no content is passed. The returned
    // string is ours to free.
    gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    std::string out = type ? type : "";
    g_free(type);
    // No glob matched: GIO falls back to the generic binary type.
    if (out == "application/octet-stream" || (out == "text/plain" && ext != ".txt")) return "";
    return out;
  };
}

std::string file_type_label(const std::string& templ, const std::string& ext) {
  std::string_view bare = ext;
  while (!bare.empty() && bare.front() == '.') bare.remove_prefix(1);
  std::string upper = unicode_upper(bare);
  std::string out;
  for (size_t i = 0; i < templ.size();) {
    // compare stops at the end of the template, so the last characters need no check of their own.
    // "{ext} file" with ".php" gives "PHP file"; the inserted text is not searched again.
    if (templ.compare(i, 5, "{ext}") == 0) {
      out += upper;
      i += 5;
    } else {
      out += templ[i++];
    }
  }
  return out;
}

// Must give the same name on each run, because register_associations recognizes its earlier types
// by it. With the registration name "Demo", ".tpl" becomes "text/x-demo-tpl", and a letter outside
// ASCII is spelled by its bytes: "é" turns into "_c3_a9".
std::string own_mime_type(const AssociationApp& app, const std::string& ext) {
  static const char* hex = "0123456789abcdef";
  std::string name;
  for (char c : app.registration_name) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string tail;
  for (unsigned char c : ext.substr(ext.empty() || ext[0] != '.' ? 0 : 1)) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      tail += static_cast<char>(c);
    } else {  // MIME type names are ASCII
      tail += '_';
      tail += hex[c >> 4];
      tail += hex[c & 15];
    }
  }
  return "text/x-" + name + "-" + tail;
}

std::string desktop_exec_value(const std::string& exe) {
  // Always quoted; inside quotes ", `, $ and \ take a backslash, and % is doubled.
  std::string out = "\"";
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  // The field code stands outside the quotes, where launchers replace it with the chosen files.
  // The path "/opt/a b/50%" gives "/opt/a b/50%%" in quotes, followed by %F.
  return out + "\" %F";
}

// An absent entry reads as empty text and so gives an empty list, not an error: nothing is
// registered.
std::expected<std::vector<RegisteredType>, IoError> registered_types(const AssociationApp& app,
                                                                     const XdgPlaces& places) {
  auto text = read_text(desktop_path(app, places));
  if (!text) return std::unexpected(text.error());
  std::vector<RegisteredType> out;
  std::istringstream in(*text);
  std::string line;
  std::string prefix = std::string(kRecordKey) + "=";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    for (const auto& pair : split(line.substr(prefix.size()), ';')) {
      // The first colon divides the pair. normalize_extension refuses ":" and ";", so neither can
      // come from an extension the user typed.
      auto colon = pair.find(':');
      if (colon == std::string::npos) continue;
      out.push_back({pair.substr(0, colon), pair.substr(colon + 1)});
    }
  }
  return out;
}

std::expected<std::vector<std::string>, IoError> registered_extensions(const AssociationApp& app,
                                                                       const XdgPlaces& places) {
  auto types = registered_types(app, places);
  if (!types) return std::unexpected(types.error());
  std::vector<std::string> out;
  for (const auto& t : *types) out.push_back(t.extension);
  return out;
}

std::expected<void, IoError> register_associations(const AssociationApp& app, const AssociationChoices& choices,
                                                   const XdgPlaces& places, const MimeLookup& lookup) {
  // Clears the old files first. The package is written only when some type is declared, so a stale
  // one would otherwise outlive choices that no longer need it. A failure before the new entry is
  // written leaves the application without one.
  if (auto removed = remove_registration(app, places); !removed) return removed;
  std::vector<RegisteredType> types, declared;
  for (const auto& ext : association_extensions(choices)) {
    // The databases may still know our types from last time, as they are rebuilt only at the end.
    // With no lookup given, each extension gets a type of our own.
    std::string mime = lookup ? lookup(ext) : "";
    // A type an earlier registration of ours declared counts as unknown, so it is declared again.
    if (mime.empty() || mime == own_mime_type(app, ext)) {
      mime = own_mime_type(app, ext);
      declared.push_back({ext, mime});
    }
    types.push_back({ext, mime});
  }
  if (!declared.empty())
    if (auto w = write_text(package_path(app, places), mime_package(app, declared)); !w) return w;
  if (has_icon(app)) {
    std::string png = png_of(app.icon_width, app.icon_height, app.icon_rgba);
    std::error_code ec;
    fs::create_directories(icon_path(app, places).parent_path(), ec);
    // A failed compression leaves no system error to pass on, so EIO stands in for it.
    if (png.empty() || ec) return std::unexpected(ec ? IoError::from_errno(ec.value()) : IoError::from_errno(EIO));
    if (auto w = write_text(icon_path(app, places), png); !w) return w;
  }
  // Comes after the package and the icon it refers to, so an entry appears only once those have
  // been written.
  if (auto w = write_text(desktop_path(app, places), desktop_entry(app, types)); !w) return w;
  refresh_databases(places);
  return {};
}

std::expected<void, IoError> unregister_associations(const AssociationApp& app, const XdgPlaces& places) {
  if (auto removed = remove_registration(app, places); !removed) return removed;
  if (auto forgotten = forget_choices(app, places); !forgotten) return forgotten;
  refresh_databases(places);
  return {};
}

// Only the first id of the entry counts as the default. A list that cannot be read answers false.
bool is_default_handler(const AssociationApp& app, const std::string& mime, const XdgPlaces& places) {
  auto text = read_text(mimeapps_path(places));
  if (!text) return false;
  MimeApps m = MimeApps::parse(*text);
  bool found = false;
  // Uses the editor merely to read: the ids stay unchanged, and m is a local copy that is not
  // written back.
  m.edit_section("Default Applications", [&](const std::string& key, std::vector<std::string>& ids) {
    if (key == mime && !ids.empty() && ids.front() == app.desktop_id) found = true;
  });
  return found;
}

// Works from the record in the entry, so an extension that is not registered is passed over. Names
// must match the record exactly, with the dot and in lower case.
std::expected<size_t, IoError> make_default_handler(const AssociationApp& app,
                                                    const std::vector<std::string>& extensions,
                                                    const XdgPlaces& places) {
  auto types = registered_types(app, places);
  if (!types) return std::unexpected(types.error());
  size_t made = 0;
  auto edited = edit_mimeapps(places, [&](MimeApps& m) {
    for (const auto& t : *types) {
      if (std::find(extensions.begin(), extensions.end(), t.extension) == extensions.end()) continue;
      // Counts extensions, not types or changes: .htm and .html sharing one type make two, even if
      // the application was the default already.
      ++made;
      m.upsert("Default Applications", t.mime, [&](std::vector<std::string>& ids) {
        // Dropping the id before inserting it moves it to the front without a duplicate: "b;us;c"
        // becomes "us;b;c", and the other programs keep their order.
        drop_id(ids, app.desktop_id);
        ids.insert(ids.begin(), app.desktop_id);
      });
    }
  });
  if (!edited) return std::unexpected(edited.error());
  return made;
}

}  // namespace uvo
