// The text of a settings file in the classic ini form, read and edited in
// memory with the private-profile rules. Edits touch only the bytes of the
// line they change; every other byte stays as it was.
//
// Reading rules:
// - A UTF-8 byte order mark at the start is kept and skipped.
// - Lines end with a line feed; a carriage return before it belongs to the
//   line end. New lines use the line end of the file's first line (CRLF or
//   LF); a file without one gets LF.
// - "[name]" (blanks allowed around it and around the name; the name ends at
//   the line's last "]") begins a section. Lines before the first section
//   belong to none.
// - "key=value" is a key line; blanks around the key and the value are
//   dropped, then one pair of equal surrounding quotes (" or ') around the
//   value.
// - Lines beginning with ";" are comments; they, blank lines and any other
//   line are kept and never match.
// - Section and key names are compared without regard to ASCII case; the
//   first matching section is the only one looked at, and in it the first
//   matching key.
#ifndef PLATFORM_PROFILE_DOCUMENT_H
#define PLATFORM_PROFILE_DOCUMENT_H

#include <optional>
#include <string>
#include <string_view>

namespace platform {

class ProfileDocument {
public:
    explicit ProfileDocument(std::string text) : text_(std::move(text)) {}

    const std::string &Text() const { return text_; }

    // The value of the key, unquoted; nullopt when the section or the key is
    // missing. The view is valid until the next edit.
    std::optional<std::string_view> Find(std::string_view section, std::string_view key) const;

    // Sets the value: the existing value is replaced in place; a missing key
    // is added after the last key line of its section (after the header when
    // it has none); a missing section is added at the end of the text.
    void Set(std::string_view section, std::string_view key, std::string_view value);

    // Removes the key's line; nothing happens when it is missing.
    void RemoveKey(std::string_view section, std::string_view key);

    // Removes the section's header and every line up to the next section.
    void RemoveSection(std::string_view section);

    // Whether the names and the value can be written so that they read back
    // as the same names and value, and add no lines of their own: no line
    // breaks; a key neither empty nor holding "=" nor beginning with "[" or
    // ";"; names without surrounding blanks.
    static bool CanWrite(std::string_view section, std::string_view key, std::string_view value);
    static bool CanWriteSection(std::string_view section);

private:
    std::string text_;
};

}  // namespace platform

#endif
