// UpdaterSlot: where the console finds the self-updater. The updater is built after the console
// (it announces found updates through it), so the composition root hands the console an empty slot
// and fills it once the updater exists. Reads and the one fill may happen on any threads.
#pragma once

#include <atomic>
#include <memory>

namespace zuvo::updater {
class Updater;
}

namespace zuvo::gateway::webui {

struct UpdaterSlot {
  std::atomic<std::shared_ptr<updater::Updater>> updater;
};

}  // namespace zuvo::gateway::webui
