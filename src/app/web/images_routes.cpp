/*
 * Serves the home page's image list and the chunks that extend it. Both parse the same ListFilters
 * from the query and render through cached_page_response. home_page_text builds the first chunk of
 * cards along with the totals, the per-media counts, the rare count and the storage figures. Each
 * of those figures goes through cached_aggregate under a name joined to filters_key, so different
 * filter sets never share a value. image_chunk slices the cached id list from list_ids by offset
 * and limit. Both routes build their cards with cards_json, and a page showing a restore countdown
 * is marked as not to be kept.
 */
#include "app/web/images_routes.hpp"

#include <functional>

#include "app/db.hpp"
#include "app/deletion.hpp"
#include "app/media.hpp"
#include "app/web/auth.hpp"
#include "app/web/list_cache.hpp"
#include "app/web/pages.hpp"
#include "app/web/plain_route.hpp"
#include "app/web/template_globals.hpp"
#include "app/web/template_helpers.hpp"
#include "platform/params.hpp"

namespace hotami::web {
namespace {

// With no filters set this is just "/".
std::string href_for(const ListFilters& filters) { return "/" + list_query(filters); }

nlohmann::json opt_int(const std::optional<std::int64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// A filter button: its link, whether it is the current choice, and its count when known.
nlohmann::json button(std::string label, const ListFilters& target, bool active, nlohmann::json count = nullptr) {
  // The count is null when the button shows none.
  return {{"label", std::move(label)}, {"href", href_for(target)}, {"active", active}, {"count", std::move(count)}};
}

// The links of the filter bar, each keeping the other filters.
nlohmann::json filter_buttons(const ListFilters& f, std::int64_t image_count, std::int64_t video_count,
                              std::int64_t rare_count) {
  nlohmann::json statuses = nlohmann::json::array();
  // Clearing the status and rare lets "All" and each status button keep the media, sort, thread
  // and save choices, and switch away from the rare view.
  auto all = f;
  all.status_filter.clear();
  all.rare_only = false;
  statuses.push_back(button("すべて", all, !f.rare_only && f.status_filter.empty()));
  for (auto s : ALL_IMAGE_STATUSES) {
    auto target = all;
    target.status_filter = std::string(label_of(s));
    // A status button is never marked active while rare is on.
    statuses.push_back(button(target.status_filter, target, !f.rare_only && f.status_filter == label_of(s)));
  }
  // The rare button keeps status_filter, but list_query drops it from the link because rare takes
  // precedence.
  auto rare = f;
  rare.rare_only = true;
  statuses.push_back(button("レア", rare, f.rare_only, rare_count));

  auto media = [&](std::string label, std::string value, nlohmann::json count) {
    auto target = f;
    target.media_filter = value;
    return button(std::move(label), target, f.media_filter == value, std::move(count));
  };
  auto sort = [&](std::string label, std::string value) {
    auto target = f;
    target.sort = value;
    return button(std::move(label), target, f.sort == value);
  };
  auto pending = f;
  // Works as a toggle: when "pending" is on, the button's link turns it off.
  pending.save_filter = f.save_filter == "pending" ? "" : "pending";
  auto whole = f;
  // Links to the same list without the thread filter.
  whole.thread_id.reset();

  // The "All" media count is the sum of the image and video counts, since every record falls into
  // exactly one of the two.
  return {
      {"statuses", std::move(statuses)},
      {"media",
       {media("すべて", "", image_count + video_count), media("画像", "image", image_count),
        media("動画", "video", video_count)}},
      {"sort", {sort("新しい順", ""), sort("サイズ順", "size")}},
      {"pending", button("未取得のみ", pending, f.save_filter == "pending")},
      {"clear_thread_href", href_for(whole)},
  };
}

// The name and the filter key are joined with the 0x1F separator, so "total", "image" and the
// others never collide for the same filters.
std::string aggregate_key(std::string_view what, const ListFilters& f) {
  return std::string(what) + '\x1f' + filters_key(f);
}

std::int64_t cached_count(std::string_view what, const ListFilters& f, const std::function<std::int64_t()>& compute) {
  // The aggregate cache holds JSON, so the count is wrapped on the way in and read back as an
  // int64.
  return cached_aggregate(aggregate_key(what, f), [&] { return nlohmann::json(compute()); }).get<std::int64_t>();
}

nlohmann::json cached_stats(std::string_view what, const ListFilters& f, Session& db) {
  // Only status_filter and thread_id feed the figures. Callers pass filters holding only those, so
  // the key reflects exactly what was counted.
  return cached_aggregate(aggregate_key(what, f),
                          [&] { return detail::_storage_stats(db, f.status_filter, f.thread_id).to_json(); });
}

nlohmann::json stats_with_text(nlohmann::json stats) {
  // Adds a readable size next to the raw byte count.
  stats["total_size_text"] = format_bytes(stats.at("total_size").get<std::int64_t>());
  return stats;
}

// A page showing a restore countdown changes with the clock, so it is not kept.
bool shows_countdown(const nlohmann::json& cards) {
  // A card without can_restore_image counts as false.
  for (const auto& card : cards)
    if (card.value("can_restore_image", false)) return true;
  return false;
}

CachedPage home_page_text(const http::Request& request, ListFilters filters, std::optional<std::int64_t> fetch_ok,
                          const std::string& fetch_msg, const std::string& fetch_error) {
  auto db = SessionLocal();
  nlohmann::json board_thread = nullptr;
  // A thread id with no thread row, or a thread id of 0, is dropped. The page, its counts and its
  // links then cover the whole list.
  if (filters.has_thread()) {
    if (auto thread = db->get_thread(*filters.thread_id))
      board_thread = thread_json(*thread);
    else
      filters.thread_id.reset();
  } else {
    filters.thread_id.reset();
  }

  auto query = detail::_image_list_query(filters);
  // The first chunk below is queried on every render. Only the total passes through the aggregate
  // cache.
  auto total = cached_count("total", filters, [&] { return query.count(*db); });
  // Card numbers start at 1 and continue in image_chunk from offset + 1.
  auto images = cards_json(query.rows(*db, 0, LIST_CHUNK_SIZE), 1);

  ListFilters by_status;  // the media counts ignore media, sort and save
  by_status.status_filter = filters.status_filter;
  by_status.rare_only = filters.rare_only;
  by_status.thread_id = filters.thread_id;
  auto media_base = detail::_image_list_query(by_status);
  auto image_count =
      cached_count("image", by_status, [&] { return detail::_apply_media_filter(media_base, "image").count(*db); });
  auto video_count =
      cached_count("video", by_status, [&] { return detail::_apply_media_filter(media_base, "video").count(*db); });

  ListFilters thread_only;
  thread_only.thread_id = filters.thread_id;
  // Keyed by the thread alone, so the rare count is the same whatever status, media, sort or save
  // filter is chosen.
  auto rare_count = cached_count("rare", thread_only, [&] {
    ImageListQuery rare;
    rare.where("images.is_rare = 1");
    rare.where("images.status <> 'DELETED'");
    if (thread_only.has_thread()) rare.where("images.thread_id = ?", {*thread_only.thread_id});
    return rare.count(*db);
  });
  // Both figures are stored under the name "stats", but their filters differ, so the keys differ.
  // One covers the chosen status and thread, and "all_stats" covers the thread only.
  ListFilters status_thread = thread_only;
  status_thread.status_filter = filters.status_filter;

  nlohmann::json statuses = nlohmann::json::array();
  for (auto s : ALL_IMAGE_STATUSES) statuses.push_back({{"name", name_of(s)}, {"label", label_of(s)}});

  // Computed before the cards are moved into the context.
  const bool keep = !shows_countdown(images);
  auto context = filters_json(filters);
  // has_more holds when the total exceeds one chunk: a total of 250 gives true, and the rest comes
  // through the chunk route.
  context.update({
      {"images", std::move(images)},
      {"start_index", 1},
      {"statuses", std::move(statuses)},
      {"board_thread", std::move(board_thread)},
      {"image_count", image_count},
      {"video_count", video_count},
      {"rare_count", rare_count},
      {"total", total},
      {"chunk_size", LIST_CHUNK_SIZE},
      {"has_more", total > LIST_CHUNK_SIZE},
      {"stats", stats_with_text(cached_stats("stats", status_thread, *db))},
      {"all_stats", stats_with_text(cached_stats("stats", thread_only, *db))},
      {"fetch_ok", opt_int(fetch_ok)},
      {"fetch_msg", fetch_msg},
      {"fetch_error", fetch_error},
      {"show_fetch_error", !fetch_error.empty()},
      {"filter_buttons", filter_buttons(filters, image_count, video_count, rare_count)},
      {"page_title", "画像一覧"},
  });
  // keep is false when any card shows a countdown.
  return {render_page_text(request, "index.html", std::move(context)), keep};
}

http::Response home_page(http::Request& request) {
  // All query values are read before require_login.
  auto filters = list_filters_from_query(request);
  auto fetch_ok = http::query_optional_int(request, "fetch_ok");
  auto fetch_msg = http::query_text(request, "fetch_msg");
  auto fetch_error = http::query_text(request, "fetch_error");
  require_login(request);
  return cached_page_response(request, [&] { return home_page_text(request, filters, fetch_ok, fetch_msg, fetch_error); });
}

http::Response image_chunk(http::Request& request) {
  auto filters = list_filters_from_query(request);
  // offset is at least 0. limit ranges from 1 to LIST_CHUNK_MAX, with LIST_CHUNK_SIZE as the
  // default.
  auto offset = http::query_int(request, "offset", 0, {.ge = 0, .le = std::nullopt});
  auto limit = http::query_int(request, "limit", LIST_CHUNK_SIZE, {.ge = 1, .le = LIST_CHUNK_MAX});
  require_login(request);

  return cached_page_response(request, [&] {
    auto db = SessionLocal();
    auto ids = list_ids(*db, filters);
    // Both ends are clamped to the list size. With 180 ids, offset 150 and limit 100 give ids
    // 150–179, numbered from 151. An offset past the end gives an empty chunk.
    auto first = std::min<std::size_t>(static_cast<std::size_t>(offset), ids->size());
    auto last = std::min<std::size_t>(first + static_cast<std::size_t>(limit), ids->size());
    auto images = cards_json(listed_images(*db, {ids->begin() + first, ids->begin() + last}), offset + 1);
    const bool keep = !shows_countdown(images);
    auto context = filters_json(filters);
    context["images"] = std::move(images);
    context["start_index"] = offset + 1;
    return CachedPage{render_page_text(request, "partials/image_cards.html", std::move(context)), keep};
  });
}

}  // namespace

// status_filter is kept as received. media and sort are cleaned, and save is read only for
// SaveFilterParam::READ, otherwise staying "".
ListFilters list_filters_from_query(const http::Request& request, SaveFilterParam save) {
  ListFilters f;
  f.status_filter = http::query_text(request, "status");
  f.rare_only = http::query_bool(request, "rare");
  f.media_filter = clean_media_filter(http::query_text(request, "media"));
  f.thread_id = http::query_optional_int(request, "thread_id");
  f.sort = clean_sort(http::query_text(request, "sort"));
  if (save == SaveFilterParam::READ) f.save_filter = clean_save_filter(http::query_text(request, "save"));
  return f;
}

nlohmann::json filters_json(const ListFilters& f) {
  return {
      {"status_filter", f.status_filter},  {"rare_only", f.rare_only}, {"media_filter", f.media_filter},
      {"thread_id", opt_int(f.thread_id)}, {"sort", f.sort},           {"save_filter", f.save_filter},
      {"list_query", list_query(f)},
  };
}

namespace {

// The status choices of a card whose record has `status`, built once.
const nlohmann::json& status_options(ImageStatus status) {
  // One options array per status, in ALL_IMAGE_STATUSES order, each marking that status as
  // selected. The table is built on first use and shared by every card.
  static const auto all = [] {
    std::vector<nlohmann::json> by_status;
    for (auto selected : ALL_IMAGE_STATUSES) {
      nlohmann::json options = nlohmann::json::array();
      for (auto s : ALL_IMAGE_STATUSES) options.push_back({{"label", label_of(s)}, {"selected", s == selected}});
      by_status.push_back(std::move(options));
    }
    return by_status;
  }();
  for (std::size_t i = 0; i < std::size(ALL_IMAGE_STATUSES); ++i)
    if (ALL_IMAGE_STATUSES[i] == status) return all[i];
  // A status missing from ALL_IMAGE_STATUSES gets the first entry's options.
  return all.front();
}

nlohmann::json card_thread_json(const Thread& thread) {
  return {{"id", thread.id},
          {"display_title", thread_display_title(thread)},
          {"board_label", thread_board_label(thread.board_type)},
          {"list_href", thread_list_href(thread.id)}};
}

}  // namespace

nlohmann::json cards_json(const std::vector<ListedImage>& items, std::int64_t first) {
  nlohmann::json cards = nlohmann::json::array();
  // Maps thread id to thread JSON. Each distinct thread is built once per call, and each card gets
  // its own copy.
  std::map<std::int64_t, nlohmann::json> threads;  // most cards of a page share a few threads
  for (const auto& item : items) {
    const auto& image = item.image;
    nlohmann::json thread = nullptr;
    if (item.thread) {
      auto it = threads.find(item.thread->id);
      if (it == threads.end()) it = threads.emplace(item.thread->id, card_thread_json(*item.thread)).first;
      thread = it->second;
    }
    // card_no counts up from `first`, so the cards of a chunk continue the numbering of the ones
    // before.
    cards.push_back({
        {"id", image.id},
        {"card_no", first++},
        {"thread_id", image.thread_id},
        {"status", name_of(image.status)},
        {"status_label", label_of(image.status)},
        {"save_status", name_of(image.save_status)},
        {"is_rare", image.is_rare},
        {"is_deleted", image.status == ImageStatus::DELETED},
        {"is_favorite", image.status == ImageStatus::FAVORITE || image.status == ImageStatus::LEGENDARY},
        {"is_legendary", image.status == ImageStatus::LEGENDARY},
        {"is_failed", image.save_status == SaveStatus::FAILED},
        {"is_pending", image.save_status == SaveStatus::PENDING},
        {"is_video", shows_as_video(image)},
        // Videos without a thumbnail get one on their first thumbnail request.
        {"has_thumb", image.thumb_path.has_value() ||
                          is_video_content_type(image.content_type ? ContentType(*image.content_type) : std::nullopt)},
        {"size_text", format_bytes(image.file_size)},
        {"discovered_text", short_datetime_text(image.discovered_at)},
        {"error_message", image.error_message ? nlohmann::json(*image.error_message) : nlohmann::json(nullptr)},
        {"can_restore_image", can_restore_record(image)},
        {"restore_seconds_left", restore_remaining_seconds(image)},
        {"thread", std::move(thread)},
        {"status_options", status_options(image.status)},
    });
  }
  return cards;
}

void register_images_routes(http::Router& router) {
  // The template helpers are installed before the routes that render templates are registered.
  install_template_helpers();
  router.get("/", plain_route<home_page>);
  router.get("/api/images/chunk", plain_route<image_chunk>);
}

}  // namespace hotami::web
