#include "app/large_save/write_back.hpp"

#include "app/files/save_errors.hpp"
#include "large/save.hpp"
#include "platform/paths.hpp"

namespace uvo {

Result<void> write_back_utf16(Utf16Source& source) {
  const std::string source_text = path_to_utf8_lossy(source.source);
  // A missing original is written anew; one changed by another program is left alone, and the
  // text stays in the working copy until the document is opened again.
  if (auto now = stat_utf16_source(source.source); now && now->mtime != 0) {
    if (now->size != source.size || now->mtime != source.mtime) {
      source.keep = true;
      return fail("save.changedOutside", "the file changed outside the editor", source_text);
    }
  }
  auto written = large::write_utf16_over(source.working, source.source,
                                         large::Utf16Kind{source.big_endian, source.bom});
  if (!written) {
    source.keep = true;
    return std::unexpected(save_error_to_command_error(written.error()));
  }
  const auto after = stat_utf16_source(source.source).value_or(Utf16Stamp{});
  source.size = after.size;
  source.mtime = after.mtime;
  source.keep = false;
  auto record = source.working;
  record.replace_extension(".json");
  // The record only spares a conversion at the next opening; a failure to write it is harmless.
  (void)write_working_copy_record(record, source_text, source.size, source.mtime);
  return {};
}

}  // namespace uvo
