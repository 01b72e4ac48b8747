#include "agent/store_failure_notice.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace zuvo::agent {

namespace {

constexpr std::string_view kNotStoredKept =
    "⚠️ 这条消息没能存入记忆数据库（{}）。{}它已另行保留：排除这个故障后重新启动，它会被补存。";
constexpr std::string_view kMaybeNotStoredKept =
    "⚠️ 这条消息可能没有存入记忆数据库（{}）。{}它已另行保留：排除这个故障后重新启动，还没存入的会被补存，"
    "已存入的不会重复。";
constexpr std::string_view kNotStoredNotKept =
    "⚠️ 这条消息没能存入记忆数据库（{}），它的回答也没能另行保留（{}）。{}排除这些故障后重新启动，"
    "这个问题会被重新回答（回答可能与这次不同）。";
constexpr std::string_view kMaybeNotStoredNotKept =
    "⚠️ 这条消息可能没有存入记忆数据库（{}），它的回答也没能另行保留（{}）。{}排除这些故障后重新启动，"
    "这个问题会被重新回答（回答可能与这次不同）。";

// What went wrong and what can help, by the code the error carries.
struct Cause {
  Errc code;
  std::string_view what;
  std::string_view advice;
};

constexpr std::string_view kAdviceNoSpace = "请先腾出磁盘空间（数据库服务器的也算）。";
constexpr std::string_view kAdviceServer = "请确认数据库服务器在运行、memory.postgres_url 的地址正确。";

// The store's causes, the first the error carries deciding: a write of unknown fate before the
// server's silence that left it so; a statement the server ended at its time limit (a time-out
// whose cause is that limit) before a wait for a lock or a busy file; a memory file another program
// keeps from being read (busy, over an unavailable cause) as busy.
constexpr std::array<Cause, 8> kStoreCauses = {{
    {Errc::kOutcomeUnknown, "数据库服务器没有确认这次写入", kAdviceServer},
    {Errc::kNoSpace, "磁盘已满", kAdviceNoSpace},
    {Errc::kCorrupt, "记忆数据库的表不是本程序的或已损坏",
     "请检查 memory.postgres_url 指向的数据库或 memory.db 文件。"},
    {Errc::kLimitReached, "数据库服务器按它的语句时限（statement_timeout）终止了这次写入",
     "请检查数据库服务器是否过忙，或放宽它的 statement_timeout。"},
    {Errc::kTimeout, "记忆数据库一直被占用，等待超时", "请确认没有别的程序长时间占用记忆数据库。"},
    {Errc::kUnavailable, "数据库服务器连不上或没有回应", kAdviceServer},
    {Errc::kIo, "读写记忆数据库的文件时出错", "请检查 memory.db 所在的磁盘和文件权限。"},
    {Errc::kClosed, "记忆数据库已经关闭", ""},
}};
constexpr Cause kStoreOther = {Errc::kGeneric, "数据库报错，详情见日志", ""};

// The journal keeps its records in the data folder.
constexpr std::array<Cause, 1> kJournalCauses = {{
    {Errc::kNoSpace, "磁盘已满", kAdviceNoSpace},
}};
constexpr Cause kJournalOther = {Errc::kGeneric, "写入数据文件夹时出错，详情见日志", "请检查数据文件夹所在的磁盘和权限。"};

template <std::size_t N>
const Cause& cause_of(const Error& e, const std::array<Cause, N>& causes, const Cause& other) {
  for (const Cause& c : causes) {
    if (e.is(c.code)) return c;
  }
  return other;
}

}  // namespace

std::string store_failure_notice(const Error& why, const std::optional<Error>& not_kept) {
  const Cause& store = cause_of(why, kStoreCauses, kStoreOther);
  const bool fate_unknown = why.is(Errc::kOutcomeUnknown);
  if (!not_kept) {
    if (fate_unknown) return fmt::format(kMaybeNotStoredKept, store.what, store.advice);
    return fmt::format(kNotStoredKept, store.what, store.advice);
  }
  // The journal's failure has a cause of its own (most often the disk): both are named, the advice
  // once when it is the same.
  const Cause& journal = cause_of(*not_kept, kJournalCauses, kJournalOther);
  std::string advice(store.advice);
  if (journal.advice != store.advice) advice += journal.advice;
  if (fate_unknown) return fmt::format(kMaybeNotStoredNotKept, store.what, journal.what, advice);
  return fmt::format(kNotStoredNotKept, store.what, journal.what, advice);
}

}  // namespace zuvo::agent
