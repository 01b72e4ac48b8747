#include "sandbox/project.h"

#include "base/json.h"

namespace zuvo::sandbox {

void to_json(Json& j, const Project& p) {
  j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["type"] = p.type;
  j["path"] = p.path;
  j["created_at"] = json_time(p.created_at);
  j["updated_at"] = json_time(p.updated_at);
  j["description"] = p.description;
  if (p.port != 0) j["port"] = p.port;
  j["status"] = p.status.text();
  if (p.file_count != 0) j["file_count"] = p.file_count;
  if (p.size_mb != 0) j["size_mb"] = p.size_mb;
  if (!p.linked_task_ids.empty()) j["linked_task_ids"] = p.linked_task_ids;
}

Result<Project> project_from_json(const Json& j) {
  if (!j.is_object()) return fail("expected a project object");
  Project p;
  json_read(j, "id", p.id);
  json_read(j, "name", p.name);
  json_read(j, "type", p.type);
  json_read(j, "path", p.path);
  json_read(j, "created_at", p.created_at);
  json_read(j, "updated_at", p.updated_at);
  json_read(j, "description", p.description);
  json_read(j, "port", p.port);
  json_read(j, "status", p.status);
  json_read(j, "file_count", p.file_count);
  json_read(j, "size_mb", p.size_mb);
  json_read(j, "linked_task_ids", p.linked_task_ids);
  return p;
}

}  // namespace zuvo::sandbox
