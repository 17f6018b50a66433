#pragma once
// Write failures as the bridge reports them: the failure's text as message and detail, its
// key ("save.originalChanged", "save.noSpace", ... or "io") as code.

#include "core/error/command_error.hpp"
#include "large/errors.hpp"

namespace uvo {

CommandError save_error_to_command_error(const SaveError& error);

}  // namespace uvo
