#pragma once

namespace uvo {

class CommandTable;

// analysis_detect, analysis_run, analysis_php, analysis_exec, analysis_bridge, analysis_cancel.
void bind_analysis_commands(CommandTable& table);

}  // namespace uvo
