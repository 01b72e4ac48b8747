/*
 * Drives the pool with two kinds of probe: the default one, against a port that is really held,
 * and scripted lambdas that make the order of probing visible. The state under test is the map
 * from port to owner, which allocation fills, the releases empty and restore loads directly.
 */
#include "sandbox/port_pool.h"

#include <gtest/gtest.h>

#include "sandbox_fixture.h"

namespace zuvo::sandbox {
namespace {

TEST(PortPool, SkipsAPortAnotherProgramHoldsAndGivesEachOwnerOnePort) {
  HeldPort held;
  ASSERT_TRUE(held.ok());
  const int64_t min = held.port();
  PortPool pool(min, min + 10);

  // A failed allocation becomes 0, which the next check rejects because it is not above min.
  const int64_t a = pool.allocate("abcd1234").value_or(0);
  EXPECT_GT(a, min);
  EXPECT_LT(a, min + 10);
  EXPECT_EQ(pool.allocate("abcd1234"), a);  // an owner keeps its port
  const int64_t b = pool.allocate("eph-0001").value_or(0);
  EXPECT_GT(b, a);
  EXPECT_EQ(pool.owner_port("eph-0001"), b);
  EXPECT_EQ(pool.snapshot(), (std::map<int64_t, std::string>{{a, "abcd1234"}, {b, "eph-0001"}}));

  pool.release_by_owner("abcd1234");
  EXPECT_EQ(pool.owner_port("abcd1234"), std::nullopt);
  pool.release(b);
  EXPECT_TRUE(pool.snapshot().empty());

  // Once the other program lets go, the port is handed out again.
  held.release();
  EXPECT_EQ(pool.allocate("beef0001"), min);
}

TEST(PortPool, RangeEndIsNotUsedAndAFullPoolGivesNone) {
  std::vector<int64_t> probed;
  PortPool pool(24100, 24103, [&](int64_t port) {
    probed.push_back(port);
    return port != 24101;
  });
  EXPECT_EQ(pool.allocate("a"), 24100);
  // 24101 is probed and refused, so b gets 24102; c then probes 24101 once more, since a refusal
  // is not remembered.
  EXPECT_EQ(pool.allocate("b"), 24102);
  EXPECT_EQ(pool.allocate("c"), std::nullopt);
  EXPECT_EQ(pool.owner_port("c"), std::nullopt);
  // Allocated ports are not tested again; the range's end is never tested.
  EXPECT_EQ(probed, (std::vector<int64_t>{24100, 24101, 24102, 24101}));
  EXPECT_EQ(pool.range(), (std::pair<int64_t, int64_t>{24100, 24103}));
}

TEST(PortPool, RestoreKeepsOnlyPortsOfTheRange) {
  PortPool pool(24100, 24200, [](int64_t) { return true; });
  // The range is half open: 24099 lies below it and 24200 is its end, while 24199 is the last
  // usable port.
  pool.restore({{24099, "x"}, {24100, "a"}, {24199, "b"}, {24200, "y"}});
  EXPECT_EQ(pool.snapshot(), (std::map<int64_t, std::string>{{24100, "a"}, {24199, "b"}}));
  EXPECT_EQ(pool.allocate("c"), 24101);
}

TEST(PortPool, ProbeRefusesPortsThatCannotBeListenedOn) {
  HeldPort held;
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(is_port_free(held.port()));
  held.release();
  EXPECT_TRUE(is_port_free(held.port()));
  EXPECT_FALSE(is_port_free(0));
  EXPECT_FALSE(is_port_free(70000));
}

}  // namespace
}  // namespace zuvo::sandbox
