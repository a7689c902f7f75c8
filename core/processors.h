// How many threads CPU-bound work should use: the processors this process may
// run on (its affinity), capped by the CPU time its control group may use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvan::processors {

// The number of threads a pool of CPU-bound work should have: the processors
// in the calling thread's affinity mask (which `taskset` and a container's
// cpuset narrow, and which a new thread inherits), capped by the CPU quota of
// the process's control group (`quotaLimit`). Never less than 1. Reads the
// kernel's answers afresh on every call; thread-safe.
unsigned usable();

// The processors in the calling thread's affinity mask (on machines of any
// size); 0 when the kernel does not say.
unsigned affinityCount();

// Reads a whole file's text; nullopt when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The CPU quota of the process's control group in whole processors (rounded
// up, at least 1), or nullopt where none is set. Walks from the process's own
// group up to the top of each mounted hierarchy it can see and takes the
// tightest limit: cgroup v2 `cpu.max`, cgroup v1 `cpu.cfs_quota_us` over
// `cpu.cfs_period_us`. Finds the groups through /proc/self/cgroup and the
// mounts through /proc/self/mountinfo, all read with `read`.
std::optional<unsigned> quotaLimit(const FileReader& read);
// The same through the real files.
std::optional<unsigned> quotaLimit();

// The process's group in the hierarchies that can limit its CPU time, from
// /proc/self/cgroup, whose lines read "hierarchy-id:controllers:path":
// "0::/path" is the cgroup v2 (unified) hierarchy, a v1 hierarchy lists its
// controllers ("4:cpu,cpuacct:/path"). Lines of other hierarchies and
// malformed lines are skipped.
struct CgroupPaths {
  std::optional<std::string> unified;  // v2
  std::optional<std::string> cpu;      // the v1 hierarchy with the cpu controller
  bool operator==(const CgroupPaths&) const = default;
};
CgroupPaths parseProcCgroup(std::string_view text);

// A mount of a hierarchy from `CgroupPaths`, from /proc/self/mountinfo, whose
// lines read
//   id parent major:minor root mount-point options [optional fields] - type source super-options
// with spaces and backslashes in paths written as octal escapes ("\040").
// `root` is the group shown at `mountPoint` (a container may see only its own).
struct CgroupMount {
  bool unified = false;  // cgroup2; else a v1 hierarchy with the cpu controller
  std::string root;
  std::string mountPoint;
  bool operator==(const CgroupMount&) const = default;
};
std::vector<CgroupMount> parseCgroupMounts(std::string_view mountInfo);

// cgroup v2's cpu.max, "quota period" in microseconds or "max period": the
// quota in whole processors, ceil(quota / period) and at least 1; nullopt for
// "max" (no limit) and for text that is not two such numbers.
std::optional<unsigned> parseCpuMax(std::string_view text);
// cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us: as parseCpuMax, with a
// quota of -1 meaning no limit.
std::optional<unsigned> parseCfsQuota(std::string_view quota, std::string_view period);

}  // namespace sorvan::processors
