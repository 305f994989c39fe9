// The menu with the real library in-process, on the emulator's terminal:
// detection must find the printer on the port that the start-up link holds,
// a failed detection starts the link again, and every way out closes it.
#include "menu/menu.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "ostrine.h"
#include "printer_emulator.h"
#include "qvcom.h"
#include "scripted_console.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

class MenuWithLibrary : public testing::Test {
protected:
    MenuWithLibrary() {
        // COM1-COM4 lead nowhere; only COMX (the emulator) can answer.
        for (int port = 0; port < 4; ++port) qvcom_seam::set_device_path(port, "/nonexistent/tty" + std::to_string(port));
        qvcom_seam::set_adapter_directory("/nonexistent");
        qvcom_seam::set_answer_window(100ms);
        dir.write("QVCOM.ini", "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n");
        dir.write("ports.ini", printer.slave_path() + "\n");
        limits.cycle = 5ms;
        limits.silence_unacknowledged = 20ms;
        limits.before_report = 0ms;
    }
    ~MenuWithLibrary() override {
        qvcom_seam::set_answer_window(0ms);
        qvcom_seam::reset_device_table();
        qvcom_seam::set_adapter_directory("");
    }
    // True when no link is left open: a new one can start on the same port.
    bool link_was_closed() {
        const bool started = QVCOM_ConfigurarInterface(nullptr) == 1;
        if (started) QVCOM_DestruirInterface();
        return started;
    }

    TempDir dir;
    emu::Printer printer;
    CaptureLimits limits;
};

TEST_F(MenuWithLibrary, DetectionFindsThePrinterOnThePortTheLinkHeld) {
    ScriptedConsole terminal("7\n\n\n");
    EXPECT_EQ(run_console(terminal.console(), limits), 0);
    const std::string screen = terminal.output();
    EXPECT_NE(screen.find("Retorno do Criar Instancia: 1\n"), std::string::npos);
    // Found again at once: the port QVCOM.ini names, and what was found.
    EXPECT_NE(screen.find("\033[H\033[2J\n\nECF detectado com sucesso!!!\nPorta COMX, dispositivo " +
                          printer.slave_path() +
                          ", 9600 bit/s.\nO Tramelino sera finalizado, por favor "
                          "reinicie-o.\n\n\n\nPressione <ENTER> para continuar..."
                          "\033[H\033[2J\n\tTramelino - Software para captura de leituras via porta serial"),
              std::string::npos)
        << screen;
    EXPECT_EQ(dir.read("QVCOM.ini"), "[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n");
    EXPECT_TRUE(link_was_closed());
}

TEST_F(MenuWithLibrary, FailedDetectionStartsTheLinkAgain) {
    // The printer refuses everything: detection fails, and the reading that
    // follows reaches the printer (which refuses it) through the restarted link.
    printer.set_default_answer(emu::Answer::Nak);
    ScriptedConsole terminal("7\n\n5\n\n8\n\n");
    EXPECT_EQ(run_console(terminal.console(), limits), 0);
    const std::string screen = terminal.output();
    EXPECT_NE(screen.find("\n\nErro ao detectar ECF!!!\nTente novamente."
                          "\nMotivo: o ECF nao respondeu em nenhuma porta e velocidade."
                          "\n\n\n\nPressione <ENTER> para continuar..."),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("Leitura nao realizada: o ECF recusou o comando"), std::string::npos) << screen;
    EXPECT_EQ(printer.commands().back(), "*15|TXT|CPWIN");
    EXPECT_TRUE(link_was_closed());
}

TEST_F(MenuWithLibrary, ReadingWithoutALinkTriesToOpenItAndSaysWhyNot) {
    // The link could not start; the reading tries again, finds the same
    // fault and says so as the start-up did: nothing sent, no file touched.
    std::filesystem::remove("QVCOM.ini");
    dir.write("leiturax.txt", "previous reading");
    ScriptedConsole terminal("\n5\n\n8\n\n");
    EXPECT_EQ(run_console(terminal.console(), limits), 0);
    const std::string screen = terminal.output();
    EXPECT_NE(screen.find("Retorno do Criar Instancia: 0\nFalha na criacao da instancia\n"), std::string::npos);
    EXPECT_NE(screen.find("\033[H\033[2J\n\n\n\tA conexao com o ECF nao pode ser aberta."
                          "\n\tMotivo: o arquivo QVCOM.ini nao foi encontrado ou nao pode ser lido."
                          "\n\tO comando nao foi enviado ao ECF."),
              std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("Emitindo leitura"), std::string::npos);
    EXPECT_EQ(dir.read("leiturax.txt"), "previous reading");
    EXPECT_FALSE(dir.exists("leiturax_parcial.txt"));
    EXPECT_TRUE(printer.commands().empty());
}

TEST_F(MenuWithLibrary, EveryWayOutClosesTheLink) {
    struct Case {
        const char *what;
        std::string script;
        int stop_signal = 0;  // requested before the menu is shown
        int status = 0;
    };
    const Case cases[] = {
        {"entry 8 at once", "8\n\n"},
        {"entry 8 after a reading", "5\n\n8\n\n"},
        {"end of input at the menu", ""},
        {"end of input in a prompt", "1\n"},
        {"end of input at the exit screen", "8\n"},
        {"termination signal", "", SIGTERM, 128 + SIGTERM},
    };
    printer.enable_readings({.text_size = 300});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_stop_request();
        if (c.stop_signal != 0) request_stop(c.stop_signal);
        ScriptedConsole terminal(c.script);
        EXPECT_EQ(run_console(terminal.console(), limits), c.status);
        EXPECT_EQ(terminal.unread(), "");
        EXPECT_TRUE(link_was_closed());
    }
    clear_stop_request();
}

}  // namespace
