/*
 * Seeds the test database and inspects rendered HTML for the web UI tests. Each seeding helper
 * opens its own session, adds one record, commits and returns the generated id, so the running
 * server sees the record at once; the load helpers read records back the same way. The HTML
 * helpers extract card ids and attribute values by plain text matching, and the ffmpeg helpers
 * produce real media files. PagesServerTest uses these to start the server and log in before each
 * test.
 */
#include "webui_seed.hpp"

#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "app/db.hpp"

namespace hotami::testing {

// Every time is a fixed base plus whole minutes, so ordering by discovery time follows the minute
// values passed in.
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

std::int64_t seed_image(std::int64_t thread_id, const ImageSpec& options) {
  // The counter lasts for the whole process, giving each image without an explicit URL a new
  // numbered one.
  static int counter = 0;
  auto db = SessionLocal();
  ImageRecord r;
  r.thread_id = thread_id;
  r.res_no = options.res_no;
  r.res_url = "http://board.example/thread#" + std::to_string(options.res_no);
  r.image_url = options.image_url.empty() ? "http://img.example/" + std::to_string(++counter) + ".jpg" : options.image_url;
  r.discovered_at = seed_time(options.minute);
  r.content_type = options.content_type;
  r.status = options.status;
  r.save_status = options.save;
  r.is_rare = options.rare;
  r.file_size = options.size;
  r.file_path = options.file_path;
  r.thumb_path = options.thumb_path;
  r.file_hash = options.file_hash;
  r.deleted_at = options.deleted_at;
  // A DELETED image given no deleted_at takes its discovery time, so a seeded deleted record
  // always has a deletion time.
  if (options.status == ImageStatus::DELETED && !r.deleted_at) r.deleted_at = seed_time(options.minute);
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

std::vector<std::int64_t> card_ids(const std::string& html) {
  // Captures the data-id of each article whose class begins with image-card, in page order.
  static const std::regex card(R"re(<article class="image-card[^"]*" data-id="(\d+)")re");
  std::vector<std::int64_t> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), card); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoll((*it)[1]));
  return out;
}

std::string attribute_value(const std::string& html, const std::string& attribute) {
  // Matches only the first occurrence, and the leading space keeps a search for id from matching
  // data-id. Returns "" when the attribute is absent.
  auto key = " " + attribute + "=\"";
  auto at = html.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return html.substr(at, html.find('"', at) - at);
}

std::string make_with_ffmpeg(const std::string& arguments, const std::filesystem::path& output) {
  std::filesystem::create_directories(output.parent_path());
  const auto command = "ffmpeg -nostdin -loglevel error " + arguments + " -y '" + output.string() + "'";
  // A nonzero exit status, including when the ffmpeg command cannot run, returns "" instead of
  // file contents.
  if (std::system(command.c_str()) != 0) return "";
  return read_file(output);
}

std::string make_png() {
  return make_with_ffmpeg("-f lavfi -i color=c=red:s=16x12 -frames:v 1 -f image2 -c:v png",
                          make_temp_dir("hotami-png") / "small.png");
}

void PagesServerTest::SetUp() {
  WebServerTest::SetUp();
  // Extra configuration is written before init_db and start_server so the server starts with it.
  // The login assertion below means every test begins with a session cookie.
  if (auto yaml = extra_config(); !yaml.empty()) write_config(yaml);
  init_db();
  start_server();
  client_ = std::make_unique<WebClient>(port_);
  ASSERT_EQ(client_->login().status, 303);
}

}  // namespace hotami::testing
