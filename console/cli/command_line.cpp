/*
 * Turns the program's arguments into one Job: a request for help, the version, a printer search, a
 * reading, or a usage error that carries its message. parse_command_line first lets --help or -h
 * win wherever it stands. take_options then removes the options that may stand anywhere, and
 * parse_job dispatches on the first remaining word. A reading name is looked up in kJobs and
 * handed to reading_job, which either delegates to plan_parts when --partes was given, or checks
 * the count and the values and builds the printer command. An empty argument list gives a
 * default-constructed Job, and the usage and help texts are kept at the end.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <optional>

#include "core/calendar_date.h"
#include "posix_io.h"
#include "core/calendar_date.h"

#ifndef TRAMELINO_VERSION
#error "TRAMELINO_VERSION comes from the project's version in CMake"
#endif

namespace {

// What a job takes after its name.
enum class Parameters {
    none,          // leitura-x, leitura-parametros
    crz_range,     // INICIAL FINAL as CRZ numbers, and the kind
    date_range_kind,  // INICIAL FINAL as dates, and the kind
    coo_range,     // INICIAL FINAL as COO numbers and the cut-off date CORTE
    date_range,    // INICIAL FINAL as dates
};

// One row of the table of readings, tying the word typed on the command line to its menu entry
// number and to the shape of the values it takes after that word.
struct JobSpec {
    const char *name;
    int entry;  // the menu entry it stands for
    Parameters parameters;
};

// The names must differ, since find_job returns the first match; the entry number goes into
// job.entry and into default_command.
constexpr JobSpec kJobs[] = {
    {"mf-crz", 1, Parameters::crz_range},
    {"mf-data", 2, Parameters::date_range_kind},
    {"mfd-coo", 3, Parameters::coo_range},
    {"mfd-data", 4, Parameters::date_range},
    {"leitura-x", 5, Parameters::none},
    {"leitura-parametros", 6, Parameters::none},
};

// Upper bounds given to parse_range for CRZ and COO numbers; kMaxCrz also closes the full 0 to
// 9999 range that mf-crz --simples asks for without values.
constexpr int kMaxCrz = 9999;
constexpr int kMaxCoo = 999999;

// A linear scan by exact, case-sensitive name; on nullptr, parse_job tells an unknown option from
// an unknown reading by the leading dash.
const JobSpec *find_job(const std::string &name) {
    for (const JobSpec &job : kJobs) {
        if (name == job.name) return &job;
    }
    return nullptr;
}

// Only kind and error are set; every other field keeps its default, so callers must not read a
// command or entry from a usage error.
Job usage_error(std::string error) {
    Job job;
    job.kind = Job::Kind::usage_error;
    job.error = std::move(error);
    return job;
}


// Inclusive bounds; parse_range returns one only when first is not above last.
struct Range {
    int first;
    int last;
};

// INICIAL and FINAL as numbers of one kind ("CRZ" or "COO"), INICIAL not above FINAL.
std::optional<Range> parse_range(const std::string &first, const std::string &last, const char *what, int highest,
                                 std::string &error) {
    // Both words are parsed before either is checked, so the message can name the bad one: with
    // "abc" and "5" it quotes "abc", with "3" and "x" it quotes "x", and when both are bad it
    // quotes the first.
    const std::optional<int> a = posix_io::parse_whole_number(first, 0, highest);
    const std::optional<int> b = posix_io::parse_whole_number(last, 0, highest);
    const std::string &bad = !a ? first : last;
    if (!a || !b) {
        error = std::string(what) + " invalido: \"" + bad + "\" (use um numero inteiro de 0 a " +
                std::to_string(highest) + ")";
        return std::nullopt;
    }
    // The parsed numbers are compared, but the message shows the words as typed: "010" and "9" are
    // read as 10 and 9 and rejected, and the message quotes "010".
    if (*a > *b) {
        error = std::string("o ") + what + " inicial (" + first + ") nao pode ser maior que o " + what + " final (" +
                last + ")";
        return std::nullopt;
    }
    return Range{*a, *b};
}

// Dates on the command line are real calendar dates: a script that passes a
// wrong one learns it here, instead of from a reading of the wrong range. The
// printer still gets the date as it was typed, as from the menu. "0" stands
// for today only where the help says so (the final date and CORTE).
enum class DateRole { first, last, cutoff };

// The role matters only for "0": it is refused as the first date, while a final date or a cutoff
// of "0" goes on to parse_calendar_date like any other text. On success, error is left untouched.
std::optional<std::chrono::year_month_day> parse_date(const std::string &text, DateRole role,
                                                      std::chrono::year_month_day today, std::string &error) {
    if (text == "0" && role == DateRole::first) {
        error = "data inicial invalida: \"0\" (0 = hoje vale so para a data final e para CORTE)";
        return std::nullopt;
    }
    std::optional<std::chrono::year_month_day> date = parse_calendar_date(text, today);
    if (!date) {
        error = "data invalida: \"" + text +
                "\" (use uma data do calendario: dd/mm/aaaa, dd/mm/aa ou ddmmaaaa, por exemplo 01/02/2006)";
    }
    return date;
}

// INICIAL and FINAL as dates, INICIAL not after FINAL.
bool parse_date_range(const std::string &first, const std::string &last, std::chrono::year_month_day today,
                      std::string &error) {
    // The first bad date returns at once, so error holds the message of that date alone, and the
    // final date is not checked.
    const auto a = parse_date(first, DateRole::first, today, error);
    if (!a) return false;
    const auto b = parse_date(last, DateRole::last, today, error);
    if (!b) return false;
    // year_month_day values compare chronologically, so "31/12/2005" against "01/01/2006" passes
    // even though the text compares the other way. Only validity comes back; callers still send
    // the typed text to the printer.
    if (*a > *b) {
        error = "a data inicial (" + first + ") nao pode ser maior que a data final (" + last + ")";
        return false;
    }
    return true;
}

// Today as the program's clock (or a test's) gives it.
std::chrono::year_month_day today_date(TodayFunction today) {
    // Zero-filled so the buffer holds a terminator even before today writes into it.
    char field[kDateField] = {};
    today(field);
    // The field always holds a real date; the fallback only keeps the
    // comparison defined.
    return parse_calendar_date(field, std::chrono::year_month_day{}).value_or(std::chrono::year_month_day{});
}

// The expected count follows the parameters: 0 for none, 3 for coo_range, 2 otherwise. For
// example, mf-crz with one value gives "mf-crz aceita nenhum parametro ou dois (INICIAL FINAL),
// mas recebeu 1".
std::string count_error(const JobSpec &job, std::size_t given) {
    const char *expected = job.parameters == Parameters::none        ? "nenhum parametro"
                           : job.parameters == Parameters::coo_range ? "nenhum parametro ou tres (INICIAL FINAL CORTE)"
                                                                     : "nenhum parametro ou dois (INICIAL FINAL)";
    return std::string(job.name) + " aceita " + expected + ", mas recebeu " + std::to_string(given);
}

// The options that stand anywhere on the line, taken out before the job's
// own words are read.
struct Options {
    PortChoice choice;                 // --porta, --velocidade
    std::optional<std::string> parts;  // --partes N, as typed
    bool abandon = false;              // --abandonar
    bool no_wait = false;              // --sem-espera
};

// arguments[0] is the job's own name, so the loop starts at 1. The remaining words are flags or
// values in any order, and the values keep their relative order, so INICIAL comes before FINAL.
Job reading_job(const JobSpec &job_spec, const std::vector<std::string> &arguments, const Options &options,
                TodayFunction today) {
    std::vector<std::string> values;
    bool simplified = false;
    const std::optional<std::string> &parts = options.parts;
    // Only the two fiscal memory readings have a complete and a simplified kind.
    const bool takes_kind =
        job_spec.parameters == Parameters::crz_range || job_spec.parameters == Parameters::date_range_kind;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        // --simples may stand anywhere among the values and may be repeated without effect.
        if (argument == "--simples" && takes_kind) {
            simplified = true;
        } else if (argument == "--simples") {
            return usage_error(std::string("a opcao --simples nao vale para ") + job_spec.name +
                               " (so para mf-crz e mf-data)");
        } else if (argument.size() > 1 && argument[0] == '-') {
            return usage_error("opcao desconhecida: " + argument);
        } else {
            values.push_back(argument);
        }
    }
    // With --partes the values and N go to plan_parts uncounted, so its own checks decide;
    // --abandonar is carried into the Job only on this path.
    if (parts) {
        std::string error;
        std::optional<PartsPlan> plan = plan_parts(job_spec.name, values, simplified, *parts, today, error);
        if (!plan) return usage_error(error);
        Job job;
        job.kind = Job::Kind::reading;
        job.entry = job_spec.entry;
        job.parts = std::move(plan);
        job.abandon = options.abandon;
        return job;
    }
    // Reached only without --partes, so --abandonar on a plain reading is a usage error.
    if (options.abandon) return usage_error("--abandonar vale so com o comando do trabalho em partes (com --partes N)");
    const std::size_t expected = job_spec.parameters == Parameters::none        ? 0
                                 : job_spec.parameters == Parameters::coo_range ? 3
                                                                            : 2;
    // Either no values at all, which gives the menu's default, or exactly the expected count.
    // mfd-coo with two values fails here, and so does any value given to leitura-x.
    if (!values.empty() && values.size() != expected) return usage_error(count_error(job_spec, values.size()));

    Job job;
    job.kind = Job::Kind::reading;
    job.entry = job_spec.entry;
    // 'C' for the complete reading and 'S' for the simplified one; the kind is used only by the
    // two fiscal memory builders.
    const char kind = simplified ? 'S' : 'C';
    std::string error;
    if (values.empty()) {
        // The menu's default request; with --simples, the same range in the
        // simplified kind (what the menu gives for 0, 9999, S or for
        // 01/01/2004, 0, S).
        job.command = default_command(job_spec.entry, today);
        // simplified can only be true for crz_range or date_range_kind, because any other job
        // refused --simples above; so the ternary needs only these two cases.
        if (simplified) {
            job.command = job_spec.parameters == Parameters::crz_range
                              ? crz_range_command(0, kMaxCrz, kind)
                              : fiscal_memory_dates_command("01/01/2004", "0", kind, today);
        }
        return job;
    }
    // From here on, values.size() equals the expected count, so indexing 0 to 2 for mfd-coo and 0
    // to 1 otherwise stays in range.
    switch (job_spec.parameters) {
    case Parameters::crz_range: {
        const std::optional<Range> range = parse_range(values[0], values[1], "CRZ", kMaxCrz, error);
        if (!range) return usage_error(error);
        job.command = crz_range_command(range->first, range->last, kind);
        break;
    }
    case Parameters::coo_range: {
        const std::optional<Range> range = parse_range(values[0], values[1], "COO", kMaxCoo, error);
        if (!range) return usage_error(error);
        // The cutoff is checked as a calendar date, with "0" allowed, but values[2] is passed on
        // as typed.
        if (!parse_date(values[2], DateRole::cutoff, today_date(today), error)) return usage_error(error);
        job.command = coo_range_command(range->first, range->last, values[2], today);
        break;
    }
    case Parameters::date_range_kind:
    case Parameters::date_range: {
        // Both date jobs share the same check. The builder then gets the typed strings, and only
        // the fiscal memory one gets the kind.
        if (!parse_date_range(values[0], values[1], today_date(today), error)) return usage_error(error);
        job.command = job_spec.parameters == Parameters::date_range
                          ? detail_tape_dates_command(values[0], values[1], today)
                          : fiscal_memory_dates_command(values[0], values[1], kind, today);
        break;
    }
    case Parameters::none: break;
    }
    return job;
}

// Declared here because parse_command_line, which sits outside this unnamed namespace, calls it
// before its definition further down.
Job parse_job(const std::vector<std::string> &arguments, const Options &options, TodayFunction today);

// ---- --porta, --velocidade and --partes -------------------------------------------------------

bool valid_port(const std::string &port) {
    // A device path is any text of more than one character that starts with '/' and holds no
    // newline; any other port must be one of these names exactly, so "com1" and "/" are refused.
    static const char *const kNames[] = {"COM1", "COM2", "COM3", "COM4", "COMX", "COMY"};
    if (port.size() > 1 && port[0] == '/') return port.find('\n') == std::string::npos;
    return std::find(std::begin(kNames), std::end(kNames), port) != std::end(kNames);
}

// Exact text match: "09600" or "9600 " is refused.
bool valid_speed(const std::string &speed) {
    for (const char *known : {"9600", "19200", "38400", "57600", "115200"})
        if (speed == known) return true;
    return false;
}

// Takes --porta DISPOSITIVO, --velocidade N and --partes N (also
// --porta=DISPOSITIVO ...), --abandonar and --sem-espera out of the arguments, wherever
// they stand. False, with `error`, for a missing, repeated or bad value.
bool take_options(std::vector<std::string> &arguments, Options &options, std::string &error) {
    std::vector<std::string> rest;
    std::string parts;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        if (argument == "--abandonar") {
            options.abandon = true;
            continue;
        }
        if (argument == "--sem-espera") {
            options.no_wait = true;
            continue;
        }
        // At most one of the three names matches a word, because none of them is a prefix of
        // another followed by '='.
        std::string *target = nullptr;
        std::string name;
        for (const char *option : {"--porta", "--velocidade", "--partes"}) {
            if (argument == option || argument.starts_with(std::string(option) + "=")) {
                name = option;
                // --partes points at the local string only as a marker; its value is stored in
                // options.parts further down, not through target.
                target = name == "--porta" ? &options.choice.port : name == "--velocidade" ? &options.choice.speed : &parts;
            }
        }
        if (target == nullptr) {
            rest.push_back(argument);
            continue;
        }
        std::string value;
        // The separate form takes the next word whatever it is, so "--partes --simples" gives N as
        // "--simples", to be judged by plan_parts. A missing next word is an error.
        if (argument == name) {
            if (i + 1 >= arguments.size()) {
                error = name == "--partes" ? "a opcao --partes precisa do numero N" : "falta o valor de " + name;
                return false;
            }
            value = arguments[++i];
        } else {
            // "--porta=" yields an empty value, which valid_port and valid_speed both refuse.
            value = argument.substr(name.size() + 1);
        }
        // A port or speed that was already stored is never empty, because empty values are refused
        // before storing, so a non-empty target means the option was repeated. --partes is tracked
        // by options.parts instead, since the local string is never filled.
        if (!target->empty() || (name == "--partes" && options.parts)) {
            error = name + " foi dada mais de uma vez";
            return false;
        }
        if (name == "--porta" && !valid_port(value)) {
            error = "porta invalida: \"" + value +
                    "\" (use COM1 a COM4, COMX, COMY ou o caminho do dispositivo, como /dev/ttyUSB0)";
            return false;
        }
        if (name == "--velocidade" && !valid_speed(value)) {
            error = "velocidade invalida: \"" + value + "\" (use 9600, 19200, 38400, 57600 ou 115200)";
            return false;
        }
        // Stored as given, even when empty, so a second --partes is still caught as a repeat.
        if (name == "--partes") options.parts = value;
        else *target = value;
    }
    arguments = std::move(rest);
    return true;
}

}  // namespace

// Each check below returns a usage error before any job is built, so a bad line reaches no printer
// code.
Job parse_command_line(const std::vector<std::string> &given, TodayFunction today) {
    // No arguments at all give a default-constructed Job.
    if (given.empty()) return {};
    // Asking for help wins wherever it stands, as with most programs.
    if (std::find_if(given.begin(), given.end(),
                     [](const std::string &a) { return a == "--help" || a == "-h"; }) != given.end()) {
        Job job;
        job.kind = Job::Kind::help;
        return job;
    }
    std::vector<std::string> arguments = given;
    Options options;
    std::string error;
    if (!take_options(arguments, options, error)) return usage_error(error);
    // --sem-espera with nothing left is checked first and gets its own message; the port options
    // and --partes/--abandonar are checked next, in that order.
    if (options.no_wait && arguments.empty()) return usage_error("--sem-espera vale so com uma leitura");
    if (options.choice.any() || options.parts || options.abandon || options.no_wait) {
        if (arguments.empty() && options.choice.any())
            return usage_error("--porta e --velocidade valem so com uma leitura ou detectar");
        if (arguments.empty()) return usage_error("--partes e --abandonar valem so com mf-crz, mf-data, mfd-coo ou mfd-data");
        // Any option next to --version is refused with the same message parse_job gives for extra
        // words.
        if (arguments[0] == "--version") return usage_error("--version nao aceita parametros");
    }
    Job job = parse_job(arguments, options, today);
    // The port choice is attached only to readings and detection, and --sem-espera only to
    // readings; detectar has already refused --sem-espera in parse_job.
    if (job.kind == Job::Kind::reading || job.kind == Job::Kind::detect) job.choice = options.choice;
    if (job.kind == Job::Kind::reading) job.no_wait = options.no_wait;
    return job;
}

namespace {

// The job and its own parameters (the port options taken out).
Job parse_job(const std::vector<std::string> &arguments, const Options &options, TodayFunction today) {
    if (arguments.empty()) return {};
    const std::string &first = arguments[0];
    // --version must stand alone; the options were refused earlier, and any extra word is refused
    // here.
    if (first == "--version") {
        if (arguments.size() > 1) return usage_error("--version nao aceita parametros");
        Job job;
        job.kind = Job::Kind::version;
        return job;
    }
    // detectar accepts only --porta and --velocidade; each of the other three options gets its own
    // message.
    if (first == "detectar") {
        if (arguments.size() > 1) return usage_error("detectar nao aceita parametros");
        if (options.parts) return usage_error("a opcao --partes nao vale para detectar");
        if (options.abandon) return usage_error("a opcao --abandonar nao vale para detectar");
        if (options.no_wait) return usage_error("a opcao --sem-espera nao vale para detectar");
        Job job;
        job.kind = Job::Kind::detect;
        return job;
    }
    if (const JobSpec *job_spec = find_job(first)) return reading_job(*job_spec, arguments, options, today);
    // A word with a leading dash (but not a lone "-") is reported as an unknown option; any other
    // word is reported as an unknown reading.
    if (first.size() > 1 && first[0] == '-') return usage_error("opcao desconhecida: " + first);
    return usage_error("leitura desconhecida: " + first);
}

}  // namespace

// A plain text with one usage line per command; help_text places it under its title.
std::string usage_text() {
    return "Uso: Tramelino                                    (menu)\n"
           "     Tramelino leitura-x\n"
           "     Tramelino leitura-parametros\n"
           "     Tramelino mf-crz [INICIAL FINAL] [--simples]\n"
           "     Tramelino mf-data [INICIAL FINAL] [--simples]\n"
           "     Tramelino mfd-coo [INICIAL FINAL CORTE]\n"
           "     Tramelino mfd-data [INICIAL FINAL]\n"
           "     Tramelino mf-crz|mf-data|mfd-coo|mfd-data INICIAL FINAL ... --partes N\n"
           "     (o mesmo comando com --abandonar abandona o trabalho em partes inacabado)\n"
           "     Tramelino arquivo INICIAL [FINAL] [--pasta DIR] [--dias-mf N]\n"
           "                       [--dias-mfd N]      (o registro todo do ECF)\n"
           "     Tramelino verificar DIR\n"
           "     Tramelino detectar\n"
           "     (cada leitura e detectar aceitam [--porta DISPOSITIVO] [--velocidade N];\n"
           "     cada leitura aceita --sem-espera)\n"
           "     Tramelino --help | -h\n"
           "     Tramelino --version\n";
}

// The help repeats the exit codes that command_line.h assigns: 0 done, 1 not done, 2 usage, 3
// connection or folder in use, 4 file or output, and 128+N for a signal.
std::string help_text() {
    return "Tramelino - Software para captura de leituras via porta serial\n"
           "\n" +
           usage_text() +
           "\n"
           "Sem argumentos, abre o menu. Com argumentos, faz uma leitura e termina:\n"
           "\n"
           "  leitura-x            Leitura X (*15), gravada em leiturax.txt\n"
           "  leitura-parametros   Leitura de parametros (*19), gravada em leiturap.txt\n"
           "  mf-crz               Memoria Fiscal por faixa de CRZ (*17), em leituramf.txt\n"
           "  mf-data              Memoria Fiscal por faixa de data (*18), em leituramf.txt\n"
           "  mfd-coo              Fita Detalhe por faixa de COO (*44), em leituramfd.txt\n"
           "  mfd-data             Fita Detalhe por faixa de data (*45), em leituramfd.txt\n"
           "  detectar             procura o ECF em todas as portas e adaptadores USB ao\n"
           "                       mesmo tempo e grava QVCOM.ini (e ports.ini para um\n"
           "                       adaptador); na saida padrao: porta, dispositivo e\n"
           "                       velocidade, por exemplo \"COMX /dev/ttyUSB0 9600\"\n"
           "\n"
           "Sem INICIAL e FINAL, e a leitura padrao do menu (a que o 9999 pede):\n"
           "CRZ 0000 a 9999, datas de 01/01/2004 ate hoje, toda a Fita Detalhe.\n"
           "  INICIAL FINAL   CRZ de 0 a 9999 ou COO de 0 a 999999 (numeros inteiros),\n"
           "                  ou datas do calendario (dd/mm/aaaa, dd/mm/aa = 20aa ou\n"
           "                  ddmmaaaa), enviadas ao ECF como digitadas; o inicial nao\n"
           "                  pode ser maior que o final (senao, codigo 2 e nada e\n"
           "                  enviado); 0 e a data de hoje so como data FINAL e CORTE\n"
           "  CORTE           exclui documentos emitidos depois desta data (0 = hoje)\n"
           "  --simples       leitura simplificada (sem ela, completa)\n"
           "\n"
           "No menu, as datas sao enviadas ao ECF como digitadas, sem essas verificacoes.\n"
           "\n"
           "Leituras longas em partes (--partes N ou --partes=N, antes ou depois dos\n"
           "outros argumentos; INICIAL e FINAL obrigatorios; N de 1 a 99999999, no\n"
           "maximo 100000 partes, datas a partir de 01/01/1990): a faixa e pedida em\n"
           "partes de N CRZ, N COO ou N dias, em ordem. Cada parte concluida e gravada\n"
           "em leituramf.partes/ ou leituramfd.partes/ (por exemplo 000001-000100.txt),\n"
           "com sua linha em SHA256SUMS (confira com sha256sum -c SHA256SUMS na pasta).\n"
           "Se o trabalho parar (sinal, queda da conexao, silencio, falta de energia),\n"
           "o mesmo comando no mesmo diretorio continua da primeira parte que falta;\n"
           "uma parte que nao confere e guardada de lado e pedida de novo. O trabalho\n"
           "e do ECF das suas partes (o numero de fabricacao da linha FAB:, ou sem ele\n"
           "a porta): a parte de outro ECF nao entra no trabalho, fica na pasta como\n"
           "<parte>_outro-ECF-<numero>.txt, e o codigo e 1. No fim, a leitura e a\n"
           "juncao das partes, cada uma como o ECF a envia (com cabecalho e\n"
           "encerramento), com seu .sha256, sua copia e sua linha no log, e a pasta vai\n"
           "para historico/. Outro trabalho enquanto a pasta existe: codigo 2; outra\n"
           "execucao do mesmo trabalho ao mesmo tempo: codigo 3 (pasta em uso); nada e\n"
           "enviado. A pasta so e criada com a porta aberta, antes da primeira parte.\n"
           "Com --abandonar, o mesmo comando move o trabalho inacabado para historico/\n"
           "(com o arquivo ABANDONADO, que diz quando) sem enviar nada: codigo 0, como\n"
           "quando nao ha trabalho inacabado.\n"
           "\n"
           "Arquivo do ECF antes de tirado de uso (arquivo INICIAL [FINAL], FINAL ausente\n"
           "ou 0 = hoje): numa pasta (--pasta DIR, sem ela \"arquivo\"), em 4 etapas, cada\n"
           "uma a leitura comum: leitura X, leitura de parametros, Memoria Fiscal completa\n"
           "por datas em partes de --dias-mf dias (31) e Fita Detalhe por datas em partes\n"
           "de --dias-mfd dias (1). Cada leitura com seu .sha256 e sua linha em\n"
           "leituras.log na pasta, as partes em historico/, trabalho/TRABALHO (o trabalho e\n"
           "o ECF), RESUMO.txt e, por ultimo, SHA256SUMS (todos os arquivos da pasta;\n"
           "confira com sha256sum -c SHA256SUMS na pasta). O mesmo comando continua da\n"
           "primeira etapa ou parte que falta; uma leitura que nao confere com seu .sha256\n"
           "e guardada como <leitura>_danificado.txt e pedida de novo (a em partes e\n"
           "costurada de novo das partes em historico/, e so a parte que nao confere e\n"
           "pedida). Num arquivo completo nao envia nada e termina com 0. Outro arquivo\n"
           "na mesma pasta: codigo 2; outra execucao ao mesmo tempo: codigo 3. Na saida\n"
           "padrao, no fim: a pasta e os bytes das leituras.\n"
           "verificar DIR confere um arquivo sem o ECF (manifesto, .sha256, partes,\n"
           "leituras juntadas, leituras.log): uma linha por conferencia e o veredito;\n"
           "codigo 0 integro, 1 com falhas, 2 uso incorreto ou pasta que nao e arquivo.\n"
           "\n"
           "Para esta execucao apenas (nenhum arquivo de configuracao e gravado):\n"
           "  --porta DISPOSITIVO  o caminho do dispositivo (/dev/ttyUSB0) ou a porta\n"
           "                  (COM1 a COM4, COMX, COMY como no QVCOM.ini)\n"
           "  --velocidade N  9600, 19200, 38400, 57600 ou 115200\n"
           "  Sem uma delas, a leitura usa a do QVCOM.ini. \"detectar --porta\" procura\n"
           "  so nesse dispositivo (em todas as velocidades, sem --velocidade);\n"
           "  \"detectar --velocidade N\" procura em todas as portas so nessa\n"
           "  velocidade. Com uma delas, detectar nao grava QVCOM.ini nem ports.ini.\n"
           "  --sem-espera    se o ECF ainda enviaria uma leitura anterior (a nota de uma\n"
           "                  execucao cancelada ou interrompida), o comando e enviado\n"
           "                  sem esperar por ela; use so com o ECF desligado e ligado\n"
           "                  de novo, ou que desistiu dela (em partes: a primeira parte)\n"
           "\n"
           "A configuracao vem de QVCOM.ini e ports.ini no diretorio atual, onde a\n"
           "leitura e gravada. Cada leitura concluida ganha o arquivo <leitura>.sha256\n"
           "(confira com sha256sum -c <leitura>.sha256) e uma copia em historico/;\n"
           "toda leitura, concluida ou nao, ganha uma linha em leituras.log.\n"
           "\n"
           "Na saida padrao sai apenas o resultado: o nome do arquivo e seu tamanho em\n"
           "bytes. Mensagens e motivos vao para a saida de erros, uma linha cada; fora\n"
           "de um terminal, cada linha comeca com a data e a hora locais (ISO 8601).\n"
           "Uma saida fechada (| true) nao interrompe a leitura (codigo 4 abaixo).\n"
           "\n"
           "Codigos de saida:\n"
           "  0    a leitura foi concluida (detectar: o ECF foi encontrado)\n"
           "  1    a leitura nao foi concluida (o ECF recusou o comando, nao confirmou e\n"
           "       nao enviou nada, ficou em silencio, ou a conexao caiu; em partes,\n"
           "       tambem uma parte de outro ECF); o texto\n"
           "       recebido fica em <leitura>_parcial.txt (detectar: nenhum ECF\n"
           "       respondeu, ou QVCOM.ini nao pode ser gravado)\n"
           "  2    uso incorreto (nada foi enviado ao ECF)\n"
           "  3    a conexao com o ECF nao pode ser aberta (em partes, tambem: a pasta\n"
           "       do trabalho esta em uso por outra execucao; nada e enviado)\n"
           "  4    o arquivo da leitura nao pode ser gravado, ou o resultado nao pode\n"
           "       ser escrito na saida padrao (a leitura fica completa no arquivo)\n"
           "  128+N  terminado pelo sinal N (130 para Ctrl-C, 143 para kill); o texto\n"
           "       recebido fica em <leitura>_parcial.txt\n";
}

// TRAMELINO_VERSION must be a string that can be appended to std::string; the #error above stops
// the build when CMake does not define it.
std::string version_text() { return std::string("Tramelino ") + TRAMELINO_VERSION + "\n"; }
