#include "agent/store_failure_notice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zuvo::agent {
namespace {

constexpr std::string_view kNoSpace = "原因是磁盘已满：请先腾出磁盘空间（数据库服务器的也算）。";
constexpr std::string_view kUnavailable =
    "原因是数据库服务器连不上或没有回应：请确认它在运行、memory.postgres_url 的地址正确。";
constexpr std::string_view kForeign =
    "原因是记忆数据库的表不是本程序的或已损坏：请检查 memory.postgres_url 指向的数据库或 memory.db 文件。";

// The notice names the cause the store's error carries (through any wrapping) and gives the advice
// for it; a cause it does not know gets the store's own words only. When the journal failed too,
// its own cause is named as well, once when it is the same.
TEST(StoreFailureNotice, NamesTheCauseItsErrorCarriesAndPromisesOnlyWhatWasKept) {
  const Error full = Error::wrap("record message", Error("database or disk is full", Errc::kNoSpace));
  const Error silent = Error::wrap("record message", Error("server does not answer", Errc::kUnavailable));
  const Error foreign = Error::wrap("init postgres", Error("tables that are not this program's: messages", Errc::kCorrupt));
  const Error other("record message: constraint failed");
  const Error journal_full("write /d/pending/1: no space left on device", Errc::kNoSpace);
  struct Case {
    const char* name;
    Error why;
    std::optional<Error> not_kept;
    std::string want;
  } cases[] = {
      {"full disk, kept", full, std::nullopt,
       "⚠️ 这条消息没能存入记忆数据库（record message: database or disk is full）。" + std::string(kNoSpace) +
           "它已另行保留：排除这个故障后重新启动，它会被补存。"},
      {"silent server, kept", silent, std::nullopt,
       "⚠️ 这条消息没能存入记忆数据库（record message: server does not answer）。" + std::string(kUnavailable) +
           "它已另行保留：排除这个故障后重新启动，它会被补存。"},
      {"foreign tables, kept", foreign, std::nullopt,
       "⚠️ 这条消息没能存入记忆数据库（init postgres: tables that are not this program's: messages）。" +
           std::string(kForeign) + "它已另行保留：排除这个故障后重新启动，它会被补存。"},
      {"unknown cause, kept", other, std::nullopt,
       "⚠️ 这条消息没能存入记忆数据库（record message: constraint failed）。它已另行保留：排除这个故障后重新启动，它会被补存。"},
      {"silent server, journal full", silent, journal_full,
       "⚠️ 这条消息没能存入记忆数据库（record message: server does not answer），它的回答也没能另行保留（write "
       "/d/pending/1: no space left on device）。" +
           std::string(kUnavailable) + std::string(kNoSpace) +
           "排除这些故障后重新启动，这个问题会被重新回答（回答可能与这次不同）。"},
      {"full disk twice, named once", full, journal_full,
       "⚠️ 这条消息没能存入记忆数据库（record message: database or disk is full），它的回答也没能另行保留（write "
       "/d/pending/1: no space left on device）。" +
           std::string(kNoSpace) + "排除这些故障后重新启动，这个问题会被重新回答（回答可能与这次不同）。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store_failure_notice(c.why, c.not_kept), c.want);
  }
}

}  // namespace
}  // namespace zuvo::agent
