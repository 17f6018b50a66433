#pragma once
// The pairing hub's HTTPS interface: one JSON POST with the hub's refusals turned into
// "remote.refused" and every failure to reach it into "remote.network"; the upload of a blob.

#include <optional>
#include <string>

#include "core/ai/http.hpp"
#include "core/json/read.hpp"

namespace uvo::remote {

struct HubHttp {
  std::string user_agent;     // "Uvo Rudi/" and the version
  std::string extra_ca_file;  // tests
};

Result<HttpClient> hub_http_client(const HubHttp& http);
Result<Json> remote_hub_request(const HubHttp& http, const std::string& url,
                                const std::optional<std::string>& authorization, const Json& body);
// The answer of a raw upload: status and parsed body (null when not JSON).
Result<std::pair<long, Json>> hub_upload(const HubHttp& http, const std::string& url,
                                         const std::string& authorization, std::string bytes);

// A non-2xx answer as a "remote.refused" error: the hub's error code and message when it sent them.
CommandError hub_refusal(long status, const std::string& body_text);

}  // namespace uvo::remote
