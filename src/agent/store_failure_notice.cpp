#include "agent/store_failure_notice.h"

#include <fmt/format.h>

#include <string_view>

namespace zuvo::agent {

namespace {

constexpr std::string_view kNotStoredKept =
    "⚠️ 这条消息没能存入记忆数据库（{}）。{}它已另行保留：排除这个故障后重新启动，它会被补存。";
constexpr std::string_view kNotStoredNotKept =
    "⚠️ 这条消息没能存入记忆数据库（{}），它的回答也没能另行保留（{}）。{}排除这些故障后重新启动，"
    "这个问题会被重新回答（回答可能与这次不同）。";

constexpr std::string_view kAdviceNoSpace = "原因是磁盘已满：请先腾出磁盘空间（数据库服务器的也算）。";
constexpr std::string_view kAdviceUnavailable =
    "原因是数据库服务器连不上或没有回应：请确认它在运行、memory.postgres_url 的地址正确。";
constexpr std::string_view kAdviceForeignTables =
    "原因是记忆数据库的表不是本程序的或已损坏：请检查 memory.postgres_url 指向的数据库或 memory.db 文件。";

// What can help, by the cause the error carries; empty when its cause is none of these.
std::string_view advice_for(const Error& why) {
  if (why.is(Errc::kNoSpace)) return kAdviceNoSpace;
  if (why.is(Errc::kUnavailable)) return kAdviceUnavailable;
  if (why.is(Errc::kCorrupt)) return kAdviceForeignTables;
  return {};
}

}  // namespace

std::string store_failure_notice(const Error& why, const std::optional<Error>& not_kept) {
  const std::string_view advice = advice_for(why);
  if (!not_kept) return fmt::format(kNotStoredKept, why.text(), advice);
  // The journal's failure has a cause of its own (most often the disk): both are named, once each.
  const std::string_view journal_advice = advice_for(*not_kept);
  std::string both(advice);
  if (journal_advice != advice) both += journal_advice;
  return fmt::format(kNotStoredNotKept, why.text(), not_kept->text(), both);
}

}  // namespace zuvo::agent
