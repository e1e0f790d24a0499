#pragma once
// Media references: where a stored medium lives, as the text kept in ImageRecord.file_path.
//
//   loose file      "/abs/path/to/file.icvault"
//   archive member  "zip:" + "/abs/path/data/archives/thread_12.zip" + "#" + "res_345/<stored name>"
//
// Every other part of the system reaches media and thread archives through these
// functions only. All are synchronous; none caches anything.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/zip_archive.hpp"

namespace hotami {

inline constexpr std::string_view ARCHIVE_PREFIX = "zip:";
inline constexpr std::size_t MEDIA_CHUNK_SIZE = 262144;

// An input/output failure while reaching a medium.
struct MediaIoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The text is no reference, or its file, archive or member is missing. Routes answer 404.
struct MediaNotFound : MediaIoError {
  MediaNotFound(std::string ref, const std::string& what) : MediaIoError(what), ref(std::move(ref)) {}
  std::string ref;
};
using zip::ZipFormatError;  // an archive that is not a readable ZIP file

struct MediaRef {
  std::optional<std::string> loose_path;
  std::optional<std::string> zip_path;
  std::optional<std::string> member;

  bool is_archive() const { return zip_path && member; }
  // Back to text; throws std::invalid_argument("empty media ref") when it names nothing.
  std::string encode() const;
};

std::optional<MediaRef> parse_media_ref(std::string_view text);
std::optional<MediaRef> parse_media_ref(const std::optional<std::string>& text);
inline std::optional<MediaRef> parse_media_ref(const std::string& text) { return parse_media_ref(std::string_view(text)); }
inline std::optional<MediaRef> parse_media_ref(const char* text) { return parse_media_ref(std::string_view(text)); }
bool is_archive_ref(std::string_view text);
bool is_archive_ref(const std::optional<std::string>& text);
inline bool is_archive_ref(const std::string& text) { return is_archive_ref(std::string_view(text)); }
inline bool is_archive_ref(const char* text) { return is_archive_ref(std::string_view(text)); }

// True when the medium can be found. I/O failures give false; a damaged archive throws
// ZipFormatError.
bool media_exists(const std::optional<std::string>& text);
bool media_exists(std::string_view text);
inline bool media_exists(const std::string& text) { return media_exists(std::string_view(text)); }
inline bool media_exists(const char* text) { return media_exists(std::string_view(text)); }

// The readers below throw MediaNotFound for no reference or a missing file, archive or
// member, MediaIoError for other I/O failures and ZipFormatError for a damaged archive.
std::uint64_t get_media_size(std::string_view text);
std::string read_media_bytes(std::string_view text);

// Where the medium's bytes lie: a whole loose file, or the contiguous data of a stored member.
struct MediaLocation {
  std::filesystem::path file;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string path_hint;  // the member name, or the loose path
};
MediaLocation locate_media(std::string_view text);

// Chunks of a medium, read lazily; the file stays open until the reader is destroyed.
class MediaChunks {
 public:
  MediaChunks(const MediaLocation& where, std::uint64_t first, std::uint64_t count, std::size_t chunk_size);
  ~MediaChunks();
  MediaChunks(MediaChunks&&) noexcept;
  MediaChunks& operator=(MediaChunks&&) noexcept;
  // The next chunk, or nullopt when the range or the file is exhausted.
  std::optional<std::string> next();

 private:
  int fd_ = -1;
  std::uint64_t pos_ = 0;
  std::uint64_t end_ = 0;
  std::size_t chunk_size_ = MEDIA_CHUNK_SIZE;
  std::filesystem::path path_;
};

MediaChunks iter_media_bytes(std::string_view text, std::size_t chunk_size = MEDIA_CHUNK_SIZE);
// Bytes first..last (inclusive); a range past the end stops at the end.
MediaChunks iter_media_range(std::string_view text, std::uint64_t first, std::uint64_t last,
                             std::size_t chunk_size = MEDIA_CHUNK_SIZE);

// A real file holding the medium for as long as the scope lives. A loose file is used in
// place; an archived one is copied to a temporary file that is removed when the scope ends.
class MaterializedMedia {
 public:
  explicit MaterializedMedia(std::string_view text);
  ~MaterializedMedia();
  MaterializedMedia(const MaterializedMedia&) = delete;
  MaterializedMedia& operator=(const MaterializedMedia&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool temporary_ = false;
};
std::unique_ptr<MaterializedMedia> materialize_media(std::string_view text);

// Removes a loose file or an archive member; nothing for no reference or a file already gone.
void delete_media_file(const std::optional<std::string>& text);
// Rewrites the archive without the member. False (logged) on any failure or a missing member.
bool remove_archive_member(std::string_view text);

std::filesystem::path get_archives_dir();  // DATA_DIR/archives, created when missing
std::filesystem::path thread_archive_path(std::int64_t thread_id);
// Appends the file under `member` (an existing member of that name wins) and returns the
// archive reference. The source stays; failures propagate.
std::string add_file_to_thread_archive(std::int64_t thread_id, std::string_view member,
                                       const std::filesystem::path& source);

// Removes empty directories from the removed file's directory upwards, stopping at
// storage.base_dir and never leaving it. Never fails.
void cleanup_empty_dirs(const std::filesystem::path& removed_file);

// Finishes or undoes changes to thread archives that a previous process left unfinished.
// Meant for server start; returns how many archives were put back.
int recover_thread_archives();

}  // namespace hotami
