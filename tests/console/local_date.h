// Today's local date as the console writes it for "0": d/m/yyyy without
// leading zeros. Computed here on its own, so the end-to-end tests check the
// program's date rather than repeat its code.
#pragma once

#include <ctime>
#include <string>

inline std::string today_as_typed_by_the_console() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return std::to_string(local.tm_mday) + "/" + std::to_string(local.tm_mon + 1) + "/" +
           std::to_string(local.tm_year + 1900);
}
