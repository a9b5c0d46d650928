/*
 * Lays out cells in columns: rows are collected first, and Text measures them all before writing
 * any, so a wide cell in a late row widens its column in the earlier ones too.
 */
#include "cli/text_table.h"

#include <algorithm>

#include "cli/display_width.h"
#include "cli/terminal_text.h"

namespace cli {

TextTable::TextTable(std::vector<std::string> header)
{
    m_rows.push_back(std::move(header));
}

void TextTable::AddRow(std::vector<std::string> row)
{
    // Cells hold what instruments and files say: shown escaped.
    for (auto &cell : row) {
        cell = TerminalText(cell);
    }
    m_rows.push_back(std::move(row));
}

std::string TextTable::Text() const
{
    std::vector<std::size_t> widths;
    for (const auto &row : m_rows) {
        // Rows may differ in length; new columns start at width 0.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], DisplayWidth(row[i]));
        }
    }
    std::string text;
    for (const auto &row : m_rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                // The width is at least this cell's, so the difference cannot wrap: width 7 and a
                // cell of 4 give 5 blanks.
                line.append(widths[i] - DisplayWidth(row[i]) + 2, ' ');
            }
        }
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace cli
