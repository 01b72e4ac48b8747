// The growth tracker: the agent's diary of what it learned, one record per learning session or new
// skill, each scored on six growth dimensions. Keeps the records in `growth.json`, computes
// statistics (counts, dimension averages and maxima, the daily learning streak, a trend), gives a
// short summary for the system prompt and exports the records as Markdown.
//
// Thread-safety: one reader-writer lock guards the list. add_record changes it under the exclusive
// lock and then writes `growth.json` through the state-file writer, which reads the list under the
// shared lock; writes never interleave and each holds the latest list. Statistics, listings, the
// prompt summary and the per-record export hold the lock shared. Lookups return copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/enum_text.h"
#include "base/env.h"
#include "base/error.h"
#include "base/file_system.h"
#include "base/logger.h"
#include "base/state_file_writer.h"

namespace zuvo::core {

// A growth dimension's name: one of the six below, or any other text (labelled with itself).
using GrowthDimension = std::string;
inline constexpr std::string_view kDimKnowledge = "knowledge";
inline constexpr std::string_view kDimReasoning = "reasoning";
inline constexpr std::string_view kDimCoding = "coding";
inline constexpr std::string_view kDimTool = "tool";
inline constexpr std::string_view kDimCreativity = "creativity";
inline constexpr std::string_view kDimMemory = "memory";

// The six dimensions in display order.
const std::vector<std::string_view>& growth_dimensions();
// "知识积累 Knowledge" and the like; an unknown dimension is its own label.
std::string growth_dimension_label(std::string_view dimension);

// JSON keys in declared order: dimension, score, note.
struct DimensionScore {
  GrowthDimension dimension;
  int64_t score = 0;  // 0 to 10 as the producers write it
  std::string note;

  bool operator==(const DimensionScore&) const = default;
};

// JSON keys in declared order; skill_id, skill_name, skill_category and task_id left out when empty.
struct GrowthRecord {
  std::string id;
  Time timestamp{};  // set to now when it arrives unset
  std::string type;  // "self_learning", "skill_learned", "task_completed"
  std::string title;
  std::string summary;
  std::string skill_id;
  std::string skill_name;
  std::string skill_category;
  std::string task_id;
  std::string source;
  std::vector<DimensionScore> scores;
  double overall_score = 0;  // mean of the scores
  std::string model_used;
  int64_t tokens_used = 0;

  bool operator==(const GrowthRecord&) const = default;
};

// How the overall scores of the later half of the records compare with the earlier half.
enum class GrowthTrend { kInsufficientData, kImproving, kDeclining, kStable };
inline constexpr EnumText<GrowthTrend> kGrowthTrendTexts[] = {
    {GrowthTrend::kInsufficientData, "insufficient_data"},
    {GrowthTrend::kImproving, "improving"},
    {GrowthTrend::kDeclining, "declining"},
    {GrowthTrend::kStable, "stable"},
};
constexpr std::span<const EnumText<GrowthTrend>> enum_texts(GrowthTrend) { return kGrowthTrendTexts; }

struct GrowthStats {
  int64_t total_records = 0;
  int64_t total_skills = 0;  // distinct non-empty skill ids
  std::map<std::string, double> dimension_avg;
  std::map<std::string, int64_t> dimension_max;  // only dimensions with a score above 0
  GrowthTrend recent_trend = GrowthTrend::kInsufficientData;
  int64_t learning_streak = 0;  // days
  int64_t total_tokens = 0;
  std::map<std::string, int64_t> by_type;
  std::map<std::string, int64_t> by_category;
};

void to_json(nlohmann::ordered_json& j, const DimensionScore& s);
void to_json(nlohmann::ordered_json& j, const GrowthRecord& r);
void to_json(nlohmann::ordered_json& j, const GrowthStats& s);

class GrowthTracker {
 public:
  // An empty tracker held in memory only (nothing is read or written); `max_keep` the most records
  // kept.
  explicit GrowthTracker(const Env& env, std::size_t max_keep = 500);
  // The tracker kept in `path` (growth.json), with every record the file holds (the limit applies
  // at the next add). A missing file gives an empty tracker; a file that does not parse is logged
  // and set aside, and the tracker starts empty. An empty path is the same as the constructor.
  static std::unique_ptr<GrowthTracker> open(std::filesystem::path path, const Env& env, std::size_t max_keep = 500);

  // Stores a record (timestamp and overall score filled in) and writes the file.
  void add_record(GrowthRecord record);
  // Writes a change whose write failed (it is also retried by the next add_record).
  void flush();
  // All records, newest first by timestamp.
  std::vector<GrowthRecord> records() const;
  // The first n of records().
  std::vector<GrowthRecord> get_recent(std::size_t n) const;
  GrowthStats stats() const;
  // The summary for the system prompt; empty without records.
  std::string growth_summary_for_prompt() const;
  // One Markdown file per record into `folder`, skipping names that exist; gives the number written.
  Result<int> export_to_markdown(const std::filesystem::path& folder) const;
  // One overview file at `path`.
  Status export_summary_markdown(const std::filesystem::path& path) const;

 private:
  // REQUIRES: mu_ held (either mode).
  GrowthStats stats_locked() const;
  // REQUIRES: mu_ held (either mode).
  std::string file_text() const;
  GrowthTracker(std::filesystem::path path, const Env& env, std::size_t max_keep);
  // Replaces the list with the file's records; a missing or unusable file changes nothing.
  void load();

  Clock& clock_;
  Logger& log_;
  const std::size_t max_keep_;
  mutable std::shared_mutex mu_;
  std::vector<GrowthRecord> records_;  // guarded by mu_; oldest first, in order of addition
  // growth.json; declared last, it reads records_ until it is closed.
  StateFileWriter file_;
};

}  // namespace zuvo::core
