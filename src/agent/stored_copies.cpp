#include "agent/stored_copies.h"

#include <utility>

namespace zuvo::agent {

void keep_memory_copies(QuestionCopies& copies, std::weak_ptr<memory::MemoryManager> memory) {
  copies.keep("working memory, compressions under way and embedding requests",
              [memory](const DeletedMessages& deleted) -> std::size_t {
                const auto manager = memory.lock();
                return manager ? manager->let_go(deleted.ids, deleted.chat_id) : 0;
              });
  // The vector documents first: they are found through the episodes' records, which the next
  // keeper forgets once no document of theirs is left.
  copies.keep_checked("vector documents",
                      [memory](const Context& ctx, const DeletedMessages& deleted) -> Result<std::size_t> {
                        const auto manager = memory.lock();
                        if (!manager) return std::size_t{0};
                        if (auto st = manager->delete_vector_copies(ctx, deleted.ids, deleted.chat_id); !st) {
                          return fail(st.error());
                        }
                        return std::size_t{0};
                      });
  copies.keep_checked(
      "episodes and knowledge triples",
      [memory = std::move(memory)](const Context& ctx, const DeletedMessages& deleted) -> Result<std::size_t> {
        const auto manager = memory.lock();
        if (!manager) return std::size_t{0};
        auto episodes = manager->delete_copies(ctx, deleted.ids, deleted.chat_id);
        if (!episodes) return fail(episodes.error());
        return static_cast<std::size_t>(*episodes);
      },
      QuestionCopies::Count::kCounted);
}

void keep_task_copies(QuestionCopies& copies, std::weak_ptr<core::TaskTracker> tasks) {
  copies.keep_checked("task records",
                      [tasks = std::move(tasks)](const Context&, const DeletedMessages& deleted) -> Result<std::size_t> {
                        const auto tracker = tasks.lock();
                        if (!tracker) return std::size_t{0};
                        int64_t removed = tracker->forget_messages(deleted.ids);
                        if (!deleted.chat_id.empty()) removed += tracker->forget_chat(deleted.chat_id);
                        // Other tasks' steps whose results repeat a deleted message keep the step,
                        // not the text.
                        removed += tracker->leave_out_repeated(deleted.ids, deleted.chat_id, deleted.texts.get());
                        // Written whatever this delete removed: an earlier delete whose write
                        // failed left its removal pending, and its retry finishes it here.
                        if (auto written = tracker->flush(); !written) return fail(written.error());
                        return static_cast<std::size_t>(removed);
                      });
}

}  // namespace zuvo::agent
