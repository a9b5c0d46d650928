/*
 * Executes SCPI messages against a simulated instrument and collects what it would send back.
 * execute splits a message into units, resolves each header in the command tree, lets the
 * configured faults step in and hands the unit to execute_unit, whose cases check mode, parameter
 * count and values before they touch flash or storage. Answers go into the reply through
 * begin_response; problems go through report into the event register and, when enabled, the error
 * queue. Direct and file writes to flash both pass through note_written, and reboot uses that
 * record to decide whether the image in flash supplies the new version.
 */
#include "sim/instrument.h"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace sim {
namespace {

using scpi::Param;
using scpi::ParamKind;

constexpr std::string_view kNotInUpdateMode = "not in update mode";

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

void append(std::vector<std::uint8_t> &out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Only whole 2 MiB pages inside the vector's unused room are marked; a
// kernel without transparent huge pages refuses, and nothing changes.
void advise_huge_pages(std::vector<std::uint8_t> &buffer) {
    constexpr std::uintptr_t huge = 2u << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data() + buffer.size());
    // The end is rounded down and the start up, so no page holding used bytes or memory past the
    // buffer is marked. With less than one whole page left, end is not above first and nothing is
    // done.
    const auto end = reinterpret_cast<std::uintptr_t>(buffer.data() + buffer.capacity()) & ~(huge - 1);
    const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
    if (end > first) ::madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
}

// SCPI writes a quote inside a string as two: a"b becomes "a""b".
std::string quote_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        out += c;
        if (c == '"') out += '"';
    }
    out += '"';
    return out;
}

std::string upper(std::string_view text) {
    std::string out;
    for (char c : text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Detail text for an error: printable, bounded.
std::string shown(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 64)) {
        out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    }
    return out;
}

}  // namespace

// State of the message being executed.
struct Instrument::Run {
    Outcome &out;
    bool response_open = false;  // the current program message has a response
};

// The later members read config_, not the parameter, which has been moved from; config_ must
// therefore be declared before them in the class.
Instrument::Instrument(InstrumentConfig config, std::unique_ptr<Storage> storage)
    : config_(std::move(config)),
      storage_(std::move(storage)),
      flash_(config_.flash_size, config_.flash_file),
      update_mode_(config_.update_mode) {}

Outcome Instrument::execute(std::string_view message) { return execute(bytes(message)); }

void Instrument::recycle(std::vector<std::uint8_t> buffer) {
    // Only the larger buffer is kept, so that a big read-back does not have to allocate again next
    // time. Its contents do not matter, as execute clears it.
    if (buffer.capacity() > spare_reply_.capacity()) spare_reply_ = std::move(buffer);
}

// Units run in order and their effects stay even when a later one fails or a fault discards the
// reply. The spare buffer is taken over here and, unless it goes out with the reply, handed back
// through recycle.
Outcome Instrument::execute(std::span<const std::uint8_t> message) {
    Outcome out;
    out.reply = std::exchange(spare_reply_, {});
    out.reply.clear();
    Run run{out};
    const auto &tree = CommandTree::instance();
    const CommandTree::Node *path = tree.root();
    scpi::MessageParser parser(message);
    // One line end closes all answers of a program message; a message without an answer gets none.
    auto end_response = [&] {
        if (run.response_open) append(out.reply, faults_.carriage_return ? "\r\n" : "\n");
        run.response_open = false;
    };
    for (;;) {
        scpi::Unit unit;
        scpi::ParseError error;
        auto status = parser.next(unit, error);
        if (status == scpi::MessageParser::Status::End) break;
        if (status == scpi::MessageParser::Status::Error) {
            // The parser's error ends the loop, but answers collected before it are still closed
            // and returned.
            report(error.code, error.detail);
            break;
        }
        // Answers of different program messages go on separate lines, and a new one resolves its
        // headers from the root again.
        if (unit.starts_program_message) {
            end_response();
            path = tree.root();
        }
        auto resolved = tree.resolve(unit.header, path);
        if (!resolved) {
            report(-113, shown(unit.header.text));
            continue;
        }
        bool broken = false, refused = false, failed = false;
        int code = 0;
        bool hang_up = false;
        // The |= does not short-circuit, so each trigger is asked about the command even after one
        // has fired; the loops below keep to the same rule.
        for (auto &trigger : faults_.hang_up_after) hang_up |= trigger.fires(resolved->key);
        // The command is still carried out and answered; the event is noted once per call.
        if (hang_up && !out.hang_up) {
            out.events.push_back("fault: connection hangs up after answering " + tree.name(resolved->key));
            out.hang_up = true;
        }
        for (auto &trigger : faults_.break_at) broken |= trigger.fires(resolved->key);
        for (auto &trigger : faults_.refuse) refused |= trigger.fires(resolved->key);
        for (auto &trigger : faults_.error_at) {
            if (trigger.fires(resolved->key) && !failed) {
                failed = true;
                code = trigger.code;
            }
        }
        std::string name = broken || refused || failed ? tree.name(resolved->key) : std::string();
        // The faults are ranked: a break wins over a refusal, and that over an error. A break also
        // throws away answers from earlier units of the message.
        if (broken) {
            out.events.push_back("fault: connection broken at " + name);
            out.close_connection = true;
            recycle(std::exchange(out.reply, {}));
            return out;
        }
        if (refused) {
            out.events.push_back("fault: " + name + " refused, no answer");
            out.silent = true;
            recycle(std::exchange(out.reply, {}));
            return out;
        }
        // Here only this unit is skipped, and the error is recorded as if the command had caused
        // it.
        if (failed) {
            out.events.push_back("fault: error " + std::to_string(code) + " at " + name);
            report(code);
            continue;
        }
        execute_unit(*resolved, unit, run);
    }
    end_response();
    if (out.reply.empty()) recycle(std::exchange(out.reply, {}));  // nothing to send: keep the buffer
    return out;
}

// Sets the event register bit for the code's hundred and, if enabled, queues the error. For
// example -113 lies between -100 and -199 and sets 0x20, while -350 or a positive code falls
// through to 0x08. Code 0 means no error and changes nothing.
void Instrument::report(int code, std::string_view detail) {
    if (code == 0) return;
    int bit = 0;
    if (code <= -100 && code > -200)
        bit = 0x20;  // command error
    else if (code <= -200 && code > -300)
        bit = 0x10;  // execution error
    else if (code <= -400 && code > -500)
        bit = 0x04;  // query error
    else
        bit = 0x08;  // device-specific
    esr_ |= bit;
    if (queue_enabled_) errors_.push(code, detail);
}

// Shared by the reset command and reboot. Status registers, the error queue, response format and
// update mode are left alone here; reboot resets those itself.
void Instrument::reset_settings() {
    dump_enabled_ = false;
    direct_offset_ = 0;
    flash_write_name_.reset();
    file_write_name_.reset();
    file_read_name_.reset();
}

void Instrument::note_written(std::uint64_t offset, std::uint64_t size) {
    // Writing the image from its start again begins a new image: what came
    // before no longer counts towards it.
    if (offset == config_.flash_write_offset) written_.clear();
    written_.add(offset, offset + size);
}

// The Reboot command only sets a flag in the Outcome; the restart itself happens here. Flash and
// stored files stay, while settings, status registers and the error queue are reset.
void Instrument::reboot() {
    const std::uint64_t image_at = config_.flash_write_offset;
    // Both tests must pass. If an archive runs from 0 to 10240 but only the first 8192 bytes were
    // written since the last start, covers fails and the old version stays, even when older bytes
    // complete the archive. written_ must be cleared only after this question.
    if (auto image = image_version(flash_.bytes(), image_at); image && written_.covers(image_at, image->end)) {
        config_.identity.boot_version = image->version;
    }
    written_.clear();
    if (config_.reboot_serial) config_.identity.serial = *config_.reboot_serial;
    reset_settings();
    errors_.clear();
    header_ = false;
    verbose_ = true;
    queue_enabled_ = true;
    queue_message_ = true;
    sre_ = ese_ = esr_ = 0;
    update_mode_ = config_.reboot_to_update_mode;
}

// Returns false after reporting, so a caller just stops: -109 for too few parameters, -108 for too
// many.
bool Instrument::check_count(const scpi::Unit &unit, std::size_t min, std::size_t max) {
    if (unit.params.size() < min) {
        report(-109);
        return false;
    }
    if (unit.params.size() > max) {
        report(-108);
        return false;
    }
    return true;
}

// Callers ask this before looking at parameters, so outside update mode the error is -221 whatever
// was sent.
bool Instrument::check_update_mode() {
    if (!update_mode_) report(-221, kNotInUpdateMode);
    return update_mode_;
}

// Gives the canonical name, which is what callers store and pass to storage, not the text as sent.
// An unquoted parameter is a type error, -104; a quoted one that is no valid name gives -257.
std::optional<std::string> Instrument::name_param(const Param &param) {
    if (param.kind != ParamKind::String) {
        report(-104, "file name must be a quoted string");
        return std::nullopt;
    }
    auto name = canonical_storage_name(param.string_value);
    if (!name) report(-257, shown(param.string_value));
    return name;
}

bool Instrument::storage_result(StorageStatus status, std::string_view name) {
    switch (status) {
    case StorageStatus::Ok:
        return true;
    case StorageStatus::NotFound:
        report(-256, shown(name));
        break;
    case StorageStatus::ReadOnly:
        report(-250, "file is read-only;" + shown(name));
        break;
    case StorageStatus::BadName:
        report(-257, shown(name));
        break;
    case StorageStatus::Failed:
        report(-250, "storage write failed;" + shown(name));
        break;
    }
    return false;
}

bool Instrument::storage_has_room(const std::string &target, std::uint64_t size) {
    std::uint64_t used = 0;
    for (const auto &file : storage_->list()) {
        // The target's present size is not counted because the write replaces it. With room for
        // 1000, a target of 400 and 500 elsewhere, a new size up to 500 fits.
        if (file.name != target) used += file.size;
    }
    // used is tested first, as the files may already exceed the limit and the subtraction would
    // then wrap.
    if (used > config_.storage_size || size > config_.storage_size - used) {
        report(-254, "storage full");
        return false;
    }
    return true;
}

void Instrument::begin_response(Run &run, const CommandTree::Resolved &resolved) {
    // Further answers in the same program message are joined by a semicolon, as in 1;0.
    if (run.response_open) run.out.reply.push_back(';');
    run.response_open = true;
    if (header_ && resolved.node) {
        append(run.out.reply, CommandTree::path_text(resolved.node, verbose_));
        run.out.reply.push_back(' ');
    }
}

void Instrument::respond(Run &run, const CommandTree::Resolved &resolved, std::string_view text) {
    begin_response(run, resolved);
    append(run.out.reply, text);
}

// Writes a definite-length block: # then the number of digits, the length and the data, so 1048576
// bytes begin with #71048576. With read_back set, the configured faults alter the announced length
// or the bytes.
void Instrument::respond_block(Run &run, const CommandTree::Resolved &resolved, std::span<const std::uint8_t> data,
                               bool read_back) {
    begin_response(run, resolved);
    std::uint64_t announced = data.size();
    if (read_back && faults_.announce_delta != 0) {
        // Signed, so that a negative delta can shorten the length; below zero it stops at 0. The
        // data itself stays whole.
        std::int64_t changed = static_cast<std::int64_t>(announced) + faults_.announce_delta;
        announced = changed < 0 ? 0 : static_cast<std::uint64_t>(changed);
        run.out.events.push_back("fault: block announces " + std::to_string(announced) + " bytes for " +
                                 std::to_string(data.size()));
    }
    std::string digits = std::to_string(announced);
    std::string header = "#" + std::to_string(digits.size()) + digits;
    // Room for the block, the faults' extra bytes and the line end at once:
    // a block of many megabytes is neither zero-filled first nor moved to
    // grow, and its fresh pages come in huge pages where the kernel can.
    const std::size_t room = header.size() + data.size() + (read_back ? faults_.extra_bytes : 0) + 2;
    if (run.out.reply.capacity() < run.out.reply.size() + room) {
        run.out.reply.reserve(run.out.reply.size() + room);
        advise_huge_pages(run.out.reply);
    }
    append(run.out.reply, header);
    // The reply may already hold earlier answers, so fault positions are counted from here.
    std::size_t data_start = run.out.reply.size();
    run.out.reply.insert(run.out.reply.end(), data.begin(), data.end());
    if (!read_back) return;
    if (faults_.corrupt_byte && *faults_.corrupt_byte < data.size()) {
        run.out.reply[data_start + *faults_.corrupt_byte] ^= 0xFF;
        run.out.events.push_back("fault: read-back byte " + std::to_string(*faults_.corrupt_byte) + " inverted");
    }
    if (faults_.extra_bytes) {
        run.out.reply.insert(run.out.reply.end(), faults_.extra_bytes, std::uint8_t{0x5A});
        run.out.events.push_back("fault: " + std::to_string(faults_.extra_bytes) + " bytes beyond the announced block");
    }
    if (faults_.break_after) {
        std::uint64_t keep = std::min<std::uint64_t>(*faults_.break_after, data.size());
        // cut_at counts from the start of the reply, header included: for 100 bytes after "#3100"
        // in an otherwise empty reply, breaking after 10 gives 15. The reply is not shortened
        // here.
        run.out.cut_at = data_start + keep;
        run.out.events.push_back("fault: connection breaks after " + std::to_string(keep) + " block bytes");
    }
}

// Runs one unit. Each case checks before it acts, so a command refused for its mode or its
// parameters changes nothing but the error state.
void Instrument::execute_unit(const CommandTree::Resolved &resolved, const scpi::Unit &unit, Run &run) {
    const auto &params = unit.params;
    const bool query = resolved.key.query;
    int error = 0;
    auto integer = [&](const Param &param, std::int64_t min, std::int64_t max) {
        auto value = scpi::to_integer(param, min, max, error);
        if (!value) report(error);
        return value;
    };
    auto boolean = [&](const Param &param) {
        auto value = scpi::to_boolean(param, error);
        if (!value) report(error);
        return value;
    };
    auto setting = [&](bool &flag) {
        if (query) {
            if (check_count(unit, 0, 0)) respond(run, resolved, flag ? "1" : "0");
        } else if (check_count(unit, 1, 1)) {
            if (auto value = boolean(params[0])) flag = *value;
        }
    };
    auto mask = [&](int &value) {
        if (query) {
            if (check_count(unit, 0, 0)) respond(run, resolved, std::to_string(value));
        } else if (check_count(unit, 1, 1)) {
            if (auto v = integer(params[0], 0, 255)) value = static_cast<int>(*v);
        }
    };
    // The existence test is made when the name is set; the file may be gone by the time it is
    // used, which the execute commands find out from storage. A query without a name answers "".
    auto name_setting = [&](std::optional<std::string> &name, bool must_exist) {
        if (!check_update_mode()) return;
        if (query) {
            if (check_count(unit, 0, 0)) respond(run, resolved, quote_string(name.value_or("")));
            return;
        }
        if (!check_count(unit, 1, 1)) return;
        auto value = name_param(params[0]);
        if (!value) return;
        if (must_exist && !storage_->stat(*value)) {
            report(-256, shown(*value));
            return;
        }
        name = std::move(value);
    };

    switch (resolved.key.command) {
    case Command::Cls:
        if (check_count(unit, 0, 0)) {
            errors_.clear();
            esr_ = 0;
        }
        break;
    case Command::Ese:
        mask(ese_);
        break;
    case Command::Sre:
        mask(sre_);
        break;
    case Command::Esr:
        if (check_count(unit, 0, 0)) {
            // Reading clears the register, so the value must be in the reply first.
            respond(run, resolved, std::to_string(esr_));
            esr_ = 0;
        }
        break;
    case Command::Stb:
        if (check_count(unit, 0, 0)) {
            // 0x04 tells of queued errors, 0x20 of an event that ese_ lets through, and 0x40 is
            // added when sre_ selects either. With an empty queue and esr_, ese_ and sre_ all
            // 0x20, the answer is 96.
            int stb = (errors_.empty() ? 0 : 0x04) | ((esr_ & ese_) ? 0x20 : 0);
            if (stb & sre_) stb |= 0x40;
            respond(run, resolved, std::to_string(stb));
        }
        break;
    case Command::Idn:
        if (check_count(unit, 0, 0)) {
            // boot_version changes in reboot, so a newly written image does not show here before
            // the restart. idn_serial, when set, takes the place of the identity's serial.
            const auto &id = config_.identity;
            const std::string &serial = config_.idn_serial ? *config_.idn_serial : id.serial;
            respond(run, resolved, id.maker + "," + id.model + "," + serial + "," + id.boot_version);
        }
        break;
    case Command::Opc:
        if (!check_count(unit, 0, 0)) break;
        // Commands finish before the next unit starts, so the query can answer at once; the
        // command form sets the operation-complete bit.
        if (query)
            respond(run, resolved, "1");
        else
            esr_ |= 0x01;
        break;
    case Command::Rst:
        if (check_count(unit, 0, 0)) reset_settings();
        break;
    case Command::Tst:
        if (check_count(unit, 0, 0)) respond(run, resolved, "0");
        break;
    case Command::Wai:
        check_count(unit, 0, 0);
        break;
    case Command::CommHeader:
        setting(header_);
        break;
    case Command::CommVerbose:
        setting(verbose_);
        break;
    case Command::StatusQEnable:
        setting(queue_enabled_);
        break;
    case Command::StatusQMessage:
        setting(queue_message_);
        break;
    case Command::StatusError: {
        if (!check_count(unit, 0, 0)) break;
        ErrorEntry entry{0, std::string(standard_error_text(0))};
        if (auto next = errors_.pop()) {
            entry = std::move(*next);
        } else if (!update_mode_) {
            // In normal mode the status query never reports 0: that is how
            // the update program tells the modes apart.
            entry = ErrorEntry{1, "Not in update mode"};
        }
        respond(run, resolved, queue_message_ ? format_error(entry) : std::to_string(entry.code));
        break;
    }
    case Command::FlashWriteName:
        name_setting(flash_write_name_, true);
        break;
    case Command::FlashWriteExecute: {
        if (!check_update_mode() || !check_count(unit, 0, 0)) break;
        if (!flash_write_name_) {
            report(-221, "no file named for the flash write");
            break;
        }
        // The file is read whole before flash is touched, so a failed read leaves flash unchanged.
        std::vector<std::uint8_t> data;
        if (!storage_result(storage_->read(*flash_write_name_, data), *flash_write_name_)) break;
        std::uint64_t offset = config_.flash_write_offset;
        // Written as a subtraction because offset plus size could wrap; the first test keeps the
        // subtraction from going below zero.
        if (offset > flash_.size() || data.size() > flash_.size() - offset) {
            report(-222, "file does not fit in flash");
            break;
        }
        std::copy(data.begin(), data.end(), flash_.begin() + static_cast<std::ptrdiff_t>(offset));
        note_written(offset, data.size());
        break;
    }
    case Command::DirectWriteOffset:
        if (!check_update_mode()) break;
        if (query) {
            if (!check_count(unit, 0, 0)) break;
            char text[16];
            // Ten characters and the terminator fit in 16: offset 4096 reads #H00001000.
            std::snprintf(text, sizeof text, "#H%08X", direct_offset_);
            respond(run, resolved, text);
        } else if (check_count(unit, 1, 1)) {
            auto value = integer(params[0], 0, std::numeric_limits<std::uint32_t>::max());
            if (!value) break;
            if (static_cast<std::uint64_t>(*value) >= flash_.size()) {
                report(-222, "offset beyond the flash");
                break;
            }
            direct_offset_ = static_cast<std::uint32_t>(*value);
        }
        break;
    case Command::DirectWriteExecute: {
        if (!check_update_mode() || !check_count(unit, 1, 1)) break;
        if (params[0].kind != ParamKind::Block) {
            report(-104, "block data expected");
            break;
        }
        auto data = params[0].block;
        // The offset may equal the flash size after a block that ended at the last byte; then only
        // an empty block fits.
        if (direct_offset_ > flash_.size() || data.size() > flash_.size() - direct_offset_) {
            report(-222, "block reaches beyond the flash");
            break;
        }
        std::copy(data.begin(), data.end(), flash_.begin() + direct_offset_);
        note_written(direct_offset_, data.size());
        // The next block follows on unless a new offset is named.
        direct_offset_ = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(direct_offset_ + data.size(), std::numeric_limits<std::uint32_t>::max()));
        break;
    }
    case Command::DumpEnable:
        if (check_update_mode() && check_count(unit, 0, 0)) dump_enabled_ = true;
        break;
    case Command::DumpBin: {
        if (!check_update_mode() || !check_count(unit, 4, 4)) break;
        if (!dump_enabled_) {
            report(-203, "dump not enabled");
            break;
        }
        auto offset = integer(params[0], 0, std::numeric_limits<std::uint32_t>::max());
        if (!offset) break;
        auto length = integer(params[1], 0, std::numeric_limits<std::uint32_t>::max());
        if (!length) break;
        if (params[2].kind != ParamKind::Character || upper(params[2].text) != "BYTE") {
            report(params[2].kind == ParamKind::Character ? -224 : -104, "unit must be BYTE");
            break;
        }
        auto bank = integer(params[3], 0, 0);
        if (!bank) break;
        auto start = static_cast<std::uint64_t>(*offset);
        auto count = static_cast<std::uint64_t>(*length);
        // A range that starts exactly at the end is allowed if it is empty and answers #10.
        if (start > flash_.size() || count > flash_.size() - start) {
            report(-222, "range beyond the flash");
            break;
        }
        respond_block(run, resolved, std::as_const(flash_).bytes().subspan(start, count), true);
        break;
    }
    case Command::FileWriteName:
        name_setting(file_write_name_, false);
        break;
    case Command::FileWriteExecute: {
        if (!check_update_mode() || !check_count(unit, 1, 1)) break;
        if (params[0].kind != ParamKind::Block) {
            report(-104, "block data expected");
            break;
        }
        if (!file_write_name_) {
            report(-221, "no file named for writing");
            break;
        }
        if (!storage_has_room(*file_write_name_, params[0].block.size())) break;
        storage_result(storage_->write(*file_write_name_, params[0].block), *file_write_name_);
        break;
    }
    case Command::FileReadName:
        name_setting(file_read_name_, !query);
        break;
    case Command::FileReadExecute: {
        if (!check_update_mode() || !check_count(unit, 0, 0)) break;
        if (!file_read_name_) {
            report(-221, "no file named for reading");
            break;
        }
        // file_buffer_ is a member, so its capacity serves the next read; respond_block copies it
        // into the reply.
        if (!storage_result(storage_->read(*file_read_name_, file_buffer_), *file_read_name_)) break;
        respond_block(run, resolved, file_buffer_, true);
        break;
    }
    case Command::FileMode: {
        if (!check_update_mode()) break;
        if (query) {
            if (!check_count(unit, 1, 1)) break;
            auto name = name_param(params[0]);
            if (!name) break;
            auto file = storage_->stat(*name);
            if (!file) {
                report(-256, shown(*name));
                break;
            }
            respond(run, resolved, file->read_only ? "RO" : "RW");
            break;
        }
        if (!check_count(unit, 2, 2)) break;
        auto name = name_param(params[0]);
        if (!name) break;
        const Param &mode = params[1];
        if (mode.kind != ParamKind::String && mode.kind != ParamKind::Character) {
            report(-104, "mode must be RW or RO");
            break;
        }
        std::string value = upper(mode.kind == ParamKind::String ? mode.string_value : mode.text);
        if (value != "RW" && value != "RO") {
            report(-224, "mode must be RW or RO");
            break;
        }
        storage_result(storage_->set_read_only(*name, value == "RO"), *name);
        break;
    }
    case Command::FileDelete: {
        if (!check_update_mode() || !check_count(unit, 1, 1)) break;
        if (auto name = name_param(params[0])) storage_result(storage_->remove(*name), *name);
        break;
    }
    case Command::FileRename: {
        if (!check_update_mode() || !check_count(unit, 2, 2)) break;
        auto from = name_param(params[0]);
        if (!from) break;
        if (params[1].kind != ParamKind::String) {
            report(-104, "new name must be a quoted string");
            break;
        }
        // The new name is a plain name in the file's own folder.
        const std::string &leaf = params[1].string_value;
        auto to = canonical_storage_name(leaf);
        // The text as sent is searched as well, so a path is refused even when its canonical form
        // has no slash.
        if (!to || to->find('/') != std::string::npos || leaf.find('/') != std::string::npos) {
            report(-257, "new name must be a plain name;" + shown(leaf));
            break;
        }
        auto slash = from->rfind('/');
        // Renaming logs/a.txt to b.txt gives logs/b.txt; a file at the top has no folder to keep.
        std::string target = slash == std::string::npos ? *to : from->substr(0, slash + 1) + *to;
        storage_result(storage_->rename(*from, target), *from);
        break;
    }
    case Command::FileCopy: {
        if (!check_update_mode() || !check_count(unit, 2, 2)) break;
        auto from = name_param(params[0]);
        if (!from) break;
        auto to = name_param(params[1]);
        if (!to) break;
        auto source = storage_->stat(*from);
        if (source && !storage_has_room(*to, source->size)) break;
        storage_result(storage_->copy(*from, *to), *from);
        break;
    }
    case Command::FileCatalog: {
        if (!check_update_mode() || !check_count(unit, 0, 0)) break;
        std::string text;
        for (const auto &file : storage_->list()) {
            if (!text.empty()) text += ',';
            // Name, size and mode share one string, such as "logs/a.txt,120,RW"; the strings are
            // joined by commas.
            text += quote_string(file.name + "," + std::to_string(file.size) + "," + (file.read_only ? "RO" : "RW"));
        }
        respond(run, resolved, text.empty() ? "\"\"" : text);
        break;
    }
    case Command::Reboot:
        // Only a request: units after this one still run, and the reply is completed before the
        // caller sees the flag.
        if (check_count(unit, 0, 0)) run.out.reboot = true;
        break;
    }
}

}  // namespace sim
