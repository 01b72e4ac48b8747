// The stores' copies of the owner's messages on the one list of copies (QuestionCopies), so that a
// delete reaches them as it reaches every other copy:
//  - the memory: as the delete begins, its working memory, the compressions under way and the
//    embedding requests let go of the messages; once the stored messages went, their vector
//    documents (a file that could not be removed is the delete's failure until a retry removes
//    it), then the episodes made from them and those episodes' knowledge triples go (counted in a
//    clear's answer: the episodes held the chat's words);
//  - the task records, which repeat a question's text (question, answer, steps, checkpoint): the
//    tasks tied to the messages, or of the cleared chat, go, the step results of other tasks that
//    repeat one of them (a memory search that found it) are left out, and the task file is written
//    at once (a write that fails is the delete's failure: the file still holds them until a retry).
#pragma once

#include <memory>

#include "agent/question_copies.h"
#include "core/tasks/task_tracker.h"
#include "memory/memory_manager.h"

namespace zuvo::agent {

void keep_memory_copies(QuestionCopies& copies, std::weak_ptr<memory::MemoryManager> memory);
void keep_task_copies(QuestionCopies& copies, std::weak_ptr<core::TaskTracker> tasks);

}  // namespace zuvo::agent
