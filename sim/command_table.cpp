/*
 * Turns parsed SCPI headers into command keys by walking a keyword tree, with a flat list beside
 * it for the commands that start with "*". The constructor feeds patterns to add(), which files
 * each command in the set or query slot of its last keyword's node. resolve() walks those nodes
 * from the root or from the caller's path, and name() goes the other way, from key to text. The
 * tree does not change once built; what moves between calls is the path pointer, which the caller
 * keeps.
 */
#include "sim/command_table.h"

#include <cctype>

namespace sim {
namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes above 0x7F have where char is signed.
std::string upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// A keyword must be exactly one of the two forms, in any letter case: STATus accepts "stat" and
// "status" but not "statu".
bool matches(const CommandTree::Node &node, std::string_view keyword) {
    std::string word = upper(keyword);
    return word == node.long_form || word == node.short_form;
}

}  // namespace

// Built on the first call and kept until the program ends, so Node pointers taken from it can be
// held as a path between messages.
const CommandTree &CommandTree::instance() {
    static const CommandTree tree;
    return tree;
}

CommandTree::CommandTree() {
    // Set and query forms are separate rows, so a form without a row, such as *CLS?, is undefined.
    // The names omit the "*", which name() puts back.
    common_ = {
        {"CLS", {Command::Cls, false}}, {"ESE", {Command::Ese, false}}, {"ESE", {Command::Ese, true}},
        {"ESR", {Command::Esr, true}},  {"IDN", {Command::Idn, true}},  {"OPC", {Command::Opc, false}},
        {"OPC", {Command::Opc, true}},  {"RST", {Command::Rst, false}}, {"SRE", {Command::Sre, false}},
        {"SRE", {Command::Sre, true}},  {"STB", {Command::Stb, true}},  {"TST", {Command::Tst, true}},
        {"WAI", {Command::Wai, false}},
    };
    add("COMMunicate:HEADer", Command::CommHeader);
    add("COMMunicate:HEADer?", Command::CommHeader);
    add("COMMunicate:VERBose", Command::CommVerbose);
    add("COMMunicate:VERBose?", Command::CommVerbose);
    add("STATus:QENable", Command::StatusQEnable);
    add("STATus:QENable?", Command::StatusQEnable);
    add("STATus:QMESsage", Command::StatusQMessage);
    add("STATus:QMESsage?", Command::StatusQMessage);
    add("STATus:ERRor?", Command::StatusError);
    add("SYSTem:ERRor?", Command::StatusError);
    add("SYSTem:ERRor:NEXT?", Command::StatusError);
    add("FLASh:WRITe:NAME", Command::FlashWriteName);
    add("FLASh:WRITe:NAME?", Command::FlashWriteName);
    add("FLASh:WRITe:EXECute", Command::FlashWriteExecute);
    // Keywords whose short form would clash (FLASHROM/FLASh, DUMPENABLE/
    // DUMPBIN) are accepted in their long form only.
    add("FLASHROM:DIRectwrite:OFFSet", Command::DirectWriteOffset);
    add("FLASHROM:DIRectwrite:OFFSet?", Command::DirectWriteOffset);
    add("FLASHROM:DIRectwrite:EXECute", Command::DirectWriteExecute);
    add("DUMPENABLE", Command::DumpEnable);
    add("DUMPBIN?", Command::DumpBin);
    add("FILE:WRITe:NAME", Command::FileWriteName);
    add("FILE:WRITe:NAME?", Command::FileWriteName);
    add("FILE:WRITe:EXECute", Command::FileWriteExecute);
    add("FILE:READ:NAME", Command::FileReadName);
    add("FILE:READ:NAME?", Command::FileReadName);
    add("FILE:READ:EXECute?", Command::FileReadExecute);
    add("FILE:MODE", Command::FileMode);
    add("FILE:MODE?", Command::FileMode);
    add("FILE:DELete", Command::FileDelete);
    add("FILE:REName", Command::FileRename);
    add("FILE:COPY", Command::FileCopy);
    add("FILE:CATalog?", Command::FileCatalog);
    // The command sits on the third node alone, so REB or REB:REB finds a node without a command
    // and stays undefined.
    add("REBoot:REBoot:REBoot", Command::Reboot);
}

// Takes a pattern such as "STATus:ERRor?": the "?" selects the query slot, and the rest becomes a
// node STATUS/STAT with a child ERROR/ERR. Patterns that differ only in the "?" end at the same
// node and fill its two slots.
void CommandTree::add(std::string_view pattern, Command command) {
    bool query = !pattern.empty() && pattern.back() == '?';
    if (query) pattern.remove_suffix(1);
    Node *node = &root_;
    while (!pattern.empty()) {
        auto colon = pattern.find(':');
        std::string_view keyword = pattern.substr(0, colon);
        pattern = colon == std::string_view::npos ? std::string_view{} : pattern.substr(colon + 1);
        std::string short_form;
        // The short form is the leading run of capitals: QMES from "QMESsage". A keyword written
        // wholly in capitals gets two equal forms, so it has no abbreviation.
        for (char c : keyword) {
            if (!std::isupper(static_cast<unsigned char>(c))) break;
            short_form += c;
        }
        std::string long_form = upper(keyword);
        Node *child = nullptr;
        // Nodes are shared by long form, so the short form given by the first pattern to use a
        // keyword is the one that stays.
        for (auto &existing : node->children) {
            if (existing->long_form == long_form) child = existing.get();
        }
        if (!child) {
            // Each node has its own allocation, so parent pointers and callers' paths survive when
            // the children vector grows.
            auto created = std::make_unique<Node>();
            created->long_form = long_form;
            created->short_form = short_form;
            created->parent = node;
            child = created.get();
            node->children.push_back(std::move(created));
        }
        node = child;
    }
    (query ? node->query : node->set) = command;
}

// The path moves on success of a tree command only; common commands and undefined headers leave it
// alone. After "STAT:ERR?" it points to the STATus node, so a following "QEN?" resolves as
// STATus:QENable?.
std::optional<CommandTree::Resolved> CommandTree::resolve(const scpi::Header &header, const Node *&path) const {
    if (header.common) {
        // A common header must carry at least one keyword, since front() is taken without a check.
        std::string name = upper(header.keywords.front());
        for (const auto &[text, key] : common_) {
            if (text == name && key.query == header.query) return Resolved{key, nullptr};
        }
        return std::nullopt;
    }
    const Node *node = header.absolute || !path ? &root_ : path;
    for (std::string_view keyword : header.keywords) {
        const Node *found = nullptr;
        for (const auto &child : node->children) {
            if (matches(*child, keyword)) {
                found = child.get();
                break;
            }
        }
        if (!found) return std::nullopt;
        node = found;
    }
    const auto &command = header.query ? node->query : node->set;
    if (!command) return std::nullopt;
    // The root carries no command, so a node that gets this far has a parent. After a one-keyword
    // command such as DUMPBIN? the path is the root again.
    path = node->parent;
    return Resolved{{*command, header.query}, node};
}

// Climbs from the node to the root and puts each keyword in front of the text so far. The root has
// no parent and adds nothing, and a null node gives an empty string.
std::string CommandTree::path_text(const Node *node, bool long_form) {
    std::string text;
    for (; node && node->parent; node = node->parent) {
        text.insert(0, long_form || node->short_form.empty() ? node->long_form : node->short_form);
        text.insert(0, ":");
    }
    return text;
}

std::string CommandTree::name(CommandKey key) const {
    for (const auto &[text, common] : common_) {
        if (common == key) return "*" + text + (key.query ? "?" : "");
    }
    // Depth-first search for the node carrying the command.
    std::vector<const Node *> stack{&root_};
    while (!stack.empty()) {
        const Node *node = stack.back();
        stack.pop_back();
        const auto &command = key.query ? node->query : node->set;
        // An empty slot compares unequal to any command, so nodes that only group others are
        // passed over.
        if (command == key.command) return path_text(node, true) + (key.query ? "?" : "");
        // The last child pushed is visited first, which decides between several headers for one
        // command: the StatusError query is found under SYSTem before STATus and is named
        // ":SYSTEM:ERROR?".
        for (const auto &child : node->children) stack.push_back(child.get());
    }
    return "?";
}

std::optional<CommandKey> parse_command_name(std::string_view text) {
    scpi::MessageParser parser(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
    scpi::Unit unit;
    scpi::ParseError error;
    if (parser.next(unit, error) != scpi::MessageParser::Status::Unit || !unit.params.empty()) {
        return std::nullopt;
    }
    scpi::Unit rest;
    // The text must hold exactly one unit: anything but the end after it is refused, as parameters
    // are above.
    if (parser.next(rest, error) != scpi::MessageParser::Status::End) return std::nullopt;
    // A null path makes resolve() start at the root, so the leading ":" is optional.
    const CommandTree::Node *path = nullptr;
    auto resolved = CommandTree::instance().resolve(unit.header, path);
    if (!resolved) return std::nullopt;
    return resolved->key;
}

}  // namespace sim
