#include "internal/usbsys/usbsys.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::usbsys {
namespace {

TEST(ParseDeviceID, Table) {
  struct Case {
    std::string id;
    DeviceID want;
  };
  const Case cases[] = {
      {"MANUFACTURER:Acme;MODEL:Label 400;SERIAL NUMBER: ;SN:X1;",
       {{"MFG", "Acme"}, {"MDL", "Label 400"}, {"SN", "X1"}}},
      // An empty value later on leaves the earlier one.
      {"SN:X1;SN:;SERN:  ;", {{"SN", "X1"}}},
      // The last non-empty value wins.
      {"SN:X1;SERIALNUMBER:Y2", {{"SN", "Y2"}}},
      // Keys in any case, white space around keys and values.
      {" mfg : Acme Corp ;mdl:L1;command set:ZPL,EPL;Des:Label printer",
       {{"MFG", "Acme Corp"}, {"MDL", "L1"}, {"CMD", "ZPL,EPL"}, {"DES", "Label printer"}}},
      {"COMMANDSET:PCL;DESCRIPTION:x", {{"CMD", "PCL"}, {"DES", "x"}}},
      // A piece without a colon and unknown keys are dropped.
      {"DES=foo;CLS:PRINTER;MFG:A", {{"MFG", "A"}}},
      // Only the first colon splits: the value keeps the rest.
      {"MDL:a:b", {{"MDL", "a:b"}}},
      {"", {}},
      {";;;", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ParseDeviceID(c.id), c.want);
  }
}

TEST(ValidID, Table) {
  struct Case {
    std::string id;
    bool valid;
    bool weak;
  };
  const Case cases[] = {
      {"usb:04b8:0202:", true, true},
      {"usb:04b8:0202:X123-ab.c_*~%2B+", true, false},
      {"usb:04B8:0202:X", false, false},  // upper-case hex
      {"usb:04b8:202:X", false, false},
      {"usb:04b8:02020:X", false, false},
      {"usb:04b8:0202", false, false},
      {"usb:04b8:0202:X Y", false, false},
      {"usb:04b8:0202:X:Y", false, false},
      {"usb:", false, true},
      {"ieee1284:Acme;Label+400;X1", true, false},
      {"ieee1284:Acme;Label+400;", true, true},
      {"ieee1284:;;", true, true},
      {"ieee1284:Acme;Label 400;X1", false, false},
      {"ieee1284:Acme;Label;X1;", false, true},
      {"ieee1284:Acme;X1", false, false},
      {"IEEE1284:a;b;c", false, false},
      {"sn:X1", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidID(c.id), c.valid);
    EXPECT_EQ(WeakID(c.id), c.weak);
  }
}

TEST(ValidID, LengthLimit) {
  std::string base = "usb:04b8:0202:";
  std::string ok = base + std::string(1024 - base.size(), 'a');
  EXPECT_TRUE(ValidID(ok));
  EXPECT_FALSE(ValidID(ok + "a"));
}

}  // namespace
}  // namespace tarnwick::usbsys
