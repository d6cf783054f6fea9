#include "base/error.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(ErrorTest, WrapKeepsIdentityThroughEveryLayer) {
  const Error target = Error::New("this machine is already a member of that segment");
  Error wrapped = Wrap(Wrap(target, "joining the segment"), "adding the membership");
  EXPECT_EQ(wrapped.Message(),
            "adding the membership: joining the segment: this machine is already a member of that "
            "segment");
  EXPECT_TRUE(Is(wrapped, target));
  // Same text, different identity.
  EXPECT_FALSE(Is(wrapped, Error::New(target.Message())));
  EXPECT_FALSE(Is(Error(), target));
}

TEST(ErrorTest, WrappedPutsTheCauseAnywhereInTheText) {
  const Error cause = Error::New("bad handshake");
  Error e = Error::Wrapped(cause.Message() + " (server said 403 Forbidden)", cause);
  EXPECT_EQ(e.Message(), "bad handshake (server said 403 Forbidden)");
  EXPECT_TRUE(Is(e, cause));
  EXPECT_TRUE(e.Cause().SameAs(cause));
}

TEST(ErrorTest, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(Wrap(ok, "reading the settings"));
}

TEST(ErrorTest, ErrnoTextIsLowerCaseAndKeepsTheCode) {
  Error e = FromErrno("open /nowhere", ENOENT);
  EXPECT_EQ(e.Message(), "open /nowhere: no such file or directory");
  EXPECT_EQ(e.Code(), ENOENT);
}

}  // namespace
}  // namespace orv
