// The settings reader, shared by the YAML and JSON targets: any text is read or refused with an
// error; settings that are read, written back in either format, read again (for UTF-8 text: to
// the same keys and values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/unicode_text.h"
#include "config/config_store.h"
#include "fuzz_support.h"

namespace zuvo::fuzz {

inline config::ConfigStore fuzz_config_store() {
  return config::ConfigStore([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
}

inline void fuzz_config_text(std::string_view text, config::ConfigFormat format) {
  auto store = fuzz_config_store();
  const auto read = store.read_text(text, format);
  if (!read) {
    FUZZ_CHECK(!read.error().text().empty());
    return;
  }
  const auto tree = store.persisted_tree();
  const auto keys = store.all_keys();
  for (const std::string& key : keys) FUZZ_CHECK(store.get(key).has_value());
  for (const auto out_format : {config::ConfigFormat::kYaml, config::ConfigFormat::kJson}) {
    const auto rendered = store.render(out_format);
    FUZZ_CHECK(rendered.has_value());
    auto again = fuzz_config_store();
    const auto reread = again.read_text(*rendered, out_format);
    if (!reread) std::fprintf(stderr, "written:\n%s\nread back: %s\n", rendered->c_str(), reread.error().text().c_str());
    FUZZ_CHECK(reread.has_value());
    // Bytes that are not UTF-8 come back replaced by U+FFFD, one per byte or one per cut
    // sequence depending on the writer, and so do NUL and the noncharacters U+FFFE and U+FFFF in
    // YAML (not printable there): keys and values are compared for text without them only.
    if (!valid_utf8(text) || text.find('\0') != std::string_view::npos ||
        text.find("\xef\xbf\xbe") != std::string_view::npos || text.find("\xef\xbf\xbf") != std::string_view::npos) {
      continue;
    }
    FUZZ_CHECK(again.all_keys() == keys);
    if (out_format == format) {
      // Written in its own format, the file reads back to the very same values.
      if (again.persisted_tree() != tree) {
        std::fprintf(stderr, "written:\n%s\nreads back as:\n%s\n", rendered->c_str(),
                     again.render(out_format).value_or("?").c_str());
      }
      FUZZ_CHECK(again.persisted_tree() == tree);
    }
    // Across formats only the keys are compared: YAML values read as text where JSON ones keep
    // their type, and a YAML record in a list may repeat a key, which a JSON object cannot.
  }
}

}  // namespace zuvo::fuzz
