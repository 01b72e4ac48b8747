// The stored id of the message a request is handling. The agent names it in the context of the
// request once the message is stored, so that the memory searches made while it is handled (the
// model's own memory_search) leave that message out: it is the question, not a memory of it.
#pragma once

#include <string>

#include "base/context.h"

namespace zuvo::memory {

// A child of `ctx` naming `id` as the message being handled.
Context with_handled_message(const Context& ctx, std::string id);
// The id of the message being handled, empty when none was named.
std::string handled_message(const Context& ctx);

}  // namespace zuvo::memory
