/*
 * Builds small chains of wrapped errors and checks that identity and typed details survive the
 * layers, while equal text does not count as identity. Half and Quarter near the end are sample
 * functions that run the propagation macros on a success and on a failure.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace tarnwick::base {
namespace {

const Error ErrSentinel = NewError("pkg: sentinel");

struct Partial {
  int64_t sent;
};

TEST(ErrorTest, IsFindsSentinelThroughWrapping) {
  Error inner = Errorf("step: {}", ErrSentinel);
  Error outer = Errorf("app: open store: {}", inner);
  EXPECT_EQ(outer.Text(), "app: open store: step: pkg: sentinel");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, ErrEOF));
}

TEST(ErrorTest, TextArgumentDoesNotWrap) {
  Error e = Errorf("x: {}", ErrSentinel.Text());
  EXPECT_EQ(e.Text(), "x: pkg: sentinel");
  EXPECT_FALSE(Is(e, ErrSentinel));
}

TEST(ErrorTest, SameTextIsNotSameIdentity) {
  EXPECT_FALSE(Is(NewError("pkg: sentinel"), ErrSentinel));
}

TEST(ErrorTest, NilErrors) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Text(), "<nil>");
  EXPECT_FALSE(Is(nil, ErrSentinel));
  EXPECT_FALSE(Is(ErrSentinel, nil));
  // A nil argument formats as <nil> and is not wrapped.
  EXPECT_TRUE(Errorf("a: {}", nil).Wrapped().empty());
}

TEST(ErrorTest, AsFindsTypedDetailAtDepth) {
  Error typed = NewTypedError("printers: partly printed", Partial{42}, {ErrSentinel});
  // The detail sits two wrappers below outer, so As() has to descend twice; ErrSentinel lies one
  // level deeper still.
  Error outer = Errorf("queue: {}", Errorf("print: {}", typed));
  const Partial* p = As<Partial>(outer);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->sent, 42);
  EXPECT_TRUE(Is(outer, ErrSentinel));
  // A detail is matched by its exact type, so asking for int finds nothing although a Partial is
  // there.
  EXPECT_EQ(As<int>(outer), nullptr);
}

TEST(ErrorTest, ErrnoErrorKeepsIdentity) {
  struct Case {
    int errnum;
    const Error* id;
  } cases[] = {{ENOENT, &ErrNotExist}, {EEXIST, &ErrExist}, {EACCES, &ErrPermission},
               {ECONNREFUSED, &ErrConnRefused}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errnum);
    Error e = ErrnoError("open", "/x", c.errnum);
    EXPECT_TRUE(Is(e, *c.id));
  }
  EXPECT_EQ(ErrnoError("open", "/x/y", ENOENT).Text(), "open /x/y: no such file or directory");
  EXPECT_EQ(ErrnoError("dial", "", ECONNREFUSED).Text(), "dial: connection refused");
}

Result<int> Half(int v) {
  if (v % 2) return Failf("odd value {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // The macro names its temporary after the line number, so two uses need lines of their own.
  TW_ASSIGN_OR_RETURN(int h, Half(v));
  TW_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ErrorTest, PropagationMacros) {
  EXPECT_EQ(Quarter(8).value(), 2);
  // Half(6) gives 3 and then Half(3) fails, so the error names 3 and not the 6 passed in.
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "odd value 3");
}

}  // namespace
}  // namespace tarnwick::base
