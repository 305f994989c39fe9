// The real Tramelino after a run that stopped following a reading the
// printer goes on sending: whatever came before (a cancel, a search for the
// printer, a dropped line, kill -9, an interrupt, a run in another
// directory) and whether the next reading comes from the menu or the
// command line, the next run's file holds its own reading byte for byte, or
// the run says it is incomplete and the file is left alone: never a
// completed file with bytes of the earlier reading. And a run that is only
// held up (its terminal stopped with Ctrl-S, the process stopped while the
// printer sends a frame again, once or many times) stores its reading
// exactly, in the same run.
//
// Every run here is on a terminal or pipes of the test's own, in a /dev of
// the test's own (private_dev): the printer is /dev/ttyUSB0, a link to a
// link the test can point at another pseudo-terminal or at nothing, and
// the search of menu entry 7 finds no other device to probe. The notes of
// readings still arriving are in the test's own /run/lock.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pipe_session.h"
#include "port_identity.h"
#include "core/port_note.h"
#include "printer_emulator.h"
#include "private_port_notes.h"
#include "temp_dir.h"
#include "terminal_session.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kMenuPrompt = "===============================================================================\n\n Opcao: ";
// Any screen that waits for ENTER (a result, the exit screen); the progress
// and waiting screens say "pressione" in lower case.
const std::string kPressEnter = "Pressione <ENTER>";
const std::string kMenuWaitNotice = "O ECF ainda esta enviando uma leitura anterior.";
const std::string kCommandLineWaitNotice = "o ECF ainda envia uma leitura anterior";
const std::string kCompleted = "Impressao concluida!";

// The earlier reading is the X reading (menu entry 5, leitura-x); the next
// one the parameter reading (entry 6, leitura-parametros).
const std::string kEarlierCommand = "*15|TXT|CPWIN";
const std::string kNextCommand = "*19|TXT|CPWIN";
const std::string kNextFile = "leiturap.txt";
const std::string kPreviousText = "previous reading\n";

// Frames of the earlier reading the first run takes before it stops.
constexpr std::size_t kFramesTaken = 3;

// A few frames of text, at once.
emu::ReadingOptions small_reading() {
    emu::ReadingOptions reading;
    reading.text_size = 1500;
    reading.frame_size = 200;
    return reading;
}

// The earlier reading: its first frames at once, then the printer pauses
// (long enough for the operator's keys and the program's screens), then
// the rest. A frame nobody answers goes again every second, for half a
// minute: the printer is still sending when the next run starts.
emu::ReadingOptions pausing_reading() {
    emu::ReadingOptions reading = small_reading();
    reading.faults.silence_at_frame = kFramesTaken;
    reading.faults.silence_for = 2000ms;
    reading.answer_timeout = 1000ms;
    reading.max_sends = 30;
    return reading;
}

enum class Earlier {
    cancel_then_leave,                // C + ENTER, then entry 8
    cancel_then_detection_finds,      // C + ENTER, then entry 7 finds the printer (the program ends)
    cancel_then_detection_fails,      // ... finds nothing (the device is away meanwhile)
    cancel_then_detection_cancelled,  // ... is cancelled with C + ENTER
    line_drops,                       // the line away for half a second mid-reading
    killed,                           // kill -9 mid-reading
    interrupted,                      // SIGINT mid-reading
    other_directory,                  // the command line in directory A, the next run in B
};

// The name a run reaches the printer by: /dev/ttyUSB0 (a link, as udev
// makes them), the device itself, or a stable name of the by-id kind, far
// longer than the 19 characters ports.ini lines once held.
enum class PortName { ttyusb0, device, by_id };

// What the notes of readings still arriving can do for the runs.
enum class Notes {
    usable,
    // The notes directory belongs to another user: no run trusts it, and
    // each says it can keep no note.
    untrusted_directory,
    // Another user's note for the port says the reading ended, dated 50 s
    // ahead.
    forged_ended_note,
};

struct EarlierCase {
    const char *name;
    Earlier what;
    PortName earlier_port = PortName::ttyusb0;
    PortName next_port = PortName::ttyusb0;
    bool next_by_porta = false;  // the command line names the next port with --porta, not ports.ini
    Notes notes = Notes::usable;
    // The earlier run with umask 077, the next one as another user (nobody).
    bool next_as_other_user = false;
};

std::ostream &operator<<(std::ostream &out, const EarlierCase &c) { return out << c.name; }

const EarlierCase kEarlier[] = {
    {"cancel_then_leave", Earlier::cancel_then_leave},
    {"cancel_then_detection_finds", Earlier::cancel_then_detection_finds},
    {"cancel_then_detection_fails", Earlier::cancel_then_detection_fails},
    {"cancel_then_detection_cancelled", Earlier::cancel_then_detection_cancelled},
    {"line_drops", Earlier::line_drops},
    {"killed", Earlier::killed},
    {"interrupted", Earlier::interrupted},
    {"other_directory", Earlier::other_directory},
    // One printer, whatever name reaches it.
    {"killed_via_link_then_device", Earlier::killed, PortName::ttyusb0, PortName::device, true},
    {"killed_via_device_then_link", Earlier::killed, PortName::device, PortName::ttyusb0, true},
    {"killed_via_device_then_by_id_in_ports_ini", Earlier::killed, PortName::device, PortName::by_id},
    {"killed_with_umask_077_then_other_user", Earlier::killed, PortName::ttyusb0, PortName::ttyusb0, false,
     Notes::usable, true},
    {"killed_without_notes", Earlier::killed, PortName::ttyusb0, PortName::ttyusb0, false, Notes::untrusted_directory},
    {"killed_then_forged_ended_note", Earlier::killed, PortName::ttyusb0, PortName::ttyusb0, false,
     Notes::forged_ended_note},
};

// What a run says when no note can be kept.
const std::string kNoNotesWarning = "nenhuma nota de leitura em curso pode ser gravada";

enum class Next { menu, command_line };

std::ostream &operator<<(std::ostream &out, Next next) {
    return out << (next == Next::menu ? "menu" : "command_line");
}

// How a next run ended, as it told it.
struct NextRun {
    bool earlier_still_arriving = false;  // the printer was still sending it when the run started
    bool told_to_wait = false;  // it said an earlier reading was still arriving
    bool completed = false;     // "Impressao concluida!" / exit status 0
    std::string said;           // its screen or standard error, for the failure messages
};

// The program, its /dev and its /run/lock of the test's making, the printer
// on the line, and the runs.
class ProgramInAPrivateDev {
protected:
    ProgramInAPrivateDev() {
        fs::create_directory(stage());
        // A port note or lock of an earlier test on the same device name.
        fs::remove_all(port_note_directory());
        fs::remove(fs::path(private_run_directory()) / "lock" / "LCK..ttyUSB0");
    }

    // Without mount namespaces (a locked-down container) nothing here runs.
    bool private_dev_works() const {
        PipeSession probe(PRIVATE_DEV, {stage().string(), "--", "/bin/true"}, aux_.path());
        return probe.wait_exit() == 0;
    }

    fs::path stage() const { return aux_.path() / "stage"; }
    // /dev/ttyUSB0 leads here; here leads to the printer of the moment.
    fs::path line_link() const { return aux_.path() / "ttyECF"; }
    void point_line_at(const std::string &target) const {
        fs::remove(line_link());
        fs::create_symlink(target, line_link());
    }

    // Both files name /dev/ttyUSB0, as the search of entry 7 writes them.
    static void configure(const TempDir &where, unsigned speed = 9600) {
        where.write("QVCOM.ini", "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[" + std::to_string(speed) + "]\n");
        where.write("ports.ini", "/dev/ttyUSB0\n");
        where.write(kNextFile, kPreviousText);
    }

    std::vector<std::string> in_private_dev(const std::vector<std::string> &arguments, bool as_nobody = false) const {
        std::vector<std::string> words{stage().string(), "--locks", private_run_directory() + "/lock",
                                       "ttyUSB0=" + line_link().string()};
        if (as_nobody) words.push_back("--as-nobody");
        words.push_back("--");
        words.push_back(TRAMELINO_PROGRAM);
        words.insert(words.end(), arguments.begin(), arguments.end());
        return words;
    }
    std::unique_ptr<TerminalSession> start_menu(const TempDir &where, bool as_nobody = false) const {
        return std::make_unique<TerminalSession>(PRIVATE_DEV, where.path(), in_private_dev({}, as_nobody));
    }
    std::unique_ptr<PipeSession> start_command_line(const TempDir &where, const std::vector<std::string> &arguments,
                                                    bool as_nobody = false) const {
        return std::make_unique<PipeSession>(PRIVATE_DEV, in_private_dev(arguments, as_nobody), where.path());
    }
    std::unique_ptr<PipeSession> start_command_line(const TempDir &where, const std::string &reading) const {
        return start_command_line(where, std::vector<std::string>{reading});
    }
    // A by-id name, as udev makes it, leading to the printer of the moment.
    std::string by_id_link() const {
        return (aux_.path() / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").string();
    }
    // Lets another user (nobody) through to the links and the stage.
    void open_to_all() const { fs::permissions(aux_.path(), fs::perms::owner_all | fs::perms::others_exec |
                                                               fs::perms::group_exec | fs::perms::others_read |
                                                               fs::perms::group_read); }

private:
    TempDir aux_;  // the program's /dev stage and the link to the printer
};

// ENTER at each screen that asks for it, until the program ends.
void press_enter_until_it_ends(TerminalSession &menu) {
    for (int prompts = 0; prompts < 4 && menu.expect(kPressEnter, 20s); ++prompts) menu.type("\n");
    EXPECT_EQ(menu.wait_exit(), 0) << menu.screen();
}

// From the menu: entry 8, and whatever screens it shows on the way out.
void leave_by_entry_8(TerminalSession &menu) {
    menu.type("8\n");
    press_enter_until_it_ends(menu);
}

class WhatCameBefore : public ProgramInAPrivateDev,
                       public testing::TestWithParam<std::tuple<EarlierCase, Next>> {
protected:
    void SetUp() override {
        if (!private_dev_works()) GTEST_SKIP() << "no private mount namespace on this machine";
        printer = std::make_unique<emu::Printer>();
        printer->enable_readings(pausing_reading());
        point_line_at(printer->slave_path());
        configure(dir);
        configure(other_dir);
    }
    void TearDown() override {
        menu.reset();
        job.reset();
        // A notes directory of another user's, or root's made by hand,
        // stays out of later tests in this program.
        std::error_code ignored;
        fs::remove_all(port_note_directory(), ignored);
        // A printer back on the line nobody answers stops sending.
        if (rest_sender.joinable()) {
            rest_sender.request_stop();
            returned->hangup();
            rest_sender.join();
        }
    }

    // The earlier reading asked for from the menu, and its first frames
    // taken: the printer is pausing in the middle of it.
    void earlier_reading_from_the_menu() {
        const mode_t before = ::umask(earlier_umask);
        menu = start_menu(dir);
        ::umask(before);
        ASSERT_TRUE(menu->expect(kMenuPrompt)) << menu->screen();
        menu->type("5\n");
        ASSERT_TRUE(printer->wait_host_answers(kFramesTaken, 10s)) << menu->screen();
    }
    void cancel_in_the_menu() {
        ASSERT_NO_FATAL_FAILURE(earlier_reading_from_the_menu());
        menu->type("C\n");
        ASSERT_TRUE(menu->expect("\n\n\n\tLeitura cancelada pelo operador.")) << menu->screen();
        ASSERT_TRUE(menu->expect(kPressEnter));
        menu->type("\n");
        ASSERT_TRUE(menu->expect(kMenuPrompt)) << menu->screen();
    }

    // What came before; the menu is left running when it is still at its
    // screens (the next reading from the menu is then asked there).
    void run_earlier(Earlier what) {
        switch (what) {
        case Earlier::cancel_then_leave:
            ASSERT_NO_FATAL_FAILURE(cancel_in_the_menu());
            ASSERT_NO_FATAL_FAILURE(leave_by_entry_8(*menu));
            menu.reset();
            return;
        case Earlier::cancel_then_detection_finds:
            ASSERT_NO_FATAL_FAILURE(cancel_in_the_menu());
            menu->type("7\n");
            ASSERT_TRUE(menu->expect("ECF detectado com sucesso!!!\nPorta COMX, dispositivo /dev/ttyUSB0, 9600 bit/s."))
                << menu->screen();
            // The program ends after the search found the printer.
            press_enter_until_it_ends(*menu);
            menu.reset();
            return;
        case Earlier::cancel_then_detection_fails:
            ASSERT_NO_FATAL_FAILURE(cancel_in_the_menu());
            // The adapter is away while the search runs, and back after it.
            point_line_at("/nonexistent/ttyECF");
            menu->type("7\n");
            ASSERT_TRUE(menu->expect("Erro ao detectar ECF!!!")) << menu->screen();
            ASSERT_TRUE(menu->expect(kPressEnter));
            point_line_at(printer->slave_path());
            menu->type("\n");
            return;
        case Earlier::cancel_then_detection_cancelled:
            ASSERT_NO_FATAL_FAILURE(cancel_in_the_menu());
            // The printer does not answer the search's probe: the search
            // goes on until the operator cancels it.
            printer->set_default_answer(emu::Answer::Silent);
            menu->type("7\n");
            ASSERT_TRUE(menu->expect("Para cancelar digite C e pressione <ENTER>.")) << menu->screen();
            menu->type("C\n");
            ASSERT_TRUE(menu->expect("Deteccao cancelada pelo operador.")) << menu->screen();
            printer->set_default_answer(emu::Answer::Ack);
            ASSERT_TRUE(menu->expect(kPressEnter));
            menu->type("\n");
            return;
        case Earlier::line_drops:
            return drop_the_line();
        case Earlier::killed:
        case Earlier::interrupted: {
            ASSERT_NO_FATAL_FAILURE(earlier_reading_from_the_menu());
            const int signal_number = what == Earlier::killed ? SIGKILL : SIGINT;
            menu->send_signal(signal_number);
            EXPECT_EQ(menu->wait_exit(), 128 + signal_number) << menu->screen();
            EXPECT_EQ(menu->killed(), what == Earlier::killed);
            menu.reset();
            return;
        }
        case Earlier::other_directory:
            job = start_command_line(dir, "leitura-x");
            ASSERT_TRUE(printer->wait_host_answers(kFramesTaken, 10s)) << job->err();
            job->send_signal(SIGINT);
            EXPECT_EQ(job->wait_exit(), 130) << job->err();
            job.reset();
            return;
        }
    }

    // The line drops halfway through a frame; half a second later a printer
    // is on the line again (a new pseudo-terminal behind the same name),
    // and it sends the rest of the reading from that frame on, each frame
    // again until it is answered.
    void drop_the_line() {
        emu::ReadingOptions dropping = small_reading();
        dropping.faults.hangup_at_frame = kFramesTaken;
        printer->enable_readings(dropping);
        ASSERT_NO_FATAL_FAILURE(earlier_reading_from_the_menu());
        ASSERT_TRUE(menu->expect("\n\n\n\tLeitura interrompida: a conexao com o ECF caiu")) << menu->screen();
        ASSERT_TRUE(menu->expect(kPressEnter));
        std::this_thread::sleep_for(500ms);
        returned = std::make_unique<emu::Printer>();
        returned->enable_readings(small_reading());
        point_line_at(returned->slave_path());
        const std::vector<std::uint8_t> stream = emu::reading_stream(kEarlierCommand, dropping);
        std::vector<std::vector<std::uint8_t>> rest;
        for (std::size_t at = kFramesTaken * dropping.frame_size; at < stream.size(); at += dropping.frame_size)
            rest.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                              stream.begin() +
                                  static_cast<std::ptrdiff_t>(std::min(stream.size(), at + dropping.frame_size)));
        rest_sender = std::jthread([this, rest](std::stop_token stop) {
            for (const std::vector<std::uint8_t> &message : rest) {
                // Until the host opens the line at the printer's speed a
                // send fails at once: the next try waits a little.
                while (returned->send_message(message, {.run_length = true, .max_sends = 1, .answer_timeout = 1000ms}) !=
                       emu::Printer::Outcome::Acked) {
                    if (stop.stop_requested()) return;
                    std::this_thread::sleep_for(50ms);
                }
            }
            rest_sent = true;
        });
        menu->type("\n");
    }

    // The printer on the line now.
    emu::Printer &line_printer() const { return returned ? *returned : *printer; }
    bool earlier_reading_still_arriving() const {
        return returned ? !rest_sent.load() : !printer->wait_reading_done(0ms);
    }

    NextRun next_reading_from_the_menu(const TempDir &where) {
        NextRun run;
        if (!menu) {
            menu = start_menu(where, next_as_nobody);
        }
        if (!menu->expect(kMenuPrompt)) {
            run.said = menu->screen();
            return run;
        }
        const std::size_t from = menu->screen().size();
        run.earlier_still_arriving = earlier_reading_still_arriving();
        menu->type("6\n");
        const bool ended = menu->expect(kPressEnter, 45s);
        run.said = menu->screen().substr(from);
        run.told_to_wait = run.said.find(kMenuWaitNotice) != std::string::npos;
        run.completed = ended && run.said.find(kCompleted) != std::string::npos;
        return run;
    }
    NextRun next_reading_from_the_command_line(const TempDir &where) {
        if (menu) {
            // The menu holds the port: it leaves first.
            EXPECT_TRUE(menu->expect(kMenuPrompt)) << menu->screen();
            leave_by_entry_8(*menu);
            menu.reset();
        }
        NextRun run;
        run.earlier_still_arriving = earlier_reading_still_arriving();
        std::vector<std::string> arguments{"leitura-parametros"};
        if (!next_porta.empty()) arguments.insert(arguments.begin(), {"--porta", next_porta});
        job = start_command_line(where, arguments, next_as_nobody);
        run.completed = job->wait_exit(45s) == 0;
        run.said = job->err();
        run.told_to_wait = run.said.find(kCommandLineWaitNotice) != std::string::npos;
        return run;
    }

    TempDir dir;        // where the runs start
    TempDir other_dir;  // where the next run starts after a run in `dir` ("directory B")
    std::unique_ptr<emu::Printer> printer;
    std::unique_ptr<emu::Printer> returned;  // the printer back on the line after it dropped
    std::atomic<bool> rest_sent{false};
    std::jthread rest_sender;  // joined before `returned` goes
    std::unique_ptr<TerminalSession> menu;
    std::unique_ptr<PipeSession> job;
    mode_t earlier_umask = 022;
    bool next_as_nobody = false;
    std::string next_porta;  // the next command line's --porta; empty: none
};

TEST_P(WhatCameBefore, TheNextRunStoresOnlyItsOwnReading) {
    const auto &[earlier, next] = GetParam();
    const auto path_of = [&](PortName name) {
        switch (name) {
        case PortName::ttyusb0: return std::string("/dev/ttyUSB0");
        case PortName::device: return printer->slave_path();
        case PortName::by_id: return by_id_link();
        }
        return std::string();
    };
    fs::create_directories(fs::path(by_id_link()).parent_path());
    fs::create_symlink(printer->slave_path(), by_id_link());
    ASSERT_GT(by_id_link().size(), 60u);
    const fs::path notes = port_note_directory();
    if (earlier.notes == Notes::untrusted_directory) {
        fs::create_directories(notes);
        ASSERT_EQ(::chown(notes.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(notes.c_str(), 01777), 0);
    }
    const TempDir &where = earlier.what == Earlier::other_directory ? other_dir : dir;
    if (earlier.next_as_other_user) {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
        // As the system would have it: the notes directory made by root,
        // sticky and open to all (a run of another user would otherwise
        // make it its own, which nobody else trusts).
        fs::create_directories(notes);
        ASSERT_EQ(::chmod(notes.c_str(), 01777), 0);
        earlier_umask = 077;
        open_to_all();
        ASSERT_EQ(::chmod(printer->slave_path().c_str(), 0666), 0);
        fs::permissions(where.path(), fs::perms::all);
        for (const char *file : {"QVCOM.ini", "ports.ini"}) ASSERT_EQ(::chmod((where.path() / file).c_str(), 0644), 0);
    }
    dir.write("ports.ini", path_of(earlier.earlier_port) + "\n");

    ASSERT_NO_FATAL_FAILURE(run_earlier(earlier.what));
    // Once its command went out, the printer's answers are those of a
    // printer without pauses.
    line_printer().enable_readings(small_reading());

    if (earlier.next_as_other_user) {
        // The killed run's TIOCEXCL: a real port forgets it at its last
        // close, but a pseudo-terminal keeps it while its master (the
        // printer) stays open. What the last close would do is done here,
        // through a descriptor of root's, which TIOCEXCL does not keep off.
        const int port = ::open(printer->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(port, 0);
        ASSERT_EQ(::ioctl(port, TIOCNXCL), 0);
        ::close(port);
        next_as_nobody = true;
    }
    if (earlier.notes == Notes::forged_ended_note) {
        // Another user's note for the port, saying the reading ended, dated
        // ahead of every note of the killed run.
        const auto identity = port_identity(printer->slave_path());
        ASSERT_TRUE(identity);
        PortNote forged = port_note_now();
        forged.written_ms += 50000;
        forged.last_byte_ms = forged.written_ms;
        forged.silence_ms = 1;
        forged.arriving = false;
        const fs::path forged_file = notes / (identity->key() + "@65534");
        std::ofstream(forged_file) << format_port_note(forged);
        ASSERT_EQ(::chown(forged_file.c_str(), 65534, 65534), 0);
    }
    if (next == Next::command_line && earlier.next_by_porta) next_porta = path_of(earlier.next_port);
    else where.write("ports.ini", path_of(earlier.next_port) + "\n");

    const NextRun run = next == Next::menu ? next_reading_from_the_menu(where) : next_reading_from_the_command_line(where);
    ASSERT_TRUE(run.earlier_still_arriving) << "the earlier reading ended before the next run started: the row "
                                               "proves nothing";

    const std::string own = line_printer().expected_reading(kNextCommand);
    const std::string file = where.read(kNextFile);
    if (run.completed) {
        EXPECT_TRUE(file == own) << "a completed run's file holds " << file.size() << " bytes, its reading "
                                 << own.size() << "; the run said:\n"
                                 << run.said;
    } else {
        EXPECT_EQ(file, kPreviousText) << "an incomplete run changed its reading's file; it said:\n" << run.said;
    }
    // It did not take the earlier reading for none: it said it waited.
    EXPECT_TRUE(run.told_to_wait) << run.said;
    if (earlier.notes == Notes::untrusted_directory) {
        // ... and that it could keep no note.
        EXPECT_NE(run.said.find(kNoNotesWarning), std::string::npos) << run.said;
    }
    if (earlier.next_port == PortName::by_id) {
        EXPECT_TRUE(run.completed) << run.said;
    }
    // A completed reading leaves no word of the earlier one for later runs,
    // but for another user's note, which holds until its silence runs out.
    if (run.completed && !earlier.next_as_other_user) {
        const std::optional<PortNote> note = read_port_note(line_printer().slave_path());
        EXPECT_FALSE(note && note->arriving) << format_port_note(*note);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, WhatCameBefore,
                         testing::Combine(testing::ValuesIn(kEarlier), testing::Values(Next::menu, Next::command_line)),
                         [](const testing::TestParamInfo<WhatCameBefore::ParamType> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Next::menu ? "_then_menu" : "_then_command_line");
                         });

// ---- The wait ended knowingly --------------------------------------------------------
//
// The printer gave the earlier reading up (it stops sending before its end
// marker, for good), as after it was switched off and on. Nothing tells the
// program so but the operator: C + ENTER on the wait, then S, and the next
// request goes out at once, in the same run and in the user's later ones;
// N, and the next request waits again. On the command line --sem-espera
// sends at once after a run killed mid-reading. leituras.log and the trace
// say who ended the wait.

enum class Knowing {
    menu_yes,                // S: the menu's next reading goes out at once
    menu_yes_then_later_run,  // S, leave by 8: the next run (command line) goes out at once
    menu_no,                 // N: the menu's next reading waits again
    option_after_kill,       // kill -9 mid-reading, then --sem-espera on the command line
};

struct KnowingCase {
    const char *name;
    Knowing what;
};

std::ostream &operator<<(std::ostream &out, const KnowingCase &c) { return out << c.name; }

const std::string kGiveUpQuestion = "O ECF foi desligado e ligado de novo, ou desistiu da leitura anterior?";
const std::string kWaitScreenEnd = "Para desistir digite C e pressione <ENTER>.";

class EndedKnowingly : public ProgramInAPrivateDev, public testing::TestWithParam<KnowingCase> {
protected:
    void SetUp() override {
        if (!private_dev_works()) GTEST_SKIP() << "no private mount namespace on this machine";
        emu::ReadingOptions given_up = small_reading();
        given_up.faults.silence_at_frame = kFramesTaken;
        given_up.faults.silence_for = emu::kForever;
        printer.enable_readings(given_up);
        point_line_at(printer.slave_path());
        configure(dir);
        ::setenv("QVCOM_RASTRO", (dir.path() / "rastro.txt").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QVCOM_RASTRO");
        menu.reset();
        std::error_code ignored;
        fs::remove_all(port_note_directory(), ignored);
    }

    // The earlier reading asked for from the menu; the printer gives it up
    // after its first frames.
    void earlier_reading() {
        menu = start_menu(dir);
        ASSERT_TRUE(menu->expect(kMenuPrompt)) << menu->screen();
        menu->type("5\n");
        ASSERT_TRUE(printer.wait_host_answers(kFramesTaken, 10s)) << menu->screen();
        // The next command's reading is a whole one.
        printer.enable_readings(small_reading());
    }
    // From the menu prompt: entry 6 meets the wait; C + ENTER, then the answer.
    void give_the_wait_up(const std::string &answer) {
        menu->type("6\n");
        ASSERT_TRUE(menu->expect(kMenuWaitNotice)) << menu->screen();
        ASSERT_TRUE(menu->expect(kWaitScreenEnd)) << menu->screen();
        menu->type("C\n");
        ASSERT_TRUE(menu->expect(kGiveUpQuestion)) << menu->screen();
        ASSERT_TRUE(menu->expect("[S]im [N]ao: ")) << menu->screen();
        menu->type(answer + "\n");
        ASSERT_TRUE(menu->expect(kMenuPrompt)) << menu->screen();
    }

    TempDir dir;
    emu::Printer printer;
    std::unique_ptr<TerminalSession> menu;
};

TEST_P(EndedKnowingly, TheNextRequestGoesOutAtOnceOnlyWhenTheOperatorSaysSo) {
    const KnowingCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(earlier_reading());
    const std::string own = printer.expected_reading(kNextCommand);
    std::string next_said;
    bool next_completed = false;
    bool next_waited = false;
    switch (c.what) {
    case Knowing::menu_yes:
    case Knowing::menu_no: {
        menu->type("C\n");
        ASSERT_TRUE(menu->expect("Leitura cancelada pelo operador.")) << menu->screen();
        ASSERT_TRUE(menu->expect(kPressEnter));
        menu->type("\n");
        ASSERT_TRUE(menu->expect(kMenuPrompt)) << menu->screen();
        const bool yes = c.what == Knowing::menu_yes;
        ASSERT_NO_FATAL_FAILURE(give_the_wait_up(yes ? "S" : "N"));
        menu->type("6\n");
        if (yes) {
            next_completed = menu->expect(kPressEnter, 20s);
            next_said = menu->screen();
            next_said = next_said.substr(next_said.rfind(kGiveUpQuestion));
            next_waited = next_said.find(kMenuWaitNotice) != std::string::npos;
            next_completed = next_completed && next_said.find(kCompleted) != std::string::npos;
            menu->type("\n");
        } else {
            next_waited = menu->expect(kMenuWaitNotice);
            next_said = menu->screen();
            ASSERT_TRUE(menu->expect(kWaitScreenEnd)) << menu->screen();
            menu->type("C\n");
            ASSERT_TRUE(menu->expect(kGiveUpQuestion)) << menu->screen();
            menu->type("N\n");
        }
        ASSERT_TRUE(menu->expect(kMenuPrompt)) << menu->screen();
        leave_by_entry_8(*menu);
        break;
    }
    case Knowing::menu_yes_then_later_run:
    case Knowing::option_after_kill: {
        if (c.what == Knowing::menu_yes_then_later_run) {
            menu->type("C\n");
            ASSERT_TRUE(menu->expect("Leitura cancelada pelo operador.")) << menu->screen();
            ASSERT_TRUE(menu->expect(kPressEnter));
            menu->type("\n");
            ASSERT_TRUE(menu->expect(kMenuPrompt)) << menu->screen();
            ASSERT_NO_FATAL_FAILURE(give_the_wait_up("S"));
            leave_by_entry_8(*menu);
        } else {
            menu->send_signal(SIGKILL);
            EXPECT_EQ(menu->wait_exit(), 128 + SIGKILL);
            // The killed run's note: without the option the next run would
            // wait up to the whole silence limit.
            const std::optional<PortNote> note = read_port_note(printer.slave_path());
            ASSERT_TRUE(note && note->arriving);
        }
        menu.reset();
        std::vector<std::string> arguments{"leitura-parametros"};
        if (c.what == Knowing::option_after_kill) arguments.push_back("--sem-espera");
        const auto started = std::chrono::steady_clock::now();
        auto job = start_command_line(dir, arguments);
        next_completed = job->wait_exit(45s) == 0;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        next_said = job->err();
        next_waited = next_said.find(kCommandLineWaitNotice) != std::string::npos;
        if (c.what == Knowing::option_after_kill) {
            EXPECT_NE(next_said.find("--sem-espera: o ECF ainda enviaria uma leitura anterior"), std::string::npos)
                << next_said;
        }
        break;
    }
    }

    const bool sent_at_once = c.what != Knowing::menu_no;
    EXPECT_EQ(next_waited, !sent_at_once) << next_said;
    EXPECT_EQ(next_completed, sent_at_once) << next_said;
    EXPECT_EQ(dir.read(kNextFile), sent_at_once ? own : kPreviousText) << next_said;
    const std::string log = dir.read("leituras.log");
    const std::string trace = dir.read("rastro.txt");
    switch (c.what) {
    case Knowing::menu_yes:
    case Knowing::menu_yes_then_later_run:
        EXPECT_NE(log.find("resultado=espera_cancelada bytes=0"), std::string::npos) << log;
        EXPECT_NE(log.find("sha256=- espera_encerrada_por=operador\n"), std::string::npos) << log;
        EXPECT_NE(trace.find("espera pela leitura anterior encerrada: por=operador"), std::string::npos) << trace;
        break;
    case Knowing::menu_no:
        EXPECT_NE(log.find("resultado=espera_cancelada"), std::string::npos) << log;
        EXPECT_EQ(log.find("espera_encerrada_por="), std::string::npos) << log;
        EXPECT_EQ(trace.find("espera pela leitura anterior encerrada"), std::string::npos) << trace;
        break;
    case Knowing::option_after_kill:
        EXPECT_NE(log.find("resultado=concluida"), std::string::npos) << log;
        EXPECT_NE(log.find(" espera_encerrada_por=opcao\n"), std::string::npos) << log;
        EXPECT_NE(trace.find("espera pela leitura anterior encerrada: por=opcao"), std::string::npos) << trace;
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, EndedKnowingly,
                         testing::Values(KnowingCase{"menu_yes", Knowing::menu_yes},
                                         KnowingCase{"menu_yes_then_later_run", Knowing::menu_yes_then_later_run},
                                         KnowingCase{"menu_no", Knowing::menu_no},
                                         KnowingCase{"option_after_kill", Knowing::option_after_kill}),
                         [](const testing::TestParamInfo<KnowingCase> &info) { return std::string(info.param.name); });

// ---- Held up, then the same run goes on ---------------------------------------------

enum class Stall {
    terminal_stopped,  // Ctrl-S on the menu's terminal, later Ctrl-Q
    process_stopped,   // SIGSTOP, later SIGCONT
};

struct StallCase {
    const char *name;
    Stall how;
    std::chrono::milliseconds held_for;
    emu::ReadingOptions reading;
    std::size_t least_resends;  // the printer's sends without an answer the row must cause
    // Continued just after a copy of the frame reached the port, so the
    // program's answer goes out far from the printer's next send (an answer
    // that crosses a send on the line is the one case no receiver can tell
    // from a new frame with the same bytes).
    bool continue_after_a_copy;
};

std::ostream &operator<<(std::ostream &out, const StallCase &c) { return out << c.name; }

// The held-up run's reading pauses after its first frames, so the hold-up
// falls inside it.
emu::ReadingOptions pausing_after_the_first_frames(emu::ReadingOptions reading, std::chrono::milliseconds pause) {
    reading.faults.silence_at_frame = kFramesTaken;
    reading.faults.silence_for = pause;
    return reading;
}

StallCase terminal_stopped() {
    // The pause outlasts a screen cycle, so the program has drawn on the
    // stopped terminal before the rest comes: far more than the library's
    // pipes hold, at once. The printer waits 3 s for an answer, three times.
    emu::ReadingOptions reading;
    reading.text_size = 200000;
    reading.frame_size = 1000;
    return {"ctrl_s_for_15_seconds", Stall::terminal_stopped, 15000ms,
            pausing_after_the_first_frames(reading, 2500ms), 0, false};
}

StallCase process_stopped() {
    // Stopped for longer than the printer's 3 s wait: it sends the frame again.
    return {"sigstop_for_5_seconds", Stall::process_stopped, 5000ms,
            pausing_after_the_first_frames(small_reading(), 300ms), 1, false};
}

StallCase printer_resends() {
    // A printer that waits only 300 ms for an answer: several copies of the
    // frame wait in the port by the time the program goes on.
    emu::ReadingOptions reading = small_reading();
    reading.answer_timeout = 300ms;
    reading.max_sends = 20;
    return {"printer_resends_after_its_answer_timeout", Stall::process_stopped, 1500ms,
            pausing_after_the_first_frames(reading, 300ms), 3, true};
}

// Bytes waiting in the port's input queue, seen through a descriptor of our own.
int waiting_in(int port) {
    int queued = -1;
    ::ioctl(port, TIOCINQ, &queued);
    return queued;
}

class HeldUpReading : public ProgramInAPrivateDev, public testing::TestWithParam<StallCase> {};

TEST_P(HeldUpReading, TheSameRunStoresTheExactReading) {
    const StallCase &c = GetParam();
    if (!private_dev_works()) GTEST_SKIP() << "no private mount namespace on this machine";
    TempDir dir;
    emu::Printer printer;
    printer.enable_readings(c.reading);
    point_line_at(printer.slave_path());
    configure(dir);
    dir.write("leiturax.txt", kPreviousText);

    const std::unique_ptr<TerminalSession> menu = start_menu(dir);
    ASSERT_TRUE(menu->expect(kMenuPrompt)) << menu->screen();
    menu->type("5\n");
    ASSERT_TRUE(printer.wait_host_answers(kFramesTaken, 10s)) << menu->screen();
    if (c.how == Stall::terminal_stopped) {
        menu->type("\x13");  // Ctrl-S: the terminal takes no more output
        std::this_thread::sleep_for(c.held_for);
        menu->type("\x11");  // Ctrl-Q
    } else {
        menu->send_signal(SIGSTOP);
        std::this_thread::sleep_for(c.held_for);
        if (c.continue_after_a_copy) {
            const int port = ::open(printer.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(port, 0);
            const int before = waiting_in(port);
            const auto until = std::chrono::steady_clock::now() + 4 * c.reading.answer_timeout;
            while (waiting_in(port) == before && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            ::close(port);
        }
        menu->send_signal(SIGCONT);
    }
    // The printer gets an answer for every frame: a program that stopped
    // answering while it was held up has lost the reading by now.
    ASSERT_TRUE(printer.wait_reading_done(30s));
    const std::vector<emu::ReadingReport> reports = printer.reading_reports();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_TRUE(reports[0].completed) << "the printer gave the reading up (" << reports[0].ended_by << ") after "
                                      << reports[0].frames_acked << " of " << reports[0].frames << " frames";
    EXPECT_GE(reports[0].timeouts, c.least_resends) << "the printer sent no frame again: this proved nothing";
    ASSERT_TRUE(menu->expect("\n\n\n\t" + kCompleted + "\n\tA leitura foi gravada no arquivo leiturax.txt", 30s))
        << menu->screen().substr(menu->screen().size() > 2000 ? menu->screen().size() - 2000 : 0);
    const std::string expected = printer.expected_reading(kEarlierCommand);
    const std::string file = dir.read("leiturax.txt");
    EXPECT_TRUE(file == expected) << "the file holds " << file.size() << " bytes, the reading " << expected.size();
}

INSTANTIATE_TEST_SUITE_P(Rows, HeldUpReading, testing::Values(terminal_stopped(), process_stopped(), printer_resends()),
                         [](const testing::TestParamInfo<StallCase> &info) { return std::string(info.param.name); });

}  // namespace
