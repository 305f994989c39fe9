/*
 * Turns a job's typed range and a part size N into a plan of parts, each with its printer command,
 * its file name and a readable range. PartsPlan keeps the range as plain numbers (CRZ or COO
 * numbers, or days since the epoch for dates), so part k starts at first + k*N and ends N-1 later,
 * cut at last. plan_parts checks the job name, the count of values, N, the numbers or dates and
 * their order, and builds the plan only when it has at most kMaxParts parts. arguments() gives the
 * job's canonical words back from the plan.
 */
#include "core/parts_plan.h"

#include <cstdio>

#include "core/calendar_date.h"
#include "posix_io.h"
#include "core/calendar_date.h"

namespace {

using namespace std::chrono;

// The highest numbers accepted; part names pad CRZ to 4 digits and COO to 6, which these fit.
constexpr long kMaxCrz = 9999;
constexpr long kMaxCoo = 999999;
// N is counted in numbers or days; no range holds more than a few million
// of either, so a larger N is one part.
constexpr int kMaxPartSize = 99999999;
// A job of more parts is a mistyped N (a folder of a million files, hours
// of planning): refused before anything is made.
constexpr std::size_t kMaxParts = 100000;
// No fiscal printer holds a record from before it.
constexpr year_month_day kFirstDate{year{1990}, January, day{1}};

// Zero-pads to at least `width` digits: padded(7, 4) is "0007". A wider value keeps all its
// digits, since the printf width is a minimum.
std::string padded(long value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*ld", width, value);
    return text;
}

// Dates travel as day counts so a date range splits with the same arithmetic as a number range.
year_month_day date_of(long days_since_epoch) { return year_month_day{sys_days{days{days_since_epoch}}}; }
long days_of(year_month_day date) { return sys_days{date}.time_since_epoch().count(); }


// The zeroed buffer keeps the callback's text terminated; a text that does not parse gives
// nullopt, and every date that needs today is then refused.
std::optional<year_month_day> today_of(TodayFunction today) {
    char field[kDateField] = {};
    today(field);
    return parse_calendar_date(field, year_month_day{});
}

}  // namespace

PartsPlan::PartsPlan(int entry, Unit unit, long first, long last, long size, char kind, std::string cutoff)
    : entry_(entry), unit_(unit), first_(first), last_(last), size_(size), kind_(kind), cutoff_(std::move(cutoff)) {}

// Needs first <= last and size >= 1, both ensured by plan_parts. First 1, last 25, size 10: 24 /
// 10 + 1 = 3 parts.
std::size_t PartsPlan::count() const { return static_cast<std::size_t>((last_ - first_) / size_ + 1); }

Part PartsPlan::part(std::size_t k) const {
    const long a = first_ + static_cast<long>(k) * size_;
    // Only the last part can be short: with 1..25 and size 10, part 2 has a = 21 and b = min(25,
    // 30) = 25.
    const long b = std::min(last_, a + size_ - 1);
    Part part;
    switch (unit_) {
    case Unit::crz:
        // The int casts hold: plan_parts bounds CRZ by 9999 and COO by 999999.
        part.command = crz_range_command(static_cast<int>(a), static_cast<int>(b), kind_);
        part.file_name = padded(a, 4) + "-" + padded(b, 4) + ".txt";
        part.range = "CRZ " + padded(a, 4) + " a " + padded(b, 4);
        break;
    case Unit::coo:
        part.command = coo_range_command(static_cast<int>(a), static_cast<int>(b), cutoff_, nullptr);
        part.file_name = padded(a, 6) + "-" + padded(b, 6) + ".txt";
        part.range = "COO " + padded(a, 6) + " a " + padded(b, 6);
        break;
    // a and b are day counts here; the file name and the range show them in two date forms.
    case Unit::days: {
        const std::string from = printer_date(date_of(a)), to = printer_date(date_of(b));
        // Only entries 2 and 4 reach the days unit, so anything but 2 is the detail tape's date
        // job.
        part.command = entry_ == 2 ? fiscal_memory_dates_command(from, to, kind_, nullptr)
                                   : detail_tape_dates_command(from, to, nullptr);
        part.file_name = file_date(date_of(a)) + "-" + file_date(date_of(b)) + ".txt";
        part.range = from + " a " + to;
        break;
    }
    }
    return part;
}

std::string PartsPlan::arguments() const {
    const std::string n = " --partes " + std::to_string(size_);
    // The COO form never carries --simples; its kind is not written back.
    const std::string simples = kind_ == 'S' ? " --simples" : "";
    switch (unit_) {
    case Unit::crz: return "mf-crz " + padded(first_, 4) + " " + padded(last_, 4) + simples + n;
    case Unit::coo: return "mfd-coo " + padded(first_, 6) + " " + padded(last_, 6) + " " + cutoff_ + n;
    case Unit::days: break;
    }
    // Unit::days leaves the switch and is handled here.
    const std::string range = printer_date(date_of(first_)) + " " + printer_date(date_of(last_));
    return entry_ == 2 ? "mf-data " + range + simples + n : "mfd-data " + range + n;
}

std::optional<PartsPlan> plan_parts(const std::string &job, const std::vector<std::string> &values, bool simplified,
                                    const std::string &parts, TodayFunction today, std::string &error) {
    // Entries 1 to 4 stand for the four jobs that take --partes; 0 is any other job.
    const int entry = job == "mf-crz" ? 1 : job == "mf-data" ? 2 : job == "mfd-coo" ? 3 : job == "mfd-data" ? 4 : 0;
    if (entry == 0) {
        error = "a opcao --partes nao vale para " + job + " (so para mf-crz, mf-data, mfd-coo e mfd-data)";
        return std::nullopt;
    }
    // Only mfd-coo takes a third value, its cutoff date.
    const std::size_t expected = entry == 3 ? 3 : 2;
    if (values.size() != expected) {
        error = "com --partes, " + job + " precisa de " + (entry == 3 ? "INICIAL FINAL CORTE" : "INICIAL FINAL") +
                ", mas recebeu " + std::to_string(values.size()) + " parametro(s)";
        return std::nullopt;
    }
    const std::optional<int> size = posix_io::parse_whole_number(parts, 1, kMaxPartSize);
    if (!size) {
        error = "numero de partes invalido: \"" + parts + "\" (use um numero inteiro de 1 a " +
                std::to_string(kMaxPartSize) + ")";
        return std::nullopt;
    }
    // The count is (last - first) / N + 1: nothing here walks the range.
    auto bounded = [&](PartsPlan::Unit unit, long first, long last, const std::string &cutoff) -> std::optional<PartsPlan> {
        // The plan is built before its count is checked; count() only divides, so a huge count
        // costs nothing.
        PartsPlan plan(entry, unit, first, last, *size, simplified ? 'S' : 'C', cutoff);
        if (plan.count() <= kMaxParts) return plan;
        const long length = last - first + 1;
        // The smallest N that fits, rounded up: a length of 250000 gives (250000 + 99999) / 100000
        // = 3, and 3 makes 83334 parts.
        const long least = (length + static_cast<long>(kMaxParts) - 1) / static_cast<long>(kMaxParts);
        error = "--partes " + parts + " dividiria a faixa em " + std::to_string(plan.count()) + " partes; o maximo e " +
                std::to_string(kMaxParts) + " partes (use --partes " + std::to_string(least) + " ou mais)";
        return std::nullopt;
    };
    auto too_early = [&](year_month_day date, const std::string &typed) {
        // Sets `error` and answers true, so the caller only has to return.
        if (date >= kFirstDate) return false;
        error = "data anterior a 01/01/1990: \"" + typed + "\" (com --partes, as datas vao de 01/01/1990 em diante)";
        return true;
    };
    if (entry == 1 || entry == 3) {
        const char *what = entry == 1 ? "CRZ" : "COO";
        const long highest = entry == 1 ? kMaxCrz : kMaxCoo;
        const std::optional<long> first = posix_io::parse_whole_number(values[0], 0L, highest),
                                  last = posix_io::parse_whole_number(values[1], 0L, highest);
        if (!first || !last) {
            error = std::string(what) + " invalido: \"" + (!first ? values[0] : values[1]) +
                    "\" (use um numero inteiro de 0 a " + std::to_string(highest) + ")";
            return std::nullopt;
        }
        if (*first > *last) {
            error = std::string("o ") + what + " inicial (" + values[0] + ") nao pode ser maior que o " + what +
                    " final (" + values[1] + ")";
            return std::nullopt;
        }
        std::string cutoff;
        if (entry == 3) {
            const std::optional<year_month_day> today_date = today_of(today);
            // Without today's date the cutoff cannot be read, since a short or "0" date needs it.
            const auto date = today_date ? parse_calendar_date(values[2], *today_date) : std::nullopt;
            if (!date) {
                error = "data invalida: \"" + values[2] + "\" (use dd/mm/aaaa, dd/mm/aa ou ddmmaaaa; 0 e hoje)";
                return std::nullopt;
            }
            if (too_early(*date, values[2])) return std::nullopt;
            // The cutoff is kept in the printer's date form, the form part() passes to the
            // command.
            cutoff = printer_date(*date);
        }
        return bounded(entry == 1 ? PartsPlan::Unit::crz : PartsPlan::Unit::coo, *first, *last, cutoff);
    }
    const std::optional<year_month_day> today_date = today_of(today);
    // "0" is today only as the final date.
    const auto first = values[0] == "0" || !today_date ? std::nullopt : parse_calendar_date(values[0], *today_date);
    const auto last = today_date ? parse_calendar_date(values[1], *today_date) : std::nullopt;
    if (!first || !last) {
        error = "data invalida: \"" + (!first ? values[0] : values[1]) +
                "\" (use dd/mm/aaaa, dd/mm/aa ou ddmmaaaa; 0 como data final e hoje)";
        return std::nullopt;
    }
    // Only the first date is checked against 1990: a last date before it would be before the first
    // one too and is refused next.
    if (too_early(*first, values[0])) return std::nullopt;
    // Compared as day counts, the same numbers the plan then divides.
    if (days_of(*first) > days_of(*last)) {
        error = "a data inicial (" + values[0] + ") nao pode ser posterior a data final (" + values[1] + ")";
        return std::nullopt;
    }
    return bounded(PartsPlan::Unit::days, days_of(*first), days_of(*last), "");
}
