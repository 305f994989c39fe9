/*
 * Implements the question screens on top of the terminal functions. Each prompt loops: it clears
 * the screen, drops typed-ahead input, asks and reads; after an invalid answer it shows a message,
 * pauses for the console's invalid_answer_pause and asks again. Numbers are read by a scanf-like
 * reader that leaves the character after the digits unread, while letters and dates are read as a
 * character or a whole line. End of input at any read ends the loop with nullopt, so a caller
 * never gets a half-answered question.
 */
#include "menu/prompts.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

// Invalid is kept apart from end_of_input so that a prompt can ask again on the first and give up
// on the second.
enum class Number { valid, invalid, end_of_input };

// Reads a decimal integer as scanf("%d") does: white space (line ends too)
// skipped, an optional sign, digits; the number ends at the first other
// character, which stays unread. Values beyond int are clamped, so they fall
// outside any bounds.
Number read_number(Console &con, int &value) {
    int c = read_char(con);
    while (c != EOF && std::isspace(c)) c = read_char(con);
    if (c == EOF) return Number::end_of_input;
    bool negative = false;
    if (c == '-' || c == '+') {
        negative = (c == '-');
        c = read_char(con);
    }
    // A lone sign or a non-digit is not a number; the character is pushed back, as scanf would
    // leave it.
    if (c == EOF || !std::isdigit(c)) {
        unread_char(con, c);
        return Number::invalid;
    }
    long long magnitude = 0;
    for (; c != EOF && std::isdigit(c); c = read_char(con)) {
        // Accumulation stops once the magnitude passes 2^32, which keeps it inside long long
        // however many digits follow; e.g. 99999999999 stops growing at 9999999999 (ten digits,
        // above 2^32) and is then clamped to INT32_MAX below.
        if (magnitude <= 1LL << 32) magnitude = magnitude * 10 + (c - '0');
    }
    // The first non-digit, often the line end, goes back to the stream.
    unread_char(con, c);
    long long signed_value = negative ? -magnitude : magnitude;
    if (signed_value > INT32_MAX) signed_value = INT32_MAX;
    if (signed_value < INT32_MIN) signed_value = INT32_MIN;
    value = static_cast<int>(signed_value);
    return Number::valid;
}

// The pause lets the operator read the message before the next clear_screen erases it.
void reject(Console &con, const char *message) {
    put(con, message);
    put(con, "\n");
    sleep_for(con.invalid_answer_pause);
}

// One question of QV_GetFormatSerial: 0 or 1.
std::optional<int> choose_one_of_two(Console &con, const char *question) {
    for (;;) {
        clear_screen(con);
        discard_pending_input(con);
        put(con, question);
        put(con, "\n\n\tOpcao: ");
        int choice = -1;
        Number read = read_number(con, choice);
        if (read == Number::end_of_input) return std::nullopt;
        if (read == Number::valid && (choice == 0 || choice == 1)) return choice;
        reject(con, "\n\nOpcao invalida! Selecione novamente.");
    }
}

}  // namespace

// mode picks the hint (0 and 2) and the error wording (below 2 says CRZ, otherwise COO); e.g. mode
// 3 shows no hint and says COO invalido. Unparsable and out-of-range answers both ask again.
std::optional<int> QV_Get(Console &con, const char *label, int lowest, int highest, int mode) {
    const bool hint = (mode == 0 || mode == 2);
    const char *message = (mode < 2) ? "\n\nCRZ invalido! Redigite." : "\n\nCOO invalido! Redigite.";
    for (;;) {
        clear_screen(con);
        discard_pending_input(con);
        if (hint) put(con, "Para Leitura padrao digite 9999\n\n");
        print(con, "%s (de %d a %d): ", label, lowest, highest);
        int value = 0;
        Number read = read_number(con, value);
        if (read == Number::end_of_input) return std::nullopt;
        if (read == Number::valid && value >= lowest && value <= highest) return value;
        reject(con, message);
    }
}

std::optional<char> QV_Gettipo(Console &con) {
    for (;;) {
        clear_screen(con);
        discard_pending_input(con);
        put(con, "Informe o tipo de leitura: [C]ompleta [S]imples");
        put(con, "\n\n\tOpcao: ");
        // Only the first character decides; the rest of the line stays unread here.
        int c = read_char(con);
        if (c == EOF) return std::nullopt;
        // Lower case is folded, so 'c' and 's' are accepted too.
        c = std::toupper(c);
        if (c == 'C' || c == 'S') return static_cast<char>(c);
        reject(con, "\n\nTipo invalido! Redigite.");
    }
}

std::optional<bool> ask_yes_no(Console &con, const char *question) {
    for (;;) {
        clear_screen(con);
        discard_pending_input(con);
        put(con, question);
        put(con, "\n\n\t[S]im [N]ao: ");
        std::size_t length = 0;
        // The whole line is taken, its end too: nothing is left for the
        // menu's next key.
        std::optional<std::string> line = read_line(con, 1, &length);
        if (!line) return std::nullopt;
        // Only a one-character line counts: "s" gives true, but "sim" has length 3 and an empty
        // line has length 0, so both leave answer at 0 and are rejected.
        const int answer = length == 1 ? std::toupper(static_cast<unsigned char>((*line)[0])) : 0;
        if (answer == 'S' || answer == 'N') return answer == 'S';
        reject(con, "\n\nResposta invalida! Digite S ou N.");
    }
}

// Mode 1 shows the 9999 hint; any other mode shows the 0 hint and asks for the final date, and
// mode 3 adds the cut-off line.
std::optional<int> QV_Getdata(Console &con, char *date, int mode) {
    const char *prompt = (mode == 1) ? "Informe a data inicial no formato dd/mm/aa ddmmaaaa dd/mm/aaaa: "
                                     : "Informe a data final no formato dd/mm/aa ddmmaaaa dd/mm/aaaa: ";
    for (;;) {
        clear_screen(con);
        discard_pending_input(con);
        if (mode == 1) {
            put(con, "Digite 9999 para leitura padrao\n\n");
        } else {
            put(con, "Digite 0 para data atual\n\n");
            if (mode == 3) put(con, "Exclui documentos emitidos emdata superior a data final.\n");
        }
        put(con, prompt);
        std::size_t length = 0;
        std::optional<std::string> line = read_line(con, kMaxDateText, &length);
        if (!line) return std::nullopt;
        // length is the full typed length while the string keeps at most kMaxDateText characters,
        // so an over-long line is refused rather than cut short. The text is not checked as a date
        // here, and the copy includes the terminator.
        if (length <= static_cast<std::size_t>(kMaxDateText)) {
            std::memcpy(date, line->c_str(), line->size() + 1);
            return static_cast<int>(length);
        }
        reject(con, "\n\nData invalida! Redigite.");
    }
}

// The two questions are asked in order; if input ends at the second, format has already been
// written. Only the code-page choice is returned.
std::optional<int> QV_GetFormatSerial(Console &con, char *format, char *code_page) {
    std::optional<int> format_choice = choose_one_of_two(con, "Selecione o tipo de leitura: [0] RTF [1] TXT");
    if (!format_choice) return std::nullopt;
    std::strcpy(format, *format_choice == 0 ? "RTF" : "TXT");
    std::optional<int> page_choice = choose_one_of_two(con, "Selecione a pagina de codigo: [0] CPWIN [1] CP860");
    if (!page_choice) return std::nullopt;
    std::strcpy(code_page, *page_choice == 0 ? "CPWIN" : "CP860");
    return page_choice;
}
