#pragma once
// Find in files on a server: one command for all of a job's roots on that server, its ripgrep
// (where it gives grep's results) or grep, run over an exec channel and read as it streams, each
// reported line matched again here and sent in the same binary batch records as the local search.
// When grep cannot serve (no PCRE: a second run with -E; no grep at all, or one that refuses
// the options), the folders are walked over the connection's SFTP session and each file is
// searched in this process.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/glob/glob.hpp"
#include "core/search/find_request.hpp"
#include "core/ssh/connection.hpp"

namespace uvo {

namespace sftp {
struct Sftp;
}

// The user's file masks as grep options and as sets applied here ("-x" and "!x" exclude).
struct MaskFilter {
  std::vector<std::string> grep_args;      // --exclude-dir=, --exclude= (negative), --include=
  std::optional<GlobSet> post_include;     // when a positive mask holds "/"
  std::optional<GlobSet> post_exclude;     // negative masks holding "/"
  std::optional<GlobSet> include;          // every positive mask (the SFTP walk)
  std::optional<GlobSet> exclude;          // every negative mask (the SFTP walk)
};
MaskFilter build_mask_filter(const std::vector<std::string>& masks);
bool grep_post_filter_allows(const MaskFilter& filter, std::string_view rel);
bool path_filter_allows(const MaskFilter& filter, std::string_view rel);

// The path relative to the first root that holds it; otherwise without its leading "/".
std::string relative_to_roots(const std::vector<std::string>& roots, std::string_view path);

// The grep arguments after "grep" for one root searched from inside it (the root itself is
// never tested against the exclusions): mode is "-P", "-F" or "-E".
std::vector<std::string> grep_arguments(std::string_view mode, const FindRequest& request,
                                        const MaskFilter& filter);
// How ripgrep gives grep's results for a root, where it can (literal text, and masks and
// exclusions that read alike as grep's names and ripgrep's globs): its arguments, the lines of
// an ignore file it reads on its input, and the find tests that pick the links to files at the
// root, which grep reads and ripgrep's walk passes by (searched with `link_args`).
struct RipgrepPlan {
  std::vector<std::string> args;
  std::vector<std::string> ignore_lines;
  std::vector<std::string> link_tests;
  std::vector<std::string> link_args;
};
std::optional<RipgrepPlan> ripgrep_plan(std::string_view mode, const FindRequest& request, const MaskFilter& filter);

// Ends each root's part of the output: a NUL, this, the part's status and a line feed.
inline constexpr std::string_view kRootMark = "uvo-root ";
// The whole line sent to the server for all the roots of a job: each searched from inside it,
// by ripgrep where the plan allows and the server has it, else by grep, then its mark.
std::string remote_grep_command(std::string_view mode, const std::vector<std::string>& roots,
                                const FindRequest& request, const MaskFilter& filter);

struct RemoteFind {
  std::string connection;          // the reported paths are "ssh://" + connection + path
  std::vector<std::string> paths;  // absolute server folders
  FindRequest request;
};

// Runs the part to its end: binary batch records through `send_batch`, spaced and cut as the
// local search's, then the counts, or the error text ("invalid pattern: ...", or the SSH
// failure). `files` may be null (no SFTP: no walk).
std::expected<SearchCounts, std::string> remote_search_task(SshConnection& handle,
                                                         std::shared_ptr<sftp::Sftp> files,
                                                         const RemoteFind& job,
                                                         const std::atomic<bool>& cancel,
                                                         const BatchSink& send_batch);

}  // namespace uvo
