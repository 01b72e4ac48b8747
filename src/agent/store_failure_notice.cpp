#include "agent/store_failure_notice.h"

#include <fmt/format.h>

#include <string_view>

namespace zuvo::agent {

namespace {

constexpr std::string_view kNotStoredKept =
    "⚠️ 这条消息没能存入记忆数据库（{}）。它已另行保留：排除这个故障后重新启动，它会被补存。";
constexpr std::string_view kNotStoredNotKept =
    "⚠️ 这条消息没能存入记忆数据库（{}），它的回答也没能另行保留（{}）。排除这些故障后重新启动，"
    "这个问题会被重新回答（回答可能与这次不同）。";

}  // namespace

std::string store_failure_notice(const Error& why, const std::optional<Error>& not_kept) {
  if (!not_kept) return fmt::format(kNotStoredKept, why.text());
  return fmt::format(kNotStoredNotKept, why.text(), not_kept->text());
}

}  // namespace zuvo::agent
