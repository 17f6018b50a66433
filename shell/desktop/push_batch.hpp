#pragma once
// The script that hands a batch of pushes to a desktop page: one call of window.__uvo_push with
// an array of {event, payload}, {channel, seq, message} or {channel, seq, bytes: "<base64>"}.

#include <string>
#include <vector>

#include "shell/events.hpp"

namespace uvo {

// The JSON array text of the batch, in the pushes' order.
std::string push_batch_json(const std::vector<Push>& pushes);

// The script to evaluate in the page; it does nothing while the page has no receiver yet.
std::string push_batch_script(const std::vector<Push>& pushes);

}  // namespace uvo
