/*
 * Configures a StoredIds over the given folder and returns it as a shared pointer: `.json` records
 * with the time key "taken_at", open to the owning user alone (files 0600, folder 0700).
 */
#include "agent/answered_notices.h"

namespace zuvo::agent {

std::shared_ptr<StoredIds> open_answered_notices(std::filesystem::path folder, const Env& env) {
  return std::make_shared<StoredIds>(StoredIdsOptions{.files = {.dir = std::move(folder),
                                                                .what = "answered notice",
                                                                .suffix = ".json",
                                                                .mode = 0600,
                                                                .dir_mode = 0700},
                                                      .time_key = "taken_at"},
                                     env);
}

}  // namespace zuvo::agent
