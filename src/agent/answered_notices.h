// The answered notices: the chat platforms' messages that a channel answered by itself with a
// notice (a message without text: only text is read), never handed to the agent, so neither the
// journal nor the memory knows them. Each is taken into the set under its record id
// (platform_record_id) before its notice goes out, so a copy the platform delivers again, in this
// run or after a stop or a crash, is recognised and not answered a second time.
#pragma once

#include <filesystem>
#include <memory>

#include "agent/stored_ids.h"
#include "base/env.h"

namespace zuvo::agent {

// `folder` is created (0700) at the first write; the records already in it are read.
std::shared_ptr<StoredIds> open_answered_notices(std::filesystem::path folder, const Env& env);

}  // namespace zuvo::agent
