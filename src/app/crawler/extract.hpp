#pragma once
// The media URLs of one post body, in order of first acceptance, without duplicates.
// Pure functions on text; never throw.
#include <string>
#include <string_view>
#include <vector>

namespace hotami {

// Drops a trailing run of ".,;:)", puts "https:" before "//", and resolves a reference
// that does not begin with "http" against base_url when one is given.
std::string normalize_url(std::string_view url, std::string_view base_url = "");

// The URL under which a board medium is recorded: legmemory links lose their query
// (thumbnails excepted), 5chan thumbnails, files and display pages become the display URL.
std::string to_original_media_url(std::string_view url);

// Three passes over body (bare URLs, img src values, src/href values ending in a media
// extension); base_url is the thread URL as stored.
std::vector<std::string> extract_image_urls(std::string_view body, std::string_view base_url = "");

}  // namespace hotami
