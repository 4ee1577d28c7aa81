// The benchmark's one table: figures declared in the order they print,
// values added as they are measured, and the statistics of each.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace lumora::bench {

struct Row {
    std::string name;
    int digits = 1;
    std::vector<double> values;
    bool heading = false;
};

class Table {
public:
    void heading(const std::string &name) { rows_.push_back(Row{name, 0, {}, true}); }
    // Declares a figure in the table's order, with the digits to print.
    void declare(const std::string &name, int digits)
    {
        rows_.push_back(Row{name, digits, {}, false});
    }
    void add(const std::string &name, double value);
    // As Markdown: the figure, n, min, median, p95 and max.
    void print(std::ostream &out) const;

private:
    Row &row(const std::string &name);
    std::vector<Row> rows_;
};

// The value below which `share` of the sorted values lie (nearest rank).
double percentile(const std::vector<double> &sorted, double share);

} // namespace lumora::bench
