/*
 * Gathers the board and service host names the crawler matches as compile-time string views, each
 * taken from a macro in the build settings header. Changing a host means changing the build
 * settings, not this file.
 */
#pragma once
// Hosts of the boards and services the crawler recognises (build settings).
#include <array>
#include <string_view>

#include "build_settings.hpp"

namespace hotami {

inline constexpr std::string_view FIVECHAN_DOMAIN = HOTAMI_FIVECHAN_DOMAIN;
inline constexpr std::string_view FIVECHAN_DISP_HOST = HOTAMI_FIVECHAN_DISP_HOST;
// Each of these arrays holds exactly two hosts, so adding one also means changing the array size.
inline constexpr std::array<std::string_view, 2> FIVECHAN_CDN_HOSTS = {HOTAMI_FIVECHAN_CDN_HOST_1, HOTAMI_FIVECHAN_CDN_HOST_2};
inline constexpr std::array<std::string_view, 2> FIVECH_HOST_MARKERS = {HOTAMI_FIVECH_HOST_MARKER_1, HOTAMI_FIVECH_HOST_MARKER_2};
inline constexpr std::array<std::string_view, 2> FUTABA_HOST_MARKERS = {HOTAMI_FUTABA_HOST_MARKER_1, HOTAMI_FUTABA_HOST_MARKER_2};
inline constexpr std::string_view LEGMEMORY_HOST = HOTAMI_LEGMEMORY_HOST;
inline constexpr std::string_view PETA2_DOMAIN = HOTAMI_PETA2_DOMAIN;
inline constexpr std::string_view PETA2_IMG_HOST = HOTAMI_PETA2_IMG_HOST;
inline constexpr std::string_view PETA2_REFERER = "https://" HOTAMI_PETA2_DOMAIN "/";
inline constexpr std::string_view RECOVERED_THREAD_HOST = HOTAMI_RECOVERED_THREAD_HOST;

}  // namespace hotami
