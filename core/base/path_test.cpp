/*
 * Table tests for the path functions, each row holding the input and the exact text expected. The
 * rows dwell on the edges: empty input, the root, trailing slashes, and ".." that climbs past the
 * start.
 */
#include "core/base/path.h"

#include <gtest/gtest.h>

namespace qmr {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    std::string in, want;
  };
  // Climbing past the start is kept in a relative path ("a/../.." gives "..") but dropped at the
  // root ("/.." gives "/"). "..hidden" is an ordinary name, since only a whole ".." element
  // climbs.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/home/u/../v/", "/home/v"},
      {"/home/u/..hidden", "/home/u/..hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, Join) {
  struct Case {
    std::string a, b, want;
  };
  // A leading "/" in the second part does not restart at the root: "/home/u/" and "/Work/" become
  // "/home/u///Work/" before cleaning.
  const Case cases[] = {
      {"", "", ""},
      {"", "Work", "Work"},
      {"/home/u", "", "/home/u"},
      {"/home/u", "Documents/Work", "/home/u/Documents/Work"},
      {"/home/u/", "/Work/", "/home/u/Work"},
      {"/home/u", "../v", "/home/v"},
      {"data", "config.json", "data/config.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(PathTest, Rel) {
  struct Case {
    std::string base, target;
    std::optional<std::string> want;
  };
  // Elements are compared whole, so "/home/u" and "/home/uv" share only "home". A ".." common to
  // both sides cancels out, as in "../b" to "../a"; one left over in the base gives no answer.
  const Case cases[] = {
      {"/home/u", "/home/u", "."},
      {"/home/u/", "/home/u", "."},
      {"/home/u", "/home/u/Documents/Work", "Documents/Work"},
      {"/home/u", "/home/u/../u/Docs", "Docs"},
      {"/home/u", "/home/uv", "../uv"},
      {"/home/u", "/srv/x", "../../srv/x"},
      {"/home/u", "/", "../.."},
      {"/", "/a", "a"},
      {"/home/u", "/home/u/..x", "..x"},
      {"/home/u", "rel", std::nullopt},
      {"rel", "/abs", std::nullopt},
      {"a", "b", "../b"},
      {".", "a/b", "a/b"},
      {"", "a", "a"},
      {"a", ".", ".."},
      {"..", "a", std::nullopt},
      {"../b", "../a", "../a"},
      {"../..", "..", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relPath(c.base, c.target), c.want) << c.base << " -> " << c.target;
}

TEST(PathTest, Dir) {
  EXPECT_EQ(dirPath("/a/b"), "/a");
  EXPECT_EQ(dirPath("/a"), "/");
  EXPECT_EQ(dirPath("a"), ".");
  EXPECT_EQ(dirPath("a/b/config.json"), "a/b");
}

}  // namespace
}  // namespace qmr
