// Fakes shared by the pipeline tests: a tool registry whose tools run test-supplied functions, and
// a recorder of stream events.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/stream_events.h"
#include "agent/ports/tool_executor.h"

namespace zuvo::agent::testing {

using ToolFn = std::function<Result<std::string>(const Context& ctx, const std::string& arguments)>;

// Tools by name, each running its function; thread-safe once built.
class FakeTools final : public ToolExecutor {
 public:
  void add(const std::string& name, ToolFn fn) {
    std::lock_guard lock(mu_);
    order_.push_back(name);
    tools_[name] = std::make_shared<Runner>(std::move(fn), this, name);
  }
  std::vector<llm::ToolDef> definitions() const override {
    std::lock_guard lock(mu_);
    std::vector<llm::ToolDef> defs;
    for (const auto& name : order_) {
      defs.push_back(llm::ToolDef{.function = {.name = name, .description = name + " tool", .parameters = "{}"}});
    }
    return defs;
  }
  std::shared_ptr<ToolRunner> get(const std::string& name) const override {
    std::lock_guard lock(mu_);
    auto it = tools_.find(name);
    return it == tools_.end() ? nullptr : it->second;
  }
  std::vector<std::string> names() const override {
    std::lock_guard lock(mu_);
    return order_;
  }
  // The (name, arguments) of every call run so far, in the order they started.
  std::vector<std::pair<std::string, std::string>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  class Runner final : public ToolRunner {
   public:
    Runner(ToolFn fn, FakeTools* owner, std::string name) : fn_(std::move(fn)), owner_(owner), name_(std::move(name)) {}
    Result<std::string> execute(const Context& ctx, const std::string& arguments) override {
      {
        std::lock_guard lock(owner_->mu_);
        owner_->calls_.emplace_back(name_, arguments);
      }
      return fn_(ctx, arguments);
    }

   private:
    ToolFn fn_;
    FakeTools* owner_;
    std::string name_;
  };

  mutable std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<Runner>> tools_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

inline ToolFn returns(std::string text) {
  return [text = std::move(text)](const Context&, const std::string&) -> Result<std::string> { return text; };
}

struct StreamEvent {
  std::string type;
  std::string content;
  bool operator==(const StreamEvent&) const = default;
};

// Records stream events from any thread.
class EventRecorder {
 public:
  StreamCallback callback() {
    return [this](const std::string& type, const std::string& content) {
      std::lock_guard lock(mu_);
      events_.push_back({type, content});
    };
  }
  std::vector<StreamEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> of_type(std::string_view type) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.type == type) out.push_back(e.content);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // The text a page keeps: the "chat_stream" pieces of every live answer that was not withdrawn.
  std::string kept_live() const {
    std::string kept;
    std::string open;
    for (const auto& e : events()) {
      if (e.type == kEventChatStream) {
        open += e.content;
      } else if (e.type == kEventChatStreamStart || e.type == kEventChatStreamDiscard) {
        open.clear();
      } else if (e.type == kEventChatStreamEnd) {
        kept += open;
        open.clear();
      }
    }
    return kept + open;
  }
  // The concatenated "chat_stream" pieces.
  std::string shown() const {
    std::string s;
    for (const auto& piece : of_type(kEventChatStream)) s += piece;
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<StreamEvent> events_;
};

}  // namespace zuvo::agent::testing
