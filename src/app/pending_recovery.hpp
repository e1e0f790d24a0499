#pragma once
// Downloads cut off by the end of a process. A record is committed PENDING before its
// download starts, so a process that dies meanwhile leaves it PENDING with no download
// under way; left so, it would block its URL, refuse a retry and never be repaired.
#include <string_view>

namespace hotami {

inline constexpr std::string_view INTERRUPTED_DOWNLOAD_MESSAGE = "ダウンロードが中断されました";

// Sets every PENDING record FAILED with INTERRUPTED_DOWNLOAD_MESSAGE in one commit (riding
// out a locked store) and logs one warning with the count when there were any. Returns
// that count; throws when the store cannot be read or written.
// REQUIRES: no download of this process is under way, i.e. called when the server starts,
// once it owns its port.
int recover_interrupted_downloads();

}  // namespace hotami
