#include "base/named_cut.h"

#include "base/secret_masker.h"
#include "base/unicode_text.h"

namespace zuvo {

std::string truncate_named(const SecretsSource& source, std::string_view text, std::size_t bytes) {
  // One byte more than is kept tells whether the named text goes on past the cut.
  std::string head = names_masker(source).masked_head(text, bytes + 1);
  if (head.size() <= bytes) return head;
  head.resize(bytes);
  return head + "...";
}

std::string cut_named(const SecretsSource& source, std::string_view text, std::size_t bytes) {
  return names_masker(source).masked_head(text, bytes);
}

std::string truncate_named_runes(const SecretsSource& source, std::string_view text, std::size_t chars) {
  return truncate_runes(names_masker(source).masked(text), chars);
}

}  // namespace zuvo
