/*
 * Turns a menu entry into the printer's command text by running that entry's dialogue of prompts
 * and passing the answers to the core's command builders. Entries 1 and 3 ask for a range and
 * start over from the first question when the start exceeds the end; entries 2 and 4 take dates as
 * typed; entries 5 and 6 ask nothing. A nullopt from any prompt, or from the error screen, ends
 * the dialogue with nullopt.
 */
#include "menu/requests.h"

#include <cstdio>
#include <cstring>

#include "core/calendar_date.h"
#include "menu/prompts.h"

namespace {

// The range error screen; false when the input ended.
bool show_range_error(Console &con, const char *message) {
    clear_screen(con);
    put(con, message);
    return wait_enter(con, "\nPressione uma tecla para continuar.");
}

std::optional<std::string> fiscal_memory_by_crz(Console &con, TodayFunction today) {
    for (;;) {
        std::optional<int> first = QV_Get(con, "Valor inicial do CRZ", 0, 9999, 0);
        if (!first) return std::nullopt;
        // 9999 as the first CRZ skips the rest of the dialogue and returns entry 1's default
        // command.
        if (*first == 9999) return default_command(1, today);
        std::optional<int> last = QV_Get(con, "Valor final do CRZ", 0, 9999, 1);
        if (!last) return std::nullopt;
        // Equal values pass; e.g. 12 then 5 shows the error and, after a key, asks the first CRZ
        // again.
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
    // Only the exact text 9999 selects the default; any other dates reach the builder unchecked
    // here.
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
        // The COO range reaches 999999, yet 9999 still means the default, so a range can never
        // start at COO 9999.
        if (*first == 9999) return default_command(3, today);
        std::optional<int> last = QV_Get(con, "Valor final do COO", 0, 999999, 3);
        if (!last) return std::nullopt;
        if (*first > *last) {
            if (!show_range_error(con, "\n\nERRO - O valor do COO inicial nao pode ser maior que o COO final!"))
                return std::nullopt;
            continue;
        }
        // The cut-off date (mode 3) is asked only once the range is in order.
        char cutoff[kDateField] = {};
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
    // Entries 5 and 6 have no dialogue.
    case 5:
    case 6: return default_command(entry, today);
    // An entry outside 1-6 yields nullopt, the same as ended input.
    default: return std::nullopt;
    }
}
