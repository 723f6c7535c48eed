// Processes killed with SIGKILL while they append to the index, or while a load cuts a torn tail
// off it: the log always loads, with every record an append had returned for, in order.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "overlay/content_index.h"
#include "testkit/temp_dir.h"

namespace vaeloverlay {
namespace {

using corvane::testkit::TempDir;

void put_text(std::vector<uint8_t>* out, const std::string& s) {
  if (s.size() < 0xFD) {
    out->push_back(uint8_t(s.size()));
  } else {
    out->push_back(0xFD);
    out->push_back(uint8_t(s.size()));
    out->push_back(uint8_t(s.size() >> 8));
  }
  out->insert(out->end(), s.begin(), s.end());
}

std::string key_of(int trial, uint32_t i) { return "t" + std::to_string(trial) + "/" + std::to_string(i); }

// Values of a few to tens of kilobytes, so that a frame's header and body are often separate
// writes and a kill can fall between them.
std::string value_of(int trial, uint32_t i) {
  size_t n = 1000 + (uint32_t(trial) * 7919u + i * 104729u) % 40000;
  return std::string(n, char('a' + (trial + i) % 26));
}

std::vector<uint8_t> set_string(const std::string& key, const std::string& value) {
  std::vector<uint8_t> payload;
  put_text(&payload, key);
  put_text(&payload, value);
  return payload;
}

// Reads what a killed child wrote to its pipe: the number of appends that returned.
uint32_t drain_acks(int fd, uint32_t acked) {
  uint32_t v;
  while (read(fd, &v, sizeof v) == sizeof v) acked = v + 1;
  return acked;
}

void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;  // the fork failed: there is nothing of ours to signal
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
}

// A child that loads the index and appends records of this trial until it is killed (bounded),
// reporting each append that returned; killed once `target` have.
uint32_t append_until_killed(const std::string& log, int trial, uint32_t target) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ContentIndex index;
    if (!index.load(log)) _exit(3);
    for (uint32_t i = 0; i < 100000; i++) {
      index.append(IndexRecord::kSetString, set_string(key_of(trial, i), value_of(trial, i)));
      if (write(fds[1], &i, sizeof i) != sizeof i) _exit(4);
    }
    _exit(0);
  }
  close(fds[1]);
  uint32_t acked = 0, v = 0;
  while (acked < target && read(fds[0], &v, sizeof v) == sizeof v) acked = v + 1;
  kill_and_reap(pid);
  acked = drain_acks(fds[0], acked);
  close(fds[0]);
  return acked;
}

// Appends the first part of one more frame.
void tear_tail(const std::string& log, std::mt19937& rng) {
  std::vector<uint8_t> body{uint8_t(IndexRecord::kSetString)};
  std::vector<uint8_t> payload = set_string("torn", std::string(5000, 'x'));
  body.insert(body.end(), payload.begin(), payload.end());
  std::vector<uint8_t> frame = index_frame(body);
  FILE* f = std::fopen(log.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::fwrite(frame.data(), 1, 1 + rng() % (frame.size() - 1), f);
  std::fclose(f);
}

// A child that only loads (cutting a torn tail if there is one), killed after `delay`.
void load_killed_after(const std::string& log, std::chrono::microseconds delay) {
  pid_t pid = fork();
  if (pid == 0) {
    ContentIndex index;
    _exit(index.load(log) ? 0 : 3);
  }
  std::this_thread::sleep_for(delay);
  kill_and_reap(pid);
}

// The strings on disk as a load would replay them, without cutting anything.
std::unordered_map<std::string, std::string> replay_without_cutting(const std::string& log) {
  ContentIndex index;
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(log.c_str(), "rb")) {
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
  }
  walk_index_frames(bytes.data(), bytes.size(), [&](const uint8_t* b, size_t n) { index.apply_record(b, n); });
  return index.strings;
}

TEST(IndexCrash, KilledAppendsAndKilledLoadsKeepEveryEarlierRecord) {
  TempDir dir;
  const std::string log = dir.path() + kIndexLogName;
  std::mt19937 rng(20261221);
  std::vector<uint32_t> acked;
  for (int trial = 0; trial < 20; trial++) {
    acked.push_back(append_until_killed(log, trial, 1 + rng() % 120));
    ASSERT_GT(acked.back(), 0u) << "trial " << trial;
    // Every other trial the log ends in half a frame, as a kill inside an append's write leaves
    // it, and a load is killed at a random point of its read or of its cut.
    if (trial % 2 == 1) {
      tear_tail(log, rng);
      load_killed_after(log, std::chrono::microseconds(rng() % 20000));
    }
    std::unordered_map<std::string, std::string> strings = replay_without_cutting(log);
    for (int t = 0; t <= trial; t++) {
      // Each trial's records form a prefix holding at least every acknowledged one.
      uint32_t present = 0;
      while (strings.count(key_of(t, present))) present++;
      ASSERT_GE(present, acked[size_t(t)]) << "trial " << t << " after trial " << trial;
      ASSERT_EQ(strings.count(key_of(t, present + 1)), 0u) << "a gap in trial " << t;
      for (uint32_t i = 0; i < present; i += 17) ASSERT_EQ(strings[key_of(t, i)], value_of(t, i));
    }
    ASSERT_EQ(strings.count("torn"), 0u);
  }
  // A real load cuts whatever tail is left, keeps the same records, and leaves nothing to cut.
  size_t records = replay_without_cutting(log).size();
  {
    ContentIndex index;
    ASSERT_TRUE(index.load(log));
    EXPECT_EQ(index.strings.size(), records);
  }
  ContentIndex again;
  ASSERT_TRUE(again.load(log));
  EXPECT_EQ(again.discarded_bytes(), 0u);
  EXPECT_EQ(again.strings.size(), records);
}

}  // namespace
}  // namespace vaeloverlay
