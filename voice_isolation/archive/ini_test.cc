/*
 * Checks parse_ini on one text that mixes comments, a CRLF line, an empty value and a reopened
 * section, and checks the exact messages of its line errors.
 */
#include "voice_isolation/archive/ini.h"

#include <gtest/gtest.h>

#include "varn/base/src/testing/result_assert.h"

namespace kavo::archive {
namespace {

using varn::testing::error_of;

TEST(IniTest, SectionsKeysAndComments) {
  // The second [train] header reopens the first section, so "seed" and the second "model" land
  // there, and the "\r" after base.en is trimmed.
  auto ini = parse_ini(
      "; leading comment\n[train]\nmodel = deepfilternet3\ndevice = \n\n"
      "[asrloss]\nmodel = base.en\r\n# comment\n[train]\n  seed=43  \nmodel = again\n");
  ASSERT_TRUE(ini) << ini.error();
  const IniSection* train = ini->section("train");
  ASSERT_NE(train, nullptr);
  EXPECT_EQ(*train->find("model"), "again");  // the last of repeated keys
  EXPECT_EQ(*train->find("device"), "");
  EXPECT_EQ(*train->find("seed"), "43");
  EXPECT_EQ(*ini->section("asrloss")->find("model"), "base.en");
  EXPECT_EQ(ini->section("Train"), nullptr);
}

TEST(IniTest, Errors) {
  EXPECT_EQ(error_of(parse_ini("[df]\nsr 48000\n")), "line 2: expected key = value");
  EXPECT_EQ(error_of(parse_ini("[df\n")), "line 1: section header without ']'");
  // A key that trims to nothing is reported like a missing '='.
  EXPECT_EQ(error_of(parse_ini("[df]\n= 5\n")), "line 2: expected key = value");
}

}  // namespace
}  // namespace kavo::archive
