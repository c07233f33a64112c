// Crash safety of the built agent killed at random points (SIGKILL, then a
// restart that must recover): of its pulls, of conflict answers and map files
// going both ways, and of its self-update. After every kill each save and
// map file holds one complete version that existed, the backups hold what
// was replaced, no temporary file survives the next start, nothing is
// uploaded that was never a complete file, and an update leaves the old or
// the new executable, complete and runnable.
//
// Each runs here in a short form. The long form is scripts/crash-soak.sh,
// which sets VAULTMERE_CRASH_KILLS and VAULTMERE_CRASH_SEED; a failure prints
// the seed and the round, and the same seed replays the same kill delays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crash_rig.hpp"

namespace vaultmere {
namespace {

using testing::AgentProcess;
using testing::CrashRig;
using testing::envNumber;
using testing::kMap;
using testing::kSave;
using testing::mapVersion;
using testing::version;

std::set<std::string> digestsOf(const std::set<std::string>& contents) {
  std::set<std::string> d;
  for (const auto& v : contents) d.insert(sha256Hex(v));
  return d;
}

// Starts the agent, kills it `delay` after `armed` first holds (at once when
// none is given), and reaps it.
void killAfter(CrashRig& rig, std::chrono::milliseconds delay,
               const std::function<bool(AgentProcess&)>& armed = {}) {
  rig.settle();
  AgentProcess agent({}, rig.env());
  if (armed) (void)agent.waitUntil([&] { return armed(agent); }, std::chrono::seconds(60));
  std::this_thread::sleep_for(delay);
  ::kill(agent.pid(), SIGKILL);
  (void)agent.wait();
}

TEST(CrashSafety, KilledAtRandomPointsOfItsPullsNoSaveIsLostOrPartial) {
  const std::uint64_t seed = envNumber("VAULTMERE_CRASH_SEED", 20261216);
  const std::uint64_t kills = envNumber("VAULTMERE_CRASH_KILLS", 25);
  std::mt19937_64 rng(seed);
  CrashRig rig;

  // Every content that ever was a complete save here or on the service.
  std::set<std::string> existed;
  int next = 0;
  std::string current = version(next++);
  existed.insert(current);
  rig.serviceHolds(current);
  rig.localSynced(current);

  // How long a start with one pull takes here, to spread the kills over it.
  std::string newer = version(next++);
  existed.insert(newer);
  rig.serviceHolds(newer);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.runToCompletion(newer)) << rig.log();
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - t0);
  current = newer;

  std::uniform_int_distribution<int> delay_ms(0, static_cast<int>(span.count() * 13 / 10));
  std::uint64_t versions_checked = 0, pulls_completed = 0, temps_left = 0;
  std::vector<std::string> uploaded = rig.takeUploads().first;
  for (std::uint64_t round = 1; round <= kills; ++round) {
    const int delay = delay_ms(rng);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) +
                 ", kill after " + std::to_string(delay) + " ms");
    const std::string before = rig.local();
    const std::optional<std::string> backup_before = rig.backup();
    newer = version(next++);
    existed.insert(newer);
    rig.serviceHolds(newer);
    rig.settle();
    killAfter(rig, std::chrono::milliseconds(delay));
    // Right after the kill: one complete version, the old or the new.
    const std::string after = rig.local();
    ASSERT_TRUE(after == before || after == newer) << "partial or mixed save after the kill";
    const auto backup = rig.backup();
    if (backup) {
      ASSERT_TRUE(existed.contains(*backup)) << "backup holds no version that existed";
    }
    if (after == newer) {
      ++pulls_completed;
      ASSERT_EQ(backup, std::optional<std::string>(before)) << "the replaced save is not backed up";
    } else {
      ASSERT_TRUE(backup == backup_before || backup == std::optional<std::string>(before));
    }
    temps_left += rig.tempFiles().size();
    versions_checked += 2;

    // The next start recovers: the newer copy in place, the replaced one
    // backed up, and no temporary file left anywhere.
    ASSERT_TRUE(rig.runToCompletion(newer)) << rig.log();
    ASSERT_EQ(rig.local(), newer);
    if (before != newer) {
      const auto kept = rig.backup();
      ASSERT_TRUE(kept == std::optional<std::string>(before)) << "backup after recovery";
    }
    const auto temps = rig.tempFiles();
    ASSERT_TRUE(temps.empty()) << "temporary file survived the next start: " << temps.front();
    versions_checked += 2;
    const auto sent = rig.takeUploads().first;
    uploaded.insert(uploaded.end(), sent.begin(), sent.end());
  }
  const std::set<std::string> digests = digestsOf(existed);
  for (const auto& sha : uploaded) {
    EXPECT_TRUE(digests.contains(sha)) << "uploaded a content that was never a complete save";
  }
  versions_checked += uploaded.size();
  std::printf(
      "[ crash    ] seed %llu: kills %llu, versions checked %llu, losses 0, pulls completed "
      "before the kill %llu, temporary files left by kills %llu (all gone after the next start), "
      "uploads checked %zu, kill window %lld ms\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(kills),
      static_cast<unsigned long long>(versions_checked),
      static_cast<unsigned long long>(pulls_completed), static_cast<unsigned long long>(temps_left),
      uploaded.size(), static_cast<long long>(span.count() * 13 / 10));
}

// What one round of conflict answers and map files starts from and must end
// with. The other machine first sends `other_save` and `other_map` (when
// set); then the save and the map file here each go from `before` to
// `after`, and the service ends holding `service_save` and `service_map` as
// current.
struct Round {
  std::string kind;
  std::string answer;  // to the conflict dialog
  std::string other_save, other_map;
  std::string save_before, save_after, map_before, map_after;
  std::map<std::string, std::string> record;  // name -> the content last synced
  std::string service_save, service_map;
};

// Each kind of round from a state in sync (`save`, `map` here, on the
// service and recorded), numbering the new contents from `next`.
Round makeRound(int kind, const std::string& save, const std::string& map, int& next) {
  Round r;
  r.save_before = r.save_after = r.service_save = save;
  r.map_before = r.map_after = r.service_map = map;
  r.record = {{kSave, save}, {kMap, map}};
  switch (kind % 4) {
    case 0:  // the other machine's save and map file come down
      r.kind = "pull with its map file";
      r.other_save = r.save_after = r.service_save = version(next++);
      r.other_map = r.map_after = r.service_map = mapVersion(next++);
      break;
    case 1:  // a map file changed here goes up
      r.kind = "map file pushed";
      r.map_before = r.map_after = r.service_map = mapVersion(next++);
      break;
    case 2:  // both changed; the player keeps this machine's
      r.kind = "conflict, Keep local";
      r.answer = "Keep local";
      r.other_save = version(next++);
      r.save_before = r.save_after = r.service_save = version(next++);
      break;
    default:  // both changed; the player takes the service's
      r.kind = "conflict, Use server";
      r.answer = "Use server";
      r.save_before = version(next++);
      r.other_save = r.save_after = r.service_save = version(next++);
      break;
  }
  return r;
}

// Puts the rig in the round's starting state: the other machine's copies on
// the service, this machine's files and records here.
void setUp(CrashRig& rig, const Round& r) {
  if (!r.other_save.empty()) rig.serviceHolds(r.other_save);
  if (!r.other_map.empty()) rig.serviceHoldsMap(r.other_map);
  rig.localHolds({{kSave, r.save_before}, {kMap, r.map_before}}, r.record);
  rig.answerConflicts(r.answer);
}

// Whether the round's outcome is all in place.
bool roundDone(const CrashRig& rig, const Round& r) {
  if (rig.local(kSave) != r.save_after || rig.local(kMap) != r.map_after) return false;
  const auto [save_sha, map_sha] = rig.serviceCurrent();
  return save_sha == sha256Hex(r.service_save) && map_sha == sha256Hex(r.service_map);
}
// And recorded: the agent is then done with the round, and a quit does not
// cut off the sync state's write (which would leave its temporary file for
// the next start to remove).
bool roundSettled(const CrashRig& rig, const Round& r) {
  return roundDone(rig, r) && rig.recorded(r.save_after) && rig.recorded(r.map_after);
}

void noteContents(std::set<std::string>& existed, const Round& r) {
  for (const auto* s :
       {&r.other_save, &r.other_map, &r.save_before, &r.save_after, &r.map_before, &r.map_after}) {
    if (!s->empty()) existed.insert(*s);
  }
}

TEST(CrashSafety, KilledAtRandomPointsOfConflictAnswersAndMapFilesNothingIsLost) {
  const std::uint64_t seed = envNumber("VAULTMERE_CRASH_SEED", 20261216);
  const std::uint64_t kills = envNumber("VAULTMERE_CRASH_KILLS", 16);
  std::mt19937_64 rng(seed);
  CrashRig rig;

  std::set<std::string> existed;  // every complete save and map file there ever was
  int next = 0;
  std::string save = version(next++), map = mapVersion(next++);
  existed.insert({save, map});
  rig.serviceHolds(save);
  rig.serviceHoldsMap(map);

  // One round of each kind run whole, to spread the kills over its span.
  std::map<int, std::chrono::milliseconds> span;
  for (int kind = 0; kind < 4; ++kind) {
    Round r = makeRound(kind, save, map, next);
    SCOPED_TRACE(r.kind + ", run whole");
    noteContents(existed, r);
    setUp(rig, r);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.runUntil([&] { return roundSettled(rig, r); })) << rig.log();
    span[kind] = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    save = r.save_after;
    map = r.map_after;
  }
  std::uint64_t versions_checked = 0, completed = 0, temps_left = 0;
  std::map<std::string, int> by_kind;
  auto [uploaded, maps] = rig.takeUploads();
  for (std::uint64_t round = 1; round <= kills; ++round) {
    const int kind = static_cast<int>(round % 4);
    Round r = makeRound(kind, save, map, next);
    noteContents(existed, r);
    std::uniform_int_distribution<long long> delay_ms(0, span[kind].count() * 13 / 10);
    const long long delay = delay_ms(rng);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + " (" +
                 r.kind + "), kill after " + std::to_string(delay) + " ms");
    setUp(rig, r);
    const auto backups_before = rig.allBackups();
    const auto service_before = rig.serviceCurrent();
    killAfter(rig, std::chrono::milliseconds(delay));
    ++by_kind[r.kind];

    // Right after the kill: each file one complete version, the old or the new.
    const std::string save_now = rig.local(kSave), map_now = rig.local(kMap);
    ASSERT_TRUE(save_now == r.save_before || save_now == r.save_after) << "save partial or mixed";
    ASSERT_TRUE(map_now == r.map_before || map_now == r.map_after) << "map file partial or mixed";
    for (const auto& [name, bytes] : rig.allBackups()) {
      ASSERT_TRUE(existed.contains(bytes)) << "backup " << name << " holds no version that existed";
    }
    // A file replaced has what it held in its backup.
    if (save_now != r.save_before) {
      ASSERT_EQ(rig.backup(kSave), r.save_before);
    }
    if (map_now != r.map_before) {
      ASSERT_EQ(rig.backup(kMap), r.map_before);
    }
    // Every backup's content is still kept, but the oldest's: the agent keeps
    // NAME and NAME.1 to NAME.5, and a rotation that begins drops NAME.5
    // (moving each older one a place down, so one name may be briefly free).
    std::set<std::string> kept;
    for (const auto& [name, bytes] : rig.allBackups()) kept.insert(bytes);
    for (const auto& [name, bytes] : backups_before) {
      if (name.ends_with(".5")) continue;
      ASSERT_TRUE(kept.contains(bytes)) << "the content of backup " << name << " is lost";
    }
    // The service's current copies: what they were, or the round's outcome.
    const auto [save_sha, map_sha] = rig.serviceCurrent();
    ASSERT_TRUE(save_sha == service_before.first || save_sha == sha256Hex(r.service_save))
        << "the service's current save is neither the one before nor the round's";
    ASSERT_TRUE(map_sha == service_before.second || map_sha == sha256Hex(r.service_map))
        << "the service's current map file is neither the one before nor the round's";
    completed += roundDone(rig, r);
    temps_left += rig.tempFiles().size();
    versions_checked += 2;

    // The next start recovers: the round's outcome in place, backups of what
    // was replaced, no temporary file anywhere.
    ASSERT_TRUE(rig.runUntil([&] { return roundSettled(rig, r); })) << rig.log();
    if (r.save_after != r.save_before) {
      ASSERT_EQ(rig.backup(kSave), r.save_before);
    }
    if (r.map_after != r.map_before) {
      ASSERT_EQ(rig.backup(kMap), r.map_before);
    }
    const auto temps = rig.tempFiles();
    ASSERT_TRUE(temps.empty()) << "temporary file survived the next start: " << temps.front();
    versions_checked += 2;
    save = r.save_after;
    map = r.map_after;
    auto [saves_sent, maps_sent] = rig.takeUploads();
    uploaded.insert(uploaded.end(), saves_sent.begin(), saves_sent.end());
    maps.insert(maps.end(), maps_sent.begin(), maps_sent.end());
  }

  const std::set<std::string> digests = digestsOf(existed);
  for (const auto& sha : uploaded) {
    EXPECT_TRUE(digests.contains(sha)) << "uploaded a save that never was a complete one";
  }
  for (const auto& bytes : maps) {
    EXPECT_TRUE(existed.contains(bytes)) << "uploaded a map file that never was a complete one";
  }
  std::string kinds;
  for (const auto& [kind, n] : by_kind) kinds += "; " + kind + " " + std::to_string(n);
  std::printf(
      "[ crash    ] seed %llu: kills %llu (%s), versions checked %llu, losses 0, rounds "
      "complete before the kill %llu, temporary files left by kills %llu (all gone after the "
      "next start), uploads checked %zu saves and %zu map files\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(kills),
      kinds.substr(2).c_str(), static_cast<unsigned long long>(versions_checked),
      static_cast<unsigned long long>(completed), static_cast<unsigned long long>(temps_left),
      uploaded.size(), maps.size());
}

// The self-update where the agent runs as a bare executable (as on Linux):
// the archive downloaded from the service's update manifest, the program
// extracted beside the executable, renamed over it and relaunched.
TEST(CrashSafety, KilledAtRandomPointsOfItsSelfUpdateAWholeExecutableStays) {
  const std::uint64_t seed = envNumber("VAULTMERE_CRASH_SEED", 20261216);
  const std::uint64_t kills = envNumber("VAULTMERE_CRASH_KILLS", 8);
  std::mt19937_64 rng(seed);
  CrashRig rig;
  testing::UpdateRig up(rig);
  ASSERT_FALSE(up.old_exe.empty());
  // A whole update from the old executable: its start removes what an
  // interrupted one left, and it ends with the new one in place.
  auto updateWhole = [&] {
    AgentProcess agent(up.exe, {}, rig.env());
    const bool chosen = up.chooseUpdate(agent, std::chrono::seconds(60));
    const bool ended =
        chosen && agent.waitUntil([&] { return agent.exited(); }, std::chrono::seconds(60));
    if (!ended) ::kill(agent.pid(), SIGKILL);
    (void)agent.wait();
    return ended && up.installed() == up.new_exe;
  };

  // One update run whole, to spread the kills over the time from the choice
  // to the end of the old copy.
  up.installOld();
  std::chrono::milliseconds span{};
  {
    AgentProcess agent(up.exe, {}, rig.env());
    ASSERT_TRUE(up.chooseUpdate(agent, std::chrono::seconds(60))) << rig.log();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.waitUntil([&] { return agent.exited(); }, std::chrono::seconds(60)))
        << rig.log();
    span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0);
    (void)agent.wait();
  }
  ASSERT_EQ(up.installed(), up.new_exe) << rig.log();

  std::uniform_int_distribution<long long> delay_ms(0, span.count() * 13 / 10);
  std::uint64_t old_kept = 0, new_in_place = 0, leftovers = 0;
  for (std::uint64_t round = 1; round <= kills; ++round) {
    const long long delay = delay_ms(rng);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ", kill " +
                 std::to_string(delay) + " ms after the choice");
    up.installOld();
    {
      AgentProcess agent(up.exe, {}, rig.env());
      ASSERT_TRUE(up.chooseUpdate(agent, std::chrono::seconds(60))) << rig.log();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      ::kill(agent.pid(), SIGKILL);
      (void)agent.wait();
    }
    const std::string bytes = up.installed();
    ASSERT_TRUE(bytes == up.old_exe || bytes == up.new_exe) << "the executable is partial or mixed";
    ASSERT_TRUE(up.runs(bytes)) << "the executable left does not run";
    const auto beside = up.besideExe();
    leftovers += beside.size();
    if (bytes == up.new_exe) {
      ++new_in_place;
      ASSERT_TRUE(beside.empty()) << "left beside the new executable: " << beside.front();
      continue;
    }
    ++old_kept;
    // The next run of the old copy recovers: nothing left beside it, and the
    // update installed whole.
    ASSERT_TRUE(updateWhole()) << rig.log();
    const auto after = up.besideExe();
    ASSERT_TRUE(after.empty()) << "survived the next start: " << after.front();
  }
  std::printf(
      "[ crash    ] seed %llu: update kills %llu, executables checked %llu (old kept %llu, new in "
      "place %llu), losses 0, files left beside it by kills %llu (all gone after the next "
      "start), kill window %lld ms\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(kills),
      static_cast<unsigned long long>(kills), static_cast<unsigned long long>(old_kept),
      static_cast<unsigned long long>(new_in_place), static_cast<unsigned long long>(leftovers),
      static_cast<long long>(span.count() * 13 / 10));
}

}  // namespace
}  // namespace vaultmere
