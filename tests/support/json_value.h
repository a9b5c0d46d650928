// A strict reader of one JSON text (RFC 8259), for tests that check what a
// program prints: raw control characters in strings, bad escapes, invalid
// UTF-8 and trailing text are refused.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace testsupport {

struct JsonValue;
using JsonObject = std::map<std::string, JsonValue>;
using JsonArray = std::vector<JsonValue>;

struct JsonValue {
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>, std::shared_ptr<JsonObject>>
        value;

    bool IsObject() const { return std::holds_alternative<std::shared_ptr<JsonObject>>(value); }
    const JsonObject &Object() const { return *std::get<std::shared_ptr<JsonObject>>(value); }
    bool IsArray() const { return std::holds_alternative<std::shared_ptr<JsonArray>>(value); }
    const JsonArray &Array() const { return *std::get<std::shared_ptr<JsonArray>>(value); }
    bool IsString() const { return std::holds_alternative<std::string>(value); }
    const std::string &String() const { return std::get<std::string>(value); }
    bool IsNumber() const { return std::holds_alternative<double>(value); }
    double Number() const { return std::get<double>(value); }
    bool IsBool() const { return std::holds_alternative<bool>(value); }
    bool Bool() const { return std::get<bool>(value); }

    // Member of an object; throws std::out_of_range when missing.
    const JsonValue &operator[](const std::string &key) const { return Object().at(key); }
    bool Has(const std::string &key) const { return IsObject() && Object().contains(key); }
};

// The value of text, nullopt when text is not exactly one valid JSON value.
std::optional<JsonValue> ParseJson(std::string_view text);

// Each line of text parsed as one JSON object; nullopt when any line is not.
std::optional<std::vector<JsonValue>> ParseJsonLines(std::string_view text);

}  // namespace testsupport
