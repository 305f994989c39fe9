/*
 * Turns a menu entry into a printer command, asking its parameters through QV_Get, QV_Getdata and
 * QV_Gettipo. request_command sends entries 1-4 to their dialogues, and 5 and 6 straight to
 * default_command. Each dialogue returns nullopt as soon as any prompt reports the input ended. A
 * first value of 9999 picks that entry's default command. Commands are formatted into a 64-byte
 * buffer.
 */
#include "requests.h"

#include <cstdio>
#include <cstring>

#include "prompts.h"

namespace {

// First date of the default requests: the fiscal memory holds nothing older.
constexpr char kDefaultStartDate[] = "01/01/2004";

template <typename... Args>
std::string format_command(const char *format, Args... args) {
    char command[64];
    std::snprintf(command, sizeof command, format, args...);
    // The string is built from the buffer up to the NUL that snprintf always leaves.
    return command;
}

// The range error screen; false when the input ended.
bool show_range_error(Console &con, const char *message) {
    clear_screen(con);
    put(con, message);
    return wait_enter(con, "\nPressione uma tecla para continuar.");
}

// "0" as a final or cut-off date stands for today.
std::string date_or_today(const std::string &date, TodayFunction today) {
    if (date != "0") return date;
    char field[kDateField] = {};
    // today fills the zeroed field of kDateField characters, which is returned as the date.
    today(field);
    return field;
}

std::optional<std::string> fiscal_memory_by_crz(Console &con, TodayFunction today) {
    for (;;) {
        std::optional<int> first = QV_Get(con, "Valor inicial do CRZ", 0, 9999, 0);
        if (!first) return std::nullopt;
        // The last CRZ is not asked; the result is "*17|0000|9999|C|TXT|CPWIN".
        if (*first == 9999) return default_command(1, today);
        std::optional<int> last = QV_Get(con, "Valor final do CRZ", 0, 9999, 1);
        if (!last) return std::nullopt;
        // For example, first 12 and last 5 shows the error, and the loop asks again from the first
        // value.
        if (*first > *last) {
            if (!show_range_error(con, "\n\nERRO - O valor do CRZ inicial nao pode ser maior que o CRZ final!"))
                return std::nullopt;
            continue;
        }
        std::optional<char> kind = QV_Gettipo(con);
        if (!kind) return std::nullopt;
        return crz_range_command(*first, *last, *kind);
    }
}

std::optional<std::string> fiscal_memory_by_date(Console &con, TodayFunction today) {
    char first[kDateField] = {};
    char last[kDateField] = {};
    if (!QV_Getdata(con, first, 1)) return std::nullopt;
    // Typing "9999" as the first date skips the remaining prompts and returns the default command
    // for dates.
    if (std::strcmp(first, "9999") == 0) return default_command(2, today);
    if (!QV_Getdata(con, last, 2)) return std::nullopt;
    std::optional<char> kind = QV_Gettipo(con);
    if (!kind) return std::nullopt;
    return fiscal_memory_dates_command(first, last, *kind, today);
}

std::optional<std::string> detail_tape_by_coo(Console &con, TodayFunction today) {
    for (;;) {
        std::optional<int> first = QV_Get(con, "Valor inicial do COO", 0, 999999, 2);
        if (!first) return std::nullopt;
        // A first COO of 9999 returns the default "*44|TXT|CPWIN" instead of a range that starts
        // at 9999, even though larger COO values up to 999999 are accepted.
        if (*first == 9999) return default_command(3, today);
        std::optional<int> last = QV_Get(con, "Valor final do COO", 0, 999999, 3);
        if (!last) return std::nullopt;
        if (*first > *last) {
            if (!show_range_error(con, "\n\nERRO - O valor do COO inicial nao pode ser maior que o COO final!"))
                return std::nullopt;
            continue;
        }
        char cutoff[kDateField] = {};
        // The cut-off date is passed on as typed; date_or_today turns "0" into today.
        if (!QV_Getdata(con, cutoff, 3)) return std::nullopt;
        return coo_range_command(*first, *last, cutoff, today);
    }
}

std::optional<std::string> detail_tape_by_date(Console &con, TodayFunction today) {
    char first[kDateField] = {};
    char last[kDateField] = {};
    if (!QV_Getdata(con, first, 1)) return std::nullopt;
    if (std::strcmp(first, "9999") == 0) return default_command(4, today);
    if (!QV_Getdata(con, last, 2)) return std::nullopt;
    return detail_tape_dates_command(first, last, today);
}

}  // namespace

std::optional<std::string> request_command(Console &con, int entry, TodayFunction today) {
    switch (entry) {
    case 1: return fiscal_memory_by_crz(con, today);
    case 2: return fiscal_memory_by_date(con, today);
    case 3: return detail_tape_by_coo(con, today);
    case 4: return detail_tape_by_date(con, today);
    case 5:
    // Entries 5 and 6 ask nothing and go straight to their fixed commands.
    case 6: return default_command(entry, today);
    // An unknown entry gives nullopt, the same result as ended input.
    default: return std::nullopt;
    }
}

std::string default_command(int entry, TodayFunction today) {
    switch (entry) {
    case 1: return "*17|0000|9999|C|TXT|CPWIN";
    // The range runs from 01/01/2004 to "0", which becomes today, with kind 'C'.
    case 2: return fiscal_memory_dates_command(kDefaultStartDate, "0", 'C', today);
    case 3: return "*44|TXT|CPWIN";
    case 4: return detail_tape_dates_command(kDefaultStartDate, "0", today);
    case 5: return "*15|TXT|CPWIN";
    // This case covers entry 6 and any number not matched above.
    default: return "*19|TXT|CPWIN";
    }
}

std::string crz_range_command(int first, int last, char kind) {
    // %.4d pads with zeros: 5, 12 and 'S' give "*17|0005|0012|S|TXT|CPWIN".
    return format_command("*17|%.4d|%.4d|%c|TXT|CPWIN", first, last, kind);
}

std::string fiscal_memory_dates_command(const std::string &first, const std::string &last, char kind,
                                        TodayFunction today) {
    return format_command("*18|%s|%s|%c|TXT|CPWIN", first.c_str(), date_or_today(last, today).c_str(), kind);
}

std::string coo_range_command(int first, int last, const std::string &cutoff, TodayFunction today) {
    // %.6d pads to six digits, so 42 becomes "000042".
    return format_command("*44|%.6d|%.6d|%s|TXT|CPWIN", first, last, date_or_today(cutoff, today).c_str());
}

std::string detail_tape_dates_command(const std::string &first, const std::string &last, TodayFunction today) {
    return format_command("*45|%s|%s|TXT|CPWIN", first.c_str(), date_or_today(last, today).c_str());
}
