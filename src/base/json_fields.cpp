/*
 * Decides what a mismatched member costs the field readers: nothing in lenient mode, a kCorrupt
 * error in strict mode.
 */
#include "base/json_fields.h"

namespace zuvo::json_fields_detail {

Status wrong_type(const JsonReadOptions& options, std::string_view key) {
  if (options.mode == JsonRead::kLenient) return ok();
  return failf(Errc::kCorrupt, "{}: {}: unexpected value type", options.where, key);
}

Status not_an_object(std::string_view key) { return failf(Errc::kCorrupt, "{}: not an object", key); }

}  // namespace zuvo::json_fields_detail
