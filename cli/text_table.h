// Columns aligned with blanks, for people reading a terminal.
#pragma once

#include <string>
#include <vector>

namespace cli {

class TextTable {
public:
    explicit TextTable(std::vector<std::string> header);
    void AddRow(std::vector<std::string> row);
    // Every row, each cell padded to its column's width, lines ending in "\n".
    std::string Text() const;

private:
    std::vector<std::vector<std::string>> m_rows;
};

}  // namespace cli
