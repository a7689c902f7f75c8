/*
 * Works out how many processors this process may use: those in its affinity mask, lowered by the
 * CPU quota of its cgroup and never below 1. The quota comes from matching the process's group
 * with the cgroup mounts and reading the limit of each folder from the mount down to that group.
 * An absent value means no known limit, so an unreadable or malformed file leaves the count alone.
 * File access is passed in as a function, so the search can run on other contents than the real
 * ones.
 */
#include "core/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <thread>

namespace sorvan::processors {

namespace {

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The parts are views into the given text, which must outlive them. Empty parts are kept: "a,,b"
// gives three and an empty text gives one.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::optional<int64_t> parseInteger(std::string_view s) {
  s = trimmed(s);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The number must fill the whole trimmed text, so "100x" is refused, as is a value too large for
  // 64 bits.
  if (s.empty() || error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// ceil(quota / period) processors; a quota that is not positive sets no limit.
std::optional<unsigned> processorsOfQuota(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // The remainder is tested separately because adding period - 1 to the quota first could
  // overflow. 150000 / 100000 gives 1 + 1 = 2.
  const uint64_t whole = static_cast<uint64_t>(quota / period) + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<uint64_t>(whole, std::numeric_limits<unsigned>::max()));
}

// mountinfo writes space, tab, newline and backslash in paths as "\ooo".
std::string unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto octal = [&](size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '7'; };
    // All three digits must be there, or the backslash is kept as it is. "\040" gives 4 * 8 = 32,
    // a space.
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Absent means unlimited, so it gives way to a number on either side.
std::optional<unsigned> tighter(std::optional<unsigned> a, std::optional<unsigned> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The folders from the mount point down to the process's group, or none when
// the group lies outside what the mount shows.
std::vector<std::string> foldersDownTo(const CgroupMount& mount, std::string_view group) {
  std::string_view root = mount.root;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // The mount shows only the part of the hierarchy below its root, so that prefix is cut from the
  // group. With root "/box", mount point "/cg" and group "/box/a", the folders are "/cg" and
  // "/cg/a".
  if (root != "/") {
    // The character after the prefix must be a slash, or root "/box" would also claim the group
    // "/boxes".
    if (!group.starts_with(root) || (group.size() > root.size() && group[root.size()] != '/')) return {};
    group.remove_prefix(root.size());
  }
  std::string folder = mount.mountPoint;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::vector<std::string> folders{folder};
  for (std::string_view part : split(group, '/')) {
    // The leading slash of the group yields an empty first part, which is skipped here.
    if (part.empty() || part == ".") continue;
    if (part == "..") return {};
    folder += (folder == "/" ? "" : "/") + std::string(part);
    folders.push_back(folder);
  }
  return folders;
}

std::optional<unsigned> limitOfFolder(const FileReader& read, const CgroupMount& mount, const std::string& folder) {
  // The unified hierarchy keeps quota and period in one file, the older one in two, and there both
  // must be readable.
  if (mount.unified) {
    const std::optional<std::string> max = read(folder + "/cpu.max");
    return max ? parseCpuMax(*max) : std::nullopt;
  }
  const std::optional<std::string> quota = read(folder + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = read(folder + "/cpu.cfs_period_us");
  return quota && period ? parseCfsQuota(*quota, *period) : std::nullopt;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

using CpuSet = std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)>;

}  // namespace

CgroupPaths parseProcCgroup(std::string_view text) {
  CgroupPaths paths;
  for (std::string_view line : split(text, '\n')) {
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    // The list is compared item by item, so "4:cpu,cpuacct:/a" sets the cpu path, while "cpuset"
    // alone does not.
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);  // may itself hold ':'
    if (!path.starts_with('/')) continue;
    if (id == "0" && controllers.empty()) {
      paths.unified = std::string(path);
    } else if (contains(split(controllers, ','), "cpu")) {
      paths.cpu = std::string(path);
    }
  }
  return paths;
}

std::vector<CgroupMount> parseCgroupMounts(std::string_view mountInfo) {
  std::vector<CgroupMount> mounts;
  for (std::string_view line : split(mountInfo, '\n')) {
    // At least six fields come before the dash, so the search starts at index 6, or at the end of
    // a shorter line.
    std::vector<std::string_view> fields = split(trimmed(line), ' ');
    // The optional fields end at a lone "-"; the type, source and super options follow.
    const auto dash = std::find(fields.begin() + std::min<ptrdiff_t>(6, std::ssize(fields)), fields.end(), "-");
    if (dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const bool unified = type == "cgroup2";
    if (!unified && !(type == "cgroup" && contains(split(dash[3], ','), "cpu"))) continue;
    // Indexes 3 and 4 exist because the dash was found at index 6 or later.
    mounts.push_back({unified, unescaped(fields[3]), unescaped(fields[4])});
  }
  return mounts;
}

std::optional<unsigned> parseCpuMax(std::string_view text) {
  const std::vector<std::string_view> parts = split(trimmed(text), ' ');
  // "max 100000" means no quota, while "250000 100000" goes on and gives 3 processors.
  if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
  const std::optional<int64_t> quota = parseInteger(parts[0]), period = parseInteger(parts[1]);
  if (!quota || !period) return std::nullopt;
  return processorsOfQuota(*quota, *period);
}

std::optional<unsigned> parseCfsQuota(std::string_view quota, std::string_view period) {
  // A quota of -1, the older form of "no limit", parses as a number and is dropped by
  // processorsOfQuota.
  const std::optional<int64_t> q = parseInteger(quota), p = parseInteger(period);
  if (!q || !p) return std::nullopt;
  return processorsOfQuota(*q, *p);
}

std::optional<unsigned> quotaLimit(const FileReader& read) {
  const std::optional<std::string> cgroup = read("/proc/self/cgroup");
  const std::optional<std::string> mountInfo = read("/proc/self/mountinfo");
  if (!cgroup || !mountInfo) return std::nullopt;
  const CgroupPaths paths = parseProcCgroup(*cgroup);
  std::optional<unsigned> limit;
  for (const CgroupMount& mount : parseCgroupMounts(*mountInfo)) {
    // The process can have a different group in each hierarchy, so the path must be the one that
    // belongs to the mount's type.
    const std::optional<std::string>& group = mount.unified ? paths.unified : paths.cpu;
    if (!group) continue;
    // A limit on any group above ours bounds ours too.
    for (const std::string& folder : foldersDownTo(mount, *group)) {
      limit = tighter(limit, limitOfFolder(read, mount, folder));
    }
  }
  return limit;
}

std::optional<unsigned> quotaLimit() { return quotaLimit(readFile); }

unsigned affinityCount() {
  // A fixed cpu_set_t holds 1,024 processors; larger machines need a larger
  // set, which the kernel asks for with EINVAL.
  for (int capacity = CPU_SETSIZE; capacity <= (1 << 22); capacity *= 2) {
    CpuSet set(CPU_ALLOC(capacity), [](cpu_set_t* s) { CPU_FREE(s); });
    // Zero means the count is unknown, and usable then asks the standard library instead.
    if (!set) return 0;
    const size_t bytes = CPU_ALLOC_SIZE(capacity);
    if (sched_getaffinity(0, bytes, set.get()) == 0) return static_cast<unsigned>(CPU_COUNT_S(bytes, set.get()));
    // A larger set helps only against EINVAL; any other error would come back on each try.
    if (errno != EINVAL) return 0;
  }
  return 0;
}

unsigned usable() {
  unsigned count = affinityCount();
  // This may also return 0 when the number cannot be told; the last line then raises the result to
  // 1, even if a quota allows more.
  if (count == 0) count = std::thread::hardware_concurrency();
  if (const std::optional<unsigned> quota = quotaLimit()) count = std::min(count, *quota);
  return std::max(1u, count);
}

}  // namespace sorvan::processors
