/*
 * Checks that wrapping an Error puts each context before its cause with a colon, while the
 * innermost kind still answers is(), and that fromErrno maps ENOENT to not_found and adds the C
 * library's text for the code.
 */
#include "error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace vaultmere {
namespace {

TEST(ErrorTest, WrapFormatsAsContextColonCauseAndKeepsKind) {
  Error leaf = Error::pullDisabled("server pull is temporarily unavailable");
  Error wrapped = Error::wrap("pull failed", Error::wrap("failed to fetch", leaf));
  EXPECT_EQ(wrapped.message(), "pull failed: failed to fetch: server pull is temporarily unavailable");
  EXPECT_TRUE(wrapped.is(ErrorKind::pull_disabled));
  EXPECT_FALSE(wrapped.is(ErrorKind::not_found));
  EXPECT_EQ(leaf.message(), "server pull is temporarily unavailable");
}

TEST(ErrorTest, FromErrnoMarksMissingFiles) {
  EXPECT_TRUE(Error::fromErrno("open x", ENOENT).is(ErrorKind::not_found));
  EXPECT_FALSE(Error::fromErrno("open x", EACCES).is(ErrorKind::not_found));
  EXPECT_EQ(Error::fromErrno("open x", EACCES).message(), "open x: Permission denied");
}

}  // namespace
}  // namespace vaultmere
