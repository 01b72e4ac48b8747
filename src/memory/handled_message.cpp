/*
 * Passes a message id along in a request's context; setter and reader must agree on the key and
 * the std::string type.
 */
#include "memory/handled_message.h"

#include <utility>

namespace zuvo::memory {
namespace {
constexpr std::string_view kHandledMessageKey = "memory.handled_message";
}  // namespace

Context with_handled_message(const Context& ctx, std::string id) {
  return ctx.with_value(std::string(kHandledMessageKey), std::move(id));
}

std::string handled_message(const Context& ctx) { return ctx.value<std::string>(kHandledMessageKey).value_or(""); }

}  // namespace zuvo::memory
