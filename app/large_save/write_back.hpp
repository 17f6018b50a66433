#pragma once
// Writing a UTF-16 original back from the UTF-8 working copy its session edits.

#include "app/large/working_copy.hpp"
#include "core/error/command_error.hpp"

namespace uvo {

// Converts the working copy into the original's encoding beside the original and puts it in
// the original's place, unless another program changed the original since the editor last
// read or wrote it ("save.changedOutside"). Updates source: its size and time after a
// success, and keep (set by a failure, cleared by a success). Blocks.
Result<void> write_back_utf16(Utf16Source& source);

}  // namespace uvo
