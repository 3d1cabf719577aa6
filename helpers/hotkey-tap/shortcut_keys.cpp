/*
 * Maps each activation shortcut key to its raw name and key code through one constant table, and
 * converts the Fn interception mode to and from its raw name. Lookups by name or code scan the
 * table row by row, and lookups by key index it directly. KeySet turns its bits into lists by
 * walking the table, so every list comes out in case order.
 */
#include "helpers/hotkey-tap/shortcut_keys.h"

namespace ring::hotkey {

namespace {

using K = ActivationShortcutKey;

// Row i must hold case i, because rawValue and keyCode index this array by the key's numeric value
// and list order comes from row order.
constexpr std::array<ShortcutKeyInfo, kShortcutKeyCount> kTable = {{
    {K::fn, "fn", 63},
    {K::leftControl, "left_control", 59},
    {K::rightControl, "right_control", 62},
    {K::leftOption, "left_option", 58},
    {K::rightOption, "right_option", 61},
    {K::leftShift, "left_shift", 56},
    {K::rightShift, "right_shift", 60},
    {K::leftCommand, "left_command", 55},
    {K::rightCommand, "right_command", 54},
    {K::keyA, "key_a", 0},
    {K::keyB, "key_b", 11},
    {K::keyC, "key_c", 8},
    {K::keyD, "key_d", 2},
    {K::keyE, "key_e", 14},
    {K::keyF, "key_f", 3},
    {K::keyG, "key_g", 5},
    {K::keyH, "key_h", 4},
    {K::keyI, "key_i", 34},
    {K::keyJ, "key_j", 38},
    {K::keyK, "key_k", 40},
    {K::keyL, "key_l", 37},
    {K::keyM, "key_m", 46},
    {K::keyN, "key_n", 45},
    {K::keyO, "key_o", 31},
    {K::keyP, "key_p", 35},
    {K::keyQ, "key_q", 12},
    {K::keyR, "key_r", 15},
    {K::keyS, "key_s", 1},
    {K::keyT, "key_t", 17},
    {K::keyU, "key_u", 32},
    {K::keyV, "key_v", 9},
    {K::keyW, "key_w", 13},
    {K::keyX, "key_x", 7},
    {K::keyY, "key_y", 16},
    {K::keyZ, "key_z", 6},
    {K::digit0, "digit_0", 29},
    {K::digit1, "digit_1", 18},
    {K::digit2, "digit_2", 19},
    {K::digit3, "digit_3", 20},
    {K::digit4, "digit_4", 21},
    {K::digit5, "digit_5", 23},
    {K::digit6, "digit_6", 22},
    {K::digit7, "digit_7", 26},
    {K::digit8, "digit_8", 28},
    {K::digit9, "digit_9", 25},
    {K::space, "space", 49},
}};

}  // namespace

const std::array<ShortcutKeyInfo, kShortcutKeyCount>& shortcutKeyTable() { return kTable; }

std::optional<FnInterceptionMode> fnInterceptionModeFromRaw(std::string_view raw) {
  // Case-sensitive exact match: "Off" or " off" gives nothing.
  if (raw == "off") return FnInterceptionMode::off;
  if (raw == "pure_fn_only") return FnInterceptionMode::pureFnOnly;
  if (raw == "aggressive_all_fn") return FnInterceptionMode::aggressiveAllFn;
  return std::nullopt;
}

std::string_view rawValue(FnInterceptionMode mode) {
  switch (mode) {
    case FnInterceptionMode::off:
      return "off";
    case FnInterceptionMode::pureFnOnly:
      return "pure_fn_only";
    case FnInterceptionMode::aggressiveAllFn:
      return "aggressive_all_fn";
  }
  // Reached only for a value outside the three cases, such as an integer cast to the enum; it
  // reads as "off".
  return "off";
}

std::optional<ActivationShortcutKey> shortcutKeyFromRaw(std::string_view raw) {
  // Linear scan over all 46 rows: "digit_1" finds digit1, while "key_1" matches no row and gives
  // nothing.
  for (const auto& row : kTable) {
    if (row.raw == raw) return row.key;
  }
  return std::nullopt;
}

std::optional<ActivationShortcutKey> shortcutKeyForCode(std::int64_t code) {
  // The 64-bit code is compared against each 16-bit row, so a negative code or one above 65535
  // matches nothing.
  for (const auto& row : kTable) {
    if (row.keyCode == code) return row.key;
  }
  return std::nullopt;
}

std::string_view rawValue(ActivationShortcutKey key) { return kTable[static_cast<std::size_t>(key)].raw; }

std::uint16_t keyCode(ActivationShortcutKey key) { return kTable[static_cast<std::size_t>(key)].keyCode; }

std::vector<ActivationShortcutKey> KeySet::keys() const {
  std::vector<ActivationShortcutKey> out;
  // Walks the table instead of the bits, so a set built from {space, fn} lists fn first, then
  // space.
  for (const auto& row : kTable) {
    if (contains(row.key)) out.push_back(row.key);
  }
  return out;
}

std::vector<std::string> KeySet::rawValues() const {
  std::vector<std::string> out;
  for (auto key : keys()) out.emplace_back(rawValue(key));
  return out;
}

}  // namespace ring::hotkey
