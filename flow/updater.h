// The update flow for one instrument, without a window: identification, the
// package check of every selected file, the downloads in their order, the
// reset command and the saving of the chosen files, reported to an observer
// (flow/update_observer.h for the events and their order).
//
// One Updater per instrument. It holds its own connection and state and no
// globals, so several run side by side, each on a thread of its own. Its
// methods block on the instrument: call them from a worker thread, never from
// a GUI thread. One method at a time per Updater; StopPointNow() from any thread.
//
// Lifetime: the observer outlives the Updater. The Updater outlives every
// call of its methods, with one allowance: once a method has made its
// observer's last call (OnFinished, or OnIdentified for Identify()), it
// touches nothing of the Updater any more, so the front end may destroy it
// from then on, from any thread. The destructor closes the connection; it
// must not run while a method is still before that last call.
//
//   flow::UpdatePlan plan = flow::PlanFromSettings(settings, programPath);
//   plan.reset = true;                      // a command-line override
//   flow::Updater updater("SN0042", observer);
//   flow::UpdateResult r = updater.Run(plan, stop.get_token());   // Identify + Update
//   return static_cast<int>(r.exitStatus);
//
// The GUI runs Identify() when Start is pressed (identity page) and Update()
// when Download is confirmed; Close() when it goes back to the first page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "flow/identification.h"
#include "flow/opened_file.h"
#include "flow/update_observer.h"
#include "flow/write_gate.h"

namespace settings {
class Settings;
}

namespace flow {

// What Update() does: the files and options as the settings give them, with
// any override of the front end applied.
struct UpdatePlan {
    std::string bootFile;           // entry 1: binary S-record image, written from 0
    std::string firmwareFile;       // entry 2: raw file, written at flashAddress
    std::int32_t selectMask = 0;    // bit 0 boot file, bit 1 firmware file
    std::int32_t targetNum = 2;     // Num: entries beyond it are skipped
    std::int32_t flashAddress = 0;  // FirmwareFlashWrite/address
    std::int32_t writeSize = 0;     // FirmwareFlashWrite/writesize
    bool reset = false;             // ResetMode 1: reboot after success
    // With reset: how long to wait for the instrument to come back and
    // identify it again (flow/reboot_confirmation.h); 0: not waited for.
    std::chrono::seconds confirmWithin{0};
    // Written back (SaveSettings) after success, unless the reset failed; the
    // object must outlive Update() and not change meanwhile. Null: nothing saved.
    const settings::Settings *saveTo = nullptr;
    // The program whose own ini file holds the fallback model of the check.
    std::string programPath;
    // Nobody looks at the identity before the files are written (--yes, the
    // command line, automatic mode): an instrument whose "*IDN?" names
    // another serial number than the one chosen is not written.
    bool unattended = false;
    // The files opened once for every instrument of the run (OpenFiles);
    // Update() opens a file that is not opened here itself.
    std::shared_ptr<const OpenedFile> bootOpened;
    std::shared_ptr<const OpenedFile> firmwareOpened;
};

// One file that a plan sends, as downloadFile gets it.
struct PlannedFile {
    FileKind kind = FileKind::None;
    std::string path;
    std::uint32_t address = 0;                 // 0 for the boot file: read as an S-record image
    std::shared_ptr<const OpenedFile> opened;  // null when not opened (yet)
    // The path the library reads: the open file itself when there is one.
    const std::string &SentPath() const { return opened ? opened->DescriptorPath() : path; }
};

// The files the plan sends, in the order they are sent (boot file first):
// the selected entries among the first targetNum. The package check, the
// downloads, the file count and every front end's announcement, job size and
// saving go by this list, so that what is shown is what is written.
std::vector<PlannedFile> FilesSent(const UpdatePlan &plan);

// The bytes downloadFile writes for the file: the image extent of a boot
// image, the size of any other file.
std::uint64_t BytesWritten(const PlannedFile &file);

// Opens each file the plan sends, once, for every instrument of the run. A
// file that does not open stays unopened: Update() refuses it or lets the
// download tell why.
void OpenFiles(UpdatePlan &plan);

// The plan of the loaded settings: the selected entries' file names, mask,
// Num, address, write size, ResetMode and its ConfirmSeconds; saveTo is &s
// and unattended false in interactive mode.
UpdatePlan PlanFromSettings(const settings::Settings &s, std::string programPath);

class Updater {
public:
    // serial: the instrument's serial number as the search lists it.
    Updater(std::string serial, UpdateObserver &observer);
    // place: the instrument as the search listed it, opened there (its wire
    // kind and address) rather than by serial number.
    Updater(FoundAddress place, UpdateObserver &observer);
    ~Updater();  // closes the connection
    Updater(const Updater &) = delete;
    Updater &operator=(const Updater &) = delete;

    // Opens the connection and identifies the instrument (update mode, then
    // "*IDN?"). On success the connection stays open for Update(); on failure
    // it is closed. Events: OnStage(Identify), OnIdentified. The outcome's
    // serialDiffers tells an instrument whose "*IDN?" names another serial
    // number than this updater's.
    IdentifyOutcome Identify();

    // After a successful Identify(): the package check of every selected
    // file, then the downloads, the reset and the saving as the plan says.
    // Never ends the process: a mismatch is a result (exit status 1).
    // A stop requested through `stop` ends the downloads before the next
    // file begins; a file that has begun runs to its end (the flash must not
    // be left half-written). StopPointNow() tells what is still written.
    // A stop during the wait for a rebooted instrument ends the wait.
    UpdateResult Update(const UpdatePlan &plan, std::stop_token stop = {});

    // Identify() and, when it succeeded, Update(). A failed identification
    // ends with OnFinished (NotIdentified).
    UpdateResult Run(const UpdatePlan &plan, std::stop_token stop = {});

    // Identify() when not yet identified, in any mode (nothing is written,
    // so an instrument outside update mode is checked too), then the package
    // check alone. OnFinished ends it (Success or PackageMismatch); models
    // holds both sides of the last file checked. An Update() after it still
    // requires update mode.
    UpdateResult Check(const UpdatePlan &plan);

    // Closes the connection (no-op when closed).
    void Close();

    // What a stop requested now leaves Update() to write. Any thread may ask;
    // the answer is exact once the stop was requested (the downloads ask for
    // the request at the same lock). Before Update() begins (while
    // identifying): nothing begun, nothing listed.
    StopPoint StopPointNow() const { return m_gate.Point(); }

    const std::string &Serial() const { return m_serial; }
    // The open connection, -1 when none; any thread may ask.
    std::int32_t Connection() const { return m_shownConnection; }

private:
    IdentifyOutcome IdentifyIn(IdentifyScope scope);
    UpdateResult NotIdentified();
    UpdateResult Finish(UpdateResult result);
    bool CheckPackages(const UpdatePlan &plan, std::vector<PlannedFile> &files, UpdateResult &result);
    bool Reboot(const UpdatePlan &plan, UpdateResult &result, const std::stop_token &stop);

    std::string m_serial;
    std::optional<FoundAddress> m_place;
    UpdateObserver &m_observer;
    std::int32_t m_connection = -1;
    // m_connection as other threads may read it while a method runs.
    std::atomic<std::int32_t> m_shownConnection{-1};
    IdentifyOutcome m_identity;
    WriteGate m_gate;
};

// The exit status of a failed identification: 4 when no instrument opened or
// it is not in update mode, 3 when it stopped answering.
ExitStatus ExitStatusOfIdentification(std::uint32_t failureText);

}  // namespace flow
