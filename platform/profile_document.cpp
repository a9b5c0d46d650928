/*
 * Looks up and edits ini text by splitting it anew on each call into line records that hold byte
 * offsets. The lookup and the edits narrow those records to the range of one section, and FindKey
 * then searches inside that range. Offsets and name views fit the text only as it was when split,
 * so each edit changes text_ once, as its last step. Set does not call CanWrite; the caller has to
 * ask first.
 */
#include "platform/profile_document.h"

#include "platform/text.h"

#include <algorithm>
#include <vector>

namespace platform {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

enum class LineKind { Other, Section, Key };

// Offsets count from the start of the whole text, byte order mark included. For "a=1\r\n" at 0,
// content_end is 3 and end is 5; a last line without a line feed has both equal. The name is a
// view into the text and must not be used after an edit.
struct Line {
    std::size_t begin = 0;        // first byte of the line
    std::size_t content_end = 0;  // before the line end
    std::size_t end = 0;          // after the line end
    LineKind kind = LineKind::Other;
    std::string_view name;        // section or key name, trimmed
    std::size_t value_begin = 0;  // key lines: value after "=" and its blanks
};

// A carriage return counts as blank, so one that SplitLines leaves in the content is still trimmed
// off names and values.
bool IsLineBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLine(std::string_view text)
{
    while (!text.empty() && IsLineBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsLineBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool SameName(std::string_view a, std::string_view b)
{
    // Folds A to Z only, whatever the locale; the bytes of other UTF-8 letters must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first because std::equal reads as many bytes from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

Line ParseLine(std::string_view text, std::size_t begin, std::size_t content_end, std::size_t end)
{
    Line line;
    line.begin = begin;
    line.content_end = content_end;
    line.end = end;
    const std::string_view content = text.substr(begin, content_end - begin);
    const std::string_view trimmed = TrimLine(content);
    if (trimmed.empty() || trimmed.front() == ';') {
        return line;
    }
    if (trimmed.front() == '[') {
        // The last "]" closes the name, so "[a]b] x" gives "a]b". Without any "]" the line is
        // still tried as a key line: "[a=b" has the key "[a".
        const std::size_t close = trimmed.rfind(']');
        if (close != std::string_view::npos) {
            line.kind = LineKind::Section;
            line.name = TrimLine(trimmed.substr(1, close - 1));
            return line;
        }
    }
    // Searched in content, not in trimmed, so that the position can be added to begin. For " k =
    // 5" at 0 the "=" is at 3, and value_begin starts at 4 and moves on to 5.
    const std::size_t equals = content.find('=');
    if (equals == std::string_view::npos) {
        return line;
    }
    line.kind = LineKind::Key;
    line.name = TrimLine(content.substr(0, equals));
    std::size_t value_begin = begin + equals + 1;
    while (value_begin < content_end && IsLineBlank(text[value_begin])) {
        ++value_begin;
    }
    line.value_begin = value_begin;
    return line;
}

std::vector<Line> SplitLines(std::string_view text)
{
    std::vector<Line> lines;
    std::size_t begin = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    while (begin < text.size()) {
        const std::size_t feed = text.find('\n', begin);
        const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
        std::size_t content_end = feed == std::string_view::npos ? text.size() : feed;
        // Before a line feed one carriage return belongs to the line end; at the end of a text
        // without a feed it stays content.
        if (content_end > begin && text[content_end - 1] == '\r' && feed != std::string_view::npos) {
            --content_end;
        }
        lines.push_back(ParseLine(text, begin, content_end, end));
        begin = end;
    }
    return lines;
}

std::string_view LineEnd(std::string_view text)
{
    const std::size_t feed = text.find('\n');
    // The test for feed > 0 keeps a text that begins with a line feed from being read before its
    // start.
    return feed != std::string_view::npos && feed > 0 && text[feed - 1] == '\r' ? "\r\n" : "\n";
}

// The lines of the first section with that name: [header, end of section).
struct SectionRange {
    std::size_t header = 0;
    std::size_t end = 0;
};

// The end is exclusive and at least header + 1, so a section without lines still has a valid last
// line at end - 1, which RemoveSection relies on.
std::optional<SectionRange> FindSection(const std::vector<Line> &lines, std::string_view section)
{
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind == LineKind::Section && SameName(lines[i].name, section)) {
            std::size_t end = i + 1;
            while (end < lines.size() && lines[end].kind != LineKind::Section) {
                ++end;
            }
            return SectionRange{i, end};
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> FindKey(const std::vector<Line> &lines, SectionRange range, std::string_view key)
{
    for (std::size_t i = range.header + 1; i < range.end; ++i) {
        if (lines[i].kind == LineKind::Key && SameName(lines[i].name, key)) {
            return i;
        }
    }
    return std::nullopt;
}

std::string_view Unquote(std::string_view value)
{
    // Two characters at least, so that a lone quote is not taken as both ends. Only one pair goes:
    // ""a"" becomes "a" with its inner quotes kept.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

bool HasLineBreak(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> ProfileDocument::Find(std::string_view section, std::string_view key) const
{
    const std::vector<Line> lines = SplitLines(text_);
    const auto range = FindSection(lines, section);
    if (!range) {
        return std::nullopt;
    }
    const auto index = FindKey(lines, *range, key);
    if (!index) {
        return std::nullopt;
    }
    const Line &line = lines[*index];
    const std::string_view value =
        std::string_view(text_).substr(line.value_begin, line.content_end - line.value_begin);
    // Trimming comes first, since a blank after the closing quote would hide it; blanks inside the
    // quotes survive.
    return Unquote(TrimLine(value));
}

void ProfileDocument::Set(std::string_view section, std::string_view key, std::string_view value)
{
    const std::vector<Line> lines = SplitLines(text_);
    const std::string eol(LineEnd(text_));
    const auto range = FindSection(lines, section);

    if (!range) {
        std::string added;
        // Without this line end the header would join the last line. A text of only the byte order
        // mark needs none, and the header follows the mark directly.
        if (!text_.empty() && text_.back() != '\n' && text_ != kByteOrderMark) {
            added += eol;
        }
        added.append("[").append(section).append("]").append(eol);
        added.append(key).append("=").append(value).append(eol);
        text_ += added;
        return;
    }

    if (const auto index = FindKey(lines, *range, key)) {
        const Line &line = lines[*index];
        // Old quotes and trailing blanks go with the value, while the blanks after "=" and the
        // line end stay: "k = 'x' " set to y becomes "k = y".
        text_.replace(line.value_begin, line.content_end - line.value_begin, value);
        return;
    }

    // Starts at the header for a section without keys. Comments and blank lines after the last key
    // stay below the added line.
    std::size_t after = range->header;
    for (std::size_t i = range->header + 1; i < range->end; ++i) {
        if (lines[i].kind == LineKind::Key) {
            after = i;
        }
    }
    const Line &line = lines[after];
    std::string added;
    if (line.end == line.content_end) {
        // The last line of the file without a line end.
        added += eol;
    }
    added.append(key).append("=").append(value).append(eol);
    text_.insert(line.end, added);
}

void ProfileDocument::RemoveKey(std::string_view section, std::string_view key)
{
    const std::vector<Line> lines = SplitLines(text_);
    const auto range = FindSection(lines, section);
    if (!range) {
        return;
    }
    if (const auto index = FindKey(lines, *range, key)) {
        text_.erase(lines[*index].begin, lines[*index].end - lines[*index].begin);
    }
}

// Comments just above the next header count as lines of this section and go with it.
void ProfileDocument::RemoveSection(std::string_view section)
{
    const std::vector<Line> lines = SplitLines(text_);
    const auto range = FindSection(lines, section);
    if (!range) {
        return;
    }
    // Lines begin after the byte order mark, so the mark stays even when the first section is
    // removed.
    const std::size_t begin = lines[range->header].begin;
    const std::size_t end = lines[range->end - 1].end;
    text_.erase(begin, end - begin);
}

bool ProfileDocument::CanWriteSection(std::string_view section)
{
    // A "]" in the name is allowed, because reading closes the name at the last one in the line.
    return !HasLineBreak(section) && TrimLine(section) == section;
}

bool ProfileDocument::CanWrite(std::string_view section, std::string_view key, std::string_view value)
{
    // A "=" in the key would end it early: key "a=b" with value "1" would read back as key "a"
    // with value "b=1".
    return CanWriteSection(section) && !key.empty() && !HasLineBreak(key) && key.find('=') == std::string_view::npos &&
           key.front() != '[' && key.front() != ';' && TrimLine(key) == key && !HasLineBreak(value);
}

}  // namespace platform
