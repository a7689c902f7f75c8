/*
 * Tests the processor count from the bottom up. The parsers are first fed literal kernel text,
 * then the quota search runs against an in-memory set of files, so control group layouts can be
 * tried without the machine having them. The last test uses the real machine, pinning a thread to
 * a few processors and comparing the counts with the pin and the real quota.
 */
#include "core/processors.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/processor_affinity.h"

namespace sorvan::processors {
namespace {

TEST(ProcessorsTest, ProcCgroupNamesTheGroupOfEachHierarchyThatLimitsTime) {
  struct Case {
    const char* name;
    std::string text;
    CgroupPaths paths;
  };
  // Controllers are compared as whole names: neither "cpuset" nor "cpuacct" counts as "cpu", while
  // "cpu" is found at either end of a list. The path is all that follows the second colon, so
  // "0::/a:b" gives "/a:b". Of the malformed lines, the second has just one colon and the third
  // has a path that does not start with a slash.
  const Case cases[] = {
      {"v2 only", "0::/user.slice/user-1000.slice/session-2.scope\n",
       {"/user.slice/user-1000.slice/session-2.scope", std::nullopt}},
      {"hybrid: v1 cpu beside an empty unified hierarchy",
       "9:name=systemd:/\n4:memory:/jobs/7\n3:cpuset:/\n2:cpuacct:/\n1:cpu:/jobs/7\n0::/\n", {"/", "/jobs/7"}},
      {"v1 with cpu and cpuacct together", "12:pids:/docker/abc\n4:cpu,cpuacct:/docker/abc\n",
       {std::nullopt, "/docker/abc"}},
      {"v1 with the controllers the other way round", "4:cpuacct,cpu:/x\n", {std::nullopt, "/x"}},
      {"cpuset is not cpu", "3:cpuset:/pinned\n", {}},
      {"a path holding a colon", "0::/a:b\n", {"/a:b", std::nullopt}},
      {"no final newline", "0::/", {"/", std::nullopt}},
      {"malformed lines are skipped", "garbage\n0:/no-controllers-field\n1:cpu:relative\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseProcCgroup(c.text), c.paths);
  }
}

TEST(ProcessorsTest, MountInfoGivesTheMountsOfCgroupV2AndOfV1Cpu) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<CgroupMount> mounts;
  };
  // Zero, one or two optional fields may stand before the lone "-", so the fields after it can't
  // be found by counting from the start of the line. All v1 hierarchies share the type "cgroup";
  // in the second case only the first line lists cpu among its super options. The escapes are
  // octal, 040 for a space and 134 for a backslash, and the doubled backslashes here are single
  // ones in the text. A line that ends right after the type is skipped.
  const Case cases[] = {
      {"v2", "35 24 0:30 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n",
       {{true, "/", "/sys/fs/cgroup"}}},
      {"v1 cpu and cpuacct, and the other v1 hierarchies skipped",
       "40 30 0:35 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:15 - cgroup cgroup rw,cpu,cpuacct\n"
       "41 30 0:36 / /sys/fs/cgroup/cpuset rw,nosuid shared:16 - cgroup cgroup rw,cpuset\n"
       "42 30 0:37 / /sys/fs/cgroup/cpuacct rw,nosuid shared:17 - cgroup cgroup rw,cpuacct\n",
       {{false, "/", "/sys/fs/cgroup/cpu,cpuacct"}}},
      {"a container's view of its own group, no optional fields",
       "700 690 0:40 /docker/abc /sys/fs/cgroup/cpu ro,nosuid - cgroup cgroup rw,cpu\n",
       {{false, "/docker/abc", "/sys/fs/cgroup/cpu"}}},
      {"several optional fields", "36 24 0:31 / /sys/fs/cgroup/unified rw shared:10 master:3 - cgroup2 cgroup2 rw\n",
       {{true, "/", "/sys/fs/cgroup/unified"}}},
      {"escaped paths", "50 24 0:41 /a\\040b /mnt/cg\\134x rw - cgroup2 none rw\n", {{true, "/a b", "/mnt/cg\\x"}}},
      {"other file systems", "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n", {}},
      {"a line cut short", "35 24 0:30 / /sys/fs/cgroup rw shared:9 - cgroup2\n", {}},
      {"no separator", "35 24 0:30 / /sys/fs/cgroup rw cgroup2 cgroup2 rw\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseCgroupMounts(c.text), c.mounts);
  }
}

TEST(ProcessorsTest, QuotaIsRoundedUpToWholeProcessors) {
  struct Case {
    std::string text;
    std::optional<unsigned> processors;
  };
  // 150000 / 100000 is 1.5 and becomes 2, while 1000 / 100000 is 0.01 and becomes 1. The largest
  // int64 over 1000 exceeds 32 bits, so the result is capped at 4294967295; for that quota,
  // rounding up by (quota + period - 1) / period would overflow signed 64-bit arithmetic. A quota
  // too long for 64 bits is refused, not capped. A zero period is refused as well, as it can't be
  // divided by.
  const Case cases[] = {
      {"max 100000\n", std::nullopt},
      {"max", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},
      {"100000 100000", 1},
      {"50000 100000", 1},
      {"1000 100000", 1},
      {"800000 100000", 8},
      {"9223372036854775807 1000", 4294967295u},
      {"", std::nullopt},
      {"200000", std::nullopt},
      {"abc 100000", std::nullopt},
      {"200000 0", std::nullopt},
      {"-5 100000", std::nullopt},
      {"200000 100000 7", std::nullopt},
      {"99999999999999999999 1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseCpuMax(c.text), c.processors);
  }
}

TEST(ProcessorsTest, CfsQuotaOfMinusOneIsNoLimit) {
  struct Case {
    std::string quota, period;
    std::optional<unsigned> processors;
  };
  // No limit and unreadable text both come out as nullopt, so either way the quota places no cap
  // on the thread count.
  const Case cases[] = {
      {"-1\n", "100000\n", std::nullopt}, {"200000\n", "100000\n", 2}, {"150000", "100000", 2},
      {"50000", "100000", 1},             {"", "100000", std::nullopt}, {"200000", "0", std::nullopt},
      {"x", "100000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quota + " / " + c.period);
    EXPECT_EQ(parseCfsQuota(c.quota, c.period), c.processors);
  }
}

TEST(ProcessorsTest, TheTightestQuotaFromTheGroupUpToTheMountCounts) {
  const std::string v2Mount = "35 24 0:30 / /sys/fs/cgroup rw shared:9 - cgroup2 cgroup2 rw\n";
  // Two hierarchies are mounted side by side here, so a process can have a group, and a limit, in
  // each.
  const std::string hybridMounts =
      "36 24 0:31 / /sys/fs/cgroup/unified rw shared:10 - cgroup2 cgroup2 rw\n"
      "40 24 0:35 / /sys/fs/cgroup/cpu,cpuacct rw shared:15 - cgroup cgroup rw,cpu,cpuacct\n";
  struct Case {
    const char* name;
    // Path to content; a path not listed behaves like a file that cannot be read.
    std::map<std::string, std::string> files;
    std::optional<unsigned> processors;
  };
  // Limits are rounded before they are compared. The parent's 250000 / 100000 gives 3, and with
  // both versions set, 3 from v2 beats 5 from v1. Where the mount's root is the process's own
  // group, as with /docker/abc, nothing is left of the path after removing the root, so the files
  // are read in the mount point itself. /docker/abcdef begins with the same characters, but the
  // match must end at a slash, so the quota of 1 there is ignored. The files above /sys/fs/cgroup
  // are decoys that would give 1 if the walk went too far.
  const Case cases[] = {
      {"the group's own limit",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/proc/self/mountinfo", v2Mount},
        {"/sys/fs/cgroup/a/b/cpu.max", "200000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "400000 100000\n"}},
       2},
      {"a parent's limit when the group has none",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/proc/self/mountinfo", v2Mount},
        {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "250000 100000\n"}},
       3},
      {"no limit anywhere",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/proc/self/mountinfo", v2Mount},
        {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"a container whose own group is the mount's root",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", v2Mount},
        {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       1},
      {"hybrid: the v1 cpu hierarchy sets the limit",
       {{"/proc/self/cgroup", "2:cpuacct:/\n1:cpu:/jobs/7\n0::/\n"},
        {"/proc/self/mountinfo", hybridMounts},
        {"/sys/fs/cgroup/cpu,cpuacct/jobs/7/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/jobs/7/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 and v2 both set: the tighter",
       {{"/proc/self/cgroup", "1:cpu:/j\n0::/j\n"},
        {"/proc/self/mountinfo", hybridMounts},
        {"/sys/fs/cgroup/unified/j/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/j/cpu.cfs_quota_us", "500000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/j/cpu.cfs_period_us", "100000\n"}},
       3},
      {"a container seeing only its own v1 group",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n"},
        {"/proc/self/mountinfo", "700 690 0:40 /docker/abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu,cpuacct\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       2},
      {"nothing above the mount point is read",
       {{"/proc/self/cgroup", "0::/a\n"},
        {"/proc/self/mountinfo", v2Mount},
        {"/sys/fs/cpu.max", "100000 100000\n"},
        {"/sys/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"a group outside what the mount shows",
       {{"/proc/self/cgroup", "4:cpu:/elsewhere\n"},
        {"/proc/self/mountinfo", "700 690 0:40 /docker/abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"a sibling whose name starts the same is not a parent",
       {{"/proc/self/cgroup", "4:cpu:/docker/abcdef\n"},
        {"/proc/self/mountinfo", "700 690 0:40 /docker/abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"no /proc", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for the file system; the walk has to ask for exactly the paths spelled in the
    // table to find a limit.
    const auto read = [&](const std::string& path) -> std::optional<std::string> {
      const auto it = c.files.find(path);
      return it == c.files.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(quotaLimit(read), c.processors);
  }
}

TEST(ProcessorsTest, UsableCountFollowsTheAffinityCappedByTheQuota) {
  // The real quota is read once up front and taken to stay the same for the rest of the test.
  const std::optional<unsigned> quota = quotaLimit();
  EXPECT_GE(usable(), 1u);
  EXPECT_EQ(affinityCount(), testing::allowedProcessorCount());
  // Ascending order matters: once a pin fails for lack of processors, the larger ones would fail
  // too, so the loop can stop.
  const unsigned pins[] = {1, 2, 3};
  for (const unsigned processors : pins) {
    SCOPED_TRACE(processors);
    // The checks sit inside the callback because affinityCount() reads the mask of the thread that
    // calls it.
    const bool ran = testing::runPinnedTo(processors, [&] {
      EXPECT_EQ(affinityCount(), processors);
      // With a quota of 2 and a pin to 3, the result is 2. Without a quota, value_or() makes both
      // arguments equal and the pin alone decides.
      EXPECT_EQ(usable(), std::min(processors, quota.value_or(processors)));
    });
    if (!ran) break;  // this machine lets the process run on fewer
  }
}

}  // namespace
}  // namespace sorvan::processors
