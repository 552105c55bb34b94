// The chart drawn for a terminal: bars of Unicode blocks, eighths included,
// sized to the terminal's width.
#include "usage/by_model_report.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace usage_tool;

// Display columns of a line of the chart: every UTF-8 lead byte is one.
size_t columns_of(const std::string& line) {
  size_t n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(UsageChart, TerminalBarsFillItsWidthInEighths) {
  price_table prices;
  std::string error;
  ASSERT_TRUE(prices.add_text(R"({"p": {"m": {"input": 1, "output": 0}}})", "test", &error));
  model_day_row big, small;
  big.day = 20270103;
  big.provider = small.provider = "p";
  big.model = small.model = "m";
  big.input = 8000000;  // $8
  small.day = 20270102;
  small.input = 1000000;  // $1: an eighth of the largest bar
  for (int columns : {40, 120}) {
    SCOPED_TRACE(columns);
    const std::string chart = format_chart({big, small}, 20270102, 20270103, prices, false, columns, true);
    std::istringstream lines(chart);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Daily cost per provider, 2027-01-02 to 2027-01-03");
    std::getline(lines, line);
    EXPECT_EQ(line, "p");
    std::string day2, day3;
    std::getline(lines, day2);
    std::getline(lines, day3);
    // "  " + date + " " + bar + " " + "$8.0000": the bar room is what is left.
    const size_t room = static_cast<size_t>(columns) - 2 - 10 - 1 - 1 - 7;
    EXPECT_EQ(columns_of(day3), static_cast<size_t>(columns));
    std::string full;
    for (size_t i = 0; i < room; ++i) full += "█";
    EXPECT_EQ(day3, "  2027-01-03 " + full + " $8.0000");
    EXPECT_EQ(columns_of(day2), static_cast<size_t>(columns));
    // An eighth of the room: whole blocks and, when it does not divide, a partial one.
    const size_t eighths = room;  // room * 8 / 8
    std::string bar;
    for (size_t i = 0; i < eighths / 8; ++i) bar += "█";
    static const char* const parts[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
    bar += parts[eighths % 8];
    EXPECT_EQ(day2.substr(0, 13 + bar.size()), "  2027-01-02 " + bar);
  }
}

}  // namespace
