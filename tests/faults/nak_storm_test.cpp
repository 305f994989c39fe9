// A NAK storm on the line right after the printer's ACK: the ACK is the
// printer's answer to our frame; the NAKs that follow answer nothing of ours
// (found by the soak: the link resent an acknowledged reading command, and
// the printer printed the reading twice).
#include <gtest/gtest.h>

#include <cstdio>

#include "ostrine.h"
#include "printer_emulator.h"
#include "qvcom.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(NakStormAfterTheAnswer, AcknowledgedCommandIsNotSentAgain) {
    TempDir dir;
    emu::Printer printer;
    // The printer's answer and the storm leave in one write, so they reach
    // the link together.
    printer.set_default_answer(emu::Answer::Silent);
    printer.set_on_command([&printer](const std::string &) {
        const std::uint8_t answer_then_storm[] = {emu::ACK, emu::NAK, emu::NAK, emu::NAK, emu::NAK, emu::NAK};
        printer.send_raw(answer_then_storm);
    });
    dir.write("QVCOM.ini", "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n");
    dir.write("ports.ini", printer.slave_path() + "\n");
    qvcom_seam::set_answer_window(300ms);
    ASSERT_EQ(QVCOM_ConfigurarInterface(nullptr), 1);

    EXPECT_EQ(QVCOM_EnviarComando("*15|TXT|CPWIN"), 1);
    EXPECT_EQ(printer.commands().size(), 1u) << "the command went out again after the printer had acknowledged it";

    QVCOM_DestruirInterface();
    qvcom_seam::set_answer_window(0ms);
}

}  // namespace
