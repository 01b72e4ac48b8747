// Project: one sandbox project as the registry (`_registry.json`) and each project's metadata file
// (`_sandbox.json`) keep it, and as the tools and the console hand it on.
//
// Plain value type: not synchronised; the manager guards the copies it holds and hands out copies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/enum_text.h"
#include "base/error.h"

namespace zuvo::sandbox {

// "go", "python", "web-react", "web-static" or "generic"; other texts are kept as they are.
using ProjectType = std::string;
inline constexpr std::string_view kProjectGo = "go";
inline constexpr std::string_view kProjectPython = "python";
inline constexpr std::string_view kProjectWebReact = "web-react";
inline constexpr std::string_view kProjectWebStatic = "web-static";
inline constexpr std::string_view kProjectGeneric = "generic";

enum class ProjectStatus { kActive, kServing, kArchived };
inline constexpr EnumText<ProjectStatus> kProjectStatusTexts[] = {
    {ProjectStatus::kActive, "active"},
    {ProjectStatus::kServing, "serving"},
    {ProjectStatus::kArchived, "archived"},
};
constexpr std::span<const EnumText<ProjectStatus>> enum_texts(ProjectStatus) { return kProjectStatusTexts; }

// JSON keys in declared order; port, file_count, size_mb, linked_task_ids and preview_key are left
// out when zero or empty.
struct Project {
  std::string id;           // 8 characters; also the prefix of the folder name
  std::string name;         // as the creator chose it
  ProjectType type;
  std::string path;         // absolute in memory; relative to the base folder in the files when inside it
  Time created_at{};
  Time updated_at{};
  std::string description;  // always written
  int64_t port = 0;         // the running development server's port, 0 when none
  OpenEnum<ProjectStatus> status;  // open: a word from a newer version is written back as read
  int64_t file_count = 0;
  double size_mb = 0;
  std::vector<std::string> linked_task_ids;
  // The unguessable path segment of the project's preview addresses (preview_access.h); made
  // with the project, or when a project is loaded without a valid one.
  std::string preview_key;

  bool operator==(const Project&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Project& p);
// Reads a project object (keys matched case-insensitively, unknown keys ignored, members of the
// wrong type left at their defaults). An error when `j` is not an object.
Result<Project> project_from_json(const nlohmann::ordered_json& j);

}  // namespace zuvo::sandbox
