// The tasks file's record readers (tasks.json holds {"tasks": [...], "scheduled": [...]}): any
// record is read or refused with an error (the loader then sets the file aside), and a record that is read, written and read again
// writes the same text (so a load and save cycle changes nothing a second time).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/tasks/scheduled_task.h"
#include "core/tasks/task.h"
#include "fuzz_support.h"

namespace {

template <typename Read>
void fuzz_record(const zuvo::Json& item, Read read) {
  const auto first = read(item);
  if (!first) {
    // Refused: not an object, or a nested record (report, checkpoint, step) that is not one.
    FUZZ_CHECK(!first.error().text().empty());
    return;
  }
  const zuvo::Json written = *first;
  const std::string text = zuvo::json_dump(written);
  const auto reparsed = zuvo::json_parse(text);
  FUZZ_CHECK(reparsed.has_value());
  const auto second = read(*reparsed);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(zuvo::json_dump(zuvo::Json(*second)) == text);
}

void fuzz_records(const zuvo::Json* list, bool scheduled) {
  if (list == nullptr || !list->is_array()) return;
  for (const zuvo::Json& item : *list) {
    if (scheduled) {
      fuzz_record(item, [](const zuvo::Json& j) { return zuvo::core::scheduled_task_from_json(j); });
    } else {
      fuzz_record(item, [](const zuvo::Json& j) { return zuvo::core::task_from_json(j); });
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto doc = zuvo::json_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  if (doc->is_array()) {
    fuzz_records(&*doc, false);
    return 0;
  }
  fuzz_records(zuvo::json_find(*doc, "tasks"), false);
  fuzz_records(zuvo::json_find(*doc, "scheduled"), true);
  return 0;
}
