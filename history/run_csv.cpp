/*
 * Turns runs into CSV text and writes it to a file. WriteRunsCsv builds the whole text through
 * RunsCsv, which joins the header and one RunCsvLine per run, and then hands it over to replace
 * the file. Both kinds of line go through CsvLine and CsvField, so quoting and the guard against
 * formulas are decided in one place. The header and the row list their columns separately and must
 * be changed together.
 */
#include "history/run_csv.h"

#include <cstdio>
#include <cstring>

#include "history/file_digest.h"
#include "history/run_reader.h"
#include "history/time_text.h"
#include "platform/profile_file.h"

namespace history {

namespace {

// One sign and then digits only: "-3" and "+15" pass, while a lone "-", "-3.5" and "-1+2" do not.
bool IsPlainNumber(std::string_view text)
{
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        text.remove_prefix(1);
    }
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Only the first character decides, and a signed whole number is let through: "-3" stays as it is,
// "-1+2" and "@x" are taken for formulas.
bool LooksLikeFormula(std::string_view text)
{
    return !text.empty() && std::strchr("=+-@\t\r", text.front()) != nullptr && !IsPlainNumber(text);
}

// The pointer leads into run.files and holds only while that vector is unchanged. It is null when
// the run has no file of this kind; of several, the last one wins.
const FileRecord *FileOf(const RunRow &run, int kind)
{
    const FileRecord *found = nullptr;
    for (const auto &file : run.files) {
        if (file.kind == kind) {
            found = &file;
        }
    }
    return found;
}

}  // namespace

std::string CsvField(std::string_view text)
{
    // The apostrophe goes in before the quoting, so that it ends up inside the quotes: =A1,B1
    // becomes "'=A1,B1".
    std::string field = LooksLikeFormula(text) ? "'" : "";
    field += text;
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        return field;
    }
    std::string quoted = "\"";
    // A quote inside the field is doubled, so that a reader does not take it for the closing one:
    // a"b becomes "a""b".
    for (const char c : field) {
        quoted += c == '"' ? "\"\"" : std::string(1, c);
    }
    return quoted + "\"";
}

// Empty fields still get their comma, which keeps later columns in place; no fields at all give a
// bare CRLF.
std::string CsvLine(std::span<const std::string> fields)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        line += (i == 0 ? "" : ",") + CsvField(fields[i]);
    }
    return line + "\r\n";
}

std::string RunsCsvHeader()
{
    // The order here must match the order in which RunCsvLine fills its row: 26 fixed columns,
    // three for each of the two files, the address and three flags, 36 in all. Scripts may look
    // columns up by these names.
    static const std::vector<std::string> header{"id",
                                                 "started",
                                                 "ended",
                                                 "state",
                                                 "interrupted",
                                                 "serial",
                                                 "maker",
                                                 "model",
                                                 "version_before",
                                                 "version_after",
                                                 "front_end",
                                                 "host",
                                                 "user",
                                                 "program_version",
                                                 "pid",
                                                 "boot_id",
                                                 "stage",
                                                 "file",
                                                 "written",
                                                 "size",
                                                 "percent",
                                                 "result_code",
                                                 "result_name",
                                                 "outcome",
                                                 "exit_status",
                                                 "message",
                                                 "boot_file",
                                                 "boot_size",
                                                 "boot_sha256",
                                                 "firmware_file",
                                                 "firmware_size",
                                                 "firmware_sha256",
                                                 "firmware_address",
                                                 "began_writing",
                                                 "complete",
                                                 "update_again"};
    return CsvLine(header);
}

std::string RunCsvLine(const RunRow &run)
{
    // A value that is not known becomes an empty field and is never left out, since a missing
    // field would shift the ones after it. The result columns stay empty until the run has ended.
    std::vector<std::string> row{std::to_string(run.id),
                                 IsoText(run.start.startedMs),
                                 run.endedMs ? IsoText(*run.endedMs) : "",
                                 std::string(StateName(run.state)),
                                 run.interrupted ? "yes" : "no",
                                 run.start.serial,
                                 run.start.maker,
                                 run.start.model,
                                 run.start.versionBefore,
                                 run.versionAfter,
                                 run.start.frontEnd,
                                 run.start.host,
                                 run.start.user,
                                 run.start.programVersion,
                                 std::to_string(run.start.process.pid),
                                 run.start.process.bootId,
                                 run.checkpoint.stage,
                                 std::string(FileKindName(run.checkpoint.fileKind)),
                                 std::to_string(run.checkpoint.written),
                                 std::to_string(run.checkpoint.size),
                                 std::to_string(run.checkpoint.percent),
                                 run.end ? std::to_string(run.end->code) : "",
                                 run.end ? run.end->codeName : "",
                                 run.end ? run.end->outcome : "",
                                 run.end ? std::to_string(run.end->exitStatus) : "",
                                 run.end ? run.end->message : ""};
    // Boot file first, then firmware file, as in the header. A missing file still fills its three
    // columns with empty text.
    for (const int kind : {1, 2}) {
        const FileRecord *file = FileOf(run, kind);
        row.push_back(file != nullptr ? file->path : "");
        // An unknown size is left empty, so that it cannot be mistaken for a file of 0 bytes.
        row.push_back(file != nullptr && file->size ? std::to_string(*file->size) : "");
        // An unknown digest is an empty string, for which HexText gives empty text.
        row.push_back(file != nullptr ? HexText(file->sha256) : "");
    }
    // Stays empty without a firmware file. The text takes ten characters and a terminating zero,
    // so 16 bytes suffice: 0x8000000 is written as 0x08000000.
    char address[16] = {};
    if (const FileRecord *firmware = FileOf(run, 2); firmware != nullptr) {
        std::snprintf(address, sizeof address, "0x%08X", firmware->address);
    }
    row.emplace_back(address);
    // The last flag is worked out from the run and not stored: it tells whether the run began
    // writing, stayed incomplete and is over.
    for (const bool flag : {run.beganWriting, run.complete, NeedsUpdateAgain(run)}) {
        row.emplace_back(flag ? "yes" : "no");
    }
    return CsvLine(row);
}

// Without runs the text is the header line alone, so the file still shows its columns.
std::string RunsCsv(std::span<const RunRow> runs)
{
    std::string text = RunsCsvHeader();
    for (const auto &run : runs) {
        text += RunCsvLine(run);
    }
    return text;
}

Error WriteRunsCsv(const std::string &path, std::span<const RunRow> runs)
{
    // A result other than 0 is an error number, which strerror turns into the text shown.
    if (const int error = platform::ReplaceFile(path, RunsCsv(runs), std::nullopt); error != 0) {
        return {Fault::Unwritable, path + " cannot be written: " + std::strerror(error)};
    }
    return {};
}

}  // namespace history
