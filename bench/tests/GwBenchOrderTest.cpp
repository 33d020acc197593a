// The order in which a measure's contenders run, round by round
// (gwbench::inTurn): every contender once a round, each second round the
// mirror of the one before, and the first, the last and the middle place
// handed round the contenders evenly over a run's pairs of rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "GwBench.h"

namespace {

// places[r - 1][c]: the place (from 0) of contender c (the order added,
// from 0) in round r of a run of `rounds` rounds.
std::vector<std::vector<size_t>> placesOf(size_t n, int rounds) {
  std::vector<std::vector<size_t>> places;
  for (int r = 1; r <= rounds; r++) {
    std::vector<size_t> order = gwbench::inTurn(n, r);
    std::vector<size_t> at(n, n);
    for (size_t p = 0; p < order.size() && p < n; p++)
      if (order[p] < n) at[order[p]] = p;
    places.push_back(at);
  }
  return places;
}

// The most minus the least of the counts.
int spread(const std::vector<int>& counts) {
  return *std::max_element(counts.begin(), counts.end()) - *std::min_element(counts.begin(), counts.end());
}

TEST(BenchOrderTest, EachRoundRunsEveryContenderOnce) {
  EXPECT_TRUE(gwbench::inTurn(0, 1).empty());
  for (size_t n = 1; n <= 9; n++)
    for (int r = 1; r <= 20; r++) {
      std::vector<size_t> order = gwbench::inTurn(n, r);
      ASSERT_EQ(order.size(), n) << n << " contenders, round " << r;
      std::sort(order.begin(), order.end());
      for (size_t i = 0; i < n; i++) ASSERT_EQ(order[i], i) << n << " contenders, round " << r;
    }
}

TEST(BenchOrderTest, EachSecondRoundIsTheMirrorOfTheRoundBefore) {
  // Over every pair each contender stands on average in the middle: its
  // two places add up to n - 1.
  for (size_t n = 1; n <= 9; n++) {
    auto places = placesOf(n, 16);
    for (int k = 0; k < 8; k++)
      for (size_t c = 0; c < n; c++)
        ASSERT_EQ(places[2 * k][c] + places[2 * k + 1][c], n - 1)
            << n << " contenders, contender " << c << ", rounds " << 2 * k + 1 << " and " << 2 * k + 2;
  }
}

TEST(BenchOrderTest, FirstLastAndMiddlePlaceGoRoundTheContendersEvenly) {
  // Over any count of pairs, the rounds each contender runs first (and
  // last) differ by one at most from any other's, and so do the pairs in
  // which it takes a middle place (of an even count, either of the two).
  for (size_t n = 2; n <= 9; n++)
    for (int pairs = 1; pairs <= 2 * (int)n; pairs++) {
      auto places = placesOf(n, 2 * pairs);
      std::vector<int> first(n, 0), last(n, 0), middle(n, 0);
      for (const auto& round : places)
        for (size_t c = 0; c < n; c++) {
          first[c] += round[c] == 0;
          last[c] += round[c] == n - 1;
        }
      for (int k = 0; k < pairs; k++)
        for (size_t c = 0; c < n; c++)
          middle[c] += places[2 * k][c] == (n - 1) / 2 || places[2 * k][c] == n / 2;
      EXPECT_LE(spread(first), 1) << n << " contenders, " << pairs << " pair(s): first";
      EXPECT_LE(spread(last), 1) << n << " contenders, " << pairs << " pair(s): last";
      EXPECT_LE(spread(middle), 1) << n << " contenders, " << pairs << " pair(s): middle";
    }
}

TEST(BenchOrderTest, NoContenderKeepsOnePlaceFromTwoPairsOn) {
  for (size_t n = 2; n <= 9; n++)
    for (int rounds = 4; rounds <= 2 * (int)n + 2; rounds += 2) {
      auto places = placesOf(n, rounds);
      for (size_t c = 0; c < n; c++) {
        std::set<size_t> took;
        for (const auto& round : places) took.insert(round[c]);
        EXPECT_GE(took.size(), 2u) << n << " contenders, " << rounds << " rounds, contender " << c;
      }
    }
}

TEST(BenchOrderTest, TheSystemsContenderOfFiveInFourRounds) {
  // The relay's five contenders, the system's added first, over the
  // default four rounds: first and last in the first pair, second and
  // fourth in the second; a baseline added third takes the middle, then
  // first and last.
  auto places = placesOf(5, 4);
  std::vector<size_t> system, third;
  for (const auto& round : places) {
    system.push_back(round[0] + 1);
    third.push_back(round[2] + 1);
  }
  EXPECT_EQ(system, (std::vector<size_t>{1, 5, 4, 2}));
  EXPECT_EQ(third, (std::vector<size_t>{3, 3, 1, 5}));
}

}  // namespace
