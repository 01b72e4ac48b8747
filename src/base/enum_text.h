// Closed sets of state words as enums, each with one table of its texts.
//
// An enum takes part by declaring, in its own namespace (argument-dependent lookup finds it),
//
//   inline constexpr EnumText<TaskStatus> kTaskStatusTexts[] = {{TaskStatus::kRunning, "running"}, ...};
//   constexpr std::span<const EnumText<TaskStatus>> enum_texts(TaskStatus) { return kTaskStatusTexts; }
//
// and then reads and writes through `to_text` and `parse_enum`, and through `json_read` and the
// JSON field lists (base/json.h, base/json_fields.h). The table is the one place its words are
// spelled: files, API answers and prompts carry exactly these texts.
//
// `OpenEnum<E>` is for a record that must keep a word it does not know (a file written by a newer
// version is written back unchanged): the known value when the text is in the table, else the text
// as read. Everything here is constexpr or a plain value: thread-safe as values are.
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace zuvo {

template <typename E>
struct EnumText {
  E value;
  std::string_view text;
};

template <typename E>
concept TextEnum = std::is_enum_v<E> && requires(E e) {
  { enum_texts(e) } -> std::convertible_to<std::span<const EnumText<E>>>;
};

// The text of `e`; empty for a value missing from the table (a table covers its whole enum).
template <TextEnum E>
constexpr std::string_view to_text(E e) {
  for (const EnumText<E>& entry : enum_texts(e)) {
    if (entry.value == e) return entry.text;
  }
  return {};
}

// The value whose text is exactly `text`; nullopt for any other text.
template <TextEnum E>
constexpr std::optional<E> parse_enum(std::string_view text) {
  for (const EnumText<E>& entry : enum_texts(E{})) {
    if (entry.text == text) return entry.value;
  }
  return std::nullopt;
}

// A state word of a closed set, kept verbatim when it is not one of the set. The default is the
// empty text (no known value), which is how a record without the member reads.
template <TextEnum E>
class OpenEnum {
 public:
  constexpr OpenEnum() = default;
  constexpr OpenEnum(E value) : value_(value) {}  // NOLINT(google-explicit-constructor): a known word

  static OpenEnum from_text(std::string_view text) {
    OpenEnum out;
    if (auto value = parse_enum<E>(text)) {
      out.value_ = *value;
    } else {
      out.other_ = std::string(text);
    }
    return out;
  }

  // The known value; nullopt for a word outside the set (or the empty text).
  constexpr std::optional<E> known() const { return value_; }
  // The word as it is written.
  constexpr std::string_view text() const { return value_ ? to_text(*value_) : std::string_view(other_); }

  constexpr bool operator==(E value) const { return value_ == value; }
  bool operator==(const OpenEnum& other) const { return text() == other.text(); }

 private:
  std::optional<E> value_;
  std::string other_;  // the word read when value_ is empty
};

}  // namespace zuvo
