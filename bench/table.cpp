/*
 * Values gather under rows declared beforehand, and the statistics are worked out afresh at each
 * print, so a figure must be declared before its first value is added.
 */
#include "table.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace lumora::bench {

namespace {

std::string number(double value, int digits)
{
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(digits);
    text << value;
    return text.str();
}

} // namespace

void Table::add(const std::string &name, double value)
{
    row(name).values.push_back(value);
}

Row &Table::row(const std::string &name)
{
    // Headings are passed over, so one may share a figure's name; of two figures with the same
    // name, the first gets every value.
    for (Row &r : rows_) {
        if (!r.heading && r.name == name) {
            return r;
        }
    }
    throw std::logic_error("no figure named " + name);
}

double percentile(const std::vector<double> &sorted, double share)
{
    // Of 10 values, share 0.5 gives rank 5, the lower middle one; 0.95 gives 9.5, rounded up to
    // 10, the largest.
    auto rank = static_cast<size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

void Table::print(std::ostream &out) const
{
    out << "| Figure | n | min | median | p95 | max |\n";
    out << "|---|--:|--:|--:|--:|--:|\n";
    for (const Row &r : rows_) {
        if (r.heading) {
            out << "| **" << r.name << "** | | | | | |\n";
            continue;
        }
        // Must come before the statistics, which need at least one value.
        if (r.values.empty()) {
            out << "| " << r.name << " | 0 | | | | |\n";
            continue;
        }
        // Sorting a copy keeps the row's values in the order they were added.
        std::vector<double> sorted = r.values;
        std::sort(sorted.begin(), sorted.end());
        out << "| " << r.name << " | " << sorted.size() << " | " << number(sorted.front(), r.digits)
            << " | " << number(percentile(sorted, 0.5), r.digits) << " | "
            << number(percentile(sorted, 0.95), r.digits) << " | "
            << number(sorted.back(), r.digits) << " |\n";
    }
}

} // namespace lumora::bench
