/*
 * Turns numeric codes and update outcomes into fixed names. Two constant tables pair download
 * results and link errors with the spelling of their constants, and Lookup scans a table for the
 * first equal value. ResultCodeName chooses by outcome: success and a failed download take their
 * name from the result table, while the other outcomes have literals of their own. The names are
 * string literals, so the returned views stay valid for the whole run and need no owner.
 */
#include "flow/code_names.h"

#include <array>
#include <utility>

#include "link/meterio.h"
#include "romfeed/romfeed.h"

namespace flow {

namespace {

// The # operator takes the argument as spelled, before any macro expansion, so CODE(MIO_OK) pairs
// the value of MIO_OK with the text "MIO_OK" and the two cannot drift apart.
#define CODE(name)                                                                                                     \
    std::pair<std::int32_t, std::string_view>                                                                          \
    {                                                                                                                  \
        name, #name                                                                                                    \
    }

// The array's size is deduced from its entries, so a new code needs just one more line here.
constexpr std::array kRomfeedResults{
    CODE(ROMFEED_OK),
    CODE(ROMFEED_PREPARE_SEND),
    CODE(ROMFEED_PREPARE_STATUS),
    CODE(ROMFEED_FILE_OPEN),
    CODE(ROMFEED_MEMORY),
    CODE(ROMFEED_FILE_READ),
    CODE(ROMFEED_COMMAND_SEND),
    CODE(ROMFEED_COMMAND_STATUS),
    CODE(ROMFEED_LAST_PIECE),
    CODE(ROMFEED_EARLIER_PIECE),
    CODE(ROMFEED_FORMAT_OR_SINGLE_PIECE),
    CODE(ROMFEED_DATA_STATUS),
    CODE(ROMFEED_READBACK_PREPARE),
    CODE(ROMFEED_READBACK_REQUEST),
    CODE(ROMFEED_READBACK_HEADER),
    CODE(ROMFEED_READBACK_LENGTH),
    CODE(ROMFEED_READBACK_DATA),
    CODE(ROMFEED_VERIFY),
    CODE(ROMFEED_MODE_SEND),
    CODE(ROMFEED_MODE_STATUS),
    CODE(ROMFEED_DELETE_SEND),
    CODE(ROMFEED_DELETE_STATUS),
    CODE(ROMFEED_RENAME_TARGET_SEND),
    CODE(ROMFEED_RENAME_TARGET_STATUS),
    CODE(ROMFEED_COPY_SEND),
    CODE(ROMFEED_COPY_STATUS),
    CODE(ROMFEED_RENAME_COPY_SEND),
    CODE(ROMFEED_RENAME_COPY_STATUS),
    CODE(ROMFEED_FLASH_NAME_SEND),
    CODE(ROMFEED_FLASH_NAME_STATUS),
    CODE(ROMFEED_FLASH_EXECUTE_SEND),
    CODE(ROMFEED_FLASH_EXECUTE_STATUS),
    CODE(ROMFEED_FPGA_STORAGE_EXTENSION),
    CODE(ROMFEED_FPGA_LOCAL_EXTENSION),
    CODE(ROMFEED_STORAGE_EXTENSION),
    CODE(ROMFEED_LOCAL_NO_EXTENSION),
    CODE(ROMFEED_LOCAL_EXTENSION),
    CODE(ROMFEED_PARAMETER),
};

// Kept apart from the download results because both kinds are plain 32-bit numbers: a code looked
// up in the wrong table could come back with an unrelated name.
constexpr std::array kLinkErrors{
    CODE(MIO_OK),
    CODE(MIO_ERR_ARGUMENT),
    CODE(MIO_ERR_WIRE_KIND),
    CODE(MIO_ERR_ADDRESS),
    CODE(MIO_ERR_NOT_FOUND),
    CODE(MIO_ERR_OPEN),
    CODE(MIO_ERR_UNKNOWN_ID),
    CODE(MIO_ERR_TIMEOUT),
    CODE(MIO_ERR_IO),
    CODE(MIO_ERR_DISCONNECTED),
    CODE(MIO_ERR_PROTOCOL),
    CODE(MIO_ERR_BUFFER),
    CODE(MIO_ERR_TOO_MANY),
    CODE(MIO_ERR_STATE),
    CODE(MIO_ERR_NO_MEMORY),
    CODE(MIO_ERR_ACCESS),
    CODE(MIO_ERR_DRIVER),
    CODE(MIO_ERR_DUPLICATE),
    CODE(MIO_ERR_IN_USE),
};

#undef CODE

// A template because the two tables differ in length and therefore in type. The order of entries
// matters only if two share a value, when the earlier one wins.
template <typename Table>
std::string_view Lookup(const Table &table, std::int32_t code)
{
    for (const auto &[value, name] : table) {
        if (value == code) {
            return name;
        }
    }
    return "UNKNOWN";
}

}  // namespace

std::string_view ProgressName(std::uint32_t code)
{
    switch (code) {
    case PROGRESS_PREPARE:
        return "prepare";
    case PROGRESS_FILE_READ:
        return "read-file";
    case PROGRESS_WRITE:
        return "write";
    // Both codes give the same name, so asking for the data and receiving it read as one stage.
    case PROGRESS_READ:
    case PROGRESS_READ_REQUESTED:
        return "read-back";
    case PROGRESS_VERIFY:
        return "verify";
    case PROGRESS_STORED:
        return "stored";
    default:
        // Empty rather than "UNKNOWN", so a caller can tell that the code begins no stage.
        return "";
    }
}

std::string_view RomfeedResultName(std::int32_t result)
{
    return Lookup(kRomfeedResults, result);
}

std::string_view LinkErrorName(std::int32_t error)
{
    return Lookup(kLinkErrors, error);
}

std::string_view ResultCodeName(const UpdateResult &result)
{
    // With no default label, a compiler that warns about unhandled enumerators can point to an
    // outcome added without a name.
    switch (result.outcome) {
    case UpdateOutcome::Success:
    case UpdateOutcome::DownloadFailed:
        // The number alone tells the cases apart here: 0 gives ROMFEED_OK and -17 gives
        // ROMFEED_VERIFY.
        return RomfeedResultName(result.downloadResult);
    case UpdateOutcome::NotIdentified:
        return "NOT_IDENTIFIED";
    case UpdateOutcome::PackageMismatch:
        // One outcome covers two cases: any text in damage makes it PACKAGE_DAMAGED, and an empty
        // one leaves PACKAGE_MISMATCH.
        return result.models.damage.empty() ? "PACKAGE_MISMATCH" : "PACKAGE_DAMAGED";
    case UpdateOutcome::FileRefused:
        return "FILE_REFUSED";
    case UpdateOutcome::ResetFailed:
        return "RESET_FAILED";
    case UpdateOutcome::Stopped:
        return "STOPPED";
    case UpdateOutcome::NotConfirmed:
        return "NOT_CONFIRMED";
    case UpdateOutcome::PartlyWritten:
        return "PARTLY_WRITTEN";
    case UpdateOutcome::HistoryRefused:
        return "HISTORY_REFUSED";
    case UpdateOutcome::FileChanged:
        return "FILE_CHANGED";
    case UpdateOutcome::SerialMismatch:
        return "SERIAL_MISMATCH";
    }
    // Reached only by a value that matches none of the cases above.
    return "UNKNOWN";
}

}  // namespace flow
