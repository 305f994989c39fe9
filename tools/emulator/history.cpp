// history.cpp - the printer's own past: a fiscal memory (one Z reduction a
// working day) and a detail tape (the documents of those days), generated
// from the options' seed, and the readings that select from it. A ranged
// reading holds exactly the records inside its range, so a reading taken in
// parts can be checked record by record against one taken whole.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "emulator_internal.h"

namespace emu {

namespace {

using namespace std::chrono;
using detail::Rng;

// Width of every printed line: Text::line cuts longer text to it, and center and pair pad against
// it.
constexpr int kWidth = 48;
// The first working day of every history: a Monday, so that a history of a
// few weeks crosses a month's end and the leap day 29/02/2020 (a Saturday).
constexpr year_month_day kFirstDay{year{2020}, February, day{3}};

// A document of the detail tape. Only its number, date and minute are stored; its items, seconds
// and totals are redrawn from seed each time it is printed, so the same document prints the same
// lines whichever range selects it.
struct Document {
    unsigned coo;
    year_month_day date;
    unsigned minute_of_day;
    std::uint64_t seed;  // its items and totals
};

// One per generated working day; coo is the last document number issued that day, and grand_total
// is the running sum that already includes this day's gross.
struct Reduction {
    unsigned crz;
    year_month_day date;
    unsigned coo;  // the last document before it
    std::uint64_t gross;
    std::uint64_t grand_total;
};

struct Past {
    std::vector<Document> documents;
    std::vector<Reduction> reductions;
};

// Builds day_count working days from kFirstDay, skipping Sundays. Each day gets a drawn number of
// documents, numbered on from the day before, then one reduction. The draws follow a fixed order
// (starting total, then per day the count, each document's minute and seed, and the gross), so one
// more or one fewer draw shifts every later value for the same seed.
Past generate(std::size_t day_count, std::uint64_t seed) {
    Past past;
    Rng rng(seed * 0xD1B54A32D192ED03ull + 0x243F6A8885A308D3ull);
    sys_days today = sys_days(kFirstDay);
    unsigned coo = 0;
    std::uint64_t grand_total = rng.between(100000000, 900000000);
    for (std::size_t d = 0; d < day_count; ++d) {
        // One step is enough: the day after a Sunday is a Monday.
        if (weekday(today) == Sunday) today += std::chrono::days{1};
        const year_month_day date(today);
        const auto count = static_cast<unsigned>(rng.between(1, 5));
        for (unsigned k = 0; k < count; ++k) {
            // The ten hours from 08:00 are cut into count equal slots, and each document falls in
            // its own slot, so times rise with the document number. With count 3 the slots are 200
            // minutes wide, and document k=1 gets minute 680 to 879, that is 11:20 to 14:39.
            const unsigned minute = 8 * 60 + k * (600 / count) + static_cast<unsigned>(rng.below(600 / count));
            // Numbers run 1, 2, 3 ... across all days with no gap; the document's own seed is
            // simply the next draw.
            past.documents.push_back({++coo, date, minute, rng.next()});
        }
        const std::uint64_t gross = rng.between(50000, 9000000);
        grand_total += gross;
        // The reduction's number is the day's index plus one, and it records the last document of
        // the same day, since that day's documents are pushed first.
        past.reductions.push_back({static_cast<unsigned>(d + 1), date, coo, gross, grand_total});
        today += std::chrono::days{1};
    }
    return past;
}

// Zero-padded day/month/year, e.g. 29/02/2020.
std::string date_text(const year_month_day &date) {
    char out[16];
    std::snprintf(out, sizeof out, "%02u/%02u/%04d", static_cast<unsigned>(date.day()),
                  static_cast<unsigned>(date.month()), static_cast<int>(date.year()));
    return out;
}

// Callers pass the value widened to unsigned long long, so each format must use ll (%llu, %llX).
std::string numbered(const char *format, unsigned long long value) {
    char out[64];
    std::snprintf(out, sizeof out, format, value);
    return out;
}

// Dots every three digits of the whole part, then a comma and two cent digits. For 1234567 cents
// the digits are "12345"; at i=2, (5-2)%3 is 0, which gives "12.345", then ",67".
std::string money(std::uint64_t cents) {
    const std::string digits = std::to_string(cents / 100);
    std::string whole;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) whole += '.';
        whole += digits[i];
    }
    return whole + numbered(",%02llu", cents % 100);
}

// Collects a reading's text line by line, ending each with CRLF or LF as the options ask. take()
// hands the text over by move, so it is called once, at the end.
class Text {
public:
    explicit Text(bool crlf) : eol_(crlf ? "\r\n" : "\n") {}
    void line(const std::string &text) { text_ += text.substr(0, kWidth) + eol_; }
    void rule(char c) { line(std::string(kWidth, c)); }
    void center(const std::string &text) {
        // Pads on the left only; (48-28)/2 gives 10 spaces for a 28-character text. A text as wide
        // as the line or wider gets no padding.
        const int pad = std::max(0, (kWidth - static_cast<int>(text.size())) / 2);
        line(std::string(static_cast<std::size_t>(pad), ' ') + text);
    }
    void pair(const std::string &label, const std::string &value, char fill = ' ') {
        // Fills the gap so the value ends at column kWidth. The gap is at least one, so a too-long
        // pair is cut by line and loses the end of its value. "VENDA BRUTA DIARIA" with "R$
        // 1.234,56" gets 48-29 = 19 fill characters.
        const int gap = std::max(1, kWidth - static_cast<int>(label.size() + value.size()));
        line(label + std::string(static_cast<std::size_t>(gap), fill) + value);
    }
    std::size_t size() const { return text_.size(); }
    std::string take() { return std::move(text_); }

private:
    std::string eol_;
    std::string text_;
};

// The fields of a command: "*45|01/02/2020|07/02/2020|TXT|CPWIN".
std::vector<std::string> fields_of(const std::string &command) {
    // Every bar splits, so empty fields are kept and a command with no bar gives one field. The
    // example above gives five fields, f[0] being "*45".
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = command.find('|', start);
        fields.push_back(command.substr(start, bar - start));
        if (bar == std::string::npos) return fields;
        start = bar + 1;
    }
}

std::optional<unsigned> number_field(const std::string &text) {
    // At most nine digits, so the value cannot overflow unsigned. Empty text, signs and spaces
    // give null.
    if (text.empty() || text.size() > 9) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

void heading(Text &t, const Past &past, const std::string &title, const std::string &period) {
    t.center("MERCADO BOA VISTA LTDA");
    t.center("AV. BRASIL, 1500 - CENTRO");
    t.center("CAMPINAS - SP - CEP 13015-000");
    t.line("CNPJ: 12.345.678/0001-95");
    t.line("IE: 244.123.456.110   IM: 1.234.567-8");
    t.rule('-');
    // An empty history shows kFirstDay and COO 000001.
    const year_month_day now = past.reductions.empty() ? kFirstDay : past.reductions.back().date;
    const unsigned coo = past.documents.empty() ? 0 : past.documents.back().coo;
    t.line(date_text(now) + " 19:00:00" + numbered("   COO:%06llu", coo + 1));
    t.center(title);
    if (!period.empty()) t.center(period);
    t.rule('=');
}

void trailer(Text &t, const Past &past, const std::string &serial) {
    t.line("");
    t.line("ECF-IF  VERSAO:01.00.04  ECF:001  LJ:0001");
    const year_month_day now = past.reductions.empty() ? kFirstDay : past.reductions.back().date;
    // The serial line is printed only when a serial is set.
    if (!serial.empty()) t.line("FAB:" + serial + "   " + date_text(now) + " 19:00:00");
}

// The simplified form prints the gross alone. The complete one adds counters and a breakdown taken
// as fixed fractions of the gross. The CRO value is 1 + crz/50, so 120 gives CRO:0003.
void reduction_block(Text &t, const Reduction &z, bool simplified) {
    t.line(numbered("REDUCAO Z  CRZ:%04llu", z.crz) + "  DATA: " + date_text(z.date));
    t.pair("VENDA BRUTA DIARIA", "R$ " + money(z.gross), '.');
    if (!simplified) {
        t.pair(numbered("CRO:%04llu", 1 + z.crz / 50), numbered("COO:%06llu", z.coo));
        t.pair("CANCELAMENTOS ICMS", "R$ " + money(z.gross / 50), '.');
        t.pair("DESCONTOS ICMS", "R$ " + money(z.gross / 80), '.');
        t.pair("T01 18,00%", "R$ " + money(z.gross / 3));
        t.pair("T02 12,00%", "R$ " + money(z.gross / 5));
        t.pair("F1 SUBSTITUICAO TRIBUTARIA", "R$ " + money(z.gross / 7));
        t.pair("I1 ISENTO", "R$ " + money(z.gross / 11));
        t.pair("N1 NAO INCIDENCIA", "R$ " + money(z.gross / 13));
        t.pair("TOTALIZADOR GERAL", "R$ " + money(z.grand_total), '.');
    }
    t.rule('-');
}

void document_block(Text &t, const Document &doc) {
    // Item names as the printer prints them, in its code page (Windows-1252).
    static const char *const items[] = {"ARROZ TIPO 1 5KG",        "FEIJ\xC3O CARIOCA 1KG",   "OLEO DE SOJA 900ML",
                                        "A\xC7\xDA" "CAR CRISTAL 2KG", "CAF\xC9 TORRADO 500G", "LEITE INTEGRAL 1L",
                                        "MA\xC7\xC3 FUJI KG",       "P\xC3O FRANC\xCAS KG",    "FARINHA DE TRIGO 1KG"};
    // Seeded by this document alone, so its text does not depend on which other documents the
    // reading holds.
    Rng rng(doc.seed);
    t.line(date_text(doc.date) + numbered(" %02llu:", doc.minute_of_day / 60) +
           numbered("%02llu:", doc.minute_of_day % 60) + numbered("%02llu", rng.below(60)) +
           numbered("  CCF:%06llu", (doc.coo + 1) / 2) + numbered(" COO:%06llu", doc.coo));
    t.center("CUPOM FISCAL");
    t.line("ITEM CODIGO        DESCRICAO");
    t.line("QTD.UN.  VL.UNIT(R$)  ST          VL.ITEM(R$)");
    t.rule('-');
    std::uint64_t total = 0;
    const auto count = rng.between(1, 6);
    for (unsigned i = 1; i <= count; ++i) {
        const std::uint64_t unit = rng.between(199, 4999);
        const auto qty = static_cast<unsigned>(rng.between(1, 4));
        // Totals are in cents. The cash line adds a drawn change below 2000 cents.
        total += unit * qty;
        t.line(numbered("%03llu ", i) + numbered("789%010llu ", rng.below(10000000000ull)) +
               items[rng.below(std::size(items))]);
        t.pair(numbered("%lluUN X ", qty) + money(unit) + "   T01", money(unit * qty));
    }
    t.pair("TOTAL  R$", money(total));
    t.pair("Dinheiro", money(total + rng.below(2000)));
    t.rule('-');
    t.line("MD5: " + numbered("%016llX", rng.next()) + numbered("%016llX", rng.next()));
    t.rule('=');
}

bool within(const year_month_day &date, const std::optional<year_month_day> &first,
            const std::optional<year_month_day> &last) {
    // Both bounds are inclusive. A bound that failed to parse selects nothing.
    return first && last && sys_days(*first) <= sys_days(date) && sys_days(date) <= sys_days(*last);
}

}  // namespace

// Takes "d/m/y" with a one- or two-digit day and month and a two-digit (20yy) or four-digit year,
// or eight digits ddmmyyyy. The %n count rejects any trailing text, so "1/2/20" gives 01/02/2020.
std::optional<year_month_day> parse_printer_date(const std::string &text) {
    unsigned d = 0, m = 0, y = 0;
    int consumed = 0;
    if (text.find('/') != std::string::npos) {
        if (std::sscanf(text.c_str(), "%2u/%2u/%4u%n", &d, &m, &y, &consumed) != 3 ||
            consumed != static_cast<int>(text.size()))
            return std::nullopt;
        // Digits after the last slash: "1/2/20" has 6-3-1 = 2.
        const std::size_t year_digits = text.size() - text.rfind('/') - 1;
        if (year_digits == 2) y += 2000;
        else if (year_digits != 4) return std::nullopt;
    } else if (text.size() == 8 && text.find_first_not_of("0123456789") == std::string::npos) {
        d = static_cast<unsigned>(std::stoul(text.substr(0, 2)));
        m = static_cast<unsigned>(std::stoul(text.substr(2, 2)));
        y = static_cast<unsigned>(std::stoul(text.substr(4, 4)));
    } else {
        return std::nullopt;
    }
    const year_month_day date{year{static_cast<int>(y)}, month{m}, day{d}};
    // The calendar check rejects impossible dates such as 29/02/2021 and month 13.
    if (!date.ok()) return std::nullopt;
    return date;
}

// Regenerates the same past the readings print, so a caller can work out which records a range
// should hold.
PrinterHistory printer_history(const ReadingOptions &options) {
    const Past past = generate(options.history_days, options.seed);
    PrinterHistory history;
    for (const Reduction &z : past.reductions) history.reductions.push_back({z.crz, z.date});
    for (const Document &doc : past.documents) history.documents.push_back({doc.coo, doc.date});
    return history;
}

std::optional<std::string> history_reading_text(const std::string &command, const ReadingOptions &options) {
    // Null both when there is no history and when the command's first three characters name no
    // known reading.
    if (options.history_days == 0) return std::nullopt;
    const std::string_view code = std::string_view(command).substr(0, 3);
    const std::vector<std::string> f = fields_of(command);
    const Past past = generate(options.history_days, options.seed);
    Text t(options.crlf);
    bool any = false;
    if (code == "*17" || code == "*18") {
        // "S" as the fourth field asks for the simplified form.
        const bool simplified = f.size() > 3 && f[3] == "S";
        const std::string title = simplified ? "LEITURA DA MEMORIA FISCAL SIMPLIFICADA"
                                             : "LEITURA DA MEMORIA FISCAL COMPLETA";
        const bool by_crz = code == "*17";
        std::optional<unsigned> first_crz, last_crz;
        std::optional<year_month_day> first_date, last_date;
        if (f.size() > 2) {
            // *17 selects by reduction number and *18 by date. With fewer than three fields the
            // bounds stay empty, nothing is selected, and the no-record line is printed.
            if (by_crz) first_crz = number_field(f[1]), last_crz = number_field(f[2]);
            else first_date = parse_printer_date(f[1]), last_date = parse_printer_date(f[2]);
        }
        heading(t, past, title, f.size() > 2 ? (by_crz ? "CRZ " : "") + f[1] + " A " + f[2] : "");
        for (const Reduction &z : past.reductions) {
            const bool in = by_crz ? first_crz && last_crz && *first_crz <= z.crz && z.crz <= *last_crz
                                   : within(z.date, first_date, last_date);
            if (!in) continue;
            reduction_block(t, z, simplified);
            any = true;
        }
    } else if (code == "*44" || code == "*45") {
        // "*44|TXT|CPWIN" asks for the whole tape; "*44|first|last|cut-off|..."
        // for a COO range without the documents after the cut-off date.
        const bool whole = f.size() <= 3;
        const bool by_coo = code == "*44";
        heading(t, past, "REPRODUCAO DA FITA DETALHE",
                whole ? "" : (by_coo ? "COO " : "") + f[1] + " A " + f[2]);
        std::optional<unsigned> first_coo, last_coo;
        std::optional<year_month_day> first_date, last_date, cutoff;
        if (!whole) {
            if (by_coo) {
                first_coo = number_field(f[1]), last_coo = number_field(f[2]);
                cutoff = parse_printer_date(f[3]);
            } else {
                first_date = parse_printer_date(f[1]), last_date = parse_printer_date(f[2]);
            }
        }
        for (const Document &doc : past.documents) {
            bool in = whole;
            if (!whole && by_coo)
                in = first_coo && last_coo && cutoff && *first_coo <= doc.coo && doc.coo <= *last_coo &&
                     sys_days(doc.date) <= sys_days(*cutoff);
            if (!whole && !by_coo) in = within(doc.date, first_date, last_date);
            if (!in) continue;
            document_block(t, doc);
            any = true;
        }
    } else if (code == "*15") {
        // Prints only the counters of the last reduction and the last document, so it always
        // counts as having content.
        heading(t, past, "LEITURA X", "");
        const unsigned crz = past.reductions.empty() ? 0 : past.reductions.back().crz;
        const unsigned coo = past.documents.empty() ? 0 : past.documents.back().coo;
        t.pair("CONTADOR DE REDUCOES Z (CRZ)", numbered("%04llu", crz), '.');
        t.pair("CONTADOR DE ORDEM DE OPERACAO (COO)", numbered("%06llu", coo), '.');
        t.rule('=');
        any = true;
    } else {
        return std::nullopt;
    }
    // Printed when the range matched no record, so the reading still has a body between heading
    // and trailer.
    if (!any) t.center("NENHUM REGISTRO NO PERIODO");
    trailer(t, past, options.serial);
    return t.take();
}

}  // namespace emu
