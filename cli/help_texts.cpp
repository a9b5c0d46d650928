/*
 * Holds the command line's help as constant strings and looks a text up by command name. One table
 * pairs each name with its text, and both lookups search it from the front, so a new command needs
 * one constant and one table entry. The general overview sits under the empty name and is also the
 * answer for a name the table lacks. Callers get views of string literals, which stay valid for
 * the life of the program.
 */
#include "cli/help_texts.h"

#include <array>
#include <utility>

namespace cli {

namespace {

// The text begins right after the opening parenthesis and ends with a newline, so it can be
// printed as it stands. Inside it, a closing parenthesis directly followed by a double quote would
// end the literal. The exit statuses are the common list from which the command texts name their
// own.
constexpr std::string_view kOverview = R"(Usage: tidewell-cli COMMAND [OPTIONS] [ARGUMENTS]

Updates the boot program and the firmware of connected instruments.

Commands:
  list                 list the connected instruments
  check                identify instruments and check files against them
  update               update one, several or all instruments at once
  history              the recorded updates, newest first
  status               every instrument ever updated and how its last update ended
  download-file        write a file into flash memory (one library call)
  download-file-ex     replace a file in the instrument's storage
  download-fpga-file   write a file into the instrument's storage
  flash-write          have the instrument write a stored file into flash

"tidewell-cli COMMAND --help" tells more about a command.

Every update is recorded in the update history: --history PATH, else the
file TIDEWELL_HISTORY names, else $XDG_STATE_HOME/tidewell/history.sqlite
(~/.local/state/tidewell/history.sqlite).

Exit status: 0 success, 1 a package made for another model, 2 usage or
settings error, 3 an update failed, 4 no instrument (or none in update mode),
5 written but the instrument did not come back from its reboot in time.
)";

// The quoted examples show what LastUpdateCell returns, so a change of that wording belongs here
// too. The percent signs are plain text: a help text must be printed with a call such as fputs,
// because printf would take them for conversions.
constexpr std::string_view kList = R"(Usage: tidewell-cli list [--json] [--watch] [--history PATH] [--host RESOURCE]...

Lists the connected instruments: serial number, transport, maker, model,
boot program version, whether the instrument is in update mode, how its
last recorded update ended (what its last write left undone when that calls
for another update: "interrupted: firmware file 43 %",
"download-failed: firmware file 100 %"), and its resource name
(USB0::0x1D6B::0x0104::KX7400112::INSTR; SIM0::<serial>::INSTR for a
simulated instrument on its socket; TCPIP0::<host>::inst0::INSTR or
TCPIP0::<host>::<port>::SOCKET for one on the LAN, transport vxi11 or
socket). USB instruments come first. Nothing is written to the instruments.

  --json           one JSON object per instrument and line on standard output
  --host RESOURCE  also ask the LAN instrument at RESOURCE
                   (TCPIP[board]::host[::device]::INSTR or
                   TCPIP[board]::host::port::SOCKET), beside those of
                   METERIO_LAN_HOSTS; repeatable
  --watch          keep running and report instruments as they are plugged in
                   and unplugged, until Ctrl+C
  --history PATH   the update history to read (default: see tidewell-cli --help)

Exit status: 0 when at least one instrument was listed (or with --watch),
4 when none is connected.
)";

// The two file options differ in how the file is read: a boot file is read as an S-record image in
// any case, a firmware file only when the settings give address 0. Address 0 has the same meaning
// in the text of download-file.
constexpr std::string_view kCheck = R"(Usage: tidewell-cli check [--serial S]... [OPTIONS] [FILE...]

Identifies each instrument, tells whether it is in update mode, and checks
each file against its model (a package archive's ModelInfo.txt, or the
settings file's Title/Model for other files). Nothing is written.

  --serial S       check instrument S, a serial number or resource name
                   (repeatable); default: every instrument
  --host RESOURCE  also ask the LAN instrument at RESOURCE (as for list)
  --settings INI   settings file for the model of files that are no package
                   (default: the wizard's Tidewell.ini, as the wizard finds it);
                   its numbers are checked, and its flash address tells
                   whether --firm is read as an image
  --boot FILE      a boot file: also read as the download reads an S-record
                   image, and a refusal says which record is wrong and why
  --firm FILE      a firmware file (read as an image when the address is 0)
  --json           JSON lines on standard output, ending with a summary
  --history PATH   the update history whose last run of each instrument is
                   shown (default: see tidewell-cli --help)

Exit status: 0 all files fit every instrument, 1 a file was made for another
model, 3 an instrument could not be identified or an image would be refused,
4 no instrument (or one not in update mode).
)";

// The two history behaviours told here are those of PrepareHistoryForUpdate: nullopt when the
// history is required and cannot be written, an empty path when the update may go on without it.
// For --confirm-within, 0 is a value of its own (do not wait) and differs from leaving the option
// out, which takes ConfirmSeconds from the settings, else 120.
constexpr std::string_view kUpdate = R"(Usage: tidewell-cli update (--serial S... | --all) [OPTIONS]

Runs the wizard's update on each chosen instrument, all at once, each on its
own connection: identification (the instrument must be in update mode), the
package check of every selected file, the downloads (boot file first) and the
reboot when the settings ask for it. The settings file is only read, unless
--save-settings is given.
A failure on one instrument never stops the others.

  --serial S        update instrument S, a serial number or resource name
                    (repeatable). A serial number listed over two
                    transports (USB and LAN) is refused with status 2:
                    name the way with its resource name
  --all             update every instrument that is in update mode (one
                    reachable two ways once, over USB)
  --host RESOURCE   also ask the LAN instrument at RESOURCE (as for list)
  --settings INI    settings file (default: the wizard's Tidewell.ini, as
                    the wizard finds it);
                    files and options default from it as the wizard reads them
  --boot FILE       boot file (S-record image) instead of the settings' one;
                    selects it
  --firm FILE       firmware file instead of the settings' one; selects it.
                    A named file is sent, or nothing is: when the settings'
                    [TargetNum] Num leaves its entry out, status 2
  --reset           reboot each instrument after a successful update, wait for
                    its serial number to come back and identify it again:
                    "confirmed: <version>", or "did not come back within N s"
  --confirm-within SECONDS
                    how long to wait for it after the reboot, 0 to 86400; 0
                    does not wait (default: the settings' [DownLoadMode]
                    ConfirmSeconds, else 120)
  --jobs N          update at most N instruments at a time, 1 to 64
                    (default: all)
  --wait SECONDS    when no instrument is there yet, wait up to SECONDS for
                    one to be plugged in and start as soon as it appears
  --json            JSON lines on standard output (events: start, stage,
                    progress, message, result, summary); text on standard error.
                    The summary is always the last line.
  --yes             do not ask for confirmation before writing
  --history PATH    record into this update history file (default: the file
                    TIDEWELL_HISTORY names, else the user's
                    ~/.local/state/tidewell/history.sqlite)
  --require-history stop, with status 2 and before anything is written, when
                    the history cannot be written; without it a history that
                    cannot be written is reported and the update goes on
  --save-settings   after every instrument was updated, write the files sent
                    and their selection back to the settings file, as the
                    wizard does; status 2 when that fails (the instruments
                    were updated)

Each instrument's update is recorded: who, when, the files (size, SHA-256),
how far writing and verifying got, and the result. A history file that is
not a database or is damaged is kept beside as FILE.damaged-TIME and a new
one is begun. An instrument whose last update was cut off while writing is
named before anything is asked.

Without --yes, on a terminal the update asks for confirmation first; when
standard input is not a terminal, --yes is required.

Ctrl+C before writing begins stops at once. While an instrument is being
written, the first Ctrl+C says what is in progress; a second one within a
few seconds abandons the update and may leave the instrument needing a new
update.

Exit status: 0 every instrument updated, 1 a file was made for another model,
2 usage or settings error (or a required history that cannot be written,
or settings that --save-settings could not write back),
3 an update failed, 4 no instrument in update mode, 5 written but not back
from the reboot within the --confirm-within time (or stopped while waiting).
)";

// This and the next three texts describe commands that make one library call. They repeat the
// block for --serial, --host and --json and the exit statuses word for word, so a change to that
// block has to be made in all four.
constexpr std::string_view kDownloadFile =
    R"(Usage: tidewell-cli download-file [--serial S] [--json] LOCAL_PATH ADDRESS WRITE_SIZE

Calls the library's downloadFile once: writes LOCAL_PATH into flash memory
from ADDRESS in blocks of WRITE_SIZE bytes and verifies it by reading it
back. ADDRESS 0 reads the file as a binary S-record image. Numbers are
decimal or 0x hexadecimal. The call is made as given: the instrument's mode
is not checked first.

  --serial S   the instrument, by serial number or resource name (needed
               when more than one is connected)
  --host R     also ask the LAN instrument at resource R (as for list)
  --json       JSON lines on standard output

Exit status: 0 success, 2 usage error, 3 the call failed (its result code is
reported), 4 no such instrument.
)";

// The second operand is a path in the instrument's storage, not a flash address as for
// download-file, and the third may name several extensions, separated by commas.
constexpr std::string_view kDownloadFileEx =
    R"(Usage: tidewell-cli download-file-ex [--serial S] [--json] LOCAL_PATH STORAGE_PATH EXTENSIONS

Calls the library's downloadFileEx once: replaces STORAGE_PATH in the
instrument's storage by LOCAL_PATH, keeping two backups. EXTENSIONS is the
comma-separated list of accepted extensions.

  --serial S   the instrument, by serial number or resource name (needed
               when more than one is connected)
  --host R     also ask the LAN instrument at resource R (as for list)
  --json       JSON lines on standard output

Exit status: 0 success, 2 usage error, 3 the call failed (its result code is
reported), 4 no such instrument.
)";

// Unlike download-file-ex, this takes a single extension of three characters, and both names must
// end with it: with bin, a.bin and b.bin fit, while b.bit does not.
constexpr std::string_view kDownloadFpgaFile =
    R"(Usage: tidewell-cli download-fpga-file [--serial S] [--json] LOCAL_PATH STORAGE_PATH EXTENSION

Calls the library's downloadFPGAFile once: writes LOCAL_PATH into the
instrument's storage as STORAGE_PATH and verifies it. Both names must end
with the three characters of EXTENSION.

  --serial S   the instrument, by serial number or resource name (needed
               when more than one is connected)
  --host R     also ask the LAN instrument at resource R (as for list)
  --json       JSON lines on standard output

Exit status: 0 success, 2 usage error, 3 the call failed (its result code is
reported), 4 no such instrument.
)";

// The one operand is a path on the instrument. No local file is named, so the file has to be in
// the instrument's storage before this command is given.
constexpr std::string_view kFlashWrite = R"(Usage: tidewell-cli flash-write [--serial S] [--json] STORAGE_PATH

Calls the library's FlashWrite once: names STORAGE_PATH, a file in the
instrument's storage, for its own flash write and starts it.

  --serial S   the instrument, by serial number or resource name (needed
               when more than one is connected)
  --host R     also ask the LAN instrument at resource R (as for list)
  --json       JSON lines on standard output

Exit status: 0 success, 2 usage error, 3 the call failed (its result code is
reported), 4 no such instrument.
)";

// The options have to match kHistoryOptions, and RunHistory keeps the rules told here: --json
// together with --csv is a usage error, and so is a time that cannot be parsed. Status 3 comes
// from ReadFailed, which shares its value with a failed update.
constexpr std::string_view kHistory =
    R"(Usage: tidewell-cli history [--serial S]... [--since TIME] [--limit N] [--json | --csv] [--history PATH]

Lists the recorded updates, newest first: when, which instrument (serial
number, maker, model, the version it reported), from which program, host and
user, the files sent (path, size, SHA-256, address), how far writing and
verifying got, and the result. A run that never ended and whose program is
gone (or whose computer was restarted since) is shown as interrupted. Each
run's update_again (JSON, CSV) says whether it began writing and did not
write and verify every file.

  --serial S       only instrument S (repeatable; of a resource name, its
                   serial number counts)
  --since TIME     only runs begun at TIME or later: 2026-12-14,
                   "2026-12-14 10:22", 2026-12-14T10:22:05 (local time; add
                   Z for UTC), or @SECONDS since 1970
  --limit N        at most N runs
  --json           one JSON object per run and line on standard output
  --csv            comma-separated values with a header line (RFC 4180)
  --history PATH   the history file (default: see tidewell-cli --help)

Exit status: 0 success (also when nothing is recorded), 2 usage error, 3 the
history cannot be read.
)";

// The result and the need for another update can come from two different runs. If an update is cut
// off while writing and the next run is refused before it writes, the refusal is the last result,
// yet the instrument still needs updating.
constexpr std::string_view kStatus = R"(Usage: tidewell-cli status [--json] [--history PATH]

Lists every instrument the history has seen: its model, the version it
reported, when its last update began, how that ended, and whether it needs
updating again: its last update that began writing was cut off, failed, or
did not write and verify every file it selected. Runs that wrote nothing
(refused, not identified) change nothing.

  --json           one JSON object per instrument and line on standard output
  --history PATH   the history file (default: see tidewell-cli --help)

Exit status: 0 success (also when nothing is recorded), 2 usage error, 3 the
history cannot be read.
)";

// The size has to follow the list: an eleventh entry with the size left at 10 does not compile,
// and too large a size would add pairs of empty views at the end. Each name must be spelled as the
// command is typed.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTexts{{
    {"", kOverview},
    {"list", kList},
    {"check", kCheck},
    {"update", kUpdate},
    {"history", kHistory},
    {"status", kStatus},
    {"download-file", kDownloadFile},
    {"download-file-ex", kDownloadFileEx},
    {"download-fpga-file", kDownloadFpgaFile},
    {"flash-write", kFlashWrite},
}};

}  // namespace

// The returned view covers a whole literal, so a terminating NUL follows its last character.
// RunHistory and RunStatus need that, since they pass data() to fputs; a view of only part of a
// literal would print on past its end.
std::string_view HelpText(std::string_view command)
{
    for (const auto &[name, text] : kTexts) {
        // The whole name has to match, so "download-file" does not find the entry of
        // "download-file-ex", and the order of the entries does not matter.
        if (name == command) {
            return text;
        }
    }
    // For an unknown name such as "lst" no entry matches and the overview comes back, just as for
    // the empty name. Only HasHelp tells the two apart.
    return kOverview;
}

// Searches the same table as HelpText, so both know the same names. The empty name counts as
// known, because the overview is stored under it.
bool HasHelp(std::string_view command)
{
    for (const auto &[name, text] : kTexts) {
        if (name == command) {
            return true;
        }
    }
    return false;
}

}  // namespace cli
