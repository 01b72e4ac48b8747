/*
 * Checks the Chinese notice shown when a message could not be stored in the memory database.
 * store_failure_notice() takes the store's error and, if keeping the message in the journal failed
 * as well, that second error. From these it composes the cause, the advice and what a restart will
 * do. Each case compares the complete text, then makes sure that no fragment of the underlying
 * errors has leaked into it.
 */
#include "agent/store_failure_notice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zuvo::agent {
namespace {

// Closing promise when the message was kept elsewhere: it will be stored after a restart.
constexpr std::string_view kKept = "它已另行保留：排除这个故障后重新启动，它会被补存。";
// Variant for a write whose outcome is unknown: the message may already be stored, so the promise
// adds that it will not be stored twice.
constexpr std::string_view kMaybeKept = "它已另行保留：排除这个故障后重新启动，还没存入的会被补存，已存入的不会重复。";
// Used when the journal failed too: nothing was kept, so the question is answered anew, perhaps
// differently.
constexpr std::string_view kAskedAgain = "排除这些故障后重新启动，这个问题会被重新回答（回答可能与这次不同）。";
constexpr std::string_view kNoSpace = "请先腾出磁盘空间（数据库服务器的也算）。";
constexpr std::string_view kServer = "请确认数据库服务器在运行、memory.postgres_url 的地址正确。";

// Builds the expected text for the common case, a write that certainly failed while the message
// was kept. Empty advice is allowed; the promise then follows the cause directly.
std::string not_stored(std::string_view cause, std::string_view advice) {
  return "⚠️ 这条消息没能存入记忆数据库（" + std::string(cause) + "）。" + std::string(advice) + std::string(kKept);
}

// The notice names the cause the store's error carries (through any wrapping) in its own words and
// gives the advice for it, never the error's text: a path or the driver's words stay in the log. A
// write whose fate is unknown "may not have been" stored. When the journal failed too, its own
// cause is named as well, the advice once when it is the same.
TEST(StoreFailureNotice, NamesTheCauseAndAdviceNeverTheErrorsText) {
  // Puts the code on the inner error, so the notice has to find it beneath the wrapping.
  const auto store_error = [](const char* text, Errc code) {
    return Error::wrap("record message", Error(text, code));
  };
  const Error full = store_error("database or disk is full: /home/owner/.zuvo/memory.db", Errc::kNoSpace);
  const Error silent = store_error("postgres: the server has not answered for 0 s", Errc::kUnavailable);
  const Error unknown =
      Error::wrap("record message", Error("commit: server closed the connection unexpectedly", Errc::kOutcomeUnknown));
  // Shares its code with the full-disk store error but not its text; together they form the case
  // where the advice may appear only once.
  const Error journal_full("write /home/owner/.zuvo/pending/1: no space left on device", Errc::kNoSpace);
  // The same code, kIo, is worded differently by place: for the store it concerns the database
  // file, for the journal the data folder.
  const Error journal_refused("rename /home/owner/.zuvo/pending/1.tmp: permission denied", Errc::kIo);
  // Three cases end in kTimeout. Two of them are waits for a busy database; the third wraps a
  // kLimitReached error and must be told apart by that inner cause, because it needs different
  // advice.
  struct Case {
    const char* name;
    Error why;
    // Empty means the journal kept the message; an error here switches the ending from later
    // storing to asking again.
    std::optional<Error> not_kept;
    std::string want;
  } cases[] = {
      {"full disk", full, std::nullopt, not_stored("磁盘已满", kNoSpace)},
      {"silent server", silent, std::nullopt, not_stored("数据库服务器连不上或没有回应", kServer)},
      {"foreign tables",
       store_error("tables that are not this program's: messages", Errc::kCorrupt), std::nullopt,
       not_stored("记忆数据库的表不是本程序的或已损坏", "请检查 memory.postgres_url 指向的数据库或 memory.db 文件。")},
      {"database kept busy", store_error("database is locked", Errc::kTimeout), std::nullopt,
       not_stored("记忆数据库一直被占用，等待超时", "请确认没有别的程序长时间占用记忆数据库。")},
      {"lock held by another client",
       store_error("postgres: another client holds a lock on the table; the wait ended at the lock limit (lock "
                   "timeout)",
                   Errc::kTimeout),
       std::nullopt, not_stored("记忆数据库一直被占用，等待超时", "请确认没有别的程序长时间占用记忆数据库。")},
      // The store's statement-limit error: a time-out whose cause is the server's limit.
      {"statement limit",
       Error::wrap("record message",
                   Error::wrap("postgres", Error("the server ended the statement at its time limit (statement "
                                                 "timeout)",
                                                 Errc::kLimitReached))
                       .with_code(Errc::kTimeout)),
       std::nullopt,
       not_stored("数据库服务器按它的语句时限（statement_timeout）终止了这次写入",
                  "请检查数据库服务器是否过忙，或放宽它的 statement_timeout。")},
      {"file refused", store_error("disk I/O error: /home/owner/.zuvo/memory.db", Errc::kIo), std::nullopt,
       not_stored("读写记忆数据库的文件时出错", "请检查 memory.db 所在的磁盘和文件权限。")},
      {"closed store", store_error("sql: database is closed", Errc::kClosed), std::nullopt,
       not_stored("记忆数据库已经关闭", "")},
      {"unknown cause", Error("record message: NOT NULL constraint failed: messages.role"), std::nullopt,
       not_stored("数据库报错，详情见日志", "")},
      {"fate unknown", unknown, std::nullopt,
       "⚠️ 这条消息可能没有存入记忆数据库（数据库服务器没有确认这次写入）。" + std::string(kServer) +
           std::string(kMaybeKept)},
      {"silent server, journal full", silent, journal_full,
       "⚠️ 这条消息没能存入记忆数据库（数据库服务器连不上或没有回应），它的回答也没能另行保留（磁盘已满）。" +
           std::string(kServer) + std::string(kNoSpace) + std::string(kAskedAgain)},
      {"full disk twice, advised once", full, journal_full,
       "⚠️ 这条消息没能存入记忆数据库（磁盘已满），它的回答也没能另行保留（磁盘已满）。" + std::string(kNoSpace) +
           std::string(kAskedAgain)},
      {"fate unknown, journal refused", unknown, journal_refused,
       "⚠️ 这条消息可能没有存入记忆数据库（数据库服务器没有确认这次写入），它的回答也没能另行保留（写入数据文件夹时出错，"
       "详情见日志）。" +
           std::string(kServer) + "请检查数据文件夹所在的磁盘和权限。" + std::string(kAskedAgain)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string notice = store_failure_notice(c.why, c.not_kept);
    EXPECT_EQ(notice, c.want);
    // Fragments of the error texts above: a path, the wrapping context, a driver's constraint
    // message, a waiting time and the start of several database messages. Every fragment is
    // checked against every notice, not just the one whose error contains it.
    for (std::string_view leak : {"/home/owner", "record message", "constraint", "0 s", "database is"}) {
      EXPECT_EQ(notice.find(leak), std::string::npos) << leak;
    }
  }
}

}  // namespace
}  // namespace zuvo::agent
