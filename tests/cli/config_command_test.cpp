#include "cli/config_command.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/command.h"

namespace zuvo::cli {
namespace {

TEST(CommandArgs, CountErrorsReadAsTheParserWordsThem) {
  struct Case {
    ArgRule rule;
    int count;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {ArgRule::exact(1), 0, "accepts 1 arg(s), received 0"},
      {ArgRule::exact(1), 1, ""},
      {ArgRule::exact(2), 1, "accepts 2 arg(s), received 1"},
      {ArgRule::exact(2), 3, "accepts 2 arg(s), received 3"},
      {ArgRule::any(), 5, ""},
      {ArgRule::at_most(1), 2, "accepts at most 1 arg(s), received 2"},
      {ArgRule::range(1, 2), 0, "accepts between 1 and 2 arg(s), received 0"},
      {ArgRule::none(), 1, "unknown command \"a0\" for \"zuvolant x\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (int i = 0; i < c.count; ++i) args.push_back("a" + std::to_string(i));
    auto st = c.rule.check(args, "zuvolant x");
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace zuvo::cli
