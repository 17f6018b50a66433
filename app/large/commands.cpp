/*
 * Carries out the commands that open, close, show, move through and edit one large document, and
 * the two for the memory budget. Opening yields an id, and later calls use it to fetch the session
 * from the shared Sessions object, run one operation from the large library on it, and turn the
 * outcome into a JSON reply or an error. The small Arg types turn JSON payloads into typed
 * requests before a handler runs, so a malformed payload never reaches a session. A UTF-16 file is
 * edited through a converted working copy, so opening, closing and the edit state have to keep
 * that copy and its original apart. Edits, undo and redo first ask Sessions whether a running save
 * holds them back.
 */
#include "app/large/commands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "app/large/replies.hpp"
#include "app/large/working_copy.hpp"
#include "app/state/sessions.hpp"
#include "core/text/excerpt.hpp"
#include "large/carets.hpp"
#include "large/open_document.hpp"
#include "large/recovery.hpp"
#include "large/utf16.hpp"
#include "large/viewport.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

using large::LargeSession;

// ---- opening and closing ----

// The description of an opened document.
Result<Json> doc_info(uint64_t id, const std::string& path, LargeSession& session) {
  auto ending = large::line_ending_of(session);
  if (!ending) return fail(ending.error());
  const large::Encoding encoding = session.encoding();
  const auto slash = path.find_last_of('/');
  // "/a/b.txt" gives "b.txt" and a path without a slash is its own name. A path ending in a slash
  // leaves nothing after it, so the whole path is used instead.
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) name = path;
  Json out = Json::object();
  out["id"] = id;
  out["path"] = path;
  out["name"] = name;
  // The length in bytes of what the session reads; for a UTF-16 file that is the working copy, so
  // large_open replaces the figure with the size of the original.
  out["size"] = large::read_snapshot(session).reader().len();
  out["lineEnding"] = *ending == large::LineEnding::Lf ? "\n" : "\r\n";
  out["encoding"] = std::string(large::encoding_label(encoding));
  out["bom"] = encoding == large::Encoding::Utf8 && session.bom_len == 3;
  // Starting values for a plain opening. large_open overwrites these two with the outcome of the
  // recovery attempt.
  out["recovered"] = false;
  out["pending"] = nullptr;
  out["readonly"] = false;
  out["agent"] = false;
  return out;
}

// Runs in a fixed order: convert UTF-16, look for a left-behind journal, claim it, replay it or
// open the file plainly, register the session, describe it. The two paths differ on purpose:
// `document` is what the user opened and what the reply shows, `file` is what gets read and
// journaled.
Result<Json> large_open(Sessions& sessions, std::string path) {
  std::string document = path;
  // A path that can't be made absolute goes on as it was sent, and opening it then decides.
  if (auto absolute = make_absolute(path)) document = path_text(*absolute);
  const auto root = sessions.session_root();

  std::optional<Utf16Source> copy;
  std::string file = document;
  // The copy lives in a folder derived from the session root, so without a root a UTF-16 file
  // isn't converted and goes to open_document as it is.
  if (auto kind = large::sniff_utf16(document); kind && root) {
    auto converted =
        convert_to_working_copy(document, working_copy_folder(*root), kind->big_endian, kind->bom);
    if (!converted) {
      const std::string text = converted.error().text();
      return fail("doc.open", fmt::format("could not convert {}: {}", document, text), text);
    }
    copy = std::move(*converted);
    // From here on the journal lookup and the opening work on the copy, as a journal of such a
    // document names the copy and not the original.
    file = path_text(copy->working);
  }

  // A folder a crashed session left for this file: its edits come back at once while the file
  // is as the journal knew it, else the reply asks the user.
  std::optional<std::filesystem::path> folder;
  if (root) {
    // Clears out before searching, so that an unusable folder isn't found. Both calls get the
    // folders open sessions are journaling into, so that a live journal isn't taken for one left
    // behind.
    large::remove_unusable_folders(*root, sessions.table.journal_folders());
    folder = large::find_recoverable_folder(*root, file, sessions.table.journal_folders());
  }
  // Held until the restored session is registered: a recovery running at the same time finds
  // the folder taken instead of replaying it too.
  std::optional<large::FolderClaim> claim;
  if (folder) {
    claim.emplace(sessions.table, *folder);
    // Losing the claim isn't an error: another recovery has the folder, so this call opens the
    // file plainly, with "recovered" false and "pending" null.
    if (!*claim) folder.reset();
  }
  std::shared_ptr<LargeSession> opened;
  bool recovered = false;
  Json pending = nullptr;
  if (folder) {
    auto restored = large::read_recovery_journal(file, *folder, root, false);
    if (restored) {
      opened = std::move(*restored);
      recovered = true;
    } else if (restored.error().kind != large::RecoverError::Kind::Io) {
      const bool changed = restored.error().kind == large::RecoverError::Kind::OriginalChanged;
      pending = Json{{"dir", path_to_utf8_lossy(*folder)},
                     {"rudi", changed ? "recover.originalChanged" : "recover.invalid"}};
    }
  }
  // Reached with no folder, with a lost claim, or after a replay that failed.
  if (!opened) {
    auto session = large::open_document(file, root);
    if (!session) {
      const std::string text = session.error().text();
      return fail("doc.open", fmt::format("could not open {}: {}", file, text), text);
    }
    opened = std::move(*session);
  }
  const uint64_t id = sessions.table.register_session(opened);
  auto info = doc_info(id, document, *opened);
  if (!info) return info;
  (*info)["recovered"] = recovered;
  (*info)["pending"] = std::move(pending);
  // doc_info described the working copy; the user has to see the encoding, mark and size of the
  // original. "héllo" plus a line feed is 14 bytes in UTF-16 with its mark but 7 bytes in UTF-8.
  if (copy) {
    (*info)["encoding"] = copy->big_endian ? "utf-16be" : "utf-16le";
    (*info)["bom"] = copy->bom;
    // If the original can't be examined, the size of the copy stays in the reply.
    struct stat st {};
    if (::stat(copy->source.c_str(), &st) == 0) (*info)["size"] = static_cast<uint64_t>(st.st_size);
    // Must come last in this block, since it moves `copy` away.
    sessions.set_working_copy(id, std::move(*copy));
  }
  return info;
}

// Takes the session out first and then decides whether its working copy may go. With `discard` the
// journal goes too; without it the journal stays and can be recovered at a later opening.
Result<void> large_close(Sessions& sessions, uint64_t id, bool discard) {
  std::shared_ptr<LargeSession> session = sessions.table.remove(id);
  // Closing an id that isn't open succeeds, so a repeated close does no harm; the table then just
  // works out the shares again.
  if (!session) sessions.table.recompute_shares();
  if (session) {
    if (discard) {
      // A failure here returns before the working copy is touched, so a journal that could not be
      // removed still finds the copy it names.
      if (auto removed = large::close_storage(*session); !removed) return fail(removed.error());
    }
    // Gives up this call's reference before the checks below. Another command still running on the
    // session may hold its own.
    session.reset();
  }
  // Taking the entry out, not just reading it, matters: the in-use check below must count other
  // documents and not the one being closed. Documents that were not UTF-16 have no entry and are
  // finished here.
  auto copy = sessions.take_working_copy(id);
  if (!copy) return {};
  // The copy stays while any recoverable folder's journal names it (this session's kept one
  // or an older crashed one: their edits can be recovered), while another open document
  // reads the same copy, and after a failed write-back.
  if (copy->keep || sessions.working_copy_in_use(copy->working)) return {};
  if (const auto root = sessions.session_root();
      root && large::find_recoverable_folder(*root, path_to_utf8_lossy(copy->working),
                                             sessions.table.journal_folders()))
    return {};
  // A file that can't be deleted doesn't make the close fail, as the document is already closed.
  std::error_code ignored;
  std::filesystem::remove(copy->working, ignored);
  std::filesystem::path record = copy->working;
  // The copy's companion record has the same stem with ".json", so the two are removed together.
  record.replace_extension(".json");
  std::filesystem::remove(record, ignored);
  return {};
}

// ---- viewport and status ----

struct ViewportArg {
  large::ViewportReq req;
  // Reads the request by its JSON names. Leaving out a required field such as "rows" fails here,
  // before the session is looked up.
  static std::expected<ViewportArg, std::string> read(const Json& v) {
    ViewportArg out;
    large::ViewportReq& r = out.req;
    std::optional<uint32_t> tab;
    JsonFields f(v, "struct ViewportReq");
    f.required("firstLine", r.first_line)
        .required("rows", r.rows)
        .required("firstCol", r.first_col)
        .required("cols", r.cols)
        .optional("tabWidth", tab)
        .optional("wrap", r.wrap)
        .optional("firstRow", r.first_row)
        .optional("skipRows", r.skip_rows)
        .optional("before", r.before);
    // An absent width means 4. A width of 0 passes through and is dealt with by
    // with_viewport_limits in large_viewport.
    r.tab_width = tab.value_or(4);
    return f.finish(std::move(out));
  }
};

// "lineCount" and "error" are sent as null when the record holds no value, so the reply has the
// same fields in both cases.
Json status_json(const large::StatusRecord& s) {
  Json out = Json::object();
  out["totalBytes"] = s.total_bytes;
  out["scannedBytes"] = s.scanned_bytes;
  out["knownLines"] = s.known_lines;
  out["lineCount"] = s.line_count ? Json(*s.line_count) : Json(nullptr);
  out["longestLine"] = s.longest_line;
  out["indexMemory"] = s.index_memory;
  out["complete"] = s.complete;
  out["error"] = s.error ? Json(*s.error) : Json(nullptr);
  return out;
}

Json row_json(const large::ViewportRow& row) {
  Json out = Json::object();
  out["line"] = row.line;
  out["row"] = row.row;
  out["start"] = row.start;
  out["text"] = row.text;
  out["textStart"] = row.text_start;
  out["startCol"] = row.start_col;
  Json runs = Json::array();
  // Each run goes out as a bare array of four numbers to keep the reply small; readers depend on
  // their order.
  for (const auto& run : row.runs) runs.push_back(Json::array({run[0], run[1], run[2], run[3]}));
  out["runs"] = std::move(runs);
  out["firstCol"] = row.first_col;
  out["width"] = row.width ? Json(*row.width) : Json(nullptr);
  out["byteLen"] = row.byte_len;
  out["moreLeft"] = row.more_left;
  out["moreRight"] = row.more_right;
  out["wide"] = row.wide;
  Json highlights = Json::array();
  for (const auto& [first, count, offset] : row.highlights)
    highlights.push_back(Json::array({first, count, offset}));
  out["highlights"] = std::move(highlights);
  return out;
}

Result<Json> large_viewport(Sessions& sessions, uint64_t id, ViewportArg req) {
  // The limits are applied before rows are built, so a huge request can't ask for more work than
  // they allow.
  const large::ViewportReq limited = large::with_viewport_limits(req.req);
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  auto reply = large::viewport_rows(**session, limited);
  if (!reply) return fail(reply.error());
  Json lines = Json::array();
  for (const auto& row : reply->lines) lines.push_back(row_json(row));
  Json out = Json::object();
  out["lines"] = std::move(lines);
  out["top"] = reply->top;
  out["status"] = status_json(reply->status);
  out["matchLimit"] = reply->match_limit ? Json(*reply->match_limit) : Json(nullptr);
  return out;
}

Result<Json> large_status(Sessions& sessions, uint64_t id) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  return status_json(large::document_status(**session));
}

// Answers null, not an error, where no line can be given for the offset, such as offset 99 in an
// 8-byte document. The outer result carries read failures.
Result<Json> large_locate_byte(Sessions& sessions, uint64_t id, uint64_t offset) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  auto line = large::read_snapshot(**session).line_of_offset(offset);
  if (!line) return fail(line.error());
  return *line ? Json(**line) : Json(nullptr);
}

// ---- caret motions ----

struct MotionArg {
  // A motion resolved from its name while the payload is read, so the handlers don't need a case
  // for unknown names.
  large::Motion motion;
  static std::expected<MotionArg, std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(json_invalid_type(v, "a string"));
    if (auto m = large::motion_from_name(v.get<std::string>())) return MotionArg{*m};
    // Lists the accepted names from the same table the lookup uses, each in backquotes and
    // separated by commas, so the message follows the table when it changes.
    std::string names;
    for (const auto& entry : large::kMotionNames)
      names += (names.empty() ? "`" : ", `") + std::string(entry.name) + "`";
    return std::unexpected("unknown variant `" + excerpt(v.get_ref<const std::string&>()) +
                           "`, expected one of " + names);
  }
};

// Wrapping is on when a wrap width was sent, even a useless one: 0 becomes 2 and 5000 becomes
// 2000. Without one the flag is off and the width is 80. Tab widths are held to 1 through 16, so 0
// becomes 1, 40 becomes 16, and an absent one is 4.
large::CaretLayout layout_of(std::optional<uint32_t> tab, std::optional<uint32_t> wrap) {
  return {wrap.has_value(), std::clamp<uint32_t>(wrap.value_or(80), 2, 2000),
          std::clamp<uint32_t>(tab.value_or(4), 1, 16)};
}

// Absent means one row, and the cap of 100000 bounds the walk. A sent 0 stays 0.
int64_t rows_of(std::optional<uint32_t> rows) {
  return std::min<uint32_t>(rows.value_or(1), 100000);
}

Result<Json> large_move(Sessions& sessions, uint64_t id, uint64_t offset, MotionArg motion,
                        std::optional<uint32_t> rows, std::optional<uint64_t> goal,
                        std::optional<uint32_t> tab, std::optional<uint32_t> wrap) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  // The motion works on one snapshot, so its steps see the same text even if an edit arrives
  // meanwhile.
  const large::Snapshot snapshot = large::read_snapshot(**session);
  auto moved = large::caret_motion(**session, snapshot, offset, motion.motion, rows_of(rows), goal,
                                   layout_of(tab, wrap));
  if (!moved) return fail(moved.error());
  // Two layers: a failed read was returned above, while a motion without a result is answered with
  // null.
  if (!*moved) return Json(nullptr);
  const auto& p = (*moved)->position;
  return Json{{"offset", p.offset}, {"line", p.line}, {"col", p.col}, {"row", p.row}};
}

Result<Json> large_move_many(Sessions& sessions, uint64_t id, std::vector<uint64_t> offsets,
                             MotionArg motion, std::optional<uint32_t> rows,
                             std::vector<std::optional<uint64_t>> goals,
                             std::optional<uint32_t> tab, std::optional<uint32_t> wrap) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  // Carets past the first 10000 are dropped without an error, so the reply can be shorter than the
  // request. `goals` may be shorter than `offsets`, and a goal may be null.
  if (offsets.size() > 10000) offsets.resize(10000);
  auto moved = large::move_carets(**session, offsets, goals, motion.motion, rows_of(rows),
                                  layout_of(tab, wrap));
  if (!moved) return fail(moved.error());
  Json out = Json::array();
  for (const auto& caret : *moved) {
    // The null keeps the reply in step with the request: entry n belongs to offset n.
    if (!caret) {
      out.push_back(nullptr);
      continue;
    }
    out.push_back(Json{{"offset", caret->offset},
                       {"goal", caret->goal ? Json(*caret->goal) : Json(nullptr)}});
  }
  return out;
}

// ---- edits, undo and redo ----

struct EditOpArg {
  large::EditOp op;
  bool replace = true;
  // "kind" picks which fields are read: a replace needs "text", a copy needs "to". An unknown kind
  // fails the whole batch before the document is touched.
  static std::expected<EditOpArg, std::string> read(const Json& v) {
    if (!v.is_object())
      return std::unexpected(json_invalid_type(v, "internally tagged enum EditOpDto"));
    auto kind = v.find("kind");
    if (kind == v.end()) return std::unexpected("missing field `kind`");
    if (!kind->is_string()) return std::unexpected(json_invalid_type(*kind, "a string"));
    JsonFields f(v, "struct variant");
    if (*kind == "replace") {
      large::ReplaceEdit r;
      f.required("start", r.start).required("end", r.end).required("text", r.text);
      return f.finish(EditOpArg{std::move(r), true});
    }
    if (*kind == "copy") {
      large::CopyEdit c;
      f.required("start", c.start).required("end", c.end).required("to", c.to);
      return f.finish(EditOpArg{c, false});
    }
    return std::unexpected("unknown variant `" + excerpt(kind->get_ref<const std::string&>()) +
                           "`, expected `replace` or `copy`");
  }
};

// `start` and `end` count bytes of the document, while `text` arrives as UTF-8 and is encoded
// first. In an ISO-8859-1 document "é" is stored as the single byte E9. With `continues` the edit
// joins the previous undo step.
Result<Json> large_edit(Sessions& sessions, uint64_t id, uint64_t start, uint64_t end,
                        std::string text, bool continues) {
  // Asked before the session is looked up. A save can be started so that edits may go on during
  // it; then this lets them through and the reply says that a save is running.
  if (sessions.edits_blocked(id)) return refuse_while_saving();
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  auto bytes = large::encode_for_document(**session, text);
  if (!bytes) return std::unexpected(edit_error_reply(bytes.error()));
  auto state = large::edit_range(**session, start, end, *bytes, continues);
  if (!state) return std::unexpected(edit_error_reply(state.error()));
  return edit_reply(*state, sessions.save_running(id));
}

Result<Json> large_apply(Sessions& sessions, uint64_t id, std::vector<EditOpArg> ops,
                         bool continues) {
  if (sessions.edits_blocked(id)) return refuse_while_saving();
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  // The whole batch is encoded before anything is applied.
  std::vector<large::EditOp> edits;
  edits.reserve(ops.size());
  for (EditOpArg& op : ops) {
    // Copies carry no text of their own: their bytes come from the document and need no encoding.
    if (auto* r = std::get_if<large::ReplaceEdit>(&op.op)) {
      auto bytes = large::encode_for_document(**session, r->text);
      // Returning here leaves the document unchanged, even if earlier operations of the batch were
      // encoded without trouble.
      if (!bytes) return std::unexpected(edit_error_reply(bytes.error()));
      r->text = std::move(*bytes);
    }
    edits.push_back(std::move(op.op));
  }
  auto state = large::apply_edits(**session, std::move(edits), continues);
  if (!state) return std::unexpected(edit_error_reply(state.error()));
  return edit_reply(*state, sessions.save_running(id));
}

Result<Json> undo_or_redo(Sessions& sessions, uint64_t id, large::Step step) {
  // Stricter than for edits: undo and redo wait for a running save of either kind, even one that
  // lets edits through.
  if (sessions.save_running(id)) return refuse_while_saving();
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  auto state = large::undo_redo(**session, step);
  if (!state) return std::unexpected(edit_error_reply(state.error()));
  // No save was running at the check above, hence the fixed false.
  return edit_reply(*state, false);
}

Result<Json> large_undo(Sessions& sessions, uint64_t id) {
  return undo_or_redo(sessions, id, large::Step::Undo);
}

Result<Json> large_redo(Sessions& sessions, uint64_t id) {
  return undo_or_redo(sessions, id, large::Step::Redo);
}

Result<Json> large_edit_state(Sessions& sessions, uint64_t id) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  large::EditStateRecord state = large::edit_state(**session, std::nullopt);
  if (sessions.edits_blocked(id)) state.editable = false;
  // A UTF-16 original that a write-back could not reach lacks the saved text: still unsaved.
  if (auto copy = sessions.working_copy(id); copy && copy->keep) state.modified = true;
  return edit_reply(state, sessions.save_running(id));
}

// ---- the memory budget ----

void large_set_budget(Sessions& sessions, uint64_t mb) {
  // The table decides what it accepts: 0 ends up as 32 MiB.
  sessions.table.set_budget_mb(mb);
}

Json large_memory(Sessions& sessions) {
  const large::MemoryReport report = sessions.table.memory();
  Json files = Json::array();
  for (const auto& f : report.files)
    files.push_back(
        Json{{"id", f.id}, {"path", f.path}, {"inUse", f.in_use}, {"budget", f.budget}});
  return Json{{"budget", report.budget}, {"files", std::move(files)}};
}

}  // namespace

void bind_large_commands(CommandTable& table) {
  bind_large_document_commands(table);
  bind_large_search_commands(table);
  bind_large_text_commands(table);
}

// The strings are the JSON keys of the payload, matched in order to the handler's parameters after
// `sessions`. A reordered parameter needs its key moved with it, or values land in the wrong
// argument.
void bind_large_document_commands(CommandTable& table) {
  table.bind("large_open", command(&large_open, "path"));
  table.bind("large_close", command(&large_close, "id", "discard"));
  table.bind("large_viewport", command(&large_viewport, "id", "req"));
  table.bind("large_status", command(&large_status, "id"));
  table.bind("large_locate_byte", command(&large_locate_byte, "id", "offset"));
  table.bind("large_move",
             command(&large_move, "id", "offset", "motion", "rows", "goal", "tabWidth", "wrap"));
  table.bind("large_move_many", command(&large_move_many, "id", "offsets", "motion", "rows",
                                        "goals", "tabWidth", "wrap"));
  table.bind("large_edit", command(&large_edit, "id", "start", "end", "text", "continues"));
  table.bind("large_apply", command(&large_apply, "id", "ops", "continues"));
  table.bind("large_undo", command(&large_undo, "id"));
  table.bind("large_redo", command(&large_redo, "id"));
  table.bind("large_edit_state", command(&large_edit_state, "id"));
  table.bind("large_set_budget", command(&large_set_budget, "mb"));
  table.bind("large_memory", command(&large_memory));
}

}  // namespace uvo
