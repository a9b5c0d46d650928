// The instrument's command tree: every header it knows, in SCPI notation
// (upper-case letters are the short form, the whole keyword the long form),
// and the resolution of parsed headers against it, compound rules included:
// a header without a leading ":" is looked up beside the previous command.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scpi_parser.h"

namespace sim {

enum class Command {
    Cls,
    Ese,
    Esr,
    Idn,
    Opc,
    Rst,
    Sre,
    Stb,
    Tst,
    Wai,
    CommHeader,
    CommVerbose,
    StatusQEnable,
    StatusQMessage,
    StatusError,
    FlashWriteName,
    FlashWriteExecute,
    DirectWriteOffset,
    DirectWriteExecute,
    DumpEnable,
    DumpBin,
    FileWriteName,
    FileWriteExecute,
    FileReadName,
    FileReadExecute,
    FileMode,
    FileDelete,
    FileRename,
    FileCopy,
    FileCatalog,
    Reboot,
};

struct CommandKey {
    Command command = Command::Cls;
    bool query = false;
    bool operator==(const CommandKey &) const = default;
};

class CommandTree {
public:
    struct Node {
        std::string long_form;   // upper case
        std::string short_form;  // upper case
        const Node *parent = nullptr;
        std::vector<std::unique_ptr<Node>> children;
        std::optional<Command> set;
        std::optional<Command> query;
    };

    struct Resolved {
        CommandKey key;
        const Node *node = nullptr;  // null for common commands
    };

    static const CommandTree &instance();

    const Node *root() const { return &root_; }

    // Resolves a header starting from `path` (the node beside which the
    // previous command was found; the root at the start of a program
    // message) and moves `path` for the next unit. nullopt: undefined header.
    std::optional<Resolved> resolve(const scpi::Header &header, const Node *&path) const;

    // ":STATUS:ERROR" (long) or ":STAT:ERR" (short) for response headers.
    static std::string path_text(const Node *node, bool long_form);

    // The canonical spelling of a command, "*IDN?" or ":FILE:READ:EXECUTE?".
    std::string name(CommandKey key) const;

private:
    CommandTree();
    void add(std::string_view pattern, Command command);

    Node root_;
    std::vector<std::pair<std::string, CommandKey>> common_;
};

// Parses a header as the instrument would at the start of a message
// ("stat:err?", ":FLASHROM:DIRECTWRITE:EXECUTE", "*idn?"); nullopt when it
// names no command.
std::optional<CommandKey> parse_command_name(std::string_view text);

}  // namespace sim
