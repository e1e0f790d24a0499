/*
 * Turns media reference text, either a loose path or "zip:" plus an archive path, "#" and a member
 * name, into its parts, finds where the bytes lie, and reads, copies, deletes or archives them.
 * Reading runs parse, then locate_media to get a MediaLocation (file, offset, size), then
 * MediaChunks, which reads that span with pread from a descriptor it owns. guarded wraps platform
 * calls so a std::system_error becomes MediaNotFound or MediaIoError, while this module's own
 * exceptions pass through unchanged. MaterializedMedia hands out a real path, copying an archive
 * member to a temporary file that it removes on destruction. Archive recovery and empty-directory
 * clean-up catch their own failures.
 */
#include "app/media_ref.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "app/config.hpp"
#include "app/logging.hpp"
#include "app/paths.hpp"

namespace hotami {

namespace fs = std::filesystem;

namespace {

// Looks the named logger up on every call instead of holding it.
std::shared_ptr<spdlog::logger> logger() { return get_logger("app.media_ref"); }

[[noreturn]] void not_found(std::string_view ref, const std::string& why) {
  // The message is why, ": " and the text, e.g. "no such file: a.png", and the raw text is also
  // kept in the exception's ref field.
  throw MediaNotFound(std::string(ref), why + ": " + std::string(ref));
}

// Platform errors become ours; a missing file is a not-found.
template <class F>
auto guarded(std::string_view ref, F&& f) {
  try {
    // Returns whatever f returns, so callers get a MediaLocation or a MediaChunks straight back.
    return f();
  } catch (const MediaIoError&) {
    // MediaNotFound derives from MediaIoError, so a not-found raised inside f also passes through
    // here unchanged.
    throw;
  } catch (const ZipFormatError&) {
    throw;
  } catch (const std::system_error& e) {
    // Only ENOENT and ENOTDIR mean not found. Every other platform error code becomes
    // MediaIoError, which keeps the platform message.
    if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory)
      throw MediaNotFound(std::string(ref), e.what());
    throw MediaIoError(e.what());
  }
}

// Empty text, or an archive prefix with no '#', ends here as MediaNotFound with "no media
// reference".
MediaRef parse_or_not_found(std::string_view text) {
  auto ref = parse_media_ref(text);
  if (!ref) not_found(text, "no media reference");
  return *ref;
}

bool regular_file_exists(const fs::path& p) {
  struct stat st {};
  // stat follows symlinks, so a link to a regular file counts. Any stat failure gives false.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int open_read(const fs::path& p) {
  int fd;
  // Retries when a signal interrupts the open. O_CLOEXEC keeps the descriptor out of child
  // processes.
  do fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  // Carries errno in the system_error so guarded can tell a missing file from other failures.
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + p.string());
  return fd;
}

}  // namespace

// --- references ---------------------------------------------------------------

std::string MediaRef::encode() const {
  // Example: zip_path "/d/archives/thread_12.zip" and member "res_345/a.webm" encode to
  // "zip:/d/archives/thread_12.zip#res_345/a.webm". The archive form wins over loose_path when
  // both are set.
  if (is_archive()) return std::string(ARCHIVE_PREFIX) + *zip_path + "#" + *member;
  if (loose_path) return *loose_path;
  // Reached when loose_path is unset and only one of zip_path and member, or neither, is set.
  throw std::invalid_argument("empty media ref");
}

std::optional<MediaRef> parse_media_ref(std::string_view text) {
  if (text.empty()) return std::nullopt;
  MediaRef ref;
  if (text.starts_with(ARCHIVE_PREFIX)) {
    const std::string_view rest = text.substr(ARCHIVE_PREFIX.size());
    // Splits at the first '#', so a member name may contain '#' but an archive path cannot.
    const auto hash = rest.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    ref.zip_path = std::string(rest.substr(0, hash));
    // "zip:#" still parses, giving an empty archive path and an empty member that is_archive
    // accepts.
    ref.member = std::string(rest.substr(hash + 1));
  } else {
    // Any other non-empty text, relative or absolute, is taken verbatim as a loose path.
    ref.loose_path = std::string(text);
  }
  return ref;
}

std::optional<MediaRef> parse_media_ref(const std::optional<std::string>& text) {
  return text ? parse_media_ref(std::string_view(*text)) : std::nullopt;
}

// Checks the prefix only. Text without a '#' still counts here, though parse_media_ref rejects it.
bool is_archive_ref(std::string_view text) { return text.starts_with(ARCHIVE_PREFIX); }
bool is_archive_ref(const std::optional<std::string>& text) { return text && is_archive_ref(std::string_view(*text)); }

// --- reading ------------------------------------------------------------------

bool media_exists(std::string_view text) {
  const auto ref = parse_media_ref(text);
  if (!ref) return false;
  // A loose reference exists only as a regular file. Directories and missing paths give false.
  if (!ref->is_archive()) return regular_file_exists(*ref->loose_path);
  if (!regular_file_exists(*ref->zip_path)) return false;
  try {
    // Only std::system_error is caught here; any other exception from reading the archive
    // directory propagates.
    return zip::read_directory(*ref->zip_path).find(*ref->member) != nullptr;
  } catch (const std::system_error&) {
    return false;
  }
}

bool media_exists(const std::optional<std::string>& text) { return text && media_exists(std::string_view(*text)); }

MediaLocation locate_media(std::string_view text) {
  // Parsing happens outside guarded, so a non-reference throws MediaNotFound directly.
  const MediaRef ref = parse_or_not_found(text);
  return guarded(text, [&] {
    MediaLocation where;
    if (ref.is_archive()) {
      const auto span = zip::locate_member(*ref.zip_path, *ref.member);
      if (!span) not_found(text, "no such archive member");
      // Only an uncompressed member can be served as a plain byte span of the archive file, so any
      // other method is refused.
      if (span->method != zip::METHOD_STORED) throw ZipFormatError("compressed archive member: " + std::string(text));
      where.file = *ref.zip_path;
      where.offset = span->offset;
      where.size = span->size;
      where.path_hint = *ref.member;
    } else {
      struct stat st {};
      if (::stat(ref.loose_path->c_str(), &st) != 0) {
        // A missing file or a non-directory path component is not-found. Other stat errors become
        // MediaIoError through guarded.
        if (errno == ENOENT || errno == ENOTDIR) not_found(text, "no such file");
        throw std::system_error(errno, std::generic_category(), "cannot stat " + *ref.loose_path);
      }
      // Directories, devices and sockets count as missing. A loose file's offset stays 0.
      if (!S_ISREG(st.st_mode)) not_found(text, "not a regular file");
      where.file = *ref.loose_path;
      where.size = static_cast<std::uint64_t>(st.st_size);
      where.path_hint = *ref.loose_path;
    }
    return where;
  });
}

// Runs the full locate, so it throws exactly as locate_media does.
std::uint64_t get_media_size(std::string_view text) { return locate_media(text).size; }

std::string read_media_bytes(std::string_view text) {
  const MediaLocation where = locate_media(text);
  std::string out;
  out.reserve(static_cast<std::size_t>(where.size));
  // The reader is built inside guarded so an open failure maps to MediaNotFound or MediaIoError.
  // Chunks are 1 << 20 = 1,048,576 bytes.
  auto chunks = guarded(text, [&] { return MediaChunks(where, 0, where.size, 1 << 20); });
  while (auto chunk = guarded(text, [&] { return chunks.next(); })) out += *chunk;
  // If the file shrank after locating, the result is shorter than the reserved size, because next
  // stops at end of file.
  return out;
}

MediaChunks::MediaChunks(const MediaLocation& where, std::uint64_t first, std::uint64_t count, std::size_t chunk_size)
    : chunk_size_(chunk_size == 0 ? MEDIA_CHUNK_SIZE : chunk_size), path_(where.file) {
  fd_ = open_read(where.file);
  first = std::min(first, where.size);
  // Clamps the range to the medium. Example: size 100, first 90, count 50 gives first 90 and count
  // 10; first 150 gives count 0.
  count = std::min(count, where.size - first);
  // Positions are absolute in the file, so an archive member's range starts at its data offset.
  pos_ = where.offset + first;
  end_ = pos_ + count;
}

MediaChunks::~MediaChunks() {
  if (fd_ >= 0) ::close(fd_);
}

MediaChunks::MediaChunks(MediaChunks&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), pos_(o.pos_), end_(o.end_), chunk_size_(o.chunk_size_), path_(std::move(o.path_)) {}

MediaChunks& MediaChunks::operator=(MediaChunks&& o) noexcept {
  if (this != &o) {
    // Releases this object's own descriptor before taking the other's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    pos_ = o.pos_;
    end_ = o.end_;
    chunk_size_ = o.chunk_size_;
    path_ = std::move(o.path_);
  }
  return *this;
}

std::optional<std::string> MediaChunks::next() {
  // A moved-from reader (fd_ -1) or a finished range yields nothing.
  if (fd_ < 0 || pos_ >= end_) return std::nullopt;
  std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size_, end_ - pos_)), '\0');
  ssize_t r;
  // pread at the absolute position never moves the file offset, and it retries when interrupted.
  do r = ::pread(fd_, chunk.data(), chunk.size(), static_cast<off_t>(pos_));
  while (r < 0 && errno == EINTR);
  if (r < 0) throw MediaIoError("cannot read " + path_.string() + ": " + std::generic_category().message(errno));
  if (r == 0) {
    // End of file before end_ means the file shrank. The range is marked done, so later calls
    // return nullopt too.
    pos_ = end_;
    return std::nullopt;
  }
  // Keeps only the bytes actually read after a short read. The next call resumes at the new pos_.
  chunk.resize(static_cast<std::size_t>(r));
  pos_ += static_cast<std::uint64_t>(r);
  return chunk;
}

MediaChunks iter_media_bytes(std::string_view text, std::size_t chunk_size) {
  const MediaLocation where = locate_media(text);
  return guarded(text, [&] { return MediaChunks(where, 0, where.size, chunk_size); });
}

MediaChunks iter_media_range(std::string_view text, std::uint64_t first, std::uint64_t last, std::size_t chunk_size) {
  const MediaLocation where = locate_media(text);
  // last is inclusive: first 10 and last 19 give 10 bytes, and last < first gives 0. For first 0
  // and last UINT64_MAX the count stays UINT64_MAX instead of wrapping to 0. The constructor then
  // clamps it.
  const std::uint64_t count = last < first ? 0 : (last - first == UINT64_MAX ? UINT64_MAX : last - first + 1);
  return guarded(text, [&] { return MediaChunks(where, first, count, chunk_size); });
}

// --- real files -----------------------------------------------------------------

MaterializedMedia::MaterializedMedia(std::string_view text) {
  const MediaRef ref = parse_or_not_found(text);
  // A loose path is handed out as it stands, without checking that it exists. temporary_ stays
  // false, so it is never deleted.
  if (!ref.is_archive()) {
    path_ = *ref.loose_path;
    return;
  }
  const std::string bytes = read_media_bytes(text);
  // The suffix comes from the member's last segment, e.g. "res_345/a.webm" gives ".webm". A name
  // without an extension gets ".bin".
  const fs::path last_segment = fs::path(*ref.member).filename();
  std::string ext = last_segment.extension().string();
  if (ext.empty() || ext.find('/') != std::string::npos) ext = ".bin";
  std::string templ = (fs::temp_directory_path() / ("hotami-media-XXXXXX" + ext)).string();
  // mkstemps replaces the XXXXXX but keeps the last ext.size() characters, so the temporary file
  // keeps the medium's extension.
  const int fd = ::mkstemps(templ.data(), static_cast<int>(ext.size()));
  if (fd < 0) throw MediaIoError("cannot create a temporary file: " + std::generic_category().message(errno));
  path_ = templ;
  temporary_ = true;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A constructor that throws runs no destructor, so the partly written temporary file is closed
    // and unlinked here by hand.
    if (w < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path_.c_str());
      throw MediaIoError("cannot write " + path_.string() + ": " + std::generic_category().message(err));
    }
    // Loops until all bytes are written, since write may write only part of them.
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

MaterializedMedia::~MaterializedMedia() {
  // Only a temporary copy is removed. A loose file used in place is never touched.
  if (temporary_) ::unlink(path_.c_str());
}

std::unique_ptr<MaterializedMedia> materialize_media(std::string_view text) {
  return std::make_unique<MaterializedMedia>(text);
}

// --- deleting -------------------------------------------------------------------

void delete_media_file(const std::optional<std::string>& text) {
  const auto ref = parse_media_ref(text);
  if (!ref) return;
  if (ref->is_archive()) {
    // Archive members go through remove_archive_member, whose failures are logged there and are
    // not thrown here.
    remove_archive_member(*text);
    return;
  }
  // ENOENT counts as already deleted. Any other unlink failure throws.
  if (::unlink(ref->loose_path->c_str()) != 0 && errno != ENOENT)
    throw MediaIoError("cannot delete " + *ref->loose_path + ": " + std::generic_category().message(errno));
}

bool remove_archive_member(std::string_view text) {
  const auto ref = parse_media_ref(text);
  // Loose references, non-references and a missing archive file all give false without touching
  // anything.
  if (!ref || !ref->is_archive() || !regular_file_exists(*ref->zip_path)) return false;
  try {
    return zip::remove_member(*ref->zip_path, *ref->member);
  } catch (const std::exception&) {
    log_exception(*logger(), "Failed to remove archive member: " + std::string(text));
    return false;
  }
}

// --- thread archives --------------------------------------------------------------

fs::path get_archives_dir() {
  const fs::path dir = fs::absolute(paths().data_dir / "archives");
  // Called on every lookup. It does nothing when the directory exists and throws filesystem_error
  // when it cannot be created.
  fs::create_directories(dir);
  return dir;
}

fs::path thread_archive_path(std::int64_t thread_id) {
  // Example: thread 12 gives ".../data/archives/thread_12.zip".
  return get_archives_dir() / ("thread_" + std::to_string(thread_id) + ".zip");
}

std::string add_file_to_thread_archive(std::int64_t thread_id, std::string_view member, const fs::path& source) {
  const fs::path archive = thread_archive_path(thread_id);
  MediaRef ref;
  ref.zip_path = archive.string();
  ref.member = std::string(member);
  // The text is encoded before appending, so the returned reference names exactly the archive and
  // member written.
  const std::string text = ref.encode();
  // The append's return value is discarded. Its std::system_error becomes MediaNotFound or
  // MediaIoError.
  guarded(text, [&] { return zip::append_file(archive, member, source); });
  return text;
}

void cleanup_empty_dirs(const fs::path& removed_file) {
  try {
    const fs::path base = fs::absolute(fs::path(config_string("storage.base_dir"))).lexically_normal();
    fs::path dir = fs::absolute(removed_file).lexically_normal().parent_path();
    for (;;) {
      const fs::path rel = dir.lexically_relative(base);
      // Stops at the base itself (rel "."), at a directory outside it (leading ".."), or when no
      // relative path exists. Example: base /s and file /s/a/b/f try /s/a/b, then /s/a, then stop
      // at /s.
      if (rel.empty() || rel == "." || *rel.begin() == "..") return;
      // rmdir fails on a non-empty directory, which ends the walk.
      if (::rmdir(dir.c_str()) != 0) return;
      dir = dir.parent_path();
    }
  } catch (...) {
    // Clean-up is a courtesy; a failure leaves empty directories behind, nothing worse.
  }
}

int recover_thread_archives() {
  try {
    const int count = zip::recover_directory(get_archives_dir());
    // Warns only when at least one archive was put back.
    if (count > 0) logger()->warn("Recovered {} thread archive(s) after an interrupted change", count);
    return count;
  } catch (const std::exception&) {
    log_exception(*logger(), "Thread archive recovery failed");
    // A failed recovery is logged and reported as 0 archives.
    return 0;
  }
}

}  // namespace hotami
