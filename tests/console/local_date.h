// Today's local date as the console writes it for "0": d/m/yyyy without
// leading zeros. Computed here on its own, so the end-to-end tests check the
// program's date rather than repeat its code.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

inline std::string today_as_typed_by_the_console() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return std::to_string(local.tm_mday) + "/" + std::to_string(local.tm_mon + 1) + "/" +
           std::to_string(local.tm_year + 1900);
}

// Whether `line` starts with a local date and time as the program stamps the
// lines of its messages when standard error is no terminal:
// "2026-12-13T15:04:05-03:00 " (ISO 8601, the zone's offset with a colon).
inline bool starts_with_time_stamp(std::string_view line) {
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd+dd:dd ";
    if (line.size() < kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const char c = line[i];
        const bool fits = kShape[i] == 'd'   ? c >= '0' && c <= '9'
                          : kShape[i] == '+' ? c == '+' || c == '-'
                                             : c == kShape[i];
        if (!fits) return false;
    }
    return true;
}

// The messages without those stamps: what each line says.
inline std::string without_time_stamps(std::string_view text) {
    constexpr std::size_t kStamp = 26;
    std::string out;
    bool line_start = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (line_start && starts_with_time_stamp(text.substr(i))) i += kStamp;
        if (i >= text.size()) break;
        out += text[i];
        line_start = text[i] == '\n';
    }
    return out;
}
