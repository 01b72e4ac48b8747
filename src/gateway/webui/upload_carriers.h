// UploadCarriers: which of the console's messages carry each file uploaded to it, so that a file
// goes with the last message that carried it. A message carries the uploads its text (or the text
// it quotes) names by their address ("[image:/api/uploads/<name>]", "[file:/api/uploads/<name>|…]").
//
// Kept on disk, one small record per message in its own folder (the message's record id, its chat,
// the names it carries and its file markers as sent), written when the message is taken in and read
// at start-up, so that a delete long after the upload still finds its files, and a page drawing the
// stored message (which holds what was read of each file, under the name it was sent by) draws each
// file as it was sent, with its link. When the owner deletes messages (by id, or a
// whole chat) their records go, and each file no message left carries is removed from the uploads
// folder: the console no longer serves it. Only files taken in while these records are kept
// (uploaded()) are ever removed: a file from before may be named by messages nobody recorded.
// Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/env.h"
#include "base/error.h"
#include "base/record_files.h"
#include "memory/repeated_messages.h"

namespace zuvo::gateway::webui {

// The data folder's folder of uploads, and the one of the records of who carries them.
inline constexpr std::string_view kUploadsFolder = "uploads";
inline constexpr std::string_view kUploadCarriersFolder = "upload_carriers";

// A file a message carries, as its file marker names it: what the page drew it with.
struct SentFile {
  std::string url;   // "/api/uploads/" and its stored name
  std::string name;  // the name it was sent by
  bool operator==(const SentFile&) const = default;
};
// {"url": ..., "name": ...}: as kept in a record, and as a page gets it with the stored message.
void to_json(nlohmann::ordered_json& j, const SentFile& file);

class UploadCarriers {
 public:
  // `uploads` is the folder the console serves uploads from; `folder` holds the records.
  UploadCarriers(std::filesystem::path uploads, std::filesystem::path folder, const Env& env);
  UploadCarriers(const UploadCarriers&) = delete;
  UploadCarriers& operator=(const UploadCarriers&) = delete;

  // The message `record_id` of chat `chat_id` carries the uploads `texts` name (nothing is noted
  // when they name none).
  void note(const std::string& record_id, const std::string& chat_id, const std::vector<std::string_view>& texts);
  // The console took in the upload `name`: every message that names it from now on is noted, so it
  // may go with the last of them.
  void uploaded(const std::string& name);
  // The owner deleted the messages `ids` and, with a `chat_id`, every message of that chat: the
  // files only they carried are removed. Gives how many files went; an error naming the files that
  // could not be removed, whose records stay (the console still serves them), so that a later
  // delete of the same messages removes them.
  Result<std::size_t> forget(const std::vector<std::string>& ids, const std::string& chat_id);

  // The messages that carry `file`, when it is one of the uploads (none for any other file).
  std::vector<memory::StoredRef> carriers_of(const std::filesystem::path& file);

  // The files message `record_id` carries by file markers, in the order its texts (as noted) name
  // them; none when nothing of it is noted.
  std::vector<SentFile> files_of(const std::string& record_id);

  // The upload names `text` carries (diagnostics, tests).
  static std::set<std::string> named_in(std::string_view text);
  // The uploads `text` names by file markers, in order, with the names they were sent by.
  static std::vector<SentFile> files_in(std::string_view text);

 private:
  struct Carrier {
    std::string chat_id;
    std::set<std::string> names;
    std::vector<SentFile> files;  // its file markers, as sent
  };

  const std::filesystem::path uploads_;
  RecordFiles records_;
  Logger& log_;
  FileSystem& fs_;
  std::mutex mu_;
  std::map<std::string, Carrier> carriers_;  // guarded by mu_: by the message's record id
  std::set<std::string> tracked_;             // guarded by mu_: uploads taken in, see uploaded()
};

}  // namespace zuvo::gateway::webui
