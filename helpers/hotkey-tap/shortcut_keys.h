// The keys a shortcut may hold, the interception modes, and the host-controlled context of
// hotkey-tap.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ring::hotkey {

// How many keyboard events of the shortcut keys are withheld from other applications.
enum class FnInterceptionMode { off, pureFnOnly, aggressiveAllFn };

std::optional<FnInterceptionMode> fnInterceptionModeFromRaw(std::string_view raw);  // exact match
std::string_view rawValue(FnInterceptionMode mode);

// The 46 keys, in case order: every stored or emitted list of keys follows this order, and a key
// code is looked up in it. Cases fn..rightCommand are the modifier group (reported through
// modifier-change events), the rest the ordinary group.
enum class ActivationShortcutKey : std::uint8_t {
  fn, leftControl, rightControl, leftOption, rightOption, leftShift, rightShift, leftCommand, rightCommand,
  keyA, keyB, keyC, keyD, keyE, keyF, keyG, keyH, keyI, keyJ, keyK, keyL, keyM, keyN, keyO, keyP, keyQ, keyR,
  keyS, keyT, keyU, keyV, keyW, keyX, keyY, keyZ,
  digit0, digit1, digit2, digit3, digit4, digit5, digit6, digit7, digit8, digit9,
  space,
};
inline constexpr std::size_t kShortcutKeyCount = 46;

struct ShortcutKeyInfo {
  ActivationShortcutKey key;
  std::string_view raw;
  std::uint16_t keyCode;  // the virtual key code that the event tap reports
};
// The table, in case order.
const std::array<ShortcutKeyInfo, kShortcutKeyCount>& shortcutKeyTable();

std::optional<ActivationShortcutKey> shortcutKeyFromRaw(std::string_view raw);  // exact match
// The first key in case order with this key code; nothing for a code in no row.
std::optional<ActivationShortcutKey> shortcutKeyForCode(std::int64_t keyCode);
std::string_view rawValue(ActivationShortcutKey key);
std::uint16_t keyCode(ActivationShortcutKey key);
inline bool isModifierKey(ActivationShortcutKey key) {
  return static_cast<std::uint8_t>(key) <= static_cast<std::uint8_t>(ActivationShortcutKey::rightCommand);
}

// A set of keys; iteration and lists follow case order.
class KeySet {
 public:
  KeySet() = default;
  KeySet(std::initializer_list<ActivationShortcutKey> keys) {
    for (auto key : keys) insert(key);
  }
  static KeySet of(const std::vector<ActivationShortcutKey>& keys) {
    KeySet set;
    for (auto key : keys) set.insert(key);
    return set;
  }

  bool contains(ActivationShortcutKey key) const { return (bits_ >> index(key)) & 1u; }
  // Whether the key was newly inserted / was there.
  bool insert(ActivationShortcutKey key) {
    const bool had = contains(key);
    bits_ |= std::uint64_t{1} << index(key);
    return !had;
  }
  bool erase(ActivationShortcutKey key) {
    const bool had = contains(key);
    bits_ &= ~(std::uint64_t{1} << index(key));
    return had;
  }
  void clear() { bits_ = 0; }
  bool empty() const { return bits_ == 0; }
  std::size_t size() const { return static_cast<std::size_t>(std::popcount(bits_)); }
  bool isSubsetOf(const KeySet& other) const { return (bits_ & ~other.bits_) == 0; }
  bool hasModifier() const { return (bits_ & kModifierBits) != 0; }
  bool hasOrdinary() const { return (bits_ & ~kModifierBits) != 0; }
  KeySet operator|(const KeySet& other) const { return KeySet(bits_ | other.bits_); }
  bool operator==(const KeySet&) const = default;

  std::vector<ActivationShortcutKey> keys() const;       // case order
  std::vector<std::string> rawValues() const;             // case order

 private:
  explicit KeySet(std::uint64_t bits) : bits_(bits) {}
  static unsigned index(ActivationShortcutKey key) { return static_cast<unsigned>(key); }
  static constexpr std::uint64_t kModifierBits = 0x1FF;  // cases 0 to 8
  std::uint64_t bits_ = 0;
};

// The host-controlled configuration. Both shortcut lists are non-empty, free of repeats and in
// case order.
struct ListenerContext {
  bool sessionActive = false;
  bool assistantShortcutEnabled = true;
  bool allowSpaceToggle = false;
  bool swallowSpace = false;
  bool shortcutEnabled = true;
  FnInterceptionMode fnInterceptionMode = FnInterceptionMode::off;
  std::vector<ActivationShortcutKey> activationShortcut = {ActivationShortcutKey::fn};
  std::vector<ActivationShortcutKey> assistantShortcut = {ActivationShortcutKey::fn, ActivationShortcutKey::space};
};

}  // namespace ring::hotkey
