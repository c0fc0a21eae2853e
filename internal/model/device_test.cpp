/*
 * Checks the generic-name rule by itself, then as Device::Label applies it. The cases cover
 * trimming, case folding, the one-character limit and whole-name matching, and a loop over
 * GenericNames ties the rule to its table.
 */
#include "internal/model/device.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnwick::model {
namespace {

TEST(IsGenericName, Cases) {
  struct Case {
    std::string_view name;
    bool generic;
  };
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {"\t \n", true},
      {"x", true},
      {"\xc3\xa9", true},  // é: one code point, two bytes
      {" iPhone ", true},
      {"ADMIN", true},
      {"Tarnwick", true},
      {"ipad", true},
      {"android", true},
      {"ab", false},
      {"\xc3\xa9\xc3\xa9", false},
      {"iphone7", false},
      {"my iphone", false},
      {"Kitchen iPad", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(IsGenericName(c.name), c.generic);
  }
}

TEST(IsGenericName, EveryListedNameIsGeneric) {
  ASSERT_EQ(GenericNames().size(), 12u);
  for (std::string_view g : GenericNames()) {
    SCOPED_TRACE(std::string(g));
    EXPECT_TRUE(IsGenericName(g));
    // One added letter must make the name specific, which rules out matching by prefix.
    EXPECT_FALSE(IsGenericName(std::string(g) + "s"));
  }
}

TEST(DeviceLabel, Cases) {
  struct Case {
    std::string name, reported, label;
  };
  // In the second row the reported "x" is generic, but it does not matter because a given name
  // wins. The fourth row gives an empty label, not some substitute text.
  const Case cases[] = {
      {"Anna's phone", "iPhone of Bob", "Anna's phone"},
      {" padded ", "x", " padded "},  // the administrator's name is kept as given
      {"", "Bob's iPhone", "Bob's iPhone"},
      {"", "ipad", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.reported);
    Device d;
    d.Name = c.name;
    d.ReportedName = c.reported;
    EXPECT_EQ(d.Label(), c.label);
  }
}

}  // namespace
}  // namespace tarnwick::model
