/*
 * Maps each ImageStatus and SaveStatus to a stored name and a display label through constant
 * tables indexed by the enumerator's integer value. The reverse lookups scan those tables.
 */
#include "app/models.hpp"

namespace hotami {
namespace {

struct ImageStatusInfo {
  ImageStatus value;
  std::string_view name;
  std::string_view label;
};
// Rows must stay in enumerator order, because name_of and label_of index by the integer value:
// FAVORITE is 2 and reads row 2.
constexpr ImageStatusInfo IMAGE_STATUS_INFO[] = {
    {ImageStatus::UNCONFIRMED, "UNCONFIRMED", "未確認"}, {ImageStatus::CONFIRMED, "CONFIRMED", "確認済み"},
    {ImageStatus::FAVORITE, "FAVORITE", "お気に入り"},   {ImageStatus::LEGENDARY, "LEGENDARY", "殿堂入り"},
    {ImageStatus::EXCLUDED, "EXCLUDED", "対象外"},       {ImageStatus::HIDDEN, "HIDDEN", "非表示"},
    {ImageStatus::DELETED, "DELETED", "削除済み"},       {ImageStatus::DANGEROUS, "DANGEROUS", "危険"},
};

struct SaveStatusInfo {
  SaveStatus value;
  std::string_view name;
  std::string_view label;
};
// Same ordering rule as the image table: SAVED 0, FAILED 1, PENDING 2.
constexpr SaveStatusInfo SAVE_STATUS_INFO[] = {
    {SaveStatus::SAVED, "SAVED", "保存済み"},
    {SaveStatus::FAILED, "FAILED", "保存失敗"},
    {SaveStatus::PENDING, "PENDING", "処理中"},
};

}  // namespace

// There is no bounds check. Only values of the enumeration are valid arguments.
std::string_view name_of(ImageStatus s) { return IMAGE_STATUS_INFO[static_cast<int>(s)].name; }
std::string_view label_of(ImageStatus s) { return IMAGE_STATUS_INFO[static_cast<int>(s)].label; }
std::string_view name_of(SaveStatus s) { return SAVE_STATUS_INFO[static_cast<int>(s)].name; }
std::string_view label_of(SaveStatus s) { return SAVE_STATUS_INFO[static_cast<int>(s)].label; }

std::optional<ImageStatus> image_status_from_name(std::string_view name) {
  // Exact, case-sensitive comparison. An unknown name gives nullopt.
  for (const auto& i : IMAGE_STATUS_INFO)
    if (i.name == name) return i.value;
  return std::nullopt;
}
// Matches the display label exactly, so any difference in spelling or spacing gives nullopt.
std::optional<ImageStatus> image_status_from_label(std::string_view label) {
  for (const auto& i : IMAGE_STATUS_INFO)
    if (i.label == label) return i.value;
  return std::nullopt;
}
std::optional<SaveStatus> save_status_from_name(std::string_view name) {
  for (const auto& i : SAVE_STATUS_INFO)
    if (i.name == name) return i.value;
  return std::nullopt;
}
std::optional<SaveStatus> save_status_from_label(std::string_view label) {
  for (const auto& i : SAVE_STATUS_INFO)
    if (i.label == label) return i.value;
  return std::nullopt;
}

}  // namespace hotami
