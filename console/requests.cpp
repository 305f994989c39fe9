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
    return command;
}

// The range error screen; false when the input ended.
bool show_range_error(Console &con, const char *message) {
    clear_screen(con);
    put(con, message);
    return wait_enter(con, "\nPressione uma tecla para continuar.");
}

std::optional<std::string> fiscal_memory_by_crz(Console &con) {
    for (;;) {
        std::optional<int> first = QV_Get(con, "Valor inicial do CRZ", 0, 9999, 0);
        if (!first) return std::nullopt;
        if (*first == 9999) return "*17|0000|9999|C|TXT|CPWIN";
        std::optional<int> last = QV_Get(con, "Valor final do CRZ", 0, 9999, 1);
        if (!last) return std::nullopt;
        if (*first > *last) {
            if (!show_range_error(con, "\n\nERRO - O valor do CRZ inicial nao pode ser maior que o CRZ final!"))
                return std::nullopt;
            continue;
        }
        std::optional<char> kind = QV_Gettipo(con);
        if (!kind) return std::nullopt;
        return format_command("*17|%.4d|%.4d|%c|TXT|CPWIN", *first, *last, *kind);
    }
}

std::optional<std::string> fiscal_memory_by_date(Console &con, TodayFunction today) {
    char first[kDateField] = {};
    char last[kDateField] = {};
    if (!QV_Getdata(con, first, 1)) return std::nullopt;
    char kind = 'C';
    if (std::strcmp(first, "9999") == 0) {
        std::strcpy(first, kDefaultStartDate);
        today(last);
    } else {
        if (!QV_Getdata(con, last, 2)) return std::nullopt;
        if (std::strcmp(last, "0") == 0) today(last);
        std::optional<char> typed = QV_Gettipo(con);
        if (!typed) return std::nullopt;
        kind = *typed;
    }
    return format_command("*18|%s|%s|%c|TXT|CPWIN", first, last, kind);
}

std::optional<std::string> detail_tape_by_coo(Console &con, TodayFunction today) {
    for (;;) {
        std::optional<int> first = QV_Get(con, "Valor inicial do COO", 0, 999999, 2);
        if (!first) return std::nullopt;
        if (*first == 9999) return "*44|TXT|CPWIN";
        std::optional<int> last = QV_Get(con, "Valor final do COO", 0, 999999, 3);
        if (!last) return std::nullopt;
        if (*first > *last) {
            if (!show_range_error(con, "\n\nERRO - O valor do COO inicial nao pode ser maior que o COO final!"))
                return std::nullopt;
            continue;
        }
        char cutoff[kDateField] = {};
        if (!QV_Getdata(con, cutoff, 3)) return std::nullopt;
        if (std::strcmp(cutoff, "0") == 0) today(cutoff);
        return format_command("*44|%.6d|%.6d|%s|TXT|CPWIN", *first, *last, cutoff);
    }
}

std::optional<std::string> detail_tape_by_date(Console &con, TodayFunction today) {
    char first[kDateField] = {};
    char last[kDateField] = {};
    if (!QV_Getdata(con, first, 1)) return std::nullopt;
    if (std::strcmp(first, "9999") == 0) {
        std::strcpy(first, kDefaultStartDate);
        today(last);
    } else {
        if (!QV_Getdata(con, last, 2)) return std::nullopt;
        if (std::strcmp(last, "0") == 0) today(last);
    }
    return format_command("*45|%s|%s|TXT|CPWIN", first, last);
}

}  // namespace

std::optional<std::string> request_command(Console &con, int entry, TodayFunction today) {
    switch (entry) {
    case 1: return fiscal_memory_by_crz(con);
    case 2: return fiscal_memory_by_date(con, today);
    case 3: return detail_tape_by_coo(con, today);
    case 4: return detail_tape_by_date(con, today);
    case 5: return "*15|TXT|CPWIN";
    case 6: return "*19|TXT|CPWIN";
    default: return std::nullopt;
    }
}
