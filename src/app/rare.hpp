#pragma once
// The rare mark: a saved 5chan medium whose source now answers 404.
#include <string_view>

#include "app/models.hpp"

namespace hotami {

class Session;

inline constexpr std::string_view RARE_NOTE = "元サイトから削除済み（レア）";

bool is_hotami_channel_url(std::string_view url);
// The stored original is a non-empty regular file (an archive reference never is).
bool has_local_file(const ImageRecord& record);
// Applies the mark when the rule holds; does not commit. Returns whether it marked.
bool maybe_mark_rare_on_404(ImageRecord& record);
// Marks every unmarked record whose recorded status is 404 and that the rule accepts,
// queues the changes in db and commits them. Returns the count.
int backfill_rare_from_db(Session& db);

}  // namespace hotami
