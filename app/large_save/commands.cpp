/*
 * Turns named commands into work on large open documents: saving, replacing, exporting a range,
 * recovering journals and scanning SQL dumps. The writing commands find the session by id,
 * register a SaveRecord for that id through with_save_record, run their writer and translate its
 * fault into a CommandError. Progress and cancel reach a running writer only through that record
 * in sessions.saves. Where a save or replace yields a new session, it takes over the old id in
 * sessions.table, and for a document from a UTF-16 file the original is then rewritten from the
 * working copy. The two recovery commands claim a journal folder before they touch it.
 */
#include "app/large_save/commands.hpp"

#include <algorithm>
#include <exception>

#include "app/files/save_errors.hpp"
#include "app/large_save/write_back.hpp"
#include "app/large_remote/remote.hpp"
#include "app/ssh/connect.hpp"
#include "app/state/sessions.hpp"
#include "core/fs/app_folders.hpp"
#include "large/local_source.hpp"
#include "large/recovery.hpp"
#include "large/save.hpp"
#include "large/sql_dump.hpp"
#include "platform/utf8.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

using large::LargeSession;
using large::SaveRecord;

// Carries the query of large_replace_all out of its JSON argument. All four fields are read as
// required, and finish settles whether the caller gets the query or an error text.
struct QueryArg {
  large::QueryDto dto;
  static std::expected<QueryArg, std::string> read(const Json& value) {
    QueryArg q;
    JsonFields f(value, "struct QueryDto");
    f.required("pattern", q.dto.pattern);
    f.required("caseSensitive", q.dto.case_sensitive);
    f.required("regex", q.dto.regex);
    f.required("wholeWord", q.dto.whole_word);
    return f.finish(std::move(q));
  }
};

// Tries the alternatives in turn and treats what is left as an IoError. A further alternative in
// SaveFault needs its own branch here: std::get would throw for it, and the callers run this after
// with_save_record, outside its try block.
CommandError fault_reply(const large::SaveFault& fault) {
  if (auto* save = std::get_if<SaveError>(&fault)) return save_error_to_command_error(*save);
  if (auto* edit = std::get_if<large::EditError>(&fault)) {
    const std::string text = edit->text();
    return command_error(edit->key(), text, text);
  }
  return io_error_to_command_error(std::get<IoError>(fault));
}

// Runs a writer while the document's save record is registered; the record goes before the
// outcome is looked at, whatever it is. A writer that throws is answered "io".
template <class F>
auto with_save_record(Sessions& sessions, uint64_t id, bool allow_edits, F&& writer)
    -> std::expected<decltype(writer(std::declval<SaveRecord&>())), CommandError> {
  // Shared ownership, because large_save_progress or large_save_cancel may still hold the record
  // when its entry is removed.
  auto record = std::make_shared<SaveRecord>();
  // Set before registration, since other commands can find the record from then on.
  record->allow_edits = allow_edits;
  // A refusal returns before the Unregister guard exists; otherwise its destructor would remove
  // the entry of the save that is already running.
  if (!sessions.saves.try_register(id, record))
    return std::unexpected(command_error("save.running", "already saving"));
  // Declared outside the try block, so that the entry is removed both after a normal return and
  // after the catch below. The caller gets its result with the id free for the next save.
  struct Unregister {
    Sessions& sessions;
    uint64_t id;
    ~Unregister() { sessions.saves.remove(id); }
  } unregister{sessions, id};
  // The writer's own expected ends up nested in the outer one, so callers check twice: first for a
  // refused registration or an exception, then for the fault the writer reported.
  try {
    return writer(*record);
  } catch (const std::exception& error) {
    return std::unexpected(command_error("io", error.what()));
  }
}

// A reopened document takes the id over, unless the document was closed meanwhile.
void store_reopened(Sessions& sessions, uint64_t id, std::shared_ptr<LargeSession> fresh) {
  if (!sessions.table.find(id)) return;
  sessions.table.replace(id, std::move(fresh));
}

// Writes a UTF-16 original back after its working copy was saved, and keeps the updated record
// (unless the document was closed meanwhile).
Result<void> write_back(Sessions& sessions, uint64_t id, Utf16Source source) {
  // The source is stored after a failure too. write_back_utf16 has then set keep, and that flag is
  // what makes the next large_save try again when the document has nothing new.
  auto written = write_back_utf16(source);
  if (sessions.working_copy(id)) sessions.set_working_copy(id, std::move(source));
  return written;
}

bool is_local(const LargeSession& session) {
  return dynamic_cast<const large::LocalFileSource*>(session.source.get()) != nullptr;
}

// Answers true when the document or its UTF-16 original was written and false when there was
// nothing to write. A missing or null utf8 means no conversion. A successful save of a server
// document answers true without a check for changes here.
Result<bool> large_save(Sessions& sessions, Ssh& ssh, uint64_t id, std::optional<bool> utf8) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  const bool convert = utf8.value_or(false);
  // A server file is written by the helper program there, so only the edited bytes travel;
  // without one the whole document is uploaded over SFTP.
  if (const RemoteSource* source = remote_source_of(**session)) {
    // Refused before the connection is asked for, so this answer does not depend on the state of
    // the server.
    if (convert) return fail("encoding.convertRemote", "a server file cannot be converted to UTF-8");
    if (auto writable = ssh_writable_session(ssh, source->origin().connection); !writable)
      return std::unexpected(writable.error());
    const bool helper = source->settled_origin().agent != nullptr;
    auto remote = with_save_record(sessions, id, false, [&](SaveRecord& record) {
      // save_through_agent serves large_replace_all as well; nullopt makes this call a plain save
      // without a replacement.
      return helper ? save_through_agent(**session, record, std::nullopt)
                    : save_over_sftp(ssh, id, **session, record);
    });
    if (!remote) return std::unexpected(remote.error());
    if (!*remote) return std::unexpected(remote->error());
    store_reopened(sessions, id, (*remote)->session);
    return true;
  }
  // Only a local save that keeps the encoding registers with allow_edits on. The conversion, the
  // server saves and the other writers in this file register with it off.
  auto outcome = with_save_record(sessions, id, !convert, [&](SaveRecord& record) {
    return large::save_document(**session, record, convert);
  });
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return std::unexpected(fault_reply(outcome->error()));
  // A successful result holding a null session means nothing was written, as for a document
  // without edits. The id then keeps its present session.
  const bool saved = **outcome != nullptr;
  if (saved) store_reopened(sessions, id, **outcome);
  // The original is written back after every save of its working copy, and again when an
  // earlier write-back failed though the copy has nothing new.
  if (auto source = sessions.working_copy(id); source && (saved || source->keep)) {
    if (auto written = write_back(sessions, id, std::move(*source)); !written)
      return std::unexpected(written.error());
    // saved can be false here: if an earlier write-back failed, keep alone leads to this point,
    // and the answer is still true because the original has just been written.
    return true;
  }
  return saved;
}

// Answers null when no writer is registered for the id. The two counters are loaded one after the
// other with relaxed order, so a pair may mix two moments and suits display only.
Json large_save_progress(Sessions& sessions, uint64_t id) {
  auto record = sessions.saves.find(id);
  if (!record) return nullptr;
  return Json{{"written", record->written.load(std::memory_order_relaxed)},
              {"total", record->total.load(std::memory_order_relaxed)}};
}

// Only raises a flag in the record and returns without waiting for the writer to end. Without a
// running save it does nothing.
void large_save_cancel(Sessions& sessions, uint64_t id) {
  if (auto record = sessions.saves.find(id)) record->cancel = true;
}

// Answers the number of replacements. The result goes straight into the file and the document is
// reopened from it, so no separate large_save follows.
Result<uint64_t> large_replace_all(Sessions& sessions, Ssh& ssh, uint64_t id, QueryArg query,
                                   std::string replacement) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  // Server documents are replaced by the helper program there; without one nothing can.
  if (const RemoteSource* source = remote_source_of(**session)) {
    if (auto writable = ssh_writable_session(ssh, source->origin().connection); !writable)
      return std::unexpected(writable.error());
    if (!source->settled_origin().agent)
      return fail("large.remoteReplaceAll", "replace all needs the agent on the server");
    // The helper matches and writes UTF-8; in another encoding only ASCII text means the same
    // bytes, so anything else would write UTF-8 into the file.
    const auto ascii = [](std::string_view text) {
      // The cast matters where char is signed: the first UTF-8 byte of "é", 0xC3, would be
      // negative there, compare below 0x80 and pass for ASCII.
      return std::all_of(text.begin(), text.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    if ((**session).encoding() != large::Encoding::Utf8 &&
        (!ascii(query.dto.pattern) || !ascii(replacement)))
      return fail("io", "replace all needs UTF-8, or ASCII text in this encoding");
    auto remote = with_save_record(sessions, id, false, [&](SaveRecord& record) {
      // The replacement is moved out of the capture, which relies on with_save_record calling its
      // writer at most once.
      return save_through_agent(**session, record,
                                large::agent::Replacement{query.dto, std::move(replacement)});
    });
    if (!remote) return std::unexpected(remote.error());
    if (!*remote) return std::unexpected(remote->error());
    store_reopened(sessions, id, (*remote)->session);
    return (*remote)->replaced;
  }
  if (!is_local(**session))
    return fail("large.remoteReplaceAll", "replace all needs the agent on the server");
  auto outcome = with_save_record(sessions, id, false, [&](SaveRecord& record) {
    return large::replace_all_document(**session, record, query.dto, std::move(replacement));
  });
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return std::unexpected(fault_reply(outcome->error()));
  store_reopened(sessions, id, (*outcome)->session);
  // The new session is already in place when the write-back runs. If that fails, the caller gets
  // the error instead of the count, while the replacements stay in the working copy for a later
  // large_save to write back.
  if (auto source = sessions.working_copy(id)) {
    if (auto written = write_back(sessions, id, std::move(*source)); !written)
      return std::unexpected(written.error());
  }
  return (*outcome)->count;
}

// Writes the text from start up to, but not including, end into another file and leaves the
// session as it is. It registers like a save, so an export and a save of one document exclude each
// other.
Result<void> large_save_range(Sessions& sessions, uint64_t id, uint64_t start, uint64_t end,
                              std::string path) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  // A document read through a working copy is exported in its original's encoding.
  large::RangeTarget target{std::filesystem::path(path)};
  if (auto source = sessions.working_copy(id)) {
    target.utf16 = large::Utf16Kind{source->big_endian, source->bom};
    // The session's own file is the working copy, so the original has to be named separately for
    // an export over it to be refused with "save.sameFile".
    target.original = source->source;
  }
  auto outcome = with_save_record(sessions, id, false, [&](SaveRecord& record) {
    return large::save_range(**session, record, start, end, target);
  });
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return std::unexpected(save_error_to_command_error(outcome->error()));
  return {};
}

// A root set on Sessions takes precedence over the application folder.
std::optional<std::filesystem::path> session_root_of(Sessions& sessions) {
  if (auto root = sessions.session_root()) return root;
  return app_folder(AppFolder::LargeSessions);
}

Result<Json> reopened_doc_info(uint64_t id, const std::string& path, LargeSession& session) {
  auto ending = large::line_ending_of(session);
  if (!ending) return std::unexpected(io_error_to_command_error(ending.error()));
  const auto name = std::filesystem::path(path).filename().string();
  const large::Encoding encoding = session.encoding();
  // The size is that of the restored text, not of the file on disk: a 4-byte file with one
  // recovered letter answers 5. The UTF-8 mark is the three bytes EF BB BF, hence the length
  // compared for bom.
  return Json{{"id", id},
              {"path", path},
              {"name", name.empty() ? path : name},
              {"size", large::read_snapshot(session).reader().len()},
              {"lineEnding", *ending == large::LineEnding::Lf ? "\n" : "\r\n"},
              {"encoding", std::string(large::encoding_label(encoding))},
              {"bom", encoding == large::Encoding::Utf8 && session.bom_len == 3},
              {"recovered", false},
              {"pending", nullptr},
              {"readonly", false},
              {"agent", false}};
}

// A folder an open document journals into (or another recovery holds) is that document's own:
// replaying or deleting it under the writer would corrupt both.
std::unexpected<CommandError> refuse_in_use() {
  return fail("recover.inUse", "an open document is writing this journal");
}

Result<Json> large_recover(Sessions& sessions, std::string dir, bool force) {
  auto root = session_root_of(sessions);
  if (!root) return fail("io", "no session folder");
  // Claimed until the restored session is registered: nothing else replays or deletes it.
  large::FolderClaim claim(sessions.table, dir);
  if (!claim) return refuse_in_use();
  std::optional<large::RecoverableSession> chosen;
  // The given dir only selects an entry from the journals listed under the root; the paths used
  // afterwards come from that entry. same_path also matches a dir written with a trailing slash.
  for (auto& entry : large::list_recoverable(*root)) {
    if (large::same_path(entry.folder, dir)) {
      chosen = std::move(entry);
      break;
    }
  }
  if (!chosen) return fail("recover.invalid", "journal not found");
  auto session = large::read_recovery_journal(chosen->header.path, chosen->folder, *root, force);
  if (!session) {
    const large::RecoverError& error = session.error();
    // Each case returns, so the code below can rely on a session. A new Kind needs a case of its
    // own, or control would go on to dereference the empty result.
    switch (error.kind) {
      case large::RecoverError::Kind::OriginalChanged:
        return fail("recover.originalChanged",
                    "the original file changed after the journal was written");
      case large::RecoverError::Kind::Invalid:
        return fail("recover.invalid", "invalid journal: " + error.text);
      case large::RecoverError::Kind::Io:
        return fail("io", "journal read error: " + error.text);
    }
  }
  const uint64_t id = sessions.table.register_session(*session);
  return reopened_doc_info(id, chosen->header.path, **session);
}

Result<void> large_discard_recovery(Sessions& sessions, std::string dir) {
  auto root = session_root_of(sessions);
  if (!root) return fail("io", "no session folder");
  large::FolderClaim claim(sessions.table, dir);
  if (!claim) return refuse_in_use();
  auto removed = large::discard_session_folder(*root, dir);
  if (removed) return {};
  // Invalid covers a dir that is no session folder of this root, such as the root's parent; other
  // failures are answered as "io".
  if (removed.error().kind == large::RecoverError::Kind::Invalid)
    return fail("recover.invalid", removed.error().text);
  return fail("io", removed.error().text, removed.error().text);
}

Result<Json> large_sql_structure(Sessions& sessions, uint64_t id) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  auto tables = large::scan_sql_structure(*large::search_source(**session));
  if (!tables) return std::unexpected(io_error_to_command_error(tables.error()));
  Json out = Json::array();
  // A table without a CREATE or without an INSERT in the dump gets null for that position, which
  // differs from 0, a valid position at the start of the file.
  for (const auto& t : *tables) {
    out.push_back(Json{{"name", t.name},
                       {"start", t.start},
                       {"create", t.create ? Json(*t.create) : Json(nullptr)},
                       {"firstInsert", t.first_insert ? Json(*t.first_insert) : Json(nullptr)},
                       {"end", t.end},
                       {"inserts", t.inserts}});
  }
  return out;
}

}  // namespace

// The names label the JSON arguments by position, leaving out Sessions and Ssh. Reordering a
// function's parameters without its names here would hand it the wrong values.
void bind_large_save_commands(CommandTable& table) {
  table.bind("large_save", command(&large_save, "id", "utf8"));
  table.bind("large_save_progress", command(&large_save_progress, "id"));
  table.bind("large_save_cancel", command(&large_save_cancel, "id"));
  table.bind("large_replace_all", command(&large_replace_all, "id", "query", "replacement"));
  table.bind("large_save_range", command(&large_save_range, "id", "start", "end", "path"));
  table.bind("large_recover", command(&large_recover, "dir", "force"));
  table.bind("large_discard_recovery", command(&large_discard_recovery, "dir"));
  table.bind("large_sql_structure", command(&large_sql_structure, "id"));
}

}  // namespace uvo
