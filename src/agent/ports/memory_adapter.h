// The agent's MemoryService over the long-term memory manager: every call forwards to the manager,
// and the recall and consolidation records are copied into the agent's own forms. Thread-safety is
// the manager's (safe for concurrent calls; after close() database calls fail cleanly).
#pragma once

#include <memory>

#include "agent/ports/memory_service.h"

namespace zuvo::memory {
class MemoryManager;
}

namespace zuvo::agent {

// Null for a null manager. The service shares ownership of the manager; its close() closes it.
std::shared_ptr<MemoryService> make_memory_service(std::shared_ptr<memory::MemoryManager> manager);

}  // namespace zuvo::agent
