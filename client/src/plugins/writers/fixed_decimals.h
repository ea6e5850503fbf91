// Real numbers as text with two decimals, exactly as std::to_chars in fixed notation with
// precision 2 writes them (the decimal nearest to the binary value, ties to even), but
// without its general machinery for the values over-time tables hold.
#pragma once
#include <string>

// Appends the value with two decimals.
void appendFixed2(std::string& out, double value);
