// The simulated instrument's model: parser, error queue, modes, flash and
// file storage, and the faults it shows. It knows nothing of sockets: the
// server hands it each complete message and delivers the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/command_table.h"
#include "sim/error_queue.h"
#include "sim/faults.h"
#include "sim/firmware_image.h"
#include "sim/flash_memory.h"
#include "sim/storage.h"

namespace sim {

inline constexpr const char *kDefaultMaker = "KESTRALE";
inline constexpr const char *kDefaultModel = "KX740";
inline constexpr const char *kDefaultSerial = "KX7400112";
inline constexpr const char *kDefaultBootVersion = "1.04";
inline constexpr std::size_t kDefaultFlashSize = 16u * 1024u * 1024u;
// Where :FLASh:WRITe:EXECute puts the named stored file.
inline constexpr std::uint32_t kDefaultFlashWriteOffset = 0x000C0000;
inline constexpr std::uint64_t kDefaultStorageSize = 256u * 1024u * 1024u;

struct Identity {
    std::string maker = kDefaultMaker;
    std::string model = kDefaultModel;
    std::string serial = kDefaultSerial;
    std::string boot_version = kDefaultBootVersion;
};

struct InstrumentConfig {
    Identity identity;
    std::size_t flash_size = kDefaultFlashSize;
    bool update_mode = true;             // at start
    bool reboot_to_update_mode = false;  // after :REBOOT:REBOOT:REBOOT
    std::uint32_t flash_write_offset = kDefaultFlashWriteOffset;
    std::uint64_t storage_size = kDefaultStorageSize;  // room for all stored files together
    std::optional<std::filesystem::path> flash_file;   // keep the flash in this file
    std::optional<std::string> reboot_serial;          // the serial number after a reboot
    // What *IDN? reports as the serial number when it is not the one the
    // instrument is reached by (a second instrument at the same address).
    std::optional<std::string> idn_serial;
};

// What one message did, for the link that delivered it.
struct Outcome {
    std::vector<std::uint8_t> reply;    // the response message; empty when nothing to read
    std::optional<std::size_t> cut_at;  // close the link after this many reply bytes
    bool close_connection = false;      // close the link now, answer nothing
    bool hang_up = false;               // close the link once the reply (if any) is delivered
    bool silent = false;                // answer nothing, ever (the host times out)
    bool reboot = false;                // the instrument restarts after this message
    std::vector<std::string> events;    // faults that fired, for the trace
};

class Instrument {
public:
    // Flash starts erased (all 0xFF), or as config.flash_file holds it.
    // Storage: make_memory_storage() or a folder. Throws when the flash
    // file cannot be used.
    Instrument(InstrumentConfig config, std::unique_ptr<Storage> storage);

    Outcome execute(std::span<const std::uint8_t> message);
    Outcome execute(std::string_view message);

    // Hands back a delivered reply's buffer: the next reply is built in it.
    // Large replies then cost no fresh memory (first-touch page faults of a
    // 64 MiB dump cost far more than copying it).
    void recycle(std::vector<std::uint8_t> buffer);

    // Queues an error that the link noticed (-410, -420, -363).
    void report(int code, std::string_view detail = {});

    // Restarts: settings and error queue cleared, flash and storage kept,
    // mode as configured for a reboot. The version becomes that of a firmware
    // image written whole since the last start (sim/firmware_image.h).
    void reboot();

    Faults &faults() { return faults_; }
    const InstrumentConfig &config() const { return config_; }
    std::span<const std::uint8_t> flash() const { return flash_.bytes(); }
    std::span<std::uint8_t> flash() { return flash_.bytes(); }
    Storage &storage() { return *storage_; }
    const Storage &storage() const { return *storage_; }
    bool update_mode() const { return update_mode_; }
    void set_update_mode(bool on) { update_mode_ = on; }
    bool dump_enabled() const { return dump_enabled_; }
    const ErrorQueue &errors() const { return errors_; }

private:
    struct Run;

    void execute_unit(const CommandTree::Resolved &resolved, const scpi::Unit &unit, Run &run);
    void reset_settings();
    void note_written(std::uint64_t offset, std::uint64_t size);
    bool check_count(const scpi::Unit &unit, std::size_t min, std::size_t max);
    bool check_update_mode();
    std::optional<std::string> name_param(const scpi::Param &param);
    bool storage_result(StorageStatus status, std::string_view name);
    bool storage_has_room(const std::string &target, std::uint64_t size);
    void respond(Run &run, const CommandTree::Resolved &resolved, std::string_view text);
    void respond_block(Run &run, const CommandTree::Resolved &resolved, std::span<const std::uint8_t> data,
                       bool read_back);
    void begin_response(Run &run, const CommandTree::Resolved &resolved);

    InstrumentConfig config_;
    std::unique_ptr<Storage> storage_;
    FlashMemory flash_;
    WrittenRanges written_;  // flash written since the last start
    Faults faults_;
    ErrorQueue errors_;
    bool update_mode_;

    bool header_ = false;
    bool verbose_ = true;
    bool queue_enabled_ = true;
    bool queue_message_ = true;
    int sre_ = 0;
    int ese_ = 0;
    int esr_ = 0;
    bool dump_enabled_ = false;
    std::uint32_t direct_offset_ = 0;
    std::optional<std::string> flash_write_name_;
    std::optional<std::string> file_write_name_;
    std::optional<std::string> file_read_name_;
    std::vector<std::uint8_t> spare_reply_;
    std::vector<std::uint8_t> file_buffer_;  // stored file on its way into a reply
};

}  // namespace sim
