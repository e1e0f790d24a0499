/*
 * Builds the SQL for the image list from a set of filters. ImageListQuery collects parenthesised
 * conditions and their bound parameters in step, plus an ORDER BY. count, ids and rows run that
 * query against a Session. _image_list_query maps ListFilters onto conditions and an order,
 * list_ids caches the full id list under filters_key, and listed_images loads the records of a
 * slice of ids in the slice's order. _storage_stats builds its own conditions for the count and
 * size figures.
 */
#include "app/web/image_list.hpp"

#include <algorithm>

#include "app/web/list_cache.hpp"
#include "platform/http_types.hpp"
#include "platform/sqlite.hpp"

namespace hotami::web {
namespace {

// Records that failed without keeping any file are in no list and no figure.
constexpr const char* NOT_FAILED_WITHOUT_FILE = "NOT (images.save_status = 'FAILED' AND images.file_path IS NULL)";
// Applied when neither a status nor rare is chosen, and always in the storage figures.
constexpr const char* NOT_DELETED = "images.status <> 'DELETED'";

// Commas plus one: "a, b, c" gives 3. This holds only while no column expression contains a comma
// of its own.
std::size_t column_count(const char* columns) {
  return static_cast<std::size_t>(std::count(columns, columns + std::char_traits<char>::length(columns), ',')) + 1;
}

// Builds "images.status IN (?, ?)" with the status names as parameters, so FAVORITE yields two
// marks. Callers pass only non-empty lists, since an empty one would give "IN ()".
void where_status_in(ImageListQuery& query, const std::vector<ImageStatus>& statuses) {
  std::string marks;
  SqlParams params;
  for (auto s : statuses) {
    marks += marks.empty() ? "?" : ", ?";
    params.emplace_back(std::string(name_of(s)));
  }
  query.where("images.status IN (" + marks + ")", std::move(params));
}

}  // namespace

std::string clean_media_filter(std::string_view media) {
  // Any other value, including different case, becomes "".
  return media == "image" || media == "video" ? std::string(media) : std::string();
}
std::string clean_sort(std::string_view sort) { return sort == "size" ? std::string(sort) : std::string(); }
std::string clean_save_filter(std::string_view save) { return save == "pending" ? std::string(save) : std::string(); }

std::string list_query(const ListFilters& f) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // rare takes precedence: a status filter is left out of the link when rare is set, as
  // _image_list_query also ignores it then.
  if (f.rare_only)
    pairs.emplace_back("rare", "1");
  else if (!f.status_filter.empty())
    pairs.emplace_back("status", f.status_filter);
  if (f.media_filter == "image" || f.media_filter == "video") pairs.emplace_back("media", f.media_filter);
  // A thread id of 0 counts as none and is left out.
  if (f.has_thread()) pairs.emplace_back("thread_id", std::to_string(*f.thread_id));
  if (f.sort == "size") pairs.emplace_back("sort", "size");
  if (f.save_filter == "pending") pairs.emplace_back("save", "pending");
  std::string out;
  // Example: rare with media "video" gives "?rare=1&media=video". The first pair opens with "?"
  // and the rest with "&".
  for (const auto& [key, value] : pairs) out += (out.empty() ? "?" : "&") + key + "=" + http::url_encode(value);
  return out;
}

nlohmann::json StorageStats::to_json() const {
  return {{"total_count", total_count}, {"total_size", total_size}, {"saved_count", saved_count}};
}

void ImageListQuery::where(std::string condition, SqlParams params) {
  // The parentheses keep an OR condition, such as the image media filter, grouped when the
  // conditions are joined with AND.
  conditions_.push_back("(" + condition + ")");
  // Parameters are appended in the order of the conditions, which is the order of their "?" marks
  // in where_clause.
  for (auto& p : params) params_.push_back(std::move(p));
}

std::string ImageListQuery::where_clause() const {
  std::string out;
  for (const auto& c : conditions_) out += (out.empty() ? " WHERE " : " AND ") + c;
  return out;
}

std::int64_t ImageListQuery::count(Session& db) const {
  return db.scalar_int("SELECT COUNT(*) FROM images" + where_clause(), params_);
}

std::vector<std::int64_t> ImageListQuery::ids(Session& db) const {
  std::vector<std::int64_t> out;
  // The order always follows the filter, so ids share the order of rows and of the page.
  sqlite::Statement statement(db.connection(),
                              "SELECT images.id FROM images" + where_clause() + " ORDER BY " + order_);
  statement.bind_all(params_);
  while (statement.step()) out.push_back(statement.integer(0));
  return out;
}

namespace {

std::vector<ListedImage> listed_rows(Session& db, const std::string& tail, const SqlParams& params) {
  // Computed once. The number of image columns is also the index of the first thread column in
  // each row.
  static const std::size_t image_columns = column_count(IMAGE_COLUMNS);
  std::vector<ListedImage> out;
  auto sql = std::string("SELECT ") + IMAGE_COLUMNS + ", " + THREAD_COLUMNS +
             " FROM images LEFT JOIN threads ON threads.id = images.thread_id" + tail;
  for (const auto& row : db.query(sql, params)) {
    ListedImage item{image_from_row(row), std::nullopt};
    // With the LEFT JOIN, a record whose thread row is gone has null thread columns. Testing the
    // first of them decides whether a thread is attached.
    if (!row.is_null(image_columns)) item.thread = thread_from_row(row, image_columns);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::string filters_key(const ListFilters& f) {
  std::string key;
  // Each part is followed by the 0x1F separator, so an empty value and a missing one still leave
  // their positions distinct.
  for (const auto& part : {f.status_filter, std::string(f.rare_only ? "1" : "0"), f.media_filter,
                           f.has_thread() ? std::to_string(*f.thread_id) : std::string(), f.sort, f.save_filter})
    key += part + '\x1f';
  return key;
}

std::vector<ListedImage> listed_images(Session& db, const std::vector<std::int64_t>& ids) {
  // Returns at once for an empty list, which avoids running "IN ()".
  if (ids.empty()) return {};
  std::string marks;
  SqlParams params;
  for (auto id : ids) {
    marks += marks.empty() ? "?" : ",?";
    params.emplace_back(id);
  }
  // IN returns the rows in no particular order, so they are put back in the order of `ids` below.
  auto found = listed_rows(db, " WHERE images.id IN (" + marks + ")", params);
  std::vector<ListedImage> out;
  out.reserve(found.size());
  // Uses a linear search per id. Ids with no row are skipped, so the result can be shorter than
  // `ids`.
  for (auto id : ids) {
    auto it = std::find_if(found.begin(), found.end(), [id](const ListedImage& item) { return item.image.id == id; });
    if (it != found.end()) out.push_back(std::move(*it));
  }
  return out;
}

std::shared_ptr<const std::vector<std::int64_t>> list_ids(Session& db, const ListFilters& filters) {
  // The key separates every filter combination, so two filter sets never share an id list.
  return cached_id_list(filters_key(filters), [&] { return detail::_image_list_query(filters).ids(db); });
}

std::vector<ListedImage> ImageListQuery::rows(Session& db, std::int64_t offset, std::int64_t limit) const {
  // Works on a copy, so the query stays const. limit and offset are appended last, matching "LIMIT
  // ? OFFSET ?" at the end of the SQL.
  auto params = params_;
  params.emplace_back(limit);
  params.emplace_back(offset);
  return listed_rows(db, where_clause() + " ORDER BY " + order_ + " LIMIT ? OFFSET ?", params);
}

namespace detail {

std::vector<ImageStatus> _status_filter_values(std::string_view status_filter) {
  auto status = image_status_from_label(status_filter);
  // A text that is no status label yields no statuses.
  if (!status) return {};
  if (*status == ImageStatus::FAVORITE) return {ImageStatus::FAVORITE, ImageStatus::LEGENDARY};
  return {*status};
}

ImageListQuery _apply_media_filter(ImageListQuery query, std::string_view media_filter) {
  // The two conditions are complements, so every record counts as exactly one of "video" or
  // "image". A record with a null content_type is an image.
  if (media_filter == "video")
    query.where("images.content_type IS NOT NULL AND images.content_type LIKE '%video%'");
  else if (media_filter == "image")
    query.where("images.content_type IS NULL OR images.content_type NOT LIKE '%video%'");
  return query;
}

ImageListQuery _image_list_query(const ListFilters& f) {
  // A DELETED status filter, unless rare is also set, orders by deleted time, with records lacking
  // one placed last.
  ImageListQuery query;
  // The id breaks ties, so the page, its chunks and the viewer never disagree on records
  // that share a time or a size.
  if (f.sort == "size")
    query.order_by("images.file_size DESC NULLS LAST, images.id DESC");
  else if (f.status_filter == label_of(ImageStatus::DELETED) && !f.rare_only)
    query.order_by("images.deleted_at DESC NULLS LAST, images.id DESC");
  else
    query.order_by("images.discovered_at DESC, images.id DESC");

  // Skipped for thread id 0, which has_thread treats as none.
  if (f.has_thread()) query.where("images.thread_id = ?", {*f.thread_id});

  // Neither the rare branch nor an explicit status filter adds NOT_DELETED, so both can list
  // deleted records. Only the unfiltered list hides them.
  if (f.rare_only) {
    query.where("images.is_rare = 1");
  } else if (!f.status_filter.empty()) {
    // A text that is no label selects no status and so adds no condition at all.
    auto statuses = _status_filter_values(f.status_filter);
    if (!statuses.empty()) where_status_in(query, statuses);
  } else {
    query.where(NOT_DELETED);
  }

  // Applied to every list, whatever the filters.
  query.where(NOT_FAILED_WITHOUT_FILE);
  // save_filter is expected already cleaned, so only the exact "pending" adds this condition.
  if (f.save_filter == "pending") query.where("images.save_status = 'PENDING'");
  return _apply_media_filter(std::move(query), f.media_filter);
}

StorageStats _storage_stats(Session& db, std::string_view status_filter, std::optional<std::int64_t> thread_id) {
  ImageListQuery query;
  query.where(NOT_DELETED);
  query.where(NOT_FAILED_WITHOUT_FILE);
  // A thread id of 0 counts as none, as in ListFilters.
  if (thread_id && *thread_id != 0) query.where("images.thread_id = ?", {*thread_id});
  auto statuses = _status_filter_values(status_filter);
  if (!statuses.empty()) where_status_in(query, statuses);

  // The size and saved count cover only SAVED records, while the count covers all matching
  // records. COALESCE turns the NULL sums of an empty match into 0.
  auto row = db.query_one(
      "SELECT COUNT(*), "
      "COALESCE(SUM(CASE WHEN images.save_status = 'SAVED' THEN images.file_size END), 0), "
      "COALESCE(SUM(CASE WHEN images.save_status = 'SAVED' THEN 1 ELSE 0 END), 0) "
      "FROM images" +
          query.where_clause(),
      query.params());
  StorageStats stats;
  // With no row, every figure stays 0.
  if (row) {
    stats.total_count = row->integer(0);
    stats.total_size = row->integer(1);
    stats.saved_count = row->integer(2);
  }
  return stats;
}

}  // namespace detail
}  // namespace hotami::web
