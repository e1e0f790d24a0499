#include "webui_seed.hpp"

#include <stdexcept>

#include "app/db.hpp"

namespace hotami::testing {

DateTime seed_time(int minute) { return make_datetime(2024, 5, 1, 12, 0, 0) + std::chrono::minutes(minute); }

std::int64_t seed_thread(const std::string& url, const std::string& board_type, std::optional<std::string> title) {
  auto db = SessionLocal();
  Thread t;
  t.url = url;
  t.board_type = board_type;
  t.title = std::move(title);
  db->add(t);
  db->commit();
  return t.id;
}

std::int64_t seed_image(std::int64_t thread_id, const ImageSpec& spec) {
  static int counter = 0;
  auto db = SessionLocal();
  ImageRecord r;
  r.thread_id = thread_id;
  r.res_no = spec.res_no;
  r.res_url = "http://board.example/thread#" + std::to_string(spec.res_no);
  r.image_url = spec.image_url.empty() ? "http://img.example/" + std::to_string(++counter) + ".jpg" : spec.image_url;
  r.discovered_at = seed_time(spec.minute);
  r.content_type = spec.content_type;
  r.status = spec.status;
  r.save_status = spec.save;
  r.is_rare = spec.rare;
  r.file_size = spec.size;
  r.file_path = spec.file_path;
  r.thumb_path = spec.thumb_path;
  r.deleted_at = spec.deleted_at;
  if (spec.status == ImageStatus::DELETED && !r.deleted_at) r.deleted_at = seed_time(spec.minute);
  db->add(r);
  db->commit();
  return r.id;
}

ImageRecord load_image(std::int64_t id) {
  auto image = SessionLocal()->get_image(id);
  if (!image) throw std::runtime_error("no image " + std::to_string(id));
  return *image;
}

std::optional<Thread> load_thread(std::int64_t id) { return SessionLocal()->get_thread(id); }

}  // namespace hotami::testing
