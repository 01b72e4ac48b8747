// skill_manager: the model keeps its own library of learned skills (create, search, list, get,
// remove) and the list of skill hubs (add_hub, remove_hub, list_hubs). The skill registry and the
// hub list do the storing; a skill's texts get the secrets they name put back (base/hidden_values.h),
// a hub's address gets none (a secret goes only to the host it was given for); every newly saved skill is reported through a callback (the agent's
// growth record). Stateless: calls may run in parallel; both stores take their own locks, and the
// callback runs synchronously in the call.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "tools/tool.h"

namespace zuvo::skills {
class Registry;
}

namespace zuvo::tools {

inline constexpr std::string_view kSkillManagerName = "skill_manager";

// One skill hub as the tool sees it.
struct SkillHubEntry {
  std::string id{};
  std::string name{};
  std::string url{};  // "owner/repo" for GitHub hubs
  std::string icon{};
  std::string description{};
  Time added_at{};
  std::string source;
  std::string type;
};

// What the tool needs of the skill-hub registry. `add` fills the id, the defaults and the time
// itself and refuses an address that is already listed.
class SkillHubs {
 public:
  virtual ~SkillHubs() = default;
  virtual Status add(SkillHubEntry hub) = 0;
  virtual Status remove(std::string_view id) = 0;
  // In registration order.
  virtual std::vector<SkillHubEntry> list() const = 0;
  virtual std::size_t count() const = 0;
};

// Called after a skill was saved: id, name, category, source.
using SkillCreatedCallback = std::function<void(const std::string& id, const std::string& name,
                                                const std::string& category, const std::string& source)>;

class SkillManagerTool final : public Tool {
 public:
  // `hubs` and `on_created` may be null.
  SkillManagerTool(std::shared_ptr<skills::Registry> registry, std::shared_ptr<SkillHubs> hubs,
                   SkillCreatedCallback on_created = nullptr);

  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kSkillManagerName); }

 private:
  struct Args;
  std::string create(const Context& ctx, const Args& a) const;
  std::string search(const Args& a) const;
  std::string list() const;
  std::string get(const Args& a) const;
  std::string remove(const Args& a) const;
  std::string add_hub(const Args& a) const;
  std::string remove_hub(const Args& a) const;
  std::string list_hubs() const;

  std::shared_ptr<skills::Registry> registry_;
  std::shared_ptr<SkillHubs> hubs_;
  SkillCreatedCallback on_created_;
};

}  // namespace zuvo::tools
