#pragma once
// The image list: one query builder shared by the home page, its chunks and the viewer's
// previous/next, so the three always agree on which records are listed and in what order.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/db.hpp"
#include "app/models.hpp"

namespace hotami::web {

inline constexpr std::int64_t LIST_CHUNK_SIZE = 100;
inline constexpr std::int64_t LIST_CHUNK_MAX = 200;

// The six filters of a list, as their query keys carry them.
struct ListFilters {
  std::string status_filter{};              // "status": a status label, passed on as received
  bool rare_only = false;                   // "rare"
  std::string media_filter{};               // "media": "", "image" or "video"
  std::optional<std::int64_t> thread_id{};  // "thread_id": 0 counts as none
  std::string sort{};                       // "sort": "" or "size"
  std::string save_filter{};                // "save": "" or "pending"

  bool has_thread() const { return thread_id && *thread_id != 0; }
};

// Values outside the accepted set become empty.
std::string clean_media_filter(std::string_view media);
std::string clean_sort(std::string_view sort);
std::string clean_save_filter(std::string_view save);

// "?rare=1&media=video..." that reproduces the filters in a link; "" when none is set.
std::string list_query(const ListFilters& filters);

// A listed record with its thread (absent only for a record whose thread row is gone).
struct ListedImage {
  ImageRecord image;
  std::optional<Thread> thread;
};

struct StorageStats {
  std::int64_t total_count = 0;
  std::int64_t total_size = 0;
  std::int64_t saved_count = 0;
  nlohmann::json to_json() const;
};

// A filtered, ordered list of image records, not yet run. Conditions are SQL over the
// images table with bound parameters; no outside text ever becomes SQL.
class ImageListQuery {
 public:
  void where(std::string condition, SqlParams params = {});
  void order_by(std::string order) { order_ = std::move(order); }

  std::int64_t count(Session& db) const;
  // Every id of the list in its order (the viewer's navigation).
  std::vector<std::int64_t> ids(Session& db) const;
  // `limit` rows from row `offset`, each with its thread in the same query.
  std::vector<ListedImage> rows(Session& db, std::int64_t offset, std::int64_t limit) const;

  std::string where_clause() const;  // "" or " WHERE ..."
  const std::string& order() const { return order_; }
  const SqlParams& params() const { return params_; }

 private:
  std::vector<std::string> conditions_;
  SqlParams params_;
  std::string order_ = "images.discovered_at DESC, images.id DESC";
};

// A text that tells apart every combination of the filters (for caches).
std::string filters_key(const ListFilters& filters);

// The records of `ids` with their threads, in the order of `ids` (ids of records that are
// gone are passed over).
std::vector<ListedImage> listed_images(Session& db, const std::vector<std::int64_t>& ids);

// Every id of the list for the filters, in its order; kept until the next write, so a
// chunk deep in the list or a viewer step does not scan the list again.
std::shared_ptr<const std::vector<std::int64_t>> list_ids(Session& db, const ListFilters& filters);

namespace detail {

// The statuses a status filter selects (labels only; FAVORITE brings LEGENDARY along).
std::vector<ImageStatus> _status_filter_values(std::string_view status_filter);

// Adds the media-kind condition: "video" where content_type contains "video" (ASCII case
// ignored), "image" for every other record, including those without a type.
ImageListQuery _apply_media_filter(ImageListQuery query, std::string_view media_filter);

// The list for the filters (media, sort and save already cleaned by the caller).
ImageListQuery _image_list_query(const ListFilters& filters);

// Non-deleted records that hold or may hold a file, of the thread and statuses given.
StorageStats _storage_stats(Session& db, std::string_view status_filter = "",
                            std::optional<std::int64_t> thread_id = std::nullopt);

}  // namespace detail
}  // namespace hotami::web
