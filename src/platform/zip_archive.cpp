/*
 * Reads, appends to and removes members of ZIP archives on disk, keeping each archive recoverable
 * after a crash. Readers parse the end record (with ZIP64 support) and the central directory into
 * a Directory. append_file first saves the old directory bytes and file length in
 * "<archive>.journal", then writes a stored member over the old directory and a new directory
 * after it. New archives and removals are built in a ".zip.tmp" file that is renamed over the
 * archive. read_directory, locate_member, append_file and remove_member call recover() first, so a
 * journal or temp file left by an interrupted write is settled before use. Every write, truncate,
 * sync, rename, unlink and directory sync calls step(), which tests hook to stop at a given step.
 */
#include "platform/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <utility>

namespace hotami::zip {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t SIG_LOCAL = 0x04034b50;
constexpr std::uint32_t SIG_CENTRAL = 0x02014b50;
constexpr std::uint32_t SIG_END = 0x06054b50;
constexpr std::uint32_t SIG_END64 = 0x06064b50;
constexpr std::uint32_t SIG_LOCATOR64 = 0x07064b50;
// A 32- or 16-bit field holding the all-ones value means the real value is in a ZIP64 record.
constexpr std::uint64_t MAX32 = 0xFFFFFFFFu;
constexpr std::uint64_t MAX16 = 0xFFFFu;
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t END64_SIZE = 56;
constexpr std::size_t LOCATOR64_SIZE = 20;
// Members are copied through a 1 MiB buffer.
constexpr std::size_t COPY_BLOCK = 1 << 20;
// The first eight bytes of every journal; a file without them is treated as torn.
constexpr char JOURNAL_MAGIC[8] = {'H', 'Z', 'J', 'R', 'N', 'L', '0', '1'};

// A function-local static, so the hook exists before any step() call.
std::function<void(int)>& step_hook() {
  static std::function<void(int)> hook;
  return hook;
}

// The hook gets a 1-based count of state-changing operations in process order, so a test can throw
// at step n to simulate a crash there.
void step() {
  static int counter = 0;
  if (step_hook()) step_hook()(++counter);
}

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + ": " + path.string());
}

class Fd {
 public:
  Fd() = default;
  // Retries open when interrupted by a signal. O_CLOEXEC keeps the descriptor out of child
  // processes.
  Fd(const fs::path& path, int flags, mode_t mode = 0644) : path_(path) {
    do fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw_errno("cannot open", path);
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  const fs::path& path() const { return path_; }

  std::uint64_t size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw_errno("cannot stat", path_);
    return static_cast<std::uint64_t>(st.st_size);
  }
  // Loops over short reads. A zero-byte read means the file ended before n bytes, which is
  // reported as a format error.
  void read_at(void* buf, std::size_t n, std::uint64_t offset) const {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw_errno("cannot read", path_);
      if (r == 0) throw ZipFormatError("unexpected end of file: " + path_.string());
      p += r;
      n -= static_cast<std::size_t>(r);
      offset += static_cast<std::uint64_t>(r);
    }
  }
  std::string read_string(std::size_t n, std::uint64_t offset) const {
    std::string s(n, '\0');
    if (n > 0) read_at(s.data(), n, offset);
    return s;
  }
  // Counts as one step however many pwrite calls it takes.
  void write_at(const void* buf, std::size_t n, std::uint64_t offset) const {
    step();
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
      const ssize_t r = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw_errno("cannot write", path_);
      p += r;
      n -= static_cast<std::size_t>(r);
      offset += static_cast<std::uint64_t>(r);
    }
  }
  void write_at(std::string_view s, std::uint64_t offset) const { write_at(s.data(), s.size(), offset); }
  void truncate(std::uint64_t length) const {
    step();
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) throw_errno("cannot truncate", path_);
  }
  void sync() const {
    step();
    if (::fsync(fd_) != 0) throw_errno("cannot sync", path_);
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Syncs the directory so that a rename or unlink in it survives a crash. An empty parent path
// means the current directory.
void sync_dir(const fs::path& dir) {
  step();
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // some file systems refuse; the data itself is already synced
  ::fsync(fd);
  ::close(fd);
}

// A file already gone is accepted, so running recovery twice does no harm.
void unlink_file(const fs::path& path) {
  step();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno("cannot remove", path);
}

// --- little-endian fields -------------------------------------------------

std::uint16_t get16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(u[0] | (u[1] << 8));
}
std::uint32_t get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(u[0]) | (static_cast<std::uint32_t>(u[1]) << 8) |
         (static_cast<std::uint32_t>(u[2]) << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}
std::uint64_t get64(const char* p) { return get32(p) | (static_cast<std::uint64_t>(get32(p + 4)) << 32); }

// Keeps the low 16 bits, so lengths above 65535 would be cut; validate_name and the extra-field
// check keep written lengths within range.
void put16(std::string& s, std::uint64_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint64_t v) {
  put16(s, v & 0xFFFF);
  put16(s, (v >> 16) & 0xFFFF);
}
void put64(std::string& s, std::uint64_t v) {
  put32(s, v & MAX32);
  put32(s, v >> 32);
}

// --- reading --------------------------------------------------------------

[[noreturn]] void bad(const fs::path& path, const std::string& why) {
  throw ZipFormatError("not a readable ZIP archive (" + why + "): " + path.string());
}

// Splits the central extra fields into the ZIP64 values it carries and the rest.
void apply_extra(const fs::path& path, Entry& e, std::string_view extra, bool need_size, bool need_csize,
                 bool need_offset) {
  std::size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    const std::uint16_t id = get16(extra.data() + pos);
    const std::uint16_t len = get16(extra.data() + pos + 2);
    if (pos + 4 + len > extra.size()) break;  // trailing padding some writers leave
    const std::string_view body = extra.substr(pos + 4, len);
    if (id == 0x0001) {
      std::size_t q = 0;
      auto take = [&](std::uint64_t& field) {
        if (q + 8 > body.size()) bad(path, "short ZIP64 field");
        field = get64(body.data() + q);
        q += 8;
      };
      if (need_size) take(e.size);
      if (need_csize) take(e.compressed_size);
      if (need_offset) take(e.local_header_offset);
      need_size = need_csize = need_offset = false;
    } else {
      e.extra.append(extra.substr(pos, 4 + len));
    }
    pos += 4 + len;
  }
  // A saturated field whose ZIP64 value never appeared cannot be read.
  if (need_size || need_csize || need_offset) bad(path, "missing ZIP64 field");
}

Directory parse_directory(const Fd& fd) {
  const fs::path& path = fd.path();
  Directory dir;
  dir.file_size = fd.size();
  if (dir.file_size < END_SIZE) bad(path, "too short");

  // The end record is 22 bytes plus a comment of up to 65535 bytes, with the ZIP64 locator
  // directly before it, so this tail always contains the record. A 100-byte file is read whole.
  const std::uint64_t tail_len = std::min<std::uint64_t>(dir.file_size, END_SIZE + 0xFFFF + LOCATOR64_SIZE);
  const std::uint64_t tail_start = dir.file_size - tail_len;
  const std::string tail = fd.read_string(static_cast<std::size_t>(tail_len), tail_start);
  std::optional<std::size_t> end_pos;
  // Scans backwards from the last position where a 22-byte record fits. A signature is accepted
  // only if its comment length ends within the tail.
  for (std::size_t i = tail.size() - END_SIZE + 1; i-- > 0;) {
    if (get32(tail.data() + i) == SIG_END && i + END_SIZE + get16(tail.data() + i + 20) <= tail.size()) {
      end_pos = i;
      break;
    }
  }
  if (!end_pos) bad(path, "no end record");
  const char* end = tail.data() + *end_pos;
  // The disk number fields must be zero; split archives are refused.
  if (get16(end + 4) != 0 || get16(end + 6) != 0) bad(path, "multi-disk archive");
  std::uint64_t count = get16(end + 10);
  std::uint64_t cd_size = get32(end + 12);
  std::uint64_t cd_offset = get32(end + 16);
  dir.comment.assign(end + END_SIZE, get16(end + 20));
  // The central directory must end before the end record; this becomes the ZIP64 end record's
  // offset when one exists.
  std::uint64_t cd_end_limit = tail_start + *end_pos;

  // A ZIP64 locator sits immediately before the end record. Its 8-byte field at offset 8 is the
  // ZIP64 end record's position.
  if (*end_pos >= LOCATOR64_SIZE && get32(end - LOCATOR64_SIZE) == SIG_LOCATOR64) {
    const std::uint64_t end64_offset = get64(end - LOCATOR64_SIZE + 8);
    if (end64_offset + END64_SIZE > cd_end_limit) bad(path, "ZIP64 end record out of range");
    const std::string end64 = fd.read_string(END64_SIZE, end64_offset);
    if (get32(end64.data()) != SIG_END64) bad(path, "bad ZIP64 end record");
    // The ZIP64 end record's totals replace the possibly saturated 16- and 32-bit values.
    count = get64(end64.data() + 32);
    cd_size = get64(end64.data() + 40);
    cd_offset = get64(end64.data() + 48);
    cd_end_limit = end64_offset;
  }
  // Written as a subtraction so that a huge cd_size cannot overflow the sum.
  if (cd_offset > cd_end_limit || cd_size > cd_end_limit - cd_offset) bad(path, "directory out of range");
  dir.cd_offset = cd_offset;

  // Reads the whole central directory into memory at once.
  const std::string cd = fd.read_string(static_cast<std::size_t>(cd_size), cd_offset);
  std::size_t pos = 0;
  while (pos < cd.size()) {
    if (pos + CENTRAL_HEADER_SIZE > cd.size() || get32(cd.data() + pos) != SIG_CENTRAL) bad(path, "bad directory entry");
    const char* h = cd.data() + pos;
    Entry e;
    e.version_made_by = get16(h + 4);
    e.version_needed = get16(h + 6);
    e.flags = get16(h + 8);
    e.method = get16(h + 10);
    e.dos_time = get16(h + 12);
    e.dos_date = get16(h + 14);
    e.crc32 = get32(h + 16);
    e.compressed_size = get32(h + 20);
    e.size = get32(h + 24);
    const std::size_t name_len = get16(h + 28), extra_len = get16(h + 30), comment_len = get16(h + 32);
    e.internal_attr = get16(h + 36);
    e.external_attr = get32(h + 38);
    e.local_header_offset = get32(h + 42);
    if (pos + CENTRAL_HEADER_SIZE + name_len + extra_len + comment_len > cd.size()) bad(path, "entry runs past directory");
    e.name.assign(h + CENTRAL_HEADER_SIZE, name_len);
    // ZIP64 values are expected only for the fields that read as saturated.
    apply_extra(path, e, std::string_view(h + CENTRAL_HEADER_SIZE + name_len, extra_len), e.size == MAX32,
                e.compressed_size == MAX32, e.local_header_offset == MAX32);
    e.comment.assign(h + CENTRAL_HEADER_SIZE + name_len + extra_len, comment_len);
    // A member's header and compressed data must start before the directory; span_in checks the
    // exact data extent later.
    if (e.local_header_offset > cd_offset || e.compressed_size > cd_offset) bad(path, "entry out of range");
    dir.entries.push_back(std::move(e));
    pos += CENTRAL_HEADER_SIZE + name_len + extra_len + comment_len;
  }
  // A count of exactly 65535 is accepted whatever the number of entries, as a saturated 16-bit
  // field.
  if (dir.entries.size() != count && count != MAX16) bad(path, "entry count mismatch");
  return dir;
}

// The local header's own name and extra lengths (at offsets 26 and 28) can differ from the central
// ones, so the data offset comes from the local header. A header at 100 with an 8-byte name and no
// extra gives data at 138.
MemberSpan span_in(const Fd& fd, const Directory& dir, const Entry& e) {
  const std::string h = fd.read_string(LOCAL_HEADER_SIZE, e.local_header_offset);
  if (get32(h.data()) != SIG_LOCAL) bad(fd.path(), "bad local header of " + e.name);
  MemberSpan span;
  span.offset = e.local_header_offset + LOCAL_HEADER_SIZE + get16(h.data() + 26) + get16(h.data() + 28);
  span.size = e.compressed_size;
  span.method = e.method;
  // The data must end at or before the central directory; the subtraction avoids overflow.
  if (span.offset > dir.cd_offset || span.size > dir.cd_offset - span.offset) bad(fd.path(), "member data out of range");
  return span;
}

// --- writing --------------------------------------------------------------

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Uses local time at 2-second resolution: 14:30:45 packs to (14<<11)|(30<<5)|22 = 29654. Years
// before 1980 cannot be stored, so they become midnight on the earliest date.
std::pair<std::uint16_t, std::uint16_t> dos_time_of(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  if (tm.tm_year < 80) return {0, (0 << 9) | (1 << 5) | 1};  // 1980-01-01, the earliest DOS date
  const auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  const auto date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

// In ZIP64 form, both 32-bit sizes are saturated and a 20-byte extra (4 bytes of id and length, 16
// of values) carries size then compressed size. The local header never holds an offset. Its size
// is 30 + name length (+20), which the callers' cd_offset sums repeat.
std::string local_header(const Entry& e) {
  const bool zip64 = e.size >= MAX32 || e.compressed_size >= MAX32;
  std::string h;
  put32(h, SIG_LOCAL);
  put16(h, zip64 ? 45 : std::max<std::uint16_t>(e.version_needed, 20));
  put16(h, e.flags);
  put16(h, e.method);
  put16(h, e.dos_time);
  put16(h, e.dos_date);
  put32(h, e.crc32);
  put32(h, zip64 ? MAX32 : e.compressed_size);
  put32(h, zip64 ? MAX32 : e.size);
  put16(h, e.name.size());
  put16(h, zip64 ? 20 : 0);
  h += e.name;
  if (zip64) {
    put16(h, 0x0001);
    put16(h, 16);
    put64(h, e.size);
    put64(h, e.compressed_size);
  }
  return h;
}

// ZIP64 values are written in the same order apply_extra reads them: size, compressed size,
// offset. Only saturated fields are included, and preserved extras follow.
void append_central(std::string& out, const Entry& e) {
  std::string z64;
  if (e.size >= MAX32) put64(z64, e.size);
  if (e.compressed_size >= MAX32) put64(z64, e.compressed_size);
  if (e.local_header_offset >= MAX32) put64(z64, e.local_header_offset);
  std::string extra;
  if (!z64.empty()) {
    put16(extra, 0x0001);
    put16(extra, z64.size());
    extra += z64;
  }
  extra += e.extra;
  if (extra.size() > MAX16) throw std::length_error("extra fields too long for " + e.name);
  put32(out, SIG_CENTRAL);
  put16(out, e.version_made_by);
  // The version needed rises to 45 whenever a ZIP64 field is present.
  put16(out, z64.empty() ? std::max<std::uint16_t>(e.version_needed, 20) : std::max<std::uint16_t>(e.version_needed, 45));
  put16(out, e.flags);
  put16(out, e.method);
  put16(out, e.dos_time);
  put16(out, e.dos_date);
  put32(out, e.crc32);
  put32(out, std::min(e.compressed_size, MAX32));
  put32(out, std::min(e.size, MAX32));
  put16(out, e.name.size());
  put16(out, extra.size());
  put16(out, e.comment.size());
  put16(out, 0);
  put16(out, e.internal_attr);
  put32(out, e.external_attr);
  put32(out, std::min(e.local_header_offset, MAX32));
  out += e.name;
  out += extra;
  out += e.comment;
}

// Central directory and end records for entries whose data ends at cd_offset.
std::string directory_bytes(const std::vector<Entry>& entries, std::uint64_t cd_offset, const std::string& comment) {
  std::string out;
  for (const auto& e : entries) append_central(out, e);
  const std::uint64_t cd_size = out.size();
  const std::uint64_t count = entries.size();
  if (count >= MAX16 || cd_size >= MAX32 || cd_offset >= MAX32) {
    const std::uint64_t end64_offset = cd_offset + cd_size;
    put32(out, SIG_END64);
    // The record's size excludes its leading 12 bytes (signature and this field): 56 - 12 = 44.
    put64(out, END64_SIZE - 12);
    put16(out, (3 << 8) | 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, cd_size);
    put64(out, cd_offset);
    put32(out, SIG_LOCATOR64);
    put32(out, 0);
    put64(out, end64_offset);
    // The total number of disks is one.
    put32(out, 1);
  }
  put32(out, SIG_END);
  put16(out, 0);
  put16(out, 0);
  put16(out, std::min(count, MAX16));
  put16(out, std::min(count, MAX16));
  put32(out, std::min(cd_size, MAX32));
  put32(out, std::min(cd_offset, MAX32));
  put16(out, comment.size());
  out += comment;
  return out;
}

// The name length must fit the 16-bit header field and cannot be zero.
void validate_name(std::string_view name) {
  if (name.empty() || name.size() > MAX16) throw std::invalid_argument("bad member name length");
}

// Writes `source` as a stored member at `offset` of `out`; returns its entry.
Entry write_member(const Fd& out, std::uint64_t offset, std::string_view name, const fs::path& source) {
  const Fd in(source, O_RDONLY);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw_errno("cannot stat", source);
  // Only regular files can be archived.
  if (!S_ISREG(st.st_mode)) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a regular file: " + source.string());
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  Entry e;
  e.name = std::string(name);
  e.version_made_by = (3 << 8) | 20;
  e.version_needed = 20;
  e.flags = is_ascii(name) ? 0 : 0x0800;
  e.method = METHOD_STORED;
  std::tie(e.dos_time, e.dos_date) = dos_time_of(st.st_mtime);
  e.size = e.compressed_size = static_cast<std::uint64_t>(st.st_size);
  // The Unix mode goes in the high 16 bits, matching the Unix host byte set in version_made_by.
  e.external_attr = (static_cast<std::uint32_t>(st.st_mode) & 0xFFFF) << 16;
  e.local_header_offset = offset;
  if (e.size >= MAX32) {
    e.version_made_by = (3 << 8) | 45;
    e.version_needed = 45;
  }

  std::string header = local_header(e);
  out.write_at(header, offset);
  std::uint64_t pos = offset + header.size();

  std::unique_ptr<char[]> buf(new char[COPY_BLOCK]);
  std::uint64_t total = 0;
  // libdeflate's CRC-32 uses the carry-less multiply instructions: several times zlib's speed.
  std::uint32_t crc = 0;
  for (;;) {
    ssize_t r = ::read(in.get(), buf.get(), COPY_BLOCK);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw_errno("cannot read", source);
    if (r == 0) break;
    // Keeps a running CRC-32 over the data, starting from 0.
    crc = ::libdeflate_crc32(crc, buf.get(), static_cast<std::size_t>(r));
    out.write_at(buf.get(), static_cast<std::size_t>(r), pos);
    // Start writeback now, so the closing fsync finds little left to wait for.
    ::sync_file_range(out.get(), static_cast<off_t>(pos), r, SYNC_FILE_RANGE_WRITE);
    pos += static_cast<std::uint64_t>(r);
    total += static_cast<std::uint64_t>(r);
  }
  if (total != e.size) throw std::runtime_error("file changed while being archived: " + source.string());
  e.crc32 = crc;
  std::string crc_field;
  put32(crc_field, e.crc32);
  // The CRC-32 field sits 14 bytes into the local header, after signature, version, flags, method,
  // time and date.
  out.write_at(crc_field, offset + 14);
  return e;
}

// A whole new archive holding one member, written beside and renamed into place.
void write_new_archive(const fs::path& archive, std::string_view name, const fs::path& source) {
  const fs::path tmp = temp_path(archive);
  try {
    {
      const Fd out(tmp, O_WRONLY | O_CREAT | O_TRUNC);
      Entry e = write_member(out, 0, name, source);
      const std::uint64_t cd_offset = LOCAL_HEADER_SIZE + e.name.size() + (e.size >= MAX32 ? 20 : 0) + e.size;
      out.write_at(directory_bytes({e}, cd_offset, {}), cd_offset);
      out.sync();
    }
    step();
    // rename replaces the archive in one step, so readers see the old file or the complete new
    // one.
    if (::rename(tmp.c_str(), archive.c_str()) != 0) throw_errno("cannot replace", archive);
    sync_dir(archive.parent_path());
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

// Layout: magic, old file length, old directory offset, tail length, the tail (everything from the
// old directory to the end of the file), then a zlib CRC-32 of all the preceding bytes.
std::string journal_bytes(std::uint64_t old_length, std::uint64_t cd_offset, const std::string& tail) {
  std::string j(JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
  put64(j, old_length);
  put64(j, cd_offset);
  put64(j, tail.size());
  j += tail;
  put32(j, ::crc32_z(0L, reinterpret_cast<const Bytef*>(j.data()), j.size()));
  return j;
}

struct JournalRecord {
  std::uint64_t old_length = 0;
  std::uint64_t cd_offset = 0;
  std::string tail;
};

// A journal that is complete and intact; a torn one was never acted upon.
std::optional<JournalRecord> parse_journal(const std::string& j) {
  constexpr std::size_t head = sizeof JOURNAL_MAGIC + 24;
  if (j.size() < head + 4 || std::memcmp(j.data(), JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0) return std::nullopt;
  JournalRecord r;
  r.old_length = get64(j.data() + 8);
  r.cd_offset = get64(j.data() + 16);
  const std::uint64_t tail_len = get64(j.data() + 24);
  if (tail_len != j.size() - head - 4 || r.cd_offset + tail_len != r.old_length) return std::nullopt;
  if (get32(j.data() + j.size() - 4) != ::crc32_z(0L, reinterpret_cast<const Bytef*>(j.data()), j.size() - 4))
    return std::nullopt;
  r.tail = j.substr(head, tail_len);
  return r;
}

std::string read_whole(const fs::path& path) {
  const Fd fd(path, O_RDONLY);
  return fd.read_string(static_cast<std::size_t>(fd.size()), 0);
}

}  // namespace

// Linear search; with duplicate names, the first entry wins.
const Entry* Directory::find(std::string_view name) const {
  for (const auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

// "a.zip" gives "a.zip.journal".
fs::path journal_path(const fs::path& archive) { return fs::path(archive.string() + ".journal"); }

// "a.zip" and "a" both give "a.zip.tmp", the names recover_directory maps back to "a.zip".
fs::path temp_path(const fs::path& archive) {
  std::string s = archive.string();
  if (s.size() >= 4 && s.compare(s.size() - 4, 4, ".zip") == 0) s.resize(s.size() - 4);
  return fs::path(s + ".zip.tmp");
}

void test_set_step_hook(std::function<void(int)> hook) { step_hook() = std::move(hook); }

// A temp file belongs to an unfinished rename-based write, and the archive still holds its old
// contents, so the file is deleted. A valid journal restores the archive: writing back the old
// tail at cd_offset and truncating to the old length rebuilds it exactly as before the append. The
// journal is removed in every case. Returns true when anything was undone.
bool recover(const fs::path& archive) {
  bool undone = false;
  const fs::path tmp = temp_path(archive);
  if (::access(tmp.c_str(), F_OK) == 0) {
    unlink_file(tmp);
    undone = true;
  }
  const fs::path jpath = journal_path(archive);
  if (::access(jpath.c_str(), F_OK) != 0) return undone;
  const auto record = parse_journal(read_whole(jpath));
  // With no archive, there is nothing to restore; only the journal is removed.
  if (record && ::access(archive.c_str(), F_OK) == 0) {
    const Fd fd(archive, O_RDWR);
    fd.write_at(record->tail, record->cd_offset);
    fd.truncate(record->old_length);
    fd.sync();
  }
  unlink_file(jpath);
  sync_dir(archive.parent_path());
  return true;
}

// "x.zip.journal" and "x.zip.tmp" both map to "x.zip". An archive with both is listed twice, and
// the second recover finds nothing left. A directory that cannot be read ends the scan quietly.
int recover_directory(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> archives;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (std::string_view suffix : {".zip.journal", ".zip.tmp"}) {
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        archives.push_back(dir / (name.substr(0, name.size() - suffix.size()) + ".zip"));
    }
  }
  int count = 0;
  for (const auto& a : archives) count += recover(a) ? 1 : 0;
  return count;
}

Directory read_directory(const fs::path& archive) {
  recover(archive);
  const Fd fd(archive, O_RDONLY);
  return parse_directory(fd);
}

std::optional<MemberSpan> locate_member(const fs::path& archive, std::string_view name) {
  recover(archive);
  const Fd fd(archive, O_RDONLY);
  const Directory dir = parse_directory(fd);
  const Entry* e = dir.find(name);
  if (!e) return std::nullopt;
  return span_in(fd, dir, *e);
}

// Does not recover first. It parses the directory again only to bound the entry's data.
MemberSpan member_span(const fs::path& archive, const Entry& entry) {
  const Fd fd(archive, O_RDONLY);
  return span_in(fd, parse_directory(fd), entry);
}

// Order matters: the journal is written and synced, and its directory entry synced, before the
// archive is touched. Then the member overwrites the old directory at cd_offset and a new
// directory follows. If the new directory ends before the old end of file, the leftover bytes are
// cut.
AppendResult append_file(const fs::path& archive, std::string_view name, const fs::path& source) {
  validate_name(name);
  recover(archive);
  std::error_code ec;
  // A missing or empty archive is written whole through a temp file instead.
  if (!fs::exists(archive, ec) || fs::file_size(archive, ec) == 0) {
    write_new_archive(archive, name, source);
    return AppendResult::ADDED;
  }
  const Fd fd(archive, O_RDWR);
  Directory dir = parse_directory(fd);
  // A name already present leaves the archive untouched.
  if (dir.find(name)) return AppendResult::ALREADY_PRESENT;

  const fs::path jpath = journal_path(archive);
  const std::string tail = fd.read_string(static_cast<std::size_t>(dir.file_size - dir.cd_offset), dir.cd_offset);
  {
    const Fd journal(jpath, O_WRONLY | O_CREAT | O_TRUNC);
    journal.write_at(journal_bytes(dir.file_size, dir.cd_offset, tail), 0);
    journal.sync();
  }
  sync_dir(archive.parent_path());
  try {
    Entry e = write_member(fd, dir.cd_offset, name, source);
    const std::uint64_t cd_offset = dir.cd_offset + LOCAL_HEADER_SIZE + e.name.size() + (e.size >= MAX32 ? 20 : 0) + e.size;
    dir.entries.push_back(std::move(e));
    const std::string directory = directory_bytes(dir.entries, cd_offset, dir.comment);
    fd.write_at(directory, cd_offset);
    if (cd_offset + directory.size() < dir.file_size) fd.truncate(cd_offset + directory.size());
    fd.sync();
    // Removing the journal is the commit point; after it, recover leaves the appended archive
    // alone.
    unlink_file(jpath);
    sync_dir(archive.parent_path());
  } catch (...) {
    // Rolls back through the journal. If that also fails, the exception from the append is the one
    // rethrown.
    try {
      recover(archive);
    } catch (...) {
      // The journal stays; the next operation on the archive finishes the recovery.
    }
    throw;
  }
  return AppendResult::ADDED;
}

// Rebuilds the archive in a temp file from the kept members, copying their compressed data
// unchanged and giving them new offsets. The original stays intact until the rename. Returns
// false, writing nothing, when the name is absent.
bool remove_member(const fs::path& archive, std::string_view name) {
  recover(archive);
  const Fd in(archive, O_RDONLY);
  const Directory dir = parse_directory(in);
  if (!dir.find(name)) return false;

  const fs::path tmp = temp_path(archive);
  try {
    {
      const Fd out(tmp, O_WRONLY | O_CREAT | O_TRUNC);
      std::vector<Entry> kept;
      std::uint64_t pos = 0;
      std::unique_ptr<char[]> buf(new char[COPY_BLOCK]);
      for (const auto& old : dir.entries) {
        if (old.name == name) continue;
        const MemberSpan span = span_in(in, dir, old);
        Entry e = old;
        e.flags &= static_cast<std::uint16_t>(~0x0008);  // sizes and CRC go in the header, no trailing descriptor
        e.local_header_offset = pos;
        const std::string header = local_header(e);
        out.write_at(header, pos);
        pos += header.size();
        for (std::uint64_t done = 0; done < span.size;) {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(COPY_BLOCK, span.size - done));
          in.read_at(buf.get(), n, span.offset + done);
          out.write_at(buf.get(), n, pos);
          pos += n;
          done += n;
        }
        kept.push_back(std::move(e));
      }
      // Data ends at pos, which becomes the new directory offset; the archive comment is kept.
      out.write_at(directory_bytes(kept, pos, dir.comment), pos);
      out.sync();
    }
    step();
    if (::rename(tmp.c_str(), archive.c_str()) != 0) throw_errno("cannot replace", archive);
    sync_dir(archive.parent_path());
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  return true;
}

}  // namespace hotami::zip
