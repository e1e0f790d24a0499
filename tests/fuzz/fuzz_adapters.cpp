// Arbitrary bytes through every board page reader: they may give fewer posts or none,
// never a crash, a hang or an out-of-bounds read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/crawler/adapter_pages.hpp"
#include "app/text_util.hpp"
#include "platform/text_encoding.hpp"

using namespace hotami;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader and since_res, so one corpus covers them all.
  const std::uint8_t selector = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string text = sanitize_utf8(bytes);
  const std::int64_t since = selector & 0x10 ? 3 : 0;
  switch (selector % 8) {
    case 0:
      adapter_pages::parse_generic_page(text, "http://example.org/t/1.html", since);
      break;
    case 1:
      adapter_pages::parse_5ch_page(text, "https://mi.5ch.net/test/read.cgi/x/1/", since);
      break;
    case 2:
      adapter_pages::parse_5chan_page(text, "https://5chan.jp/b/1/all", since);
      break;
    case 3:
      adapter_pages::parse_5chan_pagination(text, "https://5chan.jp/b/1/all", "all");
      break;
    case 4:
      adapter_pages::parse_legmemory_page(text, "https://legmemory.net/bbs/photo/joyfulyy.cgi?page=5",
                                          "https://legmemory.net/bbs/photo/joyfulyy.cgi", since, selector & 0x20);
      adapter_pages::legmemory_highest_offset(text);
      break;
    case 5: {
      std::string decoded = decode_shift_jis(bytes);
      adapter_pages::parse_peta2_page(decoded, "https://b.peta2.jp/1_2_DESC.html");
      adapter_pages::peta2_highest_page(decoded);
      break;
    }
    case 6:
      adapter_pages::read_5chan_disp_page(text);
      break;
    default:
      decode_to_utf8(bytes, selector & 0x20 ? "euc-jp" : "shift_jis");
      break;
  }
  return 0;
}
