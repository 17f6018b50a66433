#pragma once
// Loading an analysis package's profile, anew at every use.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/analysis/rules.hpp"
#include "core/error/command_error.hpp"

namespace uvo {

struct AnalysisPackage {
  nlohmann::ordered_json manifest;
  std::filesystem::path folder;
};

// The package's folder below `packages_dir` and its package.json read as strict JSON.
Result<AnalysisPackage> read_analysis_package(const std::filesystem::path& packages_dir,
                                              std::string_view id);
// "analysis.rules" with "<id>: <message>" as message and detail.
CommandError analysis_rules_error(std::string_view id, std::string_view message);
// The package's profile as a `Rules` record.
Result<Rules> load_analyzer(const std::filesystem::path& packages_dir, std::string_view id);

}  // namespace uvo
