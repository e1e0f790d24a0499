#pragma once
// Real media bytes made at test time: small pictures encoded by libvips, short videos by ffmpeg.
#include <filesystem>
#include <string>

namespace hotami::testing {

// A width x height picture of one colour in the given format (".png", ".jpg", ".gif", ".webp").
std::string make_picture(int width, int height, const std::string& format, unsigned char shade = 120);
// A short MP4 made by ffmpeg (cached per process); its bytes.
std::string make_mp4();

}  // namespace hotami::testing
