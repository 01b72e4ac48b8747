/*
 * Converts projects to and from JSON through one field table, so both directions use the same
 * keys.
 */
#include "sandbox/project.h"

#include "base/json_fields.h"

namespace zuvo::sandbox {

namespace {

// The order of the rows is the order of the written keys. A new member of Project needs a row
// here, or it is neither saved nor loaded.
constexpr JsonField<Project> kProjectFields[] = {
    json_field<&Project::id>("id"),
    json_field<&Project::name>("name"),
    json_field<&Project::type>("type"),
    json_field<&Project::path>("path"),
    json_field<&Project::created_at>("created_at"),
    json_field<&Project::updated_at>("updated_at"),
    json_field<&Project::description>("description"),
    json_field<&Project::port>("port", JsonOmit::kWhenEmpty),
    json_field<&Project::status>("status"),
    json_field<&Project::file_count>("file_count", JsonOmit::kWhenEmpty),
    json_field<&Project::size_mb>("size_mb", JsonOmit::kWhenEmpty),
    json_field<&Project::linked_task_ids>("linked_task_ids", JsonOmit::kWhenEmpty),
    json_field<&Project::preview_key>("preview_key", JsonOmit::kWhenEmpty),
};

}  // namespace

void to_json(Json& j, const Project& p) { j = json_object(p, kProjectFields); }

Result<Project> project_from_json(const Json& j) {
  if (!j.is_object()) return fail("expected a project object");
  // Starts from the defaults, so a key that is absent from `j` leaves its member at the default,
  // for example port 0.
  Project p;
  if (Status st = read_json_fields(j, kProjectFields, p); !st) return fail(st.error());
  return p;
}

}  // namespace zuvo::sandbox
