/*
 * Checks that switched-off log macros cost nothing and that switched-on ones deliver whole lines.
 * The fixture's sink collects the lines, and each test sets the switches it needs.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink([this](const std::string& line) { lines.push_back(line); });
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be removed before the fixture is destroyed.
    log::set_sink(nullptr);
    log::set_switches_for_test(false, false, false);
  }
  std::vector<std::string> lines;
};

int side_effects = 0;
// Counts how often a log argument is evaluated.
int touch() { return ++side_effects; }

TEST_F(LogTest, SwitchedOffLinesDoNoFormattingWork) {
  log::set_switches_for_test(false, false, false);
  side_effects = 0;
  CVP_LOG("[UdxTransport] value %d\n", touch());
  CVP_DISCOVERY_LOG("[VaelDht] value %d\n", touch());
  VO_LOG("x %d\n", touch());
  EXPECT_EQ(side_effects, 0);
  EXPECT_TRUE(lines.empty());
}

TEST_F(LogTest, SwitchedOnLinesAreWrittenWhole) {
  log::set_switches_for_test(true, true, true);
  CVP_LOG("[UdxTransport] peer=%d\n", 7);
  CVP_DISCOVERY_LOG("[VaelDht] lookup: qid=%u\n", 3u);
  VO_LOG("request %s\n", "abc");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[UdxTransport] peer=7\n");
  EXPECT_EQ(lines[1], "[VaelDht] lookup: qid=3\n");
  // The time in the prefix varies, so only the text around it is compared.
  EXPECT_EQ(lines[2].rfind("[overlay t=", 0), 0u);
  EXPECT_NE(lines[2].find("] request abc\n"), std::string::npos);
}

TEST_F(LogTest, LongLinesAreNotCut) {
  std::string big(5000, 'x');
  log::write("[Protomux] %s\n", big.c_str());
  ASSERT_EQ(lines.size(), 1u);
  // "[Protomux] " is 11 characters and the newline is one more.
  EXPECT_EQ(lines[0].size(), big.size() + 12);
}

}  // namespace
}  // namespace corvane
