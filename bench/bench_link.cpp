#include "bench_link.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ostrine.h"
#include "qvcom.h"

PrinterOnLine::PrinterOnLine(emu::Options options) : printer_(options) {}

PrinterOnLine::~PrinterOnLine() { close_link(); }

void PrinterOnLine::open_link(void (*notify)(int)) {
    dir_.write("ports.ini", printer_.slave_path() + "\n");
    if (write_config(QVCOM_PORTA_COMX, static_cast<unsigned>(speed_index(printer_.speed()))) != 1)
        throw std::runtime_error("QVCOM.ini could not be written");
    if (QVCOM_ConfigurarInterface(notify) != 1)
        throw std::runtime_error("the link did not open, reason " + std::to_string(QVCOM_ObterUltimoErro()));
    open_ = true;
}

void PrinterOnLine::close_link() {
    if (open_) QVCOM_DestruirInterface();
    open_ = false;
}

Spread spread_of(std::vector<std::chrono::nanoseconds> samples) {
    Spread spread;
    if (samples.empty()) return spread;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double fraction) {
        const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
        const std::size_t index = std::clamp<std::size_t>(rank, 1, samples.size()) - 1;
        return static_cast<double>(samples[index].count()) / 1000.0;
    };
    spread.p50_us = at(0.50);
    spread.p99_us = at(0.99);
    spread.max_us = static_cast<double>(samples.back().count()) / 1000.0;
    return spread;
}

int speed_index(speed_t speed) {
    switch (speed) {
        case B9600: return QVCOM_VELOCIDADE_9600;
        case B19200: return QVCOM_VELOCIDADE_19200;
        case B38400: return QVCOM_VELOCIDADE_38400;
        case B57600: return QVCOM_VELOCIDADE_57600;
        case B115200: return QVCOM_VELOCIDADE_115200;
        default: throw std::invalid_argument("no speed index for this line rate");
    }
}
