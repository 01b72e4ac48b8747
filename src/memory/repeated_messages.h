// The stored messages a tool's result repeats (a search that quotes them, a read of a file uploaded
// with one), so that a delete of one of them, or a clear of its chat, reaches that result too.
// Whoever runs the tool puts a RepeatedMessages in the context it passes down; whatever copies
// stored text into the result notes each message there, and whatever reads a file notes the file,
// which the RepeatedMessages turns into the messages it belongs to. A context without one ignores
// the notes. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"

namespace zuvo::memory {

// One stored message: its record id and its chat.
struct StoredRef {
  std::string id;
  std::string chat_id;

  bool operator==(const StoredRef&) const = default;
};

// The stored messages a file belongs to (an upload they carry); none for any other file.
using FileSources = std::function<std::vector<StoredRef>(const std::filesystem::path& file)>;

class RepeatedMessages {
 public:
  // `files` (may be empty: no file belongs to a message) tells which messages a file read belongs to.
  explicit RepeatedMessages(FileSources files = {}) : files_(std::move(files)) {}

  // Notes a message (once; one without an id is passed over).
  void note(StoredRef ref);
  // Notes the messages the file read belongs to.
  void note_file(const std::filesystem::path& file);
  std::vector<StoredRef> noted() const;

 private:
  const FileSources files_;
  mutable std::mutex mu_;
  std::vector<StoredRef> refs_;  // guarded by mu_
};

// A child of `ctx` whose notes go to `repeated`.
Context with_repeated_messages(const Context& ctx, const std::shared_ptr<RepeatedMessages>& repeated);
// Whether `ctx` carries a RepeatedMessages (what would note to it may skip its lookups otherwise).
bool collects_repeated_messages(const Context& ctx);
// Notes in the RepeatedMessages `ctx` carries, if any, that the result repeats the message `ref`.
void note_repeated_message(const Context& ctx, StoredRef ref);
// The same for a file the result repeats (what a read gave of it).
void note_repeated_file(const Context& ctx, const std::filesystem::path& file);

}  // namespace zuvo::memory
