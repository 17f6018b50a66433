#pragma once
// The project's filters as requests other than the tree listing carry them: named
// "struct ProjectFilters" in messages, and also accepted as an array of the four values in order.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/tree/path_filter.hpp"

namespace uvo {

std::expected<ProjectFilters, std::string> read_project_filters(const nlohmann::ordered_json& value);

}  // namespace uvo
