#pragma once
// The map's price axis: one row per price step, 0.01 from $1 up and 0.0001 below
// (the quoting increments of US stocks), numbered by one int32 so a level costs
// four bytes of price and the rows of a stock that crosses $1 stay in order.
// Rows -9999..9999 are the prices -0.9999..0.9999 in steps of 0.0001; row 10000 is
// $1.00, row 10001 $1.01, and so on (negative prices mirror this). A price falls on
// the row nearest to it, half away from zero, as the book's price keys round.
#include <cstdint>
#include <optional>

namespace varnholt::map {

// The row of a price, or none when it is not a number or beyond about $21 million.
std::optional<std::int32_t> price_row(double price);
// The row of a book price key (price_key: 1/10000), or none beyond the rows' range.
std::optional<std::int32_t> key_row(std::int64_t key);
// The price a row stands for.
double row_price(std::int32_t row);
// The price step from this row to the next one up.
double row_step(std::int32_t row);

}  // namespace varnholt::map
