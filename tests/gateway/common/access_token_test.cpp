#include "gateway/common/access_token.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_clock.h"

namespace zuvo::gateway {
namespace {

using std::chrono::seconds;

// A platform that grants numbered tokens for 7,200 seconds (what DingTalk's accessToken and
// Feishu's tenant_access_token answers give), or refuses while told to.
struct Grants {
  Result<AccessToken::Grant> next(const Context&) {
    ++fetches;
    if (refuse) return fail("token refused", Errc::kIo);
    return AccessToken::Grant{.token = fmt::format("tok-{}", fetches), .lifetime = lifetime};
  }
  int fetches = 0;
  bool refuse = false;
  seconds lifetime{7200};
};

class AccessTokenTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  Grants grants_;
  AccessToken token_{clock_, seconds(60), [this](const Context& ctx) { return grants_.next(ctx); }};
  const Context ctx_ = Context::background();
};

TEST_F(AccessTokenTest, KeptUntilTheMarginBeforeItsLifetimeEnds) {
  struct Step {
    seconds advance;
    std::string want;
  };
  const Step steps[] = {
      {seconds(0), "tok-1"},     // fetched when first needed
      {seconds(7139), "tok-1"},  // one second before the margin
      {seconds(1), "tok-2"},     // 7,140 s: stale
      {seconds(100), "tok-2"},
  };
  for (const Step& s : steps) {
    clock_.advance(s.advance);
    auto got = token_.get(ctx_);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, s.want);
  }
  EXPECT_EQ(grants_.fetches, 2);
}

TEST_F(AccessTokenTest, RenewFetchesWhateverIsKept) {
  EXPECT_EQ(*token_.get(ctx_), "tok-1");
  EXPECT_EQ(*token_.renew(ctx_), "tok-2");
  EXPECT_EQ(*token_.get(ctx_), "tok-2");
  EXPECT_EQ(grants_.fetches, 2);
}

TEST_F(AccessTokenTest, AFailedFetchKeepsTheFreshTokenAndIsTriedAgainWhenStale) {
  EXPECT_EQ(*token_.get(ctx_), "tok-1");
  grants_.refuse = true;
  EXPECT_EQ(token_.renew(ctx_).error().text(), "token refused");
  EXPECT_EQ(*token_.get(ctx_), "tok-1");
  clock_.advance(seconds(7200));
  EXPECT_EQ(token_.get(ctx_).error().text(), "token refused");
  EXPECT_EQ(token_.get(ctx_).error().code(), Errc::kIo);
  grants_.refuse = false;
  EXPECT_EQ(*token_.get(ctx_), "tok-5");
}

TEST_F(AccessTokenTest, ALifetimeShorterThanTheMarginIsNeverKept) {
  grants_.lifetime = seconds(30);
  EXPECT_EQ(*token_.get(ctx_), "tok-1");
  EXPECT_EQ(*token_.get(ctx_), "tok-2");
}

}  // namespace
}  // namespace zuvo::gateway
