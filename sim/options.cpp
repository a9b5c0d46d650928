/*
 * Turns the argument list into a ProgramOptions value or into one sentence saying what is wrong,
 * and supplies the help text. parse_options() goes through the arguments once, left to right;
 * small local helpers fetch a value, convert it and store it, and they share one problem slot that
 * is checked after each option. Numbers go through parse_size() or parse_signed(), texts for the
 * *IDN? reply through valid_field(). Rules that involve two options are checked after the loop, so
 * the order of the options on the command line does not matter to them.
 */
#include "sim/options.h"

#include "sim/server.h"
#include "sim/usb_gadget.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace sim {
namespace {

// Reads the whole text as a decimal number with an optional sign: "-4" gives -4 and "+8" gives 8.
// Unlike parse_size() it knows no suffix and no hexadecimal, so "4K" and "0x4" give nullopt.
std::optional<std::int64_t> parse_signed(std::string_view text) {
    std::int64_t value = 0;
    // std::from_chars accepts a leading minus but no plus, so the plus is taken off first. A lone
    // "+" leaves an empty text, which is refused below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Three failures are told apart from success here: nothing to read, no number or one outside
    // 64 bits (ec is set), and characters left over, as in "12x", where end stops at the x.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Identity fields become parts of the comma-separated *IDN? reply.
bool valid_field(std::string_view text) {
    // An empty field would leave a gap between two commas of the reply. The limit counts bytes,
    // not characters, so 64 is reached sooner with multi-byte UTF-8 text.
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the control
        // character test. The cast keeps them above 0x7f, so UTF-8 text passes.
        auto u = static_cast<unsigned char>(c);
        // A comma would shift the fields that follow it in the reply. Control characters, DEL,
        // semicolons and double quotes are refused as well; blanks are allowed.
        if (u < 0x20 || u == 0x7f || c == ',' || c == ';' || c == '"') return false;
    }
    return true;
}

}  // namespace

// Works from both ends of the text: the last character may set the scale, the first two the base,
// and what remains must be digits to the end. "0x10K" becomes scale 1024, base 16, digits "10", so
// 16 * 1024 = 16384. Many options that are not byte counts come through here too, such as ports,
// times and USB ids, so a change affects them all.
std::optional<std::uint64_t> parse_size(std::string_view text) {
    std::uint64_t scale = 1;
    if (!text.empty()) {
        // std::toupper is undefined for negative values other than EOF, hence the cast. K, M and G
        // are no hexadecimal digits, so taking the suffix off first cannot eat part of a number
        // like 0x1F.
        switch (std::toupper(static_cast<unsigned char>(text.back()))) {
        case 'K':
            scale = 1ull << 10;
            break;
        case 'M':
            scale = 1ull << 20;
            break;
        case 'G':
            scale = 1ull << 30;
            break;
        default:
            break;
        }
        // A suffix alone, as in "K", leaves an empty text here and is refused after the
        // conversion.
        if (scale != 1) text.remove_suffix(1);
    }
    int base = 10;
    // std::from_chars does not skip a 0x prefix itself. The length must be above 2, so a bare "0x"
    // stays decimal: the conversion stops at the x and the text is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The target is unsigned, so std::from_chars takes no minus sign and "-1" is refused here
    // instead of wrapping to a huge count. Blanks, fractions and a second suffix fail as well,
    // since the conversion has to reach the end of the text.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Dividing the limit avoids the overflow that multiplying first would cause. For G the largest
    // value is 2^34 - 1: "17179869183G" still fits, while "17179869184G" would be exactly 2^64 and
    // is refused.
    if (value > std::numeric_limits<std::uint64_t>::max() / scale) return std::nullopt;
    return value * scale;
}

// The text is fixed: the defaults and limits in it are typed by hand, not taken from
// ProgramOptions or the checks in parse_options(). A changed default, such as the 300 ms of
// reboot_time, has to be changed here too.
std::string help_text() {
    // The raw string ends at the first closing parenthesis directly followed by a double quote, so
    // the help text must not contain that pair. Line breaks and blanks are printed as they stand
    // here.
    return R"(Usage: instrument-sim [OPTION]...
A simulated USB measuring instrument. It listens on the UNIX socket
<folder>/<serial>.sock, answers the instrument's commands and keeps a flash
memory and a file storage. It runs until SIGINT, SIGTERM or SIGHUP, or until
its standard input ends when that is a pipe or a terminal; then it removes the
socket (as if unplugged) and writes the files asked for below.
Once ready it prints "listening on <socket path>".

Where:
  --dir DIR              simulator folder (default: $METERIO_SIM_DIR, else
                         $XDG_RUNTIME_DIR/meterio-sim, else /tmp/meterio-sim-<uid>;
                         created with mode 0700 when missing; refused unless it
                         is a folder of yours that nobody else may write into)

Identity (*IDN? answers MAKER,MODEL,SERIAL,BOOT-VERSION):
  --serial TEXT          serial number, also the socket's name (default KX7400112);
                         1-48 printable characters without blanks, '/', '\', ':'
  --maker TEXT           maker (default KESTRALE)
  --model TEXT           model (default KX740)
  --boot-version TEXT    boot program version (default 1.04)

Memory:
  --flash-size N         flash size in bytes; K, M, G suffixes (default 16M)
  --flash-in FILE        initial flash contents from offset 0 (default all 0xFF)
  --flash-write-offset N where :FLASh:WRITe:EXECute writes the named stored file
                         (default 0xC0000)
  --storage-dir DIR      keep the file storage in DIR, so it can be looked at
                         (default: in memory)
  --storage-size N       room for all stored files together; K, M, G suffixes
                         (default 256M; beyond it writes fail with -254)
                         A message longer than the flash or 64M (whichever is
                         more) plus 1M is dropped with error -363.
  --flash-out FILE       write the flash contents to FILE when stopping
  --flash-file FILE      keep the flash in FILE (created erased when missing,
                         else exactly the flash size), so that it survives the
                         program being killed, like non-volatile memory
  --storage-out DIR      write the storage's files into DIR when stopping
                         (DIR must be missing or empty at start)
  --trace FILE           write every message received and sent to FILE
                         (commands as text, block data as its length)

Modes:
  --normal-mode          start in normal mode: the status query answers
                         1,"Not in update mode" and the update commands fail
  --reboot-to-update     come back in update mode after :REBOOT:REBOOT:REBOOT
                         (default: normal mode)
  --reboot-time MS       how long the socket is gone while rebooting (default 300;
                         at most an hour, which keeps it away for a test)
  --reboot-serial TEXT   come back from a reboot under this serial number (socket
                         name and *IDN?), as a firmware that lost its own would
  --idn-serial TEXT      answer *IDN? with this serial number while the socket or
                         USB device keeps --serial, as another instrument at the
                         same address would

Firmware version. After a reboot *IDN? answers with the version of the
firmware image at the flash write offset, when that image is a tar archive
with a top-level entry "Version.txt" (the version on its first line: 1-48
printable characters, no comma) and every byte of the archive, through its
two closing zero blocks, was written since the instrument last started. A
write cut off part way, a damaged archive or one without "Version.txt" keeps
the version it ran before (at start --boot-version).

Faults. CMD is a command header as the instrument reads it, any case, long
or short form (":DUMPBIN?", "stat:err?", ":FLASHROM:DIRECTWRITE:EXECUTE");
CMD@N applies to its N-th arrival only, CMD@N+ to the N-th and later ones,
plain CMD to every one. Options may be repeated.
  --break-at CMD         close the connection when CMD arrives
  --refuse CMD           swallow CMD and the rest of its message, never answer
  --error-at CMD=CODE    do not execute CMD, queue error CODE (e.g. -200)
  --hangup-after CMD     carry out CMD's message and send its reply, then close
                         the connection; the host cannot send from the moment
                         that reply goes out, so its next command fails to send
                         ("stat:err?@3": the host's command after the third
                         status query). Without a reply it closes at once.
  --corrupt-readback N   invert data byte N of read-back blocks
                         (:DUMPBIN?, :FILE:READ:EXECute?)
  --readback-announce D  read-back blocks announce D bytes more (D < 0: fewer)
                         than they carry
  --readback-extra N     read-back blocks carry N bytes beyond the announced ones
  --break-readback-after N  close the connection after N data bytes of a
                         read-back block
  --crlf                 end replies with a carriage return and line feed
  --reply-delay MS       replies become readable MS milliseconds late
  --latency MS           each frame, either way, takes MS milliseconds more
  --rate N               link pace in bytes per second; K, M suffixes

USB device (instead of the socket; needs root, configfs, libcomposite and
usb_f_fs): a USBTMC/USB488 instrument on a USB device controller, as the
kernel's usbtmc driver on the other end of the cable sees it. Breaking the
connection and rebooting unplug it for the reboot time.
  --usb-gadget UDC       plug into the controller UDC (a name in /sys/class/udc,
                         e.g. dummy_udc.0); ready when it prints "plugged into"
  --usb-vendor-id N      idVendor (default 0x1d6b)
  --usb-product-id N     idProduct (default 0x0104)
  --usb-gadget-name NAME configfs gadget and FunctionFS instance name
                         (default usbtmc-<serial>)
  --usb-unplug-after N   unplug once N message bytes have come in since it
                         was plugged in; it stays out until the gadget's UDC
                         file is written again (plugged back in from outside)
  --usb-refuse-clear     answer every device clear (INITIATE_CLEAR) with
                         STATUS_FAILED: the host's clear fails
  --usb-max-transfer N   send at most N bytes of a reply in one DEV_DEP_MSG_IN
                         (end of message on the last one only): a longer reply
                         takes several of the host's requests (default: as
                         many as the host asks for)
  --usb-stall-in-at N    answer the N-th request for a reply (counted from 1
                         since start) by halting bulk-in; the reply stays and
                         goes out on the next request once the host has
                         cleared the halt
  --usb-wrong-tag-at N   send the N-th reply transfer with the bTag of the
                         request before it, late (see below)
  --usb-wrong-tag-delay MS  how late that reply goes out (default 1000)

On the network (instead of the socket): the instrument at one address of this
machine, speaking VXI-11 (with its own portmapper on TCP and UDP) and raw SCPI
on a TCP socket at once; every VXI-11 link and socket connection is a host of
its own, as on the socket. Ready when it prints "listening on".
  --lan ADDRESS          serve at ADDRESS: IPv4 (127.0.0.2) or bracketed IPv6
                         ([::1]); ports below 1024 need privileges
  --vxi11-port N         VXI-11 core channel (default 0: one the system picks;
                         the portmapper tells it)
  --abort-port N         VXI-11 abort channel (default 0: one the system picks;
                         create_link tells it)
  --socket-port N        raw SCPI socket: a message ends with a line feed,
                         except within a quoted string or a #<n><length> block
                         (default 5025)
  --portmap-port N       the portmapper, or where rpcbind is with --rpcbind
                         (default 111)
  --rpcbind              serve no portmapper: register the core channel with
                         the system's rpcbind (on the loopback address) instead,
                         and unregister when stopping
  --max-recv-size N      maxRecvSize that create_link reports and device_write
                         keeps to (default and least 1024, the size hosts split
                         their writes by: with more, some hosts send a write of
                         1025 up to N bytes without END)
  --lan-reset-after N    reset (TCP RST) a connection once N bytes came in on it
  --lan-silent           accept connections and read them, never answer
  --lan-rpc-error N=CODE the N-th device_write or device_read (together, from 1)
                         answers VXI-11 error CODE: 11 (locked) or 15 (timeout)
  --lan-accept-delay MS  accept a waiting connection MS milliseconds late

  --help                 show this text
)";
}

// Returns at the first problem, so a caller sees one reason at a time and no half-filled options.
// When an option with a value is repeated, the later value replaces the earlier one; the command
// triggers add up instead. It opens no files and no devices: paths and names are only stored.
std::variant<ProgramOptions, std::string> parse_options(int argc, const char *const *argv) {
    ProgramOptions options;
    auto &identity = options.instrument.identity;
    // Creates the LAN settings on first use. Any LAN option may therefore come before --lan, and
    // one given without --lan leaves settings with an empty address, which the check after the
    // loop turns into an error.
    auto lan_config = [&]() -> lan::LanConfig & {
        if (!options.lan) options.lan.emplace();
        return *options.lan;
    };
    // Starts at 1 to pass over the program name. The take() helper also advances i when a value
    // stands in an argument of its own.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool has_value = false;
        // Splits at the first equals sign only, so a value may contain more of them:
        // "--error-at=stat:err?=-200" gives the option --error-at and the value "stat:err?=-200".
        // The value must be cut out before arg is shortened, because both are views of the same
        // argument.
        if (auto equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            has_value = true;
        }
        // Prefers the value after the equals sign, even an empty one, and otherwise uses up the
        // next argument whatever it looks like. This makes "--readback-announce -4" work, but also
        // means that "--dir --crlf" names a folder "--crlf". Call it at most once per option,
        // since each call may consume an argument.
        auto take = [&]() -> std::optional<std::string_view> {
            if (has_value) return value;
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        // For options without a value. The next argument is left alone and is read as an option of
        // its own, while "--crlf=1" is refused. The result goes into problem; target is changed on
        // success only and can only become true.
        auto flag = [&](bool &target) -> std::optional<std::string> {
            if (has_value) return std::string(arg) + " takes no value";
            target = true;
            return std::nullopt;
        };
        std::optional<std::string> problem;
        // Records the missing value in problem, so callers just skip their work on nullopt and
        // need no message of their own.
        auto need = [&](std::string_view name) -> std::optional<std::string_view> {
            auto v = take();
            if (!v) problem = std::string(name) + " needs a value";
            return v;
        };
        // On failure target keeps what it held and problem is set. Callers that pass a local n of
        // 0 must look at problem before checking the range, or "must not be 0" would replace the
        // real reason, such as "is not a byte count".
        auto size_value = [&](std::string_view name, std::uint64_t &target) {
            if (auto v = need(name)) {
                if (auto n = parse_size(*v))
                    target = *n;
                else
                    problem = std::string(name) + ": '" + std::string(*v) + "' is not a byte count";
            }
        };
        // The number goes through size_value(), so suffixes work here too: "2K" is 2048 ms. The
        // limit of 3,600,000 ms is one hour and is itself allowed, as is 0. Checking before the
        // conversion keeps huge counts out of the milliseconds type.
        auto millis = [&](std::string_view name, std::chrono::milliseconds &target) {
            std::uint64_t n = 0;
            size_value(name, n);
            if (!problem && n > 3'600'000) problem = std::string(name) + " is more than an hour";
            if (!problem) target = std::chrono::milliseconds(n);
        };
        // An empty path, as from "--trace=", is refused rather than stored, since a stored path
        // means that the option was given.
        auto path_value = [&](std::string_view name, std::optional<std::filesystem::path> &target) {
            if (auto v = need(name)) {
                if (v->empty())
                    problem = std::string(name) + " needs a path";
                else
                    target = std::filesystem::path(*v);
            }
        };
        auto text_value = [&](std::string_view name, std::string &target) {
            if (auto v = need(name)) {
                if (!valid_field(*v))
                    problem = std::string(name) + ": '" + std::string(*v) +
                              "' must be 1-64 printable characters without , ; \"";
                else
                    target = std::string(*v);
            }
        };
        // Appends rather than replaces, so one option can be given several times for different
        // commands. with_code tells parse_trigger() to expect CMD=CODE, which --error-at alone
        // needs; on failure its reason is put behind the option's name.
        auto trigger = [&](std::string_view name, std::vector<CommandTrigger> &target, bool with_code) {
            if (auto v = need(name)) {
                std::string why;
                if (auto t = parse_trigger(*v, with_code, why))
                    target.push_back(*t);
                else
                    problem = std::string(name) + ": " + why;
            }
        };

        if (arg == "--help" || arg == "-h") {
            // Sets a flag and goes on parsing, so a wrong option after --help still makes the
            // whole call return an error.
            options.help = true;
        } else if (arg == "--dir") {
            path_value(arg, options.dir);
        } else if (arg == "--serial") {
            if (auto v = need(arg)) {
                identity.serial = std::string(*v);
                // The serial number has two uses with their own rules: valid_serial() checks it as
                // the name of the socket file, valid_field() as a part of the *IDN? reply. It is
                // already stored at this point, which does no harm because a problem discards all
                // options.
                if (!valid_serial(*v) || !valid_field(*v)) {
                    problem = "--serial: '" + identity.serial + "' cannot name a socket file";
                }
            }
        } else if (arg == "--maker") {
            text_value(arg, identity.maker);
        } else if (arg == "--model") {
            text_value(arg, identity.model);
        } else if (arg == "--boot-version") {
            text_value(arg, identity.boot_version);
        } else if (arg == "--flash-size") {
            std::uint64_t n = 0;
            size_value(arg, n);
            // The upper limit is inclusive: "4G" is 4294967296 bytes and passes, one byte more
            // does not.
            if (!problem && (n == 0 || n > (4ull << 30))) problem = "--flash-size must be from 1 byte to 4G";
            if (!problem) options.instrument.flash_size = static_cast<std::size_t>(n);
        } else if (arg == "--flash-in") {
            path_value(arg, options.flash_in);
        } else if (arg == "--flash-write-offset") {
            std::uint64_t n = 0;
            size_value(arg, n);
            // The offset is stored in 32 bits, so "4G" is one too many and 0xffffffff is the last
            // value accepted. It is not compared with the flash size here, which a later option
            // may still change.
            if (!problem && n > std::numeric_limits<std::uint32_t>::max())
                problem = "--flash-write-offset beyond 32 bits";
            if (!problem) options.instrument.flash_write_offset = static_cast<std::uint32_t>(n);
        } else if (arg == "--storage-size") {
            size_value(arg, options.instrument.storage_size);
        } else if (arg == "--storage-dir") {
            path_value(arg, options.storage_dir);
        } else if (arg == "--flash-file") {
            path_value(arg, options.instrument.flash_file);
        } else if (arg == "--flash-out") {
            path_value(arg, options.flash_out);
        } else if (arg == "--storage-out") {
            path_value(arg, options.storage_out);
        } else if (arg == "--trace") {
            path_value(arg, options.trace);
        } else if (arg == "--normal-mode") {
            // The option switches something off, while flag() can only set true. The local
            // variable takes the true and is then turned into update_mode = false; with
            // "--normal-mode=x" it stays false and the mode is left as it was.
            bool normal = false;
            problem = flag(normal);
            if (normal) options.instrument.update_mode = false;
        } else if (arg == "--reboot-to-update") {
            problem = flag(options.instrument.reboot_to_update_mode);
        } else if (arg == "--reboot-serial") {
            if (auto v = need(arg)) {
                options.instrument.reboot_serial = std::string(*v);
                if (!valid_serial(*v) || !valid_field(*v)) {
                    problem = "--reboot-serial: '" + std::string(*v) + "' cannot name a socket file";
                }
            }
        } else if (arg == "--idn-serial") {
            if (auto v = need(arg)) {
                options.instrument.idn_serial = std::string(*v);
                // This number appears in the reply only and names no socket, so valid_field() is
                // enough and characters such as '/' are allowed, unlike for --serial.
                if (!valid_field(*v)) problem = "--idn-serial: '" + std::string(*v) + "' cannot be a *IDN? field";
            }
        } else if (arg == "--reboot-time") {
            millis(arg, options.reboot_time);
        } else if (arg == "--break-at") {
            trigger(arg, options.faults.break_at, false);
        } else if (arg == "--refuse") {
            trigger(arg, options.faults.refuse, false);
        } else if (arg == "--error-at") {
            trigger(arg, options.faults.error_at, true);
        } else if (arg == "--hangup-after") {
            trigger(arg, options.faults.hang_up_after, false);
        } else if (arg == "--corrupt-readback") {
            std::uint64_t n = 0;
            size_value(arg, n);
            if (!problem) options.faults.corrupt_byte = n;
        } else if (arg == "--readback-announce") {
            if (auto v = need(arg)) {
                auto n = parse_signed(*v);
                // Zero would change nothing and is refused. The limits of 2^40 either way are
                // inclusive and keep later sums with a block length far from the 64-bit limits.
                if (!n || *n == 0 || *n < -(1ll << 40) || *n > (1ll << 40))
                    problem = "--readback-announce needs a non-zero whole number";
                else
                    options.faults.announce_delta = *n;
            }
        } else if (arg == "--readback-extra") {
            size_value(arg, options.faults.extra_bytes);
            // The count is checked after it was stored; an excess, anything above 1073741824,
            // still ends the parse and the stored value goes with it.
            if (!problem && options.faults.extra_bytes > (1ull << 30)) problem = "--readback-extra is more than 1G";
        } else if (arg == "--break-readback-after") {
            std::uint64_t n = 0;
            size_value(arg, n);
            if (!problem) options.faults.break_after = n;
        } else if (arg == "--crlf") {
            problem = flag(options.faults.carriage_return);
        } else if (arg == "--reply-delay") {
            millis(arg, options.faults.reply_delay);
        } else if (arg == "--latency") {
            millis(arg, options.faults.frame_latency);
        } else if (arg == "--usb-gadget") {
            if (auto v = need(arg)) {
                // The name has to be a single entry of /sys/class/udc, so a slash, which would
                // make it a path, is refused along with a line break and an empty name.
                if (v->empty() || v->find('/') != std::string_view::npos || v->find('\n') != std::string_view::npos) {
                    problem = "--usb-gadget needs a controller name from /sys/class/udc";
                } else {
                    options.usb_udc = std::string(*v);
                }
            }
        } else if (arg == "--usb-vendor-id" || arg == "--usb-product-id") {
            // Both ids share this branch and the number rules of parse_size(): 0x1d6b and 7531
            // mean the same, but "1d6b" without its 0x is refused. The 16-bit check has to come
            // before the narrowing cast.
            std::uint64_t n = 0;
            size_value(arg, n);
            if (!problem && n > 0xffff) problem = std::string(arg) + " must be at most 0xffff";
            if (!problem)
                (arg == "--usb-vendor-id" ? options.usb_vendor_id : options.usb_product_id) =
                    static_cast<std::uint16_t>(n);
        } else if (arg == "--usb-gadget-name") {
            if (auto v = need(arg)) {
                if (!valid_gadget_name(*v))
                    problem =
                        "--usb-gadget-name: '" + std::string(*v) + "' must be 1-40 letters, digits, '.', '_', '-'";
                else
                    options.usb_gadget_name = std::string(*v);
            }
        } else if (arg == "--usb-unplug-after") {
            std::uint64_t n = 0;
            size_value(arg, n);
            if (!problem && n == 0) problem = "--usb-unplug-after needs a byte count above 0";
            if (!problem) options.usb_unplug_after = n;
        } else if (arg == "--usb-refuse-clear") {
            problem = flag(options.usb_refuse_clear);
        } else if (arg == "--usb-max-transfer") {
            std::uint64_t n = 0;
            size_value(arg, n);
            // Zero must be refused here because usb_max_transfer uses 0 to mean no limit of its
            // own.
            if (!problem && (n == 0 || n > 0xffffffffull)) problem = "--usb-max-transfer must be from 1 byte to 4G-1";
            if (!problem) options.usb_max_transfer = static_cast<std::size_t>(n);
        } else if (arg == "--usb-stall-in-at" || arg == "--usb-wrong-tag-at") {
            std::uint64_t n = 0;
            size_value(arg, n);
            // Both options count requests or transfers from 1, so a 0 would name an event that
            // cannot occur.
            if (!problem && n == 0) problem = std::string(arg) + " counts from 1";
            if (!problem) (arg == "--usb-stall-in-at" ? options.usb_stall_in_at : options.usb_wrong_tag_at) = n;
        } else if (arg == "--usb-wrong-tag-delay") {
            millis(arg, options.usb_wrong_tag_delay);
        } else if (arg == "--rate") {
            // Suffixes are powers of 1024, so "1K" is 1024 bytes per second. A rate of 0 is
            // accepted and means no pacing, as ReplySession only slows the link for rates above 0.
            size_value(arg, options.faults.bytes_per_second);
        } else if (arg == "--lan") {
            if (auto v = need(arg)) {
                if (!lan::valid_lan_address(*v))
                    problem = "--lan: '" + std::string(*v) + "' is no IPv4 address nor a bracketed IPv6 address";
                else
                    lan_config().address = std::string(*v);
            }
        } else if (arg == "--vxi11-port" || arg == "--abort-port" || arg == "--socket-port" ||
                   arg == "--portmap-port") {
            std::uint64_t n = 0;
            size_value(arg, n);
            if (!problem && n > 0xffff) problem = std::string(arg) + " must be at most 65535";
            // The cast also runs when the number was too large, and 65536 would become 0. That
            // value is not used, because the problem set above ends the parse. Port 0 is accepted
            // for all four options.
            auto port = static_cast<std::uint16_t>(n);
            if (arg == "--vxi11-port") lan_config().vxi11_port = port;
            if (arg == "--abort-port") lan_config().abort_port = port;
            if (arg == "--socket-port") lan_config().socket_port = port;
            if (arg == "--portmap-port") lan_config().portmap_port = port;
        } else if (arg == "--rpcbind") {
            // As with every LAN option, lan_config() creates the settings before the flag is set,
            // so this option alone makes --lan necessary.
            problem = flag(lan_config().rpcbind);
        } else if (arg == "--max-recv-size") {
            std::uint64_t n = 0;
            size_value(arg, n);
            // The lower limit comes from the LAN code's constant, while the message spells out
            // 1024; the two must be kept in step.
            if (!problem && (n < lan::kMinMaxRecvSize || n > 0x7fffffffull))
                problem = "--max-recv-size must be from 1024 to 2G-1";
            if (!problem) lan_config().max_recv_size = static_cast<std::uint32_t>(n);
        } else if (arg == "--lan-reset-after") {
            std::uint64_t n = 0;
            size_value(arg, n);
            if (!problem && n == 0) problem = "--lan-reset-after needs a byte count above 0";
            if (!problem) lan_config().faults.reset_after = n;
        } else if (arg == "--lan-silent") {
            problem = flag(lan_config().faults.silent);
        } else if (arg == "--lan-rpc-error") {
            if (auto v = need(arg)) {
                auto equals = v->find('=');
                // Without an equals sign substr() takes the whole text and code stays empty, so
                // "3" is refused by the check below. "3=15" gives nth 3 and the code "15", which
                // becomes IoTimeout. The code is compared as text, so "015" is refused too.
                auto nth = parse_size(v->substr(0, equals));
                auto code = equals == std::string_view::npos ? std::string_view{} : v->substr(equals + 1);
                if (!nth || *nth == 0 || (code != "11" && code != "15"))
                    problem = "--lan-rpc-error needs N=11 or N=15 (N from 1)";
                else
                    lan_config().faults.rpc_error =
                        lan::RpcErrorFault{*nth, code == "11" ? lan::DeviceError::Locked : lan::DeviceError::IoTimeout};
            }
        } else if (arg == "--lan-accept-delay") {
            millis(arg, lan_config().faults.accept_delay);
        } else {
            // Plain words without dashes end up here as well, since there are no positional
            // arguments. For "--foo=1" the message names "--foo" only.
            problem = "unknown option '" + std::string(arg) + "'";
        }
        // The single way out for errors of one option. The branches above rely on it: some store a
        // value before or in spite of a failed check, and returning here drops it with the rest.
        if (problem) return *problem;
    }
    // This can be tested only after the last argument, as --lan may follow the other LAN options.
    // An empty address means that --lan was not given.
    if (options.lan && options.lan->address.empty()) return "LAN options need --lan ADDRESS";
    // Each of the two replaces the socket, so only one can be chosen.
    if (options.lan && options.usb_udc) return "--lan and --usb-gadget exclude each other";
    // A USB device keeps the serial number of its descriptors.
    if (options.usb_udc && options.instrument.reboot_serial)
        return "--reboot-serial works on the socket only, not with --usb-gadget";
    return options;
}

}  // namespace sim
