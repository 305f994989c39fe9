// reading.cpp - the readings the emulated printer streams: a generated report
// in the style of a Brazilian fiscal printer (48 columns, ASCII), and the
// records that carry it ("!" with a 12-byte header, "!" with "217" and
// progress digits, ">" with a 2-byte header, "+" at the end).
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "emulator_internal.h"

namespace emu {
namespace detail {

// Hashes the command text with FNV-1a, then mixes in the seed, so the same command and seed always
// give the same value; with seed 0 the multiplied term is 0 and the hash is returned as it stands.
std::uint64_t seed_for(const std::string &command, std::uint64_t seed) {
    std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a over the command text
    for (unsigned char c : command) h = (h ^ c) * 0x100000001B3ull;
    return h ^ (seed * 0x9E3779B97F4A7C15ull);
}

std::vector<std::vector<std::uint8_t>> split_into_frames(const std::vector<std::uint8_t> &stream,
                                                         std::size_t frame_size, bool run_length) {
    // Clamping keeps every chunk between 1 byte and kMaxFrame, so a frame_size of 0 still makes
    // progress; an empty stream yields no frames.
    const std::size_t per_frame = std::clamp<std::size_t>(frame_size, 1, kMaxFrame);
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t pos = 0; pos < stream.size();) {
        std::size_t n = std::min(per_frame, stream.size() - pos);
        auto frame = encode_frame(std::span(stream).subspan(pos, n), run_length);
        // Example: if the encoded frame is 10 bytes over kMaxFrame, n drops by 5 and the chunk is
        // encoded again; an excess of 1 still drops n by 1, so the loop keeps shrinking.
        while (frame.size() > kMaxFrame) {
            // Escapes double some bytes: give back about half the excess.
            n -= std::max<std::size_t>(1, (frame.size() - kMaxFrame) / 2);
            frame = encode_frame(std::span(stream).subspan(pos, n), run_length);
        }
        frames.push_back(std::move(frame));
        // Advance only by the bytes actually encoded, so a shrunken chunk leaves its tail for the
        // next frame.
        pos += n;
    }
    return frames;
}

}  // namespace detail

namespace {

using detail::Rng;

// Every report line is cut to this many characters before its line ending.
constexpr int kWidth = 48;

enum class Kind { FiscalMemory, DetailTape, XReading, Parameters, None };

// Only the first three characters decide the kind; a shorter command compares only what it has and
// falls to None.
Kind kind_of(const std::string &command) {
    const std::string_view code = std::string_view(command).substr(0, 3);
    if (code == "*17" || code == "*18") return Kind::FiscalMemory;
    if (code == "*44" || code == "*45") return Kind::DetailTape;
    if (code == "*15") return Kind::XReading;
    if (code == "*19") return Kind::Parameters;
    return Kind::None;
}

// Formats cents with "." grouping thousands and "," before the two decimals. Example: 123456789
// gives digits "1234567", dots go before indices 1 and 4, giving "1.234.567,89".
std::string money(std::uint64_t cents) {
    const std::string digits = std::to_string(cents / 100);
    std::string whole;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) whole += '.';
        whole += digits[i];
    }
    char tail[8];
    std::snprintf(tail, sizeof tail, ",%02u", static_cast<unsigned>(cents % 100));
    return whole + tail;
}

// Builds the report line by line.
class Report {
public:
    // Report keeps a reference to rng, so the generator must outlive it; crlf chooses "\r\n" over
    // "\n" for every line.
    Report(Rng &rng, bool crlf) : rng_(rng), eol_(crlf ? "\r\n" : "\n") {}

    void line(const std::string &text) { text_ += text.substr(0, kWidth) + eol_; }
    void rule(char c) { line(std::string(kWidth, c)); }
    void center(const std::string &text) {
        const int pad = std::max(0, (kWidth - static_cast<int>(text.size())) / 2);
        line(std::string(pad, ' ') + text);
    }
    // Label at the left, value at the right, dots between as on the paper roll.
    void pair(const std::string &label, const std::string &value, char fill = ' ') {
        // The gap is at least 1; when label and value together exceed 48 characters, line() cuts
        // the value's end off. Example: an 18-character label and an 11-character value get a gap
        // of 19.
        const int gap = std::max(1, kWidth - static_cast<int>(label.size() + value.size()));
        line(label + std::string(gap, fill) + value);
    }
    void blank() { line(""); }
    std::string date() {
        char out[16];
        // Each month has 28 days and each year 12 such months (336 days). Example: day_ 30 gives
        // 03/02/2004.
        std::snprintf(out, sizeof out, "%02u/%02u/%04u", day_ % 28 + 1, (day_ / 28) % 12 + 1,
                      2004 + day_ / 336);
        return out;
    }
    // Dates move only here, by one to three days per call, so a report's dates never go backwards.
    void next_day() { day_ += 1 + static_cast<unsigned>(rng_.below(3)); }
    std::string time_of_day() {
        char out[16];
        std::snprintf(out, sizeof out, "%02u:%02u:%02u", static_cast<unsigned>(rng_.between(8, 21)),
                      static_cast<unsigned>(rng_.below(60)), static_cast<unsigned>(rng_.below(60)));
        return out;
    }
    std::size_t size() const { return text_.size(); }
    // Moves the text out; call it once, after the last line.
    std::string take() { return std::move(text_); }

private:
    Rng &rng_;
    std::string eol_;
    std::string text_;
    unsigned day_ = 0;
};

// The format must take exactly one unsigned long long; output longer than 63 characters is cut.
std::string numbered(const char *format, unsigned long long value) {
    char out[64];
    std::snprintf(out, sizeof out, format, value);
    return out;
}

// The date and time drawn here use Report's day counter, which starts at 0, so the heading always
// shows the first date of the report.
void heading(Report &r, Rng &rng, const std::string &title, unsigned coo) {
    r.center("MERCADO BOA VISTA LTDA");
    r.center("AV. BRASIL, 1500 - CENTRO");
    r.center("CAMPINAS - SP - CEP 13015-000");
    r.line("CNPJ: 12.345.678/0001-95");
    r.line("IE: 244.123.456.110   IM: 1.234.567-8");
    r.rule('-');
    r.line(r.date() + " " + r.time_of_day() + numbered("   GNF:%06llu", rng.between(1, 999)) +
           numbered(" COO:%06llu", coo));
    r.center(title);
    r.rule('=');
}

void fiscal_memory_block(Report &r, Rng &rng, unsigned &crz, unsigned &coo, std::uint64_t &grand_total) {
    // CRZ is incremented before printing, so the first block shows the drawn start plus one.
    r.line(numbered("REDUCAO Z  CRZ:%04llu", ++crz) + "  DATA: " + r.date());
    coo += static_cast<unsigned>(rng.between(20, 300));
    // CRO grows by one every 50 reductions; e.g. crz 120 prints CRO:0003.
    r.pair(numbered("CRO:%04llu", 1 + crz / 50), numbered("COO:%06llu", coo));
    const std::uint64_t gross = rng.between(50000, 9000000);
    r.pair("VENDA BRUTA DIARIA", "R$ " + money(gross), '.');
    r.pair("CANCELAMENTOS ICMS", "R$ " + money(gross / 50), '.');
    r.pair("DESCONTOS ICMS", "R$ " + money(gross / 80), '.');
    // The tax lines are fixed fractions of the gross sale, so they stay consistent with it for any
    // draw.
    r.pair("T01 18,00%", "R$ " + money(gross / 3));
    r.pair("T02 12,00%", "R$ " + money(gross / 5));
    r.pair("F1 SUBSTITUICAO TRIBUTARIA", "R$ " + money(gross / 7));
    r.pair("I1 ISENTO", "R$ " + money(gross / 11));
    r.pair("N1 NAO INCIDENCIA", "R$ " + money(gross / 13));
    // The grand total carries over between blocks, so each block shows the running sum of all
    // gross sales so far.
    grand_total += gross;
    r.pair("TOTALIZADOR GERAL", "R$ " + money(grand_total), '.');
    r.rule('-');
    r.next_day();
}

void detail_tape_block(Report &r, Rng &rng, unsigned &coo) {
    static const char *const items[] = {"ARROZ TIPO 1 5KG", "FEIJAO CARIOCA 1KG", "OLEO DE SOJA 900ML",
                                        "ACUCAR CRISTAL 2KG", "CAFE TORRADO 500G", "LEITE INTEGRAL 1L",
                                        "SABAO EM PO 1KG", "MACARRAO ESPAGUETE", "FARINHA DE TRIGO 1KG"};
    ++coo;
    // CCF is derived as half the COO, so it rises by one every second coupon.
    r.line(r.date() + " " + r.time_of_day() + numbered("  CCF:%06llu", coo / 2) +
           numbered(" COO:%06llu", coo));
    r.center("CUPOM FISCAL");
    r.line("ITEM CODIGO        DESCRICAO");
    r.line("QTD.UN.  VL.UNIT(R$)  ST          VL.ITEM(R$)");
    r.rule('-');
    std::uint64_t total = 0;
    const auto count = rng.between(1, 6);
    for (unsigned i = 1; i <= count; ++i) {
        const std::uint64_t unit = rng.between(199, 4999);
        const unsigned qty = static_cast<unsigned>(rng.between(1, 4));
        // The coupon total sums unit price times quantity over the printed items, so it matches
        // the item lines.
        total += unit * qty;
        r.line(numbered("%03llu ", i) + numbered("789%010llu ", rng.below(10000000000ull)) +
               items[rng.below(std::size(items))]);
        r.pair(numbered("%lluUN X ", qty) + money(unit) + "   T01", money(unit * qty));
    }
    r.pair("TOTAL  R$", money(total));
    // The cash paid is the total plus a drawn amount of change, never less than the total.
    r.pair("Dinheiro", money(total + rng.below(2000)));
    r.rule('-');
    // Two 64-bit draws printed as 32 hex digits; they are random values, not a digest of the
    // coupon.
    r.line("MD5: " + numbered("%016llX", rng.next()) + numbered("%016llX", rng.next()));
    r.rule('=');
    if (rng.chance(0.2)) r.next_day();
}

void x_reading_block(Report &r, Rng &rng, unsigned &section) {
    static const char *const titles[] = {"TOTALIZADORES FISCAIS", "TOTALIZADORES NAO FISCAIS",
                                         "RELATORIO GERENCIAL", "MEIOS DE PAGAMENTO"};
    // section cycles through the four titles; e.g. section 5 uses index 1.
    r.center(titles[section++ % std::size(titles)]);
    r.rule('-');
    const auto rows = rng.between(4, 9);
    for (unsigned i = 1; i <= rows; ++i)
        r.pair(numbered("%02llu ", i) + (i % 2 ? "ACUMULADO" : "DO DIA"),
               "R$ " + money(rng.between(0, 99999999)), '.');
    r.pair("TOTALIZADOR GERAL", "R$ " + money(rng.between(1000000, 999999999)), '.');
    r.rule('=');
}

void parameters_block(Report &r, Rng &rng, unsigned &section) {
    // section is incremented first, so blocks are numbered from 01.
    r.line(numbered("ALIQUOTAS PROGRAMADAS - BLOCO %02llu", ++section));
    r.rule('-');
    const auto rows = rng.between(3, 8);
    for (unsigned i = 1; i <= rows; ++i)
        r.pair(numbered("T%02llu ICMS", i), numbered("%llu", rng.between(2, 25)) + ",00%");
    r.pair("CASAS DECIMAIS QTD", numbered("%llu", rng.between(2, 3)), '.');
    r.pair("ARREDONDAMENTO", rng.chance(0.5) ? "SIM" : "NAO", '.');
    r.pair("HORARIO DE VERAO", rng.chance(0.5) ? "SIM" : "NAO", '.');
    r.rule('=');
}

std::string title_of(const std::string &command, Kind kind) {
    switch (kind) {
    case Kind::FiscalMemory:
        // The kind field ("C" or "S") is the third one of both fiscal memory commands.
        return command.find("|S|") != std::string::npos ? "LEITURA DA MEMORIA FISCAL SIMPLIFICADA"
                                                        : "LEITURA DA MEMORIA FISCAL COMPLETA";
    case Kind::DetailTape: return "REPRODUCAO DA FITA DETALHE";
    case Kind::XReading: return "LEITURA X";
    case Kind::Parameters: return "LEITURA DE PARAMETROS";
    case Kind::None: break;
    }
    return "RELATORIO";
}

// A header byte; marker bytes among them exercise the capture's skipping.
std::uint8_t header_byte(Rng &rng, bool markers) {
    static constexpr std::uint8_t kMarkers[] = {'!', '>', '+'};
    // When markers are on, some header bytes are deliberately one of the record markers; otherwise
    // bytes are redrawn until none is a marker.
    if (markers && rng.chance(0.2)) return kMarkers[rng.below(3)];
    for (;;) {
        const auto b = static_cast<std::uint8_t>(rng.below(256));
        if (b != '!' && b != '>' && b != '+') return b;
    }
}

void append_text(std::vector<std::uint8_t> &out, const std::string &text, std::size_t &pos,
                 std::size_t n) {
    // pos must not exceed text.size(); n is clamped to what is left, and a segment of 0 appends
    // nothing.
    n = std::min(n, text.size() - pos);
    out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(pos),
               text.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
}

// Writes "!", one header byte, "217", seven header bytes and a three-digit percent capped at 100;
// e.g. 7 becomes "007".
void progress_record(std::vector<std::uint8_t> &out, Rng &rng, bool markers, unsigned percent) {
    out.push_back('!');
    out.push_back(header_byte(rng, markers));
    out.insert(out.end(), {'2', '1', '7'});
    for (int i = 0; i < 7; ++i) out.push_back(header_byte(rng, markers));
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03u", std::min(percent, 100u));
    out.insert(out.end(), digits, digits + 3);
}

void plain_record(std::vector<std::uint8_t> &out, Rng &rng, bool markers) {
    out.push_back('!');
    std::uint8_t header[11];
    for (auto &b : header) b = header_byte(rng, markers);
    // Bytes 2-4 after the "!" reading "217" would make it a progress record.
    if (header[1] == '2' && header[2] == '1' && header[3] == '7') header[3] = '8';
    out.insert(out.end(), std::begin(header), std::end(header));
}

}  // namespace

bool is_reading_command(const std::string &command) { return kind_of(command) != Kind::None; }

std::string reading_text(const std::string &command, const ReadingOptions &options) {
    // Text from history_reading_text gets the same marker replacement as generated text, so
    // neither can end a record early.
    if (auto text = history_reading_text(command, options)) {
        for (char &c : *text)
            if (c == '!' || c == '>' || c == '+') c = '.';
        return std::move(*text);
    }
    // Every draw comes from this generator, so the block contents, their count and order follow
    // from the command and seed.
    Rng rng(detail::seed_for(command, options.seed));
    Report r(rng, options.crlf);
    const Kind kind = kind_of(command);
    unsigned crz = static_cast<unsigned>(rng.below(500));
    unsigned coo = static_cast<unsigned>(rng.between(1000, 90000));
    unsigned section = 0;
    std::uint64_t grand_total = rng.between(100000000, 900000000);
    heading(r, rng, title_of(command, kind), coo);
    // Whole blocks are added until the text reaches text_size, so the result usually runs past it;
    // a text_size of 0 leaves only the heading and the footer.
    while (r.size() < options.text_size) {
        switch (kind) {
        case Kind::FiscalMemory: fiscal_memory_block(r, rng, crz, coo, grand_total); break;
        case Kind::DetailTape: detail_tape_block(r, rng, coo); break;
        case Kind::XReading:
        // Unknown commands fall back to X reading blocks under the "RELATORIO" title.
        case Kind::None: x_reading_block(r, rng, section); break;
        case Kind::Parameters: parameters_block(r, rng, section); break;
        }
    }
    r.blank();
    r.line("ECF-IF  VERSAO:01.00.04  ECF:001  LJ:0001");
    // The serial line is added only when a serial is set.
    if (!options.serial.empty()) r.line("FAB:" + options.serial + "   " + r.date() + " " + r.time_of_day());
    std::string text = r.take();
    // Markers inside the text would end records early; none of the lines above
    // holds one, and this keeps it so.
    for (char &c : text)
        if (c == '!' || c == '>' || c == '+') c = '.';
    return text;
}

std::vector<std::uint8_t> reading_stream(const std::string &command, const ReadingOptions &options) {
    const std::string text = reading_text(command, options);
    // The XOR gives the framing its own sequence, separate from the one that drew the text.
    Rng rng(detail::seed_for(command, options.seed) ^ 0xA5A5A5A55A5A5A5Aull);
    const bool markers = options.marker_bytes_in_headers;
    std::vector<std::uint8_t> out;
    // The reserve allows for record headers on top of the text.
    out.reserve(text.size() + text.size() / 8 + 64);
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A segment of 0 makes a record with no text; the loop still ends, because later draws
        // give nonzero segments.
        const auto segment = static_cast<std::size_t>(rng.between(0, 320));
        if (options.progress_records && rng.chance(0.2)) {
            // The percent is how much text has gone out before this record; e.g. pos 250 of 1000
            // gives 025.
            progress_record(out, rng, markers, static_cast<unsigned>(pos * 100 / text.size()));
            // A printer busy printing mostly reports progress alone.
            if (rng.chance(0.3)) append_text(out, text, pos, segment);
        } else if (rng.chance(0.6)) {
            plain_record(out, rng, markers);
            append_text(out, text, pos, segment);
        } else {
            // The ">" record has a single header byte before its text.
            out.push_back('>');
            out.push_back(header_byte(rng, markers));
            append_text(out, text, pos, segment);
        }
    }
    // When progress records are on, a final record reports 100 before the closing "+".
    if (options.progress_records) progress_record(out, rng, markers, 100);
    out.push_back('+');
    return out;
}

}  // namespace emu
