#pragma once
// The scan for rare media: saved 5chan media whose source now answers 404.
#include <nlohmann/json.hpp>

#include "app/crawler/pacing.hpp"
#include "app/models.hpp"
#include "platform/event_loop.hpp"

namespace hotami {

class ImageDownloader;
class Session;
namespace http {
class HttpClient;
}

struct RareScanStats {
  long long checked = 0;
  long long marked_rare = 0;
  long long still_available = 0;  // tests that failed count here too
  long long skipped = 0;          // no 5chan file id, not tested
  nlohmann::json to_json() const;
};

enum class RareScanScope { ONLY_UNMARKED, ALL };

// Tests every saved 5chan medium that still has its loose file, one commit per tested
// record, with a "probe" pause before each test. Makes no request and logs nothing when
// there is no candidate. Failures of single tests never stop the scan; database failures
// propagate, records committed before them keep their results.
// REQUIRES: runs on the event loop; `pacing` outlives the task.
Task<RareScanStats> scan_rare_images(Session& db, PacingContext& pacing,
                                     RareScanScope scope = RareScanScope::ONLY_UNMARKED);
Task<RareScanStats> scan_rare_images(Session& db, RareScanScope scope = RareScanScope::ONLY_UNMARKED);

// Whether the record's source answers 404: HEAD on the resolved download URL, then a
// one-byte GET when the host refuses HEAD with 405. The final status goes to http_status.
// Any failure is logged at debug level and answers false, leaving http_status as it was.
Task<bool> is_source_gone(http::HttpClient& client, ImageRecord& record, ImageDownloader& downloader);

}  // namespace hotami
