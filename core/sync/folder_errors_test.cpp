#include "core/sync/folder_errors.h"

#include <gtest/gtest.h>

namespace qmr {
namespace {

TEST(FolderErrors, TextsCodesAndMatching) {
  struct Case {
    const Error* err;
    Code code;
    const char* text;
  };
  const Case cases[] = {
      {&errNotThisFolder, Code::Unavailable,
       "this isn't the folder that was synced (is a drive or share not connected?), so nothing "
       "is written into it"},
      {&errEmptied, Code::Unavailable,
       "this folder is empty on this device, so nothing is copied into it"},
      {&errUnsynced, Code::Cancelled, "the folder is no longer synced"},
      {&errNotRegular, Code::Invalid,
       "not a regular file (a link, junction or cloud placeholder); left alone"},
      {&errCaseClash, Code::Invalid, "a name that differs only in case is in the way"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err->text(), c.text);
    EXPECT_EQ(c.err->code, c.code);
    Error wrapped = wrap("transfer", *c.err);
    EXPECT_TRUE(wrapped.is(*c.err));
    EXPECT_EQ(wrapped.text(), std::string("transfer: ") + c.text);
    EXPECT_EQ(wrapped.code, c.code);
    for (const auto& other : cases) {
      if (other.err != c.err) {
        EXPECT_FALSE(wrapped.is(*other.err)) << other.text;
      }
    }
    EXPECT_FALSE(fail(c.code, c.text).is(*c.err)) << "a look-alike text must not match";
  }
}

}  // namespace
}  // namespace qmr
