#pragma once
// Finding the full-size file behind a 5chan thumbnail or display page: HEAD probes on
// both CDN hosts for every extension, then, for a display page, the page's media sources.
// Network failures never leave here: a failed probe is a missing candidate.
#include <optional>
#include <string>

#include "app/crawler/pacing.hpp"
#include "platform/event_loop.hpp"
#include "platform/http_types.hpp"

namespace hotami {

namespace http {
class HttpClient;
}

// The URL to download, or url unchanged when nothing resolves. A URL without a 5chan
// file id returns at once, with no request and no pause.
Task<std::string> resolve_5chan_plane_url(http::HttpClient& client, PacingContext& pacing, std::string url,
                                          http::Params headers);

// The first "https://<cdn host>/file/plane/<id><ext>" that answers a HEAD with 200, as
// built (not as redirected); a "probe" pause before each of the fourteen candidates.
Task<std::optional<std::string>> _probe_plane_hosts(http::HttpClient& client, PacingContext& pacing,
                                                    std::string file_id, http::Params headers);

// A media URL found through the display page (after a "page" pause), or nullopt.
Task<std::optional<std::string>> _resolve_from_disp_page(http::HttpClient& client, PacingContext& pacing,
                                                         std::string url, http::Params headers);

}  // namespace hotami
