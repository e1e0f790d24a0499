#pragma once
// ZIP archives of stored (uncompressed) members, with ZIP64 where sizes or counts need it.
//
// Appending writes the new member where the old central directory began and a new
// directory after it; nothing before is rewritten. To survive a process ended in the
// middle, the bytes an append overwrites (old directory and end records) are first saved
// to "<archive>.journal" and synced; a leftover journal means an unfinished append, and
// the next operation on the archive puts the old bytes back. Removal writes
// "<name>.zip.tmp" and renames it over the archive, so the archive is always either the
// old one or the new one.
//
// I/O failures throw std::system_error (a missing archive: errc::no_such_file_or_directory);
// a file that is not a readable ZIP throws ZipFormatError. Not thread-safe per archive.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hotami::zip {

struct ZipFormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::uint16_t METHOD_STORED = 0;

struct Entry {
  std::string name;
  std::uint16_t version_made_by = 0;
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = METHOD_STORED;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint16_t internal_attr = 0;
  std::uint32_t external_attr = 0;
  std::uint64_t local_header_offset = 0;
  std::string extra;  // central extra fields other than ZIP64
  std::string comment;
};

struct Directory {
  std::vector<Entry> entries;
  std::uint64_t cd_offset = 0;  // where member data ends and the central directory begins
  std::uint64_t file_size = 0;
  std::string comment;

  const Entry* find(std::string_view name) const;  // first entry of that exact name
};

// Where a member's bytes lie inside the archive file.
struct MemberSpan {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint16_t method = METHOD_STORED;
};

// The archive's directory. Finishes any interrupted change first.
Directory read_directory(const std::filesystem::path& archive);

// The data span of a named member, or nullopt when the archive lacks it.
std::optional<MemberSpan> locate_member(const std::filesystem::path& archive, std::string_view name);
// The data span of an entry of a directory read from this archive (reads its local header).
MemberSpan member_span(const std::filesystem::path& archive, const Entry& entry);

enum class AppendResult { ADDED, ALREADY_PRESENT };

// Adds `source` as a stored member `name` (its modification time and mode kept), creating
// the archive when missing. An existing member of that name wins and nothing is written.
// On failure the archive is put back as it was before the call.
AppendResult append_file(const std::filesystem::path& archive, std::string_view name,
                         const std::filesystem::path& source);

// Rewrites the archive without the members named `name`. Returns false, leaving the archive
// byte for byte as it was, when there is no such member. Every other entry keeps its bytes,
// name, time, attributes and method. On failure the temporary file is removed and the
// error propagates.
bool remove_member(const std::filesystem::path& archive, std::string_view name);

// The journal and temporary names used beside an archive.
std::filesystem::path journal_path(const std::filesystem::path& archive);
std::filesystem::path temp_path(const std::filesystem::path& archive);

// Puts back the state before an unfinished change: restores the saved directory from a
// journal and drops a leftover temporary archive. Returns true when something was undone.
bool recover(const std::filesystem::path& archive);
// recover() for every archive in a directory with leftovers; returns how many were undone.
int recover_directory(const std::filesystem::path& dir);

// Test hook: called before every step that changes a file (writes, syncs, truncation,
// renames, unlinks), with a running step number starting at 1 per process.
void test_set_step_hook(std::function<void(int step)> hook);

}  // namespace hotami::zip
