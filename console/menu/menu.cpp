#include "menu/menu.h"

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>

#include "menu/search_screen.h"
#include "core/messages.h"
#include "menu/prompts.h"
#include "qvcom.h"
#include "menu/requests.h"
#include "serial_port.h"
#include "core/wakeup.h"
#include "core/printer_line.h"

extern char **environ;

namespace {

// "reset" writes to the terminal and waits for it to drain: a terminal that
// takes no output (Ctrl-S, a stalled session) would hold it, and the
// program, for good. It gets this long; a stop signal ends it at once.
constexpr auto kResetAllowance = std::chrono::seconds(2);

void reset_terminal() {
    char name[] = "reset";
    char *arguments[] = {name, nullptr};
    pid_t child = -1;
    // The program ignores SIGPIPE; "reset" gets the default back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int spawned = posix_spawnp(&child, name, nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return;  // not installed
    // Readable once the child has ended (glibc's wrapper lacks C linkage here).
    const posix_io::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    if (ended.valid()) {
        wait_for_descriptors(ended.get(), -1, std::chrono::steady_clock::now() + kResetAllowance);
        if (waitpid(child, nullptr, WNOHANG) == child) return;
        ::kill(child, SIGKILL);
    }
    posix_io::retry_on_eintr([&] { return waitpid(child, nullptr, 0); });
}

constexpr const char kMenu[] =
    "========================== Menu Vrenta Lomisca Linux ==========================\n\n"
    "\t[1] Leitura da Memoria Fiscal (Selecao por Faixa de CRZ)\n\n"
    "\t[2] Leitura da Memoria Fiscal (Selecao por Faixa de Data)\n\n"
    "\t[3] Reproducao da Fita Detalhe (Selecao por Faixa de COO)\n\n"
    "\t[4] Reproducao da Fita Detalhe (Selecao por Faixa de Data)\n\n"
    "\t[5] Leitura X\n\n"
    "\t[6] Leitura de parametros\n\n"
    "\t[7] Detectar ECF\n\n"
    "\t[8] Finaliza o programa\n\n"
    "===============================================================================\n";

class Program {
public:
    Program(Console &con, const CaptureLimits &limits) : con_(con), line_(library_link(), limits) {
        // The operator's own settings (stty -ixon, say), which "reset" at
        // the end would turn back to its defaults.
        const int fd = fileno(con_.out);
        termios found{};
        if (fd >= 0 && isatty(fd) && tcgetattr(fd, &found) == 0) found_settings_ = found;
    }
    int run();

private:
    enum class Next { menu, leave };

    bool start_link();
    Next reading(int entry);
    Next detect();
    Next exit_screen();
    void close_link();
    int leave();

    Console &con_;
    // The link, for the whole run; closed on every way out.
    PrinterLine line_;
    // The terminal's settings as the program found them; none when its
    // output is no terminal.
    std::optional<termios> found_settings_;
};

// Starts the link as at start-up; on failure shows the notice. False when the
// input ended during the notice.
bool Program::start_link() {
    const bool opened = line_.reopen();
    print(con_, "Retorno do Criar Instancia: %d\n", opened ? 1 : 0);
    if (opened) return true;
    const int reason = line_.failure_reason();
    put(con_, "Falha na criacao da instancia\n");
    put(con_, fit_lines("Motivo: " + reason_text(reason, line_.failure_detail()) + ".", 0, "        ") + "\n");
    put(con_, "\n\n\tSelecione a opcao 7 no menu para detectar o ECF.");
    return wait_enter(con_, kPressEnter);
}

int Program::run() {
    // Whenever the console waits for a key, what the printer sends outside
    // a capture is taken (and its frames answered by the library) and
    // followed: a reading asked for next must know whether an earlier one
    // is still arriving.
    WaitingWork take_stray(line_.calls().wakeup, [this] { return line_.take_stray(); });
    if (!start_link()) return leave();
    for (;;) {
        clear_screen(con_);
        put(con_, kMenu);
        put(con_, "\n");
        put(con_, " Opcao: ");
        const int key = read_char(con_);
        if (key == EOF) return leave();
        Next next = Next::menu;
        if (key >= '1' && key <= '6') {
            next = reading(key - '0');
        } else if (key == '7') {
            next = detect();
        } else if (key == '8') {
            next = exit_screen();
        }
        if (next == Next::leave) return leave();
    }
}

Program::Next Program::reading(int entry) {
    std::optional<std::string> command = request_command(con_, entry, QV_Getdataatual);
    // A stop requested during the questions sends nothing to the printer.
    if (!command || stop_requested()) return Next::leave;
    CaptureResult result = capture_reading(con_, line_, entry, *command);
    return result.input_open ? Next::menu : Next::leave;
}

Program::Next Program::detect() {
    clear_screen(con_);
    // The link's receive thread would take the printer's answer to the
    // probe on the port it holds: the port must be free while detecting.
    close_link();
    const SearchOutcome outcome = search_with_screen(con_);
    if (outcome.end == SearchEnd::stopped) return Next::leave;
    clear_screen(con_);
    if (outcome.end == SearchEnd::found) {
        put(con_, "\n\nECF detectado com sucesso!!!");
        print(con_, "\nPorta %s, dispositivo %s, %d bit/s.", port_name(outcome.found.porta).c_str(),
              outcome.found.dispositivo, speed_bits_per_second(outcome.found.velocidade));
        put(con_, "\nO Tramelino sera finalizado, por favor reinicie-o.");
        if (!wait_enter(con_, kPressEnter)) return Next::leave;
        return exit_screen();
    }
    // As after a failed search, the link of QVCOM.ini starts again.
    line_.reopen();
    const int restart_reason = line_.failure_reason();
    if (outcome.end == SearchEnd::cancelled) {
        put(con_, "\n\nDeteccao cancelada pelo operador.");
        put(con_, "\nO arquivo QVCOM.ini nao foi alterado.");
    } else {
        put(con_, "\n\nErro ao detectar ECF!!!");
        put(con_, "\nTente novamente.");
        put(con_, "\n" + fit_lines("Motivo: " + reason_text(outcome.reason, outcome.detail) + ".", 0, "        "));
    }
    if (!line_.is_open()) {
        put(con_, "\n" + fit_lines("A conexao com o ECF nao pode ser aberta: " +
                                        reason_text(restart_reason, line_.failure_detail()) + ".",
                                    0, ""));
    }
    return wait_enter(con_, kPressEnter) ? Next::menu : Next::leave;
}

// The link is closed first: a reading the printer still sends (one the
// operator cancelled) is left noted for the next run on the port, which
// takes its rest before it asks for anything. The operator hears so.
Program::Next Program::exit_screen() {
    close_link();  // takes what the library still held
    const bool arriving = line_.earlier_reading_arriving();
    clear_screen(con_);
    put(con_, "\n\tTramelino - Software para captura de leituras via porta serial");
    if (arriving) {
        put(con_, "\n\n\tO ECF ainda esta enviando uma leitura que nao sera gravada.");
        put(con_, "\n\tA proxima execucao do Tramelino nesta porta recebera o restante dela");
        put(con_, "\n\te o descartara antes de pedir uma nova leitura.");
    }
    wait_enter(con_, "\n\n\n\nPressione <ENTER> para finalizar.\n");
    clear_screen(con_);
    return Next::leave;
}

void Program::close_link() { line_.close_leaving_note(); }

// Every way out ends here: the link closed, the terminal restored. After a
// stop signal the status is 128 + its number, as a shell reports a program
// the signal ended, and "reset" is not run: it would wipe the screen that
// says what became of the reading (the program changes no terminal setting
// that needs restoring), and a terminal that hung up is gone anyway.
int Program::leave() {
    close_link();
    const int signal_number = stop_signal();
    if (output_is_terminal(con_)) {
        if (signal_number == 0) {
            reset_terminal();
            // At once, not after the output drains: a terminal that takes
            // no output must not hold the program here.
            if (found_settings_) tcsetattr(fileno(con_.out), TCSANOW, &*found_settings_);
        } else if (signal_number != SIGHUP) {
            put(con_, "\n");  // the shell's prompt below the last screen, not inside it
        }
    }
    return signal_number > 0 ? 128 + signal_number : 0;
}

}  // namespace

int run_console(Console &con, const CaptureLimits &limits) {
    Program program(con, limits);
    return program.run();
}
